#pragma once

#include "crypto/crypto_core/signature_factory.h"

#include <boost/utility/string_view.hpp>

namespace orvalen::plugin::wincrypt {

/// The CryptoAPI makers for one signature type, "attached" or "detached" (exactly so):
/// certificates from documents, the CMS creators, CAdES-T time stamping when the request asks
/// for it, the CMS validator, and the signature file's name ending (".p7s", ".sig").
/// CryptoException 30009 for any other type.
class SignatureFactory final : public crypto::SignatureFactory
{
public:
    explicit SignatureFactory(boost::string_view type);
};

} // namespace orvalen::plugin::wincrypt
