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
};

} // namespace orvalen::plugin::xml
