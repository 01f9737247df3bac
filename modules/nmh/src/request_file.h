#pragma once

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstddef>
#include <string>

namespace orvalen::plugin::module {

/// The bytes of the request file of single-request mode, at most `limit` of them. The file is
/// opened without blocking (a FIFO nobody writes is not waited for) and must be a regular
/// file; it is read only up to one byte past the limit, so that a file that grows while it
/// is read is cut off too, and reading stops once `stop` is set. Raises
/// `ApplicationException` 20009 (the path attached) when nothing is at the path, and 20001
/// with a text naming the path and the reason when the file is not a regular file, cannot be
/// opened or read, passes the limit or the reading was stopped.
std::string readRequestFile(const boost::filesystem::path &path,
                            std::size_t limit,
                            const std::atomic<bool> &stop);

} // namespace orvalen::plugin::module
