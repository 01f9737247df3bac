#include "session/style_message.h"

#include "session/session.h"
#include "shared/base64.h"
#include "shared/file_info.h"
#include "shared/file_info_json.h"
#include "shared/json_binding.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin {

namespace {

std::string styleBytes(const Session &session)
{
    const auto &style = session.style();
    return style ? FileInfo::readAll(*style) : std::string();
}

} // namespace

boost::shared_ptr<format::Message> makeHostMessage(const std::string &methodType,
                                                   std::string result)
{
    auto message = boost::make_shared<format::Message>(format::messageTemplate);
    message->id.clear();
    message->node.clear();
    message->mode.clear();
    message->module.type = "system";
    message->method.type = methodType;
    message->method.data.clear();
    message->method.result = std::move(result);
    message->meta.routes.clear();
    message->meta.routes.insert({message->node, format::routeTime()});
    message->meta.format.version = executableVersion();
    return message;
}

boost::shared_ptr<format::Message> makeStyleMessage(const boost::shared_ptr<Session> &session)
{
    FileInfo result;
    result.content = base64::encode(styleBytes(*session));
    result.contentEncoding = "base64";
    return makeHostMessage("style", json::to_json(result));
}

std::string executableVersion()
{
    static const std::string version = readExecutableVersion();
    return version;
}

std::string readExecutableVersion()
{
    // The executable carries its version as a build constant rather than a resource.
    return PLUGIN_VERSION;
}

} // namespace orvalen::plugin
