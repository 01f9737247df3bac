/*
 * Chooses the back end that signs for a requested provider, and copies a finished signature to an
 * output stream. With no provider named, create turns to CryptoAPI; otherwise it looks for the
 * name among the installed CSPs and then among the token providers, and throws if no factory
 * results. In Creator, the call operator makes the signature, write pumps it out in blocks, and
 * collected runs write into a memory stream.
 */
#include "crypto/crypto_core/signature_factory.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_provider.h"
#include "shared/encoding.h"
#include "shared/stop_request.h"

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <array>

namespace orvalen::plugin::crypto {

namespace {

constexpr int kProviderNotFound = 30004;

template <class Providers>
bool anyNamed(const Providers &providers, const std::wstring &name)
{
    return std::any_of(providers.begin(), providers.end(), [&](const auto &provider) {
        return isProviderNamed(name, provider);
    });
}

std::unique_ptr<SignatureFactory> cryptoApiFactory(const std::string &type)
{
    const auto backEnd = BackEnds::cryptoApi();
    // A back end may come without this function; the null returned then leads create to its error
    // path.
    return backEnd->signatureFactory ? backEnd->signatureFactory(type) : nullptr;
}

} // namespace

bool SignatureFactory::Creator::write(const boost::shared_ptr<ICertificate> &certificate,
                                      std::istream &data,
                                      std::ostream &out) const
{
    const std::unique_ptr<std::stringstream> signature = (*this)(certificate, data);
    // Without a signature nothing has been written to the output yet, and collected turns this
    // false into a null pointer.
    if (!signature) {
        return false;
    }
    std::array<char, 1 << 16> buffer;
    // A short read sets the stream's fail state, which ends the loop after the last gcount() bytes
    // have gone out: 70000 bytes leave as 65536 and then 4464.
    while (*signature && out) {
        stopIfRequested();
        signature->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        out.write(buffer.data(), signature->gcount());
    }
    out.flush();
    return true;
}

std::unique_ptr<std::stringstream>
SignatureFactory::Creator::collected(const boost::shared_ptr<ICertificate> &certificate,
                                     std::istream &data) const
{
    // Opened for both directions, as write fills it and the caller then reads it; binary mode
    // keeps the signature bytes from being translated.
    auto signature =
        std::make_unique<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    if (!write(certificate, data, *signature)) {
        return nullptr;
    }
    return signature;
}

std::unique_ptr<SignatureFactory> SignatureFactory::create(const boost::weak_ptr<Session> &session,
                                                           const format::Signature &request)
{
    std::unique_ptr<SignatureFactory> factory;
    if (request.provider.empty()) {
        factory = cryptoApiFactory(request.type);
    } else {
        const std::wstring name = utf8ToWide(request.provider);
        // Installed CSPs are asked first, so a name known to both sides goes to CryptoAPI and the
        // token is not consulted.
        if (anyNamed(BackEnds::installedCsps(session), name)) {
            factory = cryptoApiFactory(request.type);
        } else {
            const auto token = BackEnds::token();
            // The token's functions may be unset, so each is tested before its call. Any failed
            // test leaves the factory null for the check below.
            if (token->providers && anyNamed(token->providers(session), name) && token->devices) {
                const auto devices = token->devices(session, request.provider);
                // Only the first matching device is used; the others are not tried if it is null
                // or gives no factory.
                if (!devices.empty() && devices.front() && token->signatureFactory) {
                    factory = token->signatureFactory(devices.front(), request.type);
                }
            }
        }
    }
    if (!factory) {
        // Runs before the general error, so an exception thrown by this check is the one the
        // caller sees.
        BackEnds::checkNamedVendor(session, request.provider);
        BOOST_THROW_EXCEPTION(exception::CryptoException(kProviderNotFound));
    }
    return factory;
}

std::unique_ptr<SignatureFactory> SignatureFactory::create(const boost::weak_ptr<Session> &session,
                                                           const format::VerifySignature &request)
{
    // The choice depends on provider and type alone, so a temporary request carrying just these
    // two can reuse the other overload.
    format::Signature signature;
    signature.provider = request.provider;
    signature.type = request.type;
    return create(session, signature);
}

} // namespace orvalen::plugin::crypto
