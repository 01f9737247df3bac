#pragma once

#include <set>
#include <string>

namespace orvalen::plugin::xml {

/// The parameters of one XML signature, filled by the signature creators.
struct SignatureContext
{
    /// The creator's kind ("gost", "detached" or the request's value); not read by signXml.
    std::string type;
    /// URI of the CanonicalizationMethod; empty means exclusive canonicalisation.
    std::string canonicalization;
    /// Qualifier of the Id attribute (UTF-8): when set, the attribute is "<referenceNS>:Id".
    std::string referenceNS;
    /// Id value (UTF-8) of the element to sign when no element was selected.
    std::string referenceURI;
    std::string elementToSignXPath;
    std::string signToElementXPath;
    /// Transform URIs of the first reference, applied in ascending byte order.
    std::set<std::string> transforms;
    bool xades = false;
    bool addKeyInfo = false;
    bool xadesT = false;
};

} // namespace orvalen::plugin::xml
