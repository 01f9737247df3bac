#pragma once

#include <string>

namespace orvalen::plugin::xml {

// Namespace and algorithm URIs shared by the XML signature code.

extern const std::wstring gost94DigestMoreUri;
extern const std::wstring gost94DigestUri;
extern const std::wstring gost2001SignatureMoreUri;
extern const std::wstring gost2001SignatureUri;
extern const std::wstring gost2012_256DigestUri;
extern const std::wstring gost2012_256SignatureUri;
extern const std::wstring gost2012_512DigestUri;
extern const std::wstring gost2012_512SignatureUri;
extern const std::wstring dsigNamespace;
extern const std::wstring xadesNamespace;
extern const std::wstring xadesPrefix;
extern const std::wstring signedPropertiesType;
extern const std::wstring wsseNamespace;

/// The namespace of the WS-Security utility attributes (wsu:Id).
extern const std::wstring wsuNamespace;

/// The SOAP 1.1 envelope namespace.
extern const std::wstring soapNamespace;

/// Exclusive XML Canonicalization without comments.
extern const std::wstring exclusiveC14nUri;

} // namespace orvalen::plugin::xml
