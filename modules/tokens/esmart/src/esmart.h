#pragma once

#include "crypto/cryptoki/token.h"
#include "driver_check.h"
#include "session/module.h"

#include <QObject>
#include <QtPlugin>

namespace orvalen::plugin::module {

/// The token module of type "esmart": the shared token part over the vendor's library,
/// offered only while the ESMART driver is registered.
class ESmart final
    : public Module
    , public cryptoki::Token
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "plugin" FILE "../orrin.json")
    Q_INTERFACES(orvalen::plugin::module::IToken)

public:
    ESmart();
    ~ESmart() override;

    /// The token part when the driver is registered (after asking, once per process, to
    /// install it), else null.
    IToken *token() override;
    boost::shared_ptr<format::Config> descriptor() override;
    boost::weak_ptr<Session> session() override;
    /// 30042 "ESmart libraries not found" when the library cannot be made.
    boost::shared_ptr<cryptoki::ICryptoki> createCryptoki() const override;

private:
    DriverCheck driverCheck;
};

} // namespace orvalen::plugin::module
