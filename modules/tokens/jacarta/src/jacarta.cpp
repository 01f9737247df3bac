/*
 * Binds the shared token part to the JaCarta library; unlike the ESMART module, it offers its
 * token without any driver check.
 */
#include "jacarta.h"

#include "crypto/cryptoki/token_module.h"
#include "cryptoki.h"

namespace orvalen::plugin::module {

Jacarta::Jacarta()
    : Module(descriptor())
{}

Jacarta::~Jacarta()
{
    // Called while the token part and the module base still exist.
    shutdown();
}

IToken *Jacarta::token()
{
    return this;
}

boost::shared_ptr<format::Config> Jacarta::descriptor()
{
    return cryptoki::tokenModuleDescriptor("jacarta", "provides jacarta api for .plugin");
}

boost::weak_ptr<Session> Jacarta::session()
{
    return sessionReference();
}

boost::shared_ptr<cryptoki::ICryptoki> Jacarta::createCryptoki() const
{
    // A failure to load becomes the module's own error with this text.
    return cryptoki::makeCryptoki<cryptoki::JacartaCryptoki>("Jacarta libraries not found");
}

} // namespace orvalen::plugin::module
