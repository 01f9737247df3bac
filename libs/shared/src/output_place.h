#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/utility/string_view.hpp>

namespace orvalen::plugin {
struct FileInfo;
}

namespace orvalen::plugin::detail {

/// Whether `path` names a file of the host's own chunk store: an absolute path without "..",
/// strictly inside one of the store folders of the private temporary folder.
bool isChunkStoreFile(const boost::filesystem::path &path);

/// Where the output of `source`, whose file is at `path`, goes: beside it, its extension
/// replaced by `extension`; empty when the output is answered in content (no path, or a
/// chunk-store file).
boost::filesystem::path outputBeside(const FileInfo &source,
                                     const boost::filesystem::path &path,
                                     boost::string_view extension);

} // namespace orvalen::plugin::detail
