#pragma once

#include "session/handshake.h"
#include "session/ihandler.h"
#include "session/isystem.h"
#include "session/module.h"

#include <QObject>
#include <QtPlugin>

#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::module {

/// The module of type "system": the requests about the host itself rather than cryptography
/// (handshake, echo, the last error, the installed configuration, the network interfaces,
/// the remembered-secret switch and the end of the session). It keeps no state of its own;
/// "cache" changes the session's cache.
class System final
    : public Module
    , public IHandler
    , public ISystem
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "plugin" FILE "../brenna.json")
    Q_INTERFACES(orvalen::plugin::module::IHandler orvalen::plugin::module::ISystem)

public:
    /// The text by which the extension recognises the host; the transport's handshake
    /// message carries the same text.
    static constexpr const char *handshakeText = plugin::handshakeText;

    System();
    ~System() override;

    ISystem *system() override;
    IHandler *handler() override;
    /// A new descriptor on every call; unlike the plug-in metadata it also lists "setProfile".
    boost::shared_ptr<format::Config> descriptor() override;

    std::string type() override;
    MethodRegistry methodRegistry() override;

private:
    std::string installedConfigs() const;
    std::string switchCache(const std::string &data) const;
};

} // namespace orvalen::plugin::module
