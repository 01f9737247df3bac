/*
 * Ties one initialisation of the XML Security library and its matching termination to an object's
 * lifetime, under a shared mutex so that guards on different threads take turns.
 */
#include "xml/xml_dsign/xml_security_guard.h"

#include <xsec/utils/XSECPlatformUtils.hpp>

#include <mutex>

namespace orvalen::plugin::xml {

std::mutex &xmlSecurityMutex()
{
    static std::mutex mutex;
    return mutex;
}

XmlSecurityGuard::XmlSecurityGuard()
{
    const std::lock_guard<std::mutex> lock(xmlSecurityMutex());
    XSECPlatformUtils::Initialise(nullptr);
}

XmlSecurityGuard::~XmlSecurityGuard()
{
    const std::lock_guard<std::mutex> lock(xmlSecurityMutex());
    XSECPlatformUtils::Terminate();
}

} // namespace orvalen::plugin::xml
