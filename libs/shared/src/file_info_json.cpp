/*
 * Binds FileInfo to JSON with one template run by both reader and writer, so the two directions
 * share the same keys. All six keys are optional.
 */
#include "shared/file_info_json.h"

#include "shared/json_binding.h"

namespace orvalen::plugin {

namespace {

namespace keys {
constexpr json::Key id = "id";
constexpr json::Key name = "name";
constexpr json::Key path = "path";
constexpr json::Key content = "content";
constexpr json::Key contentEncoding = "contentEncoding";
constexpr json::Key contentFormat = "contentFormat";
} // namespace keys

} // namespace

template <class Io>
void jsonIo(Io &io, FileInfo &info)
{
    io &json::optional(keys::id, info.id) & json::optional(keys::name, info.name)
        & json::optional(keys::path, info.path) & json::optional(keys::content, info.content)
        & json::optional(keys::contentEncoding, info.contentEncoding)
        & json::optional(keys::contentFormat, info.contentFormat);
}

// Code that sees just a declaration of the template links against these two instantiations.
template void jsonIo(json::Reader &, FileInfo &);
template void jsonIo(json::Writer &, FileInfo &);

} // namespace orvalen::plugin
