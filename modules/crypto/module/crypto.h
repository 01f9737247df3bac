#pragma once

#include "session/icrypto.h"
#include "session/ihandler.h"
#include "session/module.h"

#include <QObject>
#include <QtPlugin>

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace orvalen::plugin::module {

class MethodsLibrary;

/// The module of type "crypto": providers, tokens and certificates, their fields, hashes,
/// signatures, certificate requests and installation. Its methods are plain functions that
/// reach the back ends through the crypto core. They and the back ends live in the module's
/// working part, loaded at the module's first request: the host's start loads neither them
/// nor the XML libraries.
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
    /// One entry per described method, each passed on to the working part.
    MethodRegistry methodRegistry() override;

private:
    std::shared_ptr<MethodsLibrary> library;
};

} // namespace orvalen::plugin::module
