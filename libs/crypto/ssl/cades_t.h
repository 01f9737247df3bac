#pragma once

#include "crypto/crypto_core/signature_factory.h"
#include "shared/export.h"

#include <boost/optional.hpp>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>

#include <istream>
#include <memory>
#include <sstream>
#include <string>

namespace orvalen::plugin::crypto {

/// The base of the time-stamping transformers: where and how the RFC 3161 service is asked,
/// and which root certificates its replies must chain to.
class PLUGIN_EXPORT CadesT : public SignatureFactory::Transformer
{
public:
    /// The built-in service, used when no URL (or an empty one) is given.
    static const char *const defaultUrl;

    /// `trustAnchors` is a PEM file of the accepted roots; empty selects the system's.
    explicit CadesT(const boost::optional<std::string> &url = boost::none,
                    std::string trustAnchors = {});

    std::string url;
    std::string contentType;
    int timeout;
    std::string trustAnchors;
};

} // namespace orvalen::plugin::crypto

namespace orvalen::plugin::ssl::cadest {

/// Checks a time-stamp reply against its request: status, nonce, imprint, and the token's
/// signature by a time-stamping certificate that chains to a root of `roots`. Throws
/// ApplicationException 20016 (rejected), 20017 (mismatch, bad signature or certificate) or
/// 20018 (a part missing, another status).
void ensureResponseIsValid(::TS_REQ *request, ::TS_RESP *response, ::X509_STORE *roots);

using X509StorePtr = std::unique_ptr<::X509_STORE, void (*)(::X509_STORE *)>;

/// Only an absolute http or https URL goes to the network: else ApplicationException 20014.
PLUGIN_EXPORT void ensureTimeStampUrl(const std::string &url);

/// The accepted roots: the PEM file, else (empty name) the system's certificate store.
PLUGIN_EXPORT X509StorePtr loadRoots(const std::string &file);

/// Sends the request to the transformer's service and answers the reply (owned by the
/// caller) once `ensureResponseIsValid` accepts it; an unparsable reply is 20018, network
/// failures are the network layer's.
PLUGIN_EXPORT ::TS_RESP *timeStamp(const crypto::CadesT &settings, ::TS_REQ *request);

namespace binary {

/// CAdES-T: adds an RFC 3161 time stamp on the first signer's signature value to a CMS.
class PLUGIN_EXPORT Transformer final : public crypto::CadesT
{
public:
    using CadesT::CadesT;

    std::unique_ptr<std::stringstream> operator()(const crypto::SignatureFactory::Creator &creator,
                                                  std::istream &signature) const override;
};

} // namespace binary

} // namespace orvalen::plugin::ssl::cadest
