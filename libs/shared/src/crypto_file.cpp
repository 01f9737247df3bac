/*
 * Describes how a file record and its hash map to JSON. One template serves both the reader and
 * the writer, so the two directions share the same keys and field order. Each field is declared
 * optional.
 */
#include "shared/crypto_file.h"

namespace orvalen::plugin::crypto::format {

namespace {

namespace keys {
constexpr json::Key id = "id";
constexpr json::Key name = "name";
constexpr json::Key path = "path";
constexpr json::Key content = "content";
constexpr json::Key contentEncoding = "contentEncoding";
constexpr json::Key hash = "hash";
constexpr json::Key contentFormat = "contentFormat";
constexpr json::Key algorithm = "algorithm";
constexpr json::Key value = "value";
} // namespace keys

} // namespace

template <class Io>
void jsonIo(Io &io, File &file)
{
    io &json::optional(keys::id, file.id) & json::optional(keys::name, file.name)
        & json::optional(keys::path, file.path) & json::optional(keys::content, file.content)
        & json::optional(keys::contentEncoding, file.contentEncoding)
        & json::optional(keys::hash, file.hash)
        & json::optional(keys::contentFormat, file.contentFormat);
}

template <class Io>
void jsonIo(Io &io, File::Hash &hash)
{
    io &json::optional(keys::algorithm, hash.algorithm) & json::optional(keys::value, hash.value);
}

// The template bodies are visible only in this source file, so other translation units link
// against these instantiations. Another Io type would need its own pair of lines here.
template void jsonIo(json::Reader &, File &);
template void jsonIo(json::Writer &, File &);
template void jsonIo(json::Reader &, File::Hash &);
template void jsonIo(json::Writer &, File::Hash &);

} // namespace orvalen::plugin::crypto::format
