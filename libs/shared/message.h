#pragma once

#include "shared/format.h"
#include "shared/json_binding.h"

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace orvalen::plugin::format {

/// The one record of the wire protocol: every request, reply, handshake, style message and
/// chunk. String fields hold the bytes as they arrived; nothing is transcoded.
struct Message
{
    struct Module
    {
        /// Matched against a module's handler type ("system", "crypto", ...).
        std::string type;
        std::string version;
    };

    struct Method
    {
        std::string type;
        /// The request data, in the transfer encoding that `meta.content.transferEncoding` names.
        std::string data;
        /// The result text, in the same transfer encoding in a reply.
        std::string result;
    };

    /// What `method.data` and `method.result` hold.
    struct Content
    {
        std::string type;
        std::string charset;
        /// "base64", "binary", or empty for "binary".
        std::string transferEncoding;
    };

    /// A hop the message passed. Routes are ordered by time, then node (byte-wise); equal
    /// routes are one entry.
    struct Route
    {
        std::string node;
        /// Local time of the hop, as `routeTime` writes it.
        std::string time;
    };

    struct Meta
    {
        Format format;
        Content content;
        std::set<Route> routes;
        /// The document whose content a chunk carries; empty otherwise.
        std::string id;
        /// JSON text describing the host process and user.
        std::string userAgent;
        /// Number of this chunk, from 1; empty when not chunked.
        std::string chunk;
        /// Count of chunks; empty or "1" when not chunked.
        std::string chunks;
        /// Copied from the request into the reply unchanged.
        std::map<std::string, std::string> profile;
    };

    std::string id;
    std::string node;
    /// "debug" makes the transport log the raw message.
    std::string mode;
    /// "0" in a successful reply, else the decimal error code.
    std::string code;
    std::string errorMessage;
    std::string error;
    Module module;
    Method method;
    Meta meta;
};

inline bool operator<(const Message::Route &a, const Message::Route &b)
{
    return std::tie(a.time, a.node) < std::tie(b.time, b.node);
}

/// The message every reply, handshake and style message is copied from: id "id", node
/// "node", module version "1.0.0.0", format {"message", "1.0.0.0"}, content
/// {"application/json", "utf8"}, everything else empty.
/// Not to be used while static objects are being initialised.
extern const Message messageTemplate;

/// The route time text of `time` taken as local time: "dd.MM.yyyy, hh:mm:ss".
std::string routeTime(std::time_t time);

/// The route time text of now.
std::string routeTime();

/// Mandatory keys: "id"; "module" with its "type" and "version"; "method" with its "type";
/// inside an optional "meta", its "format". Every other key is optional.
template <class Io>
void jsonIo(Io &io, Message &message);

template <class Io>
void jsonIo(Io &io, Message::Module &module);

template <class Io>
void jsonIo(Io &io, Message::Method &method);

template <class Io>
void jsonIo(Io &io, Message::Content &content);

template <class Io>
void jsonIo(Io &io, Message::Route &route);

template <class Io>
void jsonIo(Io &io, Message::Meta &meta);

/// The length of `to_json(message)`, found without writing the method's data and result,
/// which can be many megabytes.
std::size_t jsonSize(const Message &message);

/// Every text of `message` made well-formed UTF-8: each ill-formed sequence of any field
/// (routes and profile entries included) becomes U+FFFD. True when anything was replaced.
/// A frame written from the message is then UTF-8 JSON, whatever bytes a request brought.
bool makeWellFormedUtf8(Message &message);

// The codec of messages: `to_json(message)`, `from_json(text, message)` (a `std::string&&`
// text is parsed in place) and `from_stream(stream, message)`.
using json::from_json;
using json::from_stream;
using json::to_json;

} // namespace orvalen::plugin::format
