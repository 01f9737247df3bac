#pragma once

#include "crypto/ssl/cades_t.h"
#include "shared/export.h"

#include <istream>
#include <memory>
#include <sstream>

namespace orvalen::plugin::ssl::cadest::xmldsig {

/// XAdES-T: obtains an RFC 3161 time stamp on the exclusive canonical form of an XML
/// signature's SignatureValue and writes the token, base64-encoded, into the signature's
/// (already present) EncapsulatedTimeStamp element. The reply is checked as for CAdES-T.
/// The signature is the one the creator made (see `xml::MadeSignature`), so that a document
/// signed before keeps its other signatures and their time stamps as they are; for a creator
/// that does not tell, the elements are looked for in every signature of the document.
/// Throws ApplicationException 20014 (URL not http(s)), 20016-20018 (reply), CryptoException
/// 30036 (no SignatureValue, certificate or time-stamp slot; the slot is looked for after the
/// exchange), SslException 50009 (no token or a failed encoding), and the XML layer's errors.
class PLUGIN_EXPORT Transformer final : public crypto::CadesT
{
public:
    using CadesT::CadesT;

    std::unique_ptr<std::stringstream> operator()(const crypto::SignatureFactory::Creator &creator,
                                                  std::istream &signature) const override;
};

} // namespace orvalen::plugin::ssl::cadest::xmldsig
