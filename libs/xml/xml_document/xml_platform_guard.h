#pragma once

namespace orvalen::plugin::xml {

/// Keeps Xerces-C and Xalan-C initialised while it lives. Guards may be made by several
/// users of one process, on any thread: the first one initialises both libraries, the last
/// one to go terminates them. Every `XmlDocument` holds one too, so a document never
/// outlives the libraries.
class XmlPlatformGuard final
{
public:
    XmlPlatformGuard();
    ~XmlPlatformGuard();

    XmlPlatformGuard(const XmlPlatformGuard &) = delete;
    XmlPlatformGuard &operator=(const XmlPlatformGuard &) = delete;

    /// From now on, the first guard that initialises the libraries keeps them initialised
    /// until the process ends: a program that meets XML in one request after another sets
    /// them up once, at the first request that needs them, and not at its start. Any thread.
    static void keepFromFirstUse();
};

} // namespace orvalen::plugin::xml
