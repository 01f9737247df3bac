/*
 * Joins the driver check to the shared token part, so that the token is offered only after the
 * check passes.
 */
#include "esmart.h"

#include "crypto/cryptoki/token_module.h"
#include "cryptoki.h"
#include "shared/path_registry.h"

namespace orvalen::plugin::module {

ESmart::ESmart()
    : Module(descriptor())
    , driverCheck(systemDriverSeams(),
                  PathRegistry::dataDir() / "reject_esmart.ini",
                  PathRegistry::thisDir() / "register_esmart.sh")
{}

ESmart::~ESmart()
{
    // Called here while `driverCheck` and both bases still exist.
    shutdown();
}

IToken *ESmart::token()
{
    // Decided anew on each call, so a driver registered later makes the token appear without
    // reloading the module.
    return driverCheck.check() ? this : nullptr;
}

boost::shared_ptr<format::Config> ESmart::descriptor()
{
    return cryptoki::tokenModuleDescriptor("esmart", "provides esmart api for plugin");
}

boost::weak_ptr<Session> ESmart::session()
{
    return sessionReference();
}

boost::shared_ptr<cryptoki::ICryptoki> ESmart::createCryptoki() const
{
    return cryptoki::makeCryptoki<cryptoki::ESmartCryptoki>("ESmart libraries not found");
}

} // namespace orvalen::plugin::module
