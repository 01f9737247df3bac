#pragma once

#include "shared/file_info.h"

namespace orvalen::plugin {

/// The JSON form of a document: "id", "name", "path", "content", "contentEncoding",
/// "contentFormat", every key an optional string.
template <class Io>
void jsonIo(Io &io, FileInfo &info);

} // namespace orvalen::plugin
