#pragma once

#include "crypto/crypto_core/csr_creator_params.h"
#include "crypto/cryptoki/pkcs11.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <vector>

namespace orvalen::plugin::cryptoki {

/// What a token needs to generate the key pair of a certificate request: the key-pair
/// mechanism of the requested GOST parameter set and the two key templates. Building it
/// refuses what the token or the request cannot take, before any key exists.
class CsrParams final
{
public:
    /// One parameter set's key data. The attribute values point into a table that lives as
    /// long as the process.
    struct KeyParams
    {
        CK_MECHANISM mechanism;
        CK_ATTRIBUTE keyType;
        CK_ATTRIBUTE gostR3410Params;
        CK_ATTRIBUTE gostR3411Params;
    };

    /// Checks the request and builds the templates. Switches `exportable` off (with a
    /// warning): token keys never leave the token. CryptoException 30041 for a certificate
    /// policy that is not a dotted-decimal OID or a request value that holds a NUL
    /// (`ssl::checkRequestValues`), 30024 for an unknown identification kind,
    /// 30007/30008 for a missing or unknown parameter set, 30038 for an organisation or unit
    /// name longer than an ESMART token takes.
    explicit CsrParams(const boost::shared_ptr<crypto::CsrCreatorParams> &params);

    CsrParams(const CsrParams &) = delete;
    CsrParams &operator=(const CsrParams &) = delete;

    CK_MECHANISM mechanism{};
    /// Both templates' `CKA_ID` points into the parameters' container text.
    std::vector<CK_ATTRIBUTE> privateTemplate;
    std::vector<CK_ATTRIBUTE> publicTemplate;

private:
    boost::shared_ptr<crypto::CsrCreatorParams> params;
};

/// The key data of a parameter-set OID. CryptoException 30007 for an empty text, 30008 with
/// the OID as message for one that is not a GOST R 34.10 parameter set.
CsrParams::KeyParams keyParamsFromAlgorithmParamSet(boost::string_view paramSet);

/// Whether the model's tokens take `CKA_DERIVE` on a new private key (an exact match).
bool isDeriveModel(const std::string &model);

} // namespace orvalen::plugin::cryptoki
