#include "crypto_methods.h"

#include "back_end_registration.h"
#include "csr_store.h"
#include "method_groups.h"
#include "session/module.h"
#include "xml/xml_document/xml_platform_guard.h"

namespace orvalen::plugin::module {

CryptoMethods::CryptoMethods()
{
    // The XML libraries are set up by the first request that needs them, and kept from then on.
    xml::XmlPlatformGuard::keepFromFirstUse();
    registerBackEnds();
}

CryptoMethods::~CryptoMethods()
{
    // csr.db stays on Qt's default connection while the part lives.
    csr::close();
}

IHandler::MethodRegistry CryptoMethods::methodRegistry(const Module &module)
{
    // From now on the back ends serve the host's session.
    serveSession(module.sessionReference());
    IHandler::MethodRegistry registry;
    addListingMethods(registry, module);
    addHashMethods(registry, module);
    addXmlMethods(registry, module);
    addSignatureMethods(registry, module);
    addRequestMethods(registry, module);
    addCertificateMethods(registry, module);
    return registry;
}

} // namespace orvalen::plugin::module
