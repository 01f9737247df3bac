/*
 * Gathers XML samples from fixed folders under the source tree for tests: each file is read whole,
 * tried with the XmlDocument parser, and kept with its bare file name if it parses.
 */
#pragma once

#include "xml/xml_document/xml_document.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvalen::plugin::xml::testing {

struct ProjectDocument
{
    std::string name;
    std::string text;
};

/// The well-formed XML documents the project holds (signed outputs, the fuzz corpora, whose
/// seeds need not be well-formed), in name order.
inline std::vector<ProjectDocument> projectXmlDocuments()
{
    const boost::filesystem::path root(PROJECT_SOURCE_DIR);
    std::vector<boost::filesystem::path> files;
    for (const char *folder : {"libs/crypto/wincrypt_xml/tests/signed_output",
                               "fuzz/corpus/xml",
                               "fuzz/corpus/xml_verify",
                               "fuzz/corpus/xml_c14n"}) {
        // Iterating over a folder that does not exist would throw, so an absent one is passed
        // over.
        if (!boost::filesystem::is_directory(root / folder)) {
            continue;
        }
        for (const auto &entry : boost::filesystem::directory_iterator(root / folder)) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order. Whole paths are compared, so files group by folder
    // first.
    std::sort(files.begin(), files.end());
    std::vector<ProjectDocument> documents;
    for (const auto &file : files) {
        std::ifstream in(file.string(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        try {
            // The probe is thrown away; a constructor that throws is what drops the file.
            XmlDocument probe(text.data(), static_cast<unsigned>(text.size()));
        } catch (...) {
            continue;
        }
        documents.push_back({file.filename().string(), std::move(text)});
    }
    return documents;
}

} // namespace orvalen::plugin::xml::testing
