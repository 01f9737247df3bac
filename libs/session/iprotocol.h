#pragma once

#include "shared/export.h"

#include <QtPlugin>

#include <boost/shared_ptr.hpp>

namespace orvalen::plugin::format {
struct Message;
} // namespace orvalen::plugin::format

namespace orvalen::plugin::module {

/// The application object's property that holds the folder the host was started in (the
/// current folder becomes the program folder at start-up): a relative path of the command
/// line names a file of that folder.
inline constexpr const char *startFolderProperty = "startFolder";

/// The transport between the browser extension and the host.
class PLUGIN_EXPORT IProtocol
{
public:
    virtual ~IProtocol();
    /// Runs the transport; blocks until it ends. Raises `std::system_error` when the transport
    /// cannot start its thread.
    virtual void exec() = 0;
    /// Asks a running transport to stop.
    virtual void interrupt() = 0;
    /// The next message; empty when there is none.
    virtual boost::shared_ptr<format::Message> receive() = 0;
    /// Writes `message` to the peer at once; its texts may be made well-formed UTF-8 first.
    virtual void send(const boost::shared_ptr<format::Message> &message) = 0;
};

} // namespace orvalen::plugin::module

Q_DECLARE_INTERFACE(orvalen::plugin::module::IProtocol, "plugin.IProtocol")
