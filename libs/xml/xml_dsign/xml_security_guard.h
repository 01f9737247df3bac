#pragma once

#include <mutex>

namespace orvalen::plugin::xml {

/// Keeps XML-Security-C initialised while it lives. The library counts its initialisations;
/// the guards serialise their calls so that several users on several threads stay balanced.
/// The XML libraries (`XmlPlatformGuard`) must be initialised for the guard's whole life.
class XmlSecurityGuard final
{
public:
    XmlSecurityGuard();
    ~XmlSecurityGuard();

    XmlSecurityGuard(const XmlSecurityGuard &) = delete;
    XmlSecurityGuard &operator=(const XmlSecurityGuard &) = delete;
};

/// The lock under which XML-Security-C is initialised and terminated in this process.
std::mutex &xmlSecurityMutex();

} // namespace orvalen::plugin::xml
