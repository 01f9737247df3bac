#pragma once

#include <boost/filesystem.hpp>

#include <algorithm>
#include <vector>

namespace orvalen::plugin::xml::testing {

/// The XML documents the project holds (signed outputs, the fuzz corpora), in name order.
inline std::vector<boost::filesystem::path> projectXmlDocuments()
{
    const boost::filesystem::path root(PROJECT_SOURCE_DIR);
    std::vector<boost::filesystem::path> files;
    for (const char *folder : {"libs/crypto/wincrypt_xml/tests/signed_output",
                               "fuzz/corpus/xml",
                               "fuzz/corpus/xml_verify",
                               "fuzz/corpus/xml_c14n"}) {
        if (!boost::filesystem::is_directory(root / folder)) {
            continue;
        }
        for (const auto &entry : boost::filesystem::directory_iterator(root / folder)) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace orvalen::plugin::xml::testing
