/*
 * Binds the shared token part to the Rutoken library and offers its token without any driver
 * check.
 */
#include "rutoken.h"

#include "crypto/cryptoki/token_module.h"
#include "cryptoki.h"

namespace orvalen::plugin::module {

RuToken::RuToken()
    : Module(descriptor())
{}

RuToken::~RuToken()
{
    // Called while the token part and the module base still exist.
    shutdown();
}

IToken *RuToken::token()
{
    return this;
}

boost::shared_ptr<format::Config> RuToken::descriptor()
{
    return cryptoki::tokenModuleDescriptor("rutoken", "provides rutoken api for plugin");
}

boost::weak_ptr<Session> RuToken::session()
{
    return sessionReference();
}

boost::shared_ptr<cryptoki::ICryptoki> RuToken::createCryptoki() const
{
    // A failure to load becomes the module's own error with this text.
    return cryptoki::makeCryptoki<cryptoki::RuTokenCryptoki>("RuToken libraries not found");
}

} // namespace orvalen::plugin::module
