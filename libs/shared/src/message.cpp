/*
 * Maps a message and its nested parts to and from JSON, with one jsonIo template per type serving
 * both directions: a Reader fills the fields, a Writer puts them out. Around that mapping it
 * supplies a prefilled message, the time text for routes, a repair of ill-formed UTF-8 across the
 * message's texts, and a size calculation that serialises the small fields but only measures the
 * two payload texts. Both the repair and the size calculation name the fields by hand, so a new
 * field has to be added there as well as in jsonIo.
 */
#include "shared/message.h"

#include "shared/encoding.h"
#include "shared/json_escape.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace orvalen::plugin::format {

namespace {

namespace keys {
// Several types share these keys: `type` serves Module, Method and Content, `id` both Message and
// Meta, so changing one alters the JSON of each of them.
constexpr json::Key id = "id";
constexpr json::Key module = "module";
constexpr json::Key method = "method";
constexpr json::Key error = "error";
constexpr json::Key code = "code";
constexpr json::Key errorMessage = "errorMessage";
constexpr json::Key node = "node";
constexpr json::Key mode = "mode";
constexpr json::Key meta = "meta";
constexpr json::Key type = "type";
constexpr json::Key version = "version";
constexpr json::Key data = "data";
constexpr json::Key result = "result";
constexpr json::Key format = "format";
constexpr json::Key content = "content";
constexpr json::Key routes = "routes";
constexpr json::Key profile = "profile";
constexpr json::Key userAgent = "userAgent";
constexpr json::Key chunk = "chunk";
constexpr json::Key chunks = "chunks";
constexpr json::Key charset = "charset";
constexpr json::Key transferEncoding = "transferEncoding";
constexpr json::Key time = "time";
} // namespace keys

Message makeTemplate()
{
    Message message;
    message.id = "id";
    message.node = "node";
    message.module.version = "1.0.0.0";
    message.meta.format.type = "message";
    message.meta.format.version = "1.0.0.0";
    message.meta.content.type = "application/json";
    message.meta.content.charset = "utf8";
    return message;
}

} // namespace

// Filled during dynamic initialisation, so initialisers of globals in other source files cannot
// count on it being ready.
const Message messageTemplate = makeTemplate();

std::string routeTime(std::time_t time)
{
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[32];
    // With a four-digit year the text takes 20 characters and a NUL, well within the buffer.
    // strftime returns the length without the NUL, or 0 if the text did not fit, which would give
    // an empty string.
    const std::size_t size = std::strftime(text, sizeof(text), "%d.%m.%Y, %H:%M:%S", &local);
    return std::string(text, size);
}

std::string routeTime()
{
    return routeTime(std::time(nullptr));
}

// The message is a non-const reference even for writing, because the same body also reads into it.
// The chain fixes the order in which fields reach `io`.
template <class Io>
void jsonIo(Io &io, Message &message)
{
    io &json::mandatory(keys::id, message.id) & json::mandatory(keys::module, message.module)
        & json::mandatory(keys::method, message.method) & json::optional(keys::error, message.error)
        & json::optional(keys::code, message.code)
        & json::optional(keys::errorMessage, message.errorMessage)
        & json::optional(keys::node, message.node) & json::optional(keys::mode, message.mode)
        & json::optional(keys::meta, message.meta);
}

template <class Io>
void jsonIo(Io &io, Message::Module &module)
{
    io &json::mandatory(keys::type, module.type) & json::mandatory(keys::version, module.version);
}

template <class Io>
void jsonIo(Io &io, Message::Method &method)
{
    // `data` and `result` are strings, so a JSON document carried in them travels as escaped text,
    // not as a nested object.
    io &json::mandatory(keys::type, method.type) & json::optional(keys::data, method.data)
        & json::optional(keys::result, method.result);
}

template <class Io>
void jsonIo(Io &io, Message::Content &content)
{
    io &json::optional(keys::type, content.type) & json::optional(keys::charset, content.charset)
        & json::optional(keys::transferEncoding, content.transferEncoding);
}

template <class Io>
void jsonIo(Io &io, Message::Route &route)
{
    io &json::optional(keys::node, route.node) & json::optional(keys::time, route.time);
}

template <class Io>
void jsonIo(Io &io, Message::Meta &meta)
{
    // `format` is mandatory here while `meta` itself is optional in Message: a message may lack
    // `meta`, but a `meta` that is present needs its `format`. `chunk` and `chunks` are strings
    // too, so a bare JSON number is refused by readValue.
    io &json::mandatory(keys::format, meta.format) & json::optional(keys::id, meta.id)
        & json::optional(keys::content, meta.content) & json::optional(keys::routes, meta.routes)
        & json::optional(keys::profile, meta.profile)
        & json::optional(keys::userAgent, meta.userAgent) & json::optional(keys::chunk, meta.chunk)
        & json::optional(keys::chunks, meta.chunks);
}

// The template bodies exist only in this source file, so other files link against these
// instantiations; a further type needs a line for both Reader and Writer.
template void jsonIo(json::Reader &, Message &);
template void jsonIo(json::Writer &, Message &);
template void jsonIo(json::Reader &, Message::Module &);
template void jsonIo(json::Writer &, Message::Module &);
template void jsonIo(json::Reader &, Message::Method &);
template void jsonIo(json::Writer &, Message::Method &);
template void jsonIo(json::Reader &, Message::Content &);
template void jsonIo(json::Writer &, Message::Content &);
template void jsonIo(json::Reader &, Message::Route &);
template void jsonIo(json::Writer &, Message::Route &);
template void jsonIo(json::Reader &, Message::Meta &);
template void jsonIo(json::Writer &, Message::Meta &);

bool makeWellFormedUtf8(Message &message)
{
    bool replaced = false;
    for (std::string *text : {&message.id,
                              &message.node,
                              &message.mode,
                              &message.code,
                              &message.errorMessage,
                              &message.error,
                              &message.module.type,
                              &message.module.version,
                              &message.method.type,
                              &message.method.data,
                              &message.method.result,
                              &message.meta.format.type,
                              &message.meta.format.version,
                              &message.meta.format.category,
                              &message.meta.content.type,
                              &message.meta.content.charset,
                              &message.meta.content.transferEncoding,
                              &message.meta.id,
                              &message.meta.userAgent,
                              &message.meta.chunk,
                              &message.meta.chunks}) {
        // The call stands left of `||` so that it runs for every text; the other way round, the
        // first repair would stop the rest. The `plugin::` is needed because the overload for
        // Message hides the one for strings.
        replaced = plugin::makeWellFormedUtf8(*text) || replaced;
    }
    // Set and map entries are keys: they are rebuilt only when one of them changes.
    const auto routeFaulty = [](const Message::Route &route) {
        return !isWellFormedUtf8(route.node) || !isWellFormedUtf8(route.time);
    };
    if (std::any_of(message.meta.routes.begin(), message.meta.routes.end(), routeFaulty)) {
        // Elements of a set are const, so repaired copies go into a new one. Routes that compare
        // equal after the repair merge into one.
        std::set<Message::Route> routes;
        for (Message::Route route : message.meta.routes) {
            plugin::makeWellFormedUtf8(route.node);
            plugin::makeWellFormedUtf8(route.time);
            routes.insert(std::move(route));
        }
        message.meta.routes.swap(routes);
        replaced = true;
    }
    // The key type is const to match the map's own entries; without it each entry would be
    // converted to a temporary pair, copying both strings.
    const auto entryFaulty = [](const std::pair<const std::string, std::string> &entry) {
        return !isWellFormedUtf8(entry.first) || !isWellFormedUtf8(entry.second);
    };
    if (std::any_of(message.meta.profile.begin(), message.meta.profile.end(), entryFaulty)) {
        std::map<std::string, std::string> profile;
        for (const auto &[key, value] : message.meta.profile) {
            std::string fixedKey = key;
            std::string fixedValue = value;
            plugin::makeWellFormedUtf8(fixedKey);
            plugin::makeWellFormedUtf8(fixedValue);
            // When two keys become equal through the repair, emplace keeps the entry that came
            // first in the old key order and drops the later one.
            profile.emplace(std::move(fixedKey), std::move(fixedValue));
        }
        message.meta.profile.swap(profile);
        replaced = true;
    }
    return replaced;
}

// Everything except `data` and `result` is copied and serialised; those two, which may be large,
// are only scanned for the length they have once escaped. A `data` of `{"a":1}` is 7 bytes but
// adds 9, as each of its two quotes gains a backslash.
std::size_t jsonSize(const Message &message)
{
    Message rest;
    rest.id = message.id;
    rest.node = message.node;
    rest.mode = message.mode;
    rest.code = message.code;
    rest.errorMessage = message.errorMessage;
    rest.error = message.error;
    rest.module = message.module;
    rest.method.type = message.method.type;
    rest.meta = message.meta;
    return to_json(rest).size() + json::escapedLength(message.method.data)
           + json::escapedLength(message.method.result);
}

} // namespace orvalen::plugin::format
