#pragma once

#include "crypto/cryptoki/token.h"
#include "session/module.h"

#include <QObject>
#include <QtPlugin>

namespace orvalen::plugin::module {

/// The token module of type "jacarta": the shared token part over the vendor's library.
class Jacarta final
    : public Module
    , public cryptoki::Token
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "plugin" FILE "../morvel.json")
    Q_INTERFACES(orvalen::plugin::module::IToken)

public:
    Jacarta();
    ~Jacarta() override;

    IToken *token() override;
    boost::shared_ptr<format::Config> descriptor() override;
    boost::weak_ptr<Session> session() override;
    /// 30042 "Jacarta libraries not found" when the library cannot be made.
    boost::shared_ptr<cryptoki::ICryptoki> createCryptoki() const override;
};

} // namespace orvalen::plugin::module
