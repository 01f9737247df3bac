#pragma once

namespace orvalen::plugin::wincrypt {

/// Hands the XML creators, the XAdES-T time stamping and the XML validator to the CryptoAPI
/// signature factory, which then serves "xmldsig". Call once while setting up the back end.
void registerXmlSignatures();

} // namespace orvalen::plugin::wincrypt
