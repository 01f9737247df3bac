/*
 * Builds the greeting the worker sends before it reads standard input, and the short text by which
 * log lines identify a message.
 */
#include "transport_messages.h"

#include "session/handshake.h"
#include "session/style_message.h"
#include "shared/log_field.h"

namespace orvalen::plugin::module {

boost::shared_ptr<format::Message> makeHandshakeMessage()
{
    return makeHostMessage("handshake", handshakeText);
}

std::string messageSummary(const format::Message &message)
{
    // The method's data, possibly many megabytes, is left out of the line.
    return "id: " + log_field::loggable(message.id)
           + ", module: " + log_field::loggable(message.module.type)
           + ", method: " + log_field::loggable(message.method.type);
}

} // namespace orvalen::plugin::module
