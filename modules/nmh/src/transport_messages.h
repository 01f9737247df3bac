#pragma once

#include "shared/message.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::module {

/// The first message of a conversation: module "system", method "handshake", the handshake
/// text as the result, one route for now and the executable's version as the format version.
boost::shared_ptr<format::Message> makeHandshakeMessage();

/// "id: <id>, module: <type>, method: <type>", the form the transport's log lines use; each
/// text comes from the request and is written escaped and bounded (`log_field::loggable`).
std::string messageSummary(const format::Message &message);

} // namespace orvalen::plugin::module
