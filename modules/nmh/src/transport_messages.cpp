#include "transport_messages.h"

#include "session/handshake.h"
#include "session/style_message.h"

namespace orvalen::plugin::module {

boost::shared_ptr<format::Message> makeHandshakeMessage()
{
    return makeHostMessage("handshake", handshakeText);
}

std::string messageSummary(const format::Message &message)
{
    return "id: " + message.id + ", module: " + message.module.type
           + ", method: " + message.method.type;
}

} // namespace orvalen::plugin::module
