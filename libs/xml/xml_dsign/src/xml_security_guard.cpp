#include "xml/xml_dsign/xml_security_guard.h"

#include <xsec/utils/XSECPlatformUtils.hpp>

#include <mutex>

namespace orvalen::plugin::xml {

namespace {

std::mutex &securityMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

XmlSecurityGuard::XmlSecurityGuard()
{
    const std::lock_guard<std::mutex> lock(securityMutex());
    XSECPlatformUtils::Initialise(nullptr);
}

XmlSecurityGuard::~XmlSecurityGuard()
{
    const std::lock_guard<std::mutex> lock(securityMutex());
    XSECPlatformUtils::Terminate();
}

} // namespace orvalen::plugin::xml
