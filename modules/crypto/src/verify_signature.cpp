/*
 * Checks a signature with the validator supplied by the signature factory for the request. The
 * validator is obtained before the signature, certificate or content is read, so a missing one is
 * reported first.
 */
#include "verify_signature.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/signature_factory.h"

#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module {

namespace {

constexpr int kNoValidator = 30033;

} // namespace

bool verifySignature(const boost::weak_ptr<Session> &session,
                     const boost::shared_ptr<crypto::format::VerifySignature> &request)
{
    const auto factory = crypto::SignatureFactory::create(session, *request);
    std::unique_ptr<crypto::SignatureFactory::Validator> validator;
    // The factory may have no validator function, or the function may return null; both end in the
    // same exception below.
    if (factory->validator) {
        validator = factory->validator(*request);
    }
    if (!validator) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoValidator));
    }
    const auto signature = FileInfo::toRaw(request->signature);
    const auto certificate = factory->certificate(request->certificate, request->provider);
    // The validator gets a bare pointer, so the content's owner stays in scope until the call
    // returns. For other types a null pointer stands for no separate content.
    if (request->type == "detached") {
        const auto content = FileInfo::toRaw(request->content);
        return (*validator)(certificate, *signature, content.get());
    }
    return (*validator)(certificate, *signature, nullptr);
}

} // namespace orvalen::plugin::module
