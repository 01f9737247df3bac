#pragma once

#include "crypto/cryptoki/token.h"
#include "session/module.h"

#include <QObject>
#include <QtPlugin>

namespace orvalen::plugin::module {

/// The token module of type "rutoken": the shared token part over the vendor's library.
class RuToken final
    : public Module
    , public cryptoki::Token
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "plugin" FILE "../talvik.json")
    Q_INTERFACES(orvalen::plugin::module::IToken)

public:
    RuToken();
    ~RuToken() override;

    IToken *token() override;
    boost::shared_ptr<format::Config> descriptor() override;
    boost::weak_ptr<Session> session() override;
    /// 30042 "RuToken libraries not found" when the library cannot be made.
    boost::shared_ptr<cryptoki::ICryptoki> createCryptoki() const override;
};

} // namespace orvalen::plugin::module
