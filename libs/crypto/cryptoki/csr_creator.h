#pragma once

#include "crypto/crypto_core/i_csr_creator.h"

namespace orvalen::plugin::cryptoki {

/// The request creator of token providers: generates a GOST key pair on the token, in a
/// container named by the parameters, and a PKCS#10 request signed on the token with the
/// new private key. A request that fails after the keys were made takes both keys away
/// again, so a refused request leaves the token as it was.
class CsrCreator final : public crypto::ICsrCreator
{
public:
    /// Empty parameters give no result. CryptoException 30011 without a token device,
    /// 30017 when the login fails, 30016 for an empty mechanism list, 30020 when the token
    /// lacks the parameter set's key-pair mechanism, 30041 for a container id a key
    /// already has, and what `CsrParams` raises; `CryptokiException` for a failed token
    /// call; SslException for the request itself (50017 when the engine gives no key).
    boost::shared_ptr<Result>
    operator()(const boost::shared_ptr<crypto::CsrCreatorParams> &params) const override;
    ~CsrCreator() override;
};

} // namespace orvalen::plugin::cryptoki
