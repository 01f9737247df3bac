#pragma once

#include "shared/message.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin {

class Session;

/// A message the host sends of its own accord: a copy of the message template with empty id,
/// node and mode, module "system", the method type and result given, one route for now, and
/// the executable's version as the format version.
boost::shared_ptr<format::Message> makeHostMessage(const std::string &methodType,
                                                   std::string result);

/// The message that tells the extension which style to use: module "system", method "style",
/// the session's style document as a base64 FileInfo in the result, one route for now, and
/// the executable's version as the format version. A style whose message would not fit into
/// one frame (`ReplyCutter::maxFrameSize` bytes of JSON) is replaced by the shipped style file,
/// or by an empty style when that does not fit or cannot be read; the log says why.
boost::shared_ptr<format::Message> makeStyleMessage(const boost::shared_ptr<Session> &session);

/// The host executable's file version ("1.3.12.0"), read once per process.
std::string executableVersion();

/// The host executable's file version as major.minor.build.revision.
std::string readExecutableVersion();

} // namespace orvalen::plugin
