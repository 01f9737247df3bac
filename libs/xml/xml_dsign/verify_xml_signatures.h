#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_provider.h"
#include "xml/xml_document/xml_document.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace orvalen::plugin::xml {

/// One checked signature: the certificate it carried and the library's verdict.
struct SignatureInfo
{
    boost::shared_ptr<crypto::ICertificate> signer;
    bool valid = false;
};

/// Checks every XML-DSig signature of the document with the certificate it carries (the
/// signer among its KeyInfo's X.509 certificates, `signerCertificate`, with `named` preferred
/// when it is one of them; or the BinarySecurityToken of its WS-Security header) through the
/// provider's GOST handlers; one entry per signature with a certificate, in document order. A
/// failed check is an entry with `valid` false. The document may be rewritten by the
/// WS-Security rewrite first. A null provider or a failed set-up raises CryptoException 30034.
std::vector<SignatureInfo>
verifyXmlSignatures(XmlDocument &document,
                    const boost::shared_ptr<crypto::IProvider> &provider,
                    const boost::shared_ptr<crypto::ICertificate> &named = nullptr);

} // namespace orvalen::plugin::xml
