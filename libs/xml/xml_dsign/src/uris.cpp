#include "xml/xml_dsign/uris.h"

namespace orvalen::plugin::xml {

const std::wstring gost94DigestMoreUri = L"http://www.w3.org/2001/04/xmldsig-more#gostr3411";
const std::wstring gost94DigestUri = L"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr3411";
const std::wstring gost2001SignatureMoreUri =
    L"http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411";
const std::wstring gost2001SignatureUri =
    L"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102001-gostr3411";
const std::wstring gost2012_256DigestUri =
    L"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256";
const std::wstring gost2012_256SignatureUri =
    L"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256";
const std::wstring gost2012_512DigestUri =
    L"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512";
const std::wstring gost2012_512SignatureUri =
    L"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512";
const std::wstring dsigNamespace = L"http://www.w3.org/2000/09/xmldsig#";
const std::wstring xadesNamespace = L"http://uri.etsi.org/01903/v1.3.2#";
const std::wstring xadesPrefix = L"xades";
const std::wstring signedPropertiesType = L"http://uri.etsi.org/01903#SignedProperties";
const std::wstring wsseNamespace =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const std::wstring wsuNamespace =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const std::wstring soapNamespace = L"http://schemas.xmlsoap.org/soap/envelope/";
const std::wstring exclusiveC14nUri = L"http://www.w3.org/2001/10/xml-exc-c14n#";

} // namespace orvalen::plugin::xml
