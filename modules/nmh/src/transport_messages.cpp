#include "transport_messages.h"

#include "session/handshake.h"
#include "session/style_message.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin::module {

boost::shared_ptr<format::Message> makeHandshakeMessage()
{
    auto message = boost::make_shared<format::Message>(format::messageTemplate);
    message->id.clear();
    message->node.clear();
    message->mode.clear();
    message->module.type = "system";
    message->method.type = "handshake";
    message->method.data.clear();
    message->method.result = handshakeText;
    message->meta.routes.clear();
    message->meta.routes.insert({message->node, format::routeTime()});
    message->meta.format.version = executableVersion();
    return message;
}

std::string messageSummary(const format::Message &message)
{
    return "id: " + message.id + ", module: " + message.module.type
           + ", method: " + message.method.type;
}

} // namespace orvalen::plugin::module
