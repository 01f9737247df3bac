/*
 * Builds the messages that the host sends on its own. makeStyleMessage() reads the session's
 * style, wraps it in base64 and JSON through styleMessageOf() and makeHostMessage(), and measures
 * the finished message. When that is over the frame limit, the same path runs again with the
 * shipped style file, and at last with no bytes at all.
 */
#include "session/style_message.h"

#include "session/reply_cutter.h"
#include "session/session.h"
#include "shared/base64.h"
#include "shared/file_info.h"
#include "shared/file_info_json.h"
#include "shared/json_binding.h"
#include "shared/path_registry.h"

#include <boost/filesystem/path.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

namespace orvalen::plugin {

namespace {

namespace fs = boost::filesystem;

std::string styleBytes(const Session &session)
{
    const auto &style = session.style();
    // A session without a style document gives no bytes, and an empty style is then sent.
    return style ? FileInfo::readAll(*style) : std::string();
}

std::string shippedStyleBytes(const fs::path &shipped)
{
    FileInfo style;
    style.path = shipped.string();
    return FileInfo::readAll(style);
}

boost::shared_ptr<format::Message> styleMessageOf(const std::string &bytes)
{
    FileInfo result;
    result.content = base64::encode(bytes);
    result.contentEncoding = "base64";
    return makeHostMessage("style", json::to_json(result));
}

} // namespace

boost::shared_ptr<format::Message> makeHostMessage(const std::string &methodType,
                                                   std::string result)
{
    // A copy, so that clearing fields leaves the shared template as it is.
    auto message = boost::make_shared<format::Message>(format::messageTemplate);
    message->id.clear();
    message->node.clear();
    message->mode.clear();
    message->module.type = "system";
    message->method.type = methodType;
    message->method.data.clear();
    message->method.result = std::move(result);
    message->meta.routes.clear();
    // The node was cleared above, so the one route is entered under an empty node.
    message->meta.routes.insert({message->node, format::routeTime()});
    message->meta.format.version = executableVersion();
    return message;
}

boost::shared_ptr<format::Message> makeStyleMessage(const boost::shared_ptr<Session> &session)
{
    auto message = styleMessageOf(styleBytes(*session));
    // The whole JSON counts, not the style alone: base64 makes 4 characters of 3 bytes, so 900,000
    // bytes of style take 1,200,000 characters before the rest is added.
    const std::size_t size = format::jsonSize(*message);
    if (size <= ReplyCutter::maxFrameSize) {
        return message;
    }
    // The browser closes the port on a frame over 1 MiB, and the extension reads the style
    // from one message: a style too large for it gives way to the shipped one.
    const fs::path shipped = PathRegistry::defaultStyleFile();
    std::string reason;
    try {
        auto fallback = styleMessageOf(shippedStyleBytes(shipped));
        if (format::jsonSize(*fallback) <= ReplyCutter::maxFrameSize) {
            BOOST_LOG_TRIVIAL(warning)
                << "session: the style message of " << size
                << " bytes does not fit into one frame of at most " << ReplyCutter::maxFrameSize
                << " bytes: the shipped style " << shipped.string() << " is sent instead";
            return fallback;
        }
        reason = "the shipped style " + shipped.string() + " does not fit either";
    } catch (const std::exception &error) {
        reason = "the shipped style " + shipped.string() + " cannot be read: " + error.what();
    }
    BOOST_LOG_TRIVIAL(warning) << "session: the style message of " << size
                               << " bytes does not fit into one frame of at most "
                               << ReplyCutter::maxFrameSize << " bytes and " << reason
                               << ": an empty style is sent";
    // Not measured again, as empty content gives the smallest message this path can build.
    return styleMessageOf({});
}

std::string executableVersion()
{
    // Initialised on the first call, and only once even when several threads call.
    static const std::string version = readExecutableVersion();
    return version;
}

std::string readExecutableVersion()
{
    // The executable carries its version as a build constant rather than a resource.
    return PLUGIN_VERSION;
}

} // namespace orvalen::plugin
