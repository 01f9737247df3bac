#pragma once

#include "shared/config.h"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

namespace orvalen::plugin::format {

/// The configuration in the file at `path`; an empty pointer when nothing exists there. A
/// leading UTF-8 byte-order mark is skipped. Parse and binding errors (`json::Error`)
/// propagate; an entry that cannot be read or is no regular file (a folder, a FIFO, which is
/// never waited for) raises `std::system_error`.
boost::shared_ptr<Config> loadConfig(const boost::filesystem::path &path);

/// Writes the compact JSON text of `config` to `path`. The text goes to a temporary file in the
/// same folder that then replaces the target; each write, the flush to disk and the close are
/// checked first, so a failed write (a full disk, a file-size limit) leaves the existing file
/// as it was. False when the pointer or the path is empty or anything fails; never throws.
bool saveConfig(const boost::shared_ptr<Config> &config, const boost::filesystem::path &path);

/// Replaces `destination` by the configuration file `source` only when what was read of it is
/// a configuration: its bytes are read once and parsed, and exactly those bytes go to a file
/// beside the destination that then replaces it (a replaced file keeps its permission bits,
/// a new one gets mode 0600). A source cut short or rewritten while it is read leaves the
/// destination untouched, never half a configuration. Raises the parse and binding errors
/// (`json::Error`) and `std::system_error`.
void copyConfigFile(const boost::filesystem::path &source,
                    const boost::filesystem::path &destination);

/// Copies the bytes of `source` (a file, or a Qt resource path beginning ":/") to
/// `destination`, replacing it. The source is opened first: when it cannot be read, the
/// destination is left untouched. The bytes go to a temporary file beside the destination
/// that then replaces it. True when the destination now holds the source's bytes; never throws.
bool copyFile(const boost::filesystem::path &source, const boost::filesystem::path &destination);

} // namespace orvalen::plugin::format
