#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <istream>
#include <memory>

namespace orvalen::plugin::detail {

/// Opens `path` for binary reading when it is a regular file. Opening never blocks (a FIFO or
/// a device is refused, not waited for). Raises `std::system_error`: the open's error, or
/// EINVAL for anything that is not a regular file.
std::unique_ptr<std::istream> openRegularFile(const boost::filesystem::path &path);

/// The size of the regular file at `path`, read through an open descriptor so that the answer
/// is that of a file this process may read. Errors as `openRegularFile`.
std::uint64_t regularFileSize(const boost::filesystem::path &path);

} // namespace orvalen::plugin::detail
