#pragma once

#include "shared/file_info.h"
#include "shared/json_binding.h"

#include <string>

namespace orvalen::plugin::crypto::format {

/// A document of a request: the `FileInfo` fields and the digest it is expected to have.
struct File : FileInfo
{
    struct Hash
    {
        /// The name of a digest algorithm.
        std::string algorithm;
        /// The expected digest.
        std::string value;
    };

    Hash hash;
};

/// Keys "id", "name", "path", "content", "contentEncoding", "hash" ("algorithm", "value"),
/// "contentFormat", all optional.
template <class Io>
void jsonIo(Io &io, File &file);

template <class Io>
void jsonIo(Io &io, File::Hash &hash);

using json::from_json;
using json::from_stream;
using json::to_json;

} // namespace orvalen::plugin::crypto::format
