#pragma once

#include "session/icrypto.h"
#include "session/ihandler.h"
#include "session/module.h"

#include <QObject>
#include <QtPlugin>

#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::module {

/// The module of type "crypto": providers, tokens and certificates, their fields, hashes,
/// signatures, certificate requests and installation. Its methods are plain functions that
/// reach the back ends through the crypto core; the object keeps no state of its own.
class Crypto final
    : public Module
    , public IHandler
    , public ICrypto
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "plugin" FILE "../veldra.json")
    Q_INTERFACES(orvalen::plugin::module::IHandler orvalen::plugin::module::ICrypto)

public:
    Crypto();
    ~Crypto() override;

    ICrypto *crypto() override;
    IHandler *handler() override;
    /// A new descriptor on every call: twelve methods with their templates.
    boost::shared_ptr<format::Config> descriptor() override;

    std::string type() override;
    MethodRegistry methodRegistry() override;
};

} // namespace orvalen::plugin::module
