#pragma once

#include "crypto/crypto_core/signature_factory.h"

#include <boost/utility/string_view.hpp>

#include <functional>
#include <memory>

namespace orvalen::plugin::wincrypt {

/// The makers of the "xmldsig" column. They live with the XML signature layer, which links
/// this library, and are handed in once when the back end is set up.
struct XmlSignatureMakers
{
    std::function<std::unique_ptr<crypto::SignatureFactory::Creator>(
        const crypto::format::Signature &)>
        creator;
    /// Called only when the request asks for a time stamp.
    std::function<std::unique_ptr<crypto::SignatureFactory::Transformer>(
        const crypto::format::Signature &)>
        transformer;
    std::function<std::unique_ptr<crypto::SignatureFactory::Validator>(
        const crypto::format::VerifySignature &)>
        validator;
};

/// Makes "xmldsig" known to every factory made afterwards.
void setXmlSignatureMakers(XmlSignatureMakers makers);

/// The CryptoAPI makers for one signature type, "attached", "detached" or "xmldsig" (exactly
/// so): certificates from documents, the CMS or XML creators, CAdES-T or XAdES-T time
/// stamping when the request asks for it, the CMS or XML validator, and the signature file's
/// name ending (".p7s", ".sig", ".sgn" before the extension). CryptoException 30009 for any
/// other type, and for "xmldsig" while no XML makers are set.
class SignatureFactory final : public crypto::SignatureFactory
{
public:
    explicit SignatureFactory(boost::string_view type);
};

} // namespace orvalen::plugin::wincrypt
