#pragma once

#include "shared/export.h"

#include <QObject>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace orvalen::plugin {
class Session;
} // namespace orvalen::plugin

namespace orvalen::plugin::format {
struct Config;
} // namespace orvalen::plugin::format

namespace orvalen::plugin::module {

class ICrypto;
class IHandler;
class INmh;
class IProtocol;
class ISystem;
class IToken;

/// The root object of every loadable module: its descriptor, the session that loaded it, and
/// one getter per module interface, answering the module's implementation or null.
///
/// The session reference is weak: the session owns the loader, which owns the plug-ins, so a
/// strong one would be a cycle. A module reaches the session only by locking it; a failed
/// lock means there is no session any more.
class PLUGIN_EXPORT Module : public QObject
{
    Q_OBJECT

public:
    /// Keeps `config` (which must not be empty) and logs "<type> start".
    explicit Module(const boost::shared_ptr<format::Config> &config);

    /// Logs "<type> finish".
    ~Module() override;

    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    /// The module as a QObject.
    virtual QObject *self();
    virtual ICrypto *crypto();
    virtual INmh *nmh();
    virtual ISystem *system();
    virtual IProtocol *protocol();
    virtual IHandler *handler();
    virtual IToken *token();
    /// The descriptor the module builds of itself; empty in the base.
    virtual boost::shared_ptr<format::Config> descriptor();

    /// Hands the module the session that loaded it and logs "<type> ready".
    void setSession(const boost::weak_ptr<Session> &session);

    /// The session reference; empty until the host attaches the module.
    const boost::weak_ptr<Session> &sessionReference() const { return sessionHandle; }

    /// The descriptor given at construction.
    const boost::shared_ptr<format::Config> &config() const { return configuration; }

    /// "<type> start", "<type> ready" or "<type> finish" for 0, 1 or 2.
    std::string stageText(int index) const;

private:
    boost::weak_ptr<Session> sessionHandle;
    boost::shared_ptr<format::Config> configuration;
};

} // namespace orvalen::plugin::module
