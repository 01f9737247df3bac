#pragma once

#include <string>
#include <system_error>

namespace orvalen::plugin {
struct FileInfo;
}

namespace orvalen::plugin::detail {

/// Whether the bytes of `info` as read are not yet its raw bytes ("base64", "ucs2le").
bool needsConversion(const FileInfo &info);

/// The bytes of `info` as read turned into its raw bytes. Raises base64::DecodeError.
std::string converted(std::string bytes, const FileInfo &info);

/// ApplicationException 20009 naming `path`.
[[noreturn]] void fileNotFound(const std::string &path);

/// A file that could not be opened: missing or unreadable is 20009, while a process or system
/// out of descriptors or memory is a general error that says so (the file may well be there).
[[noreturn]] void fileNotOpened(const std::string &path, const std::system_error &error);

} // namespace orvalen::plugin::detail
