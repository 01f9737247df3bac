/*
 * Removes one certificate from a named store and answers the text "true"; failures leave as
 * exceptions. The checks run in a fixed order, so the error code tells how far the request got:
 * certificate given, store name accepted, store found, certificate present, removal done.
 */
#include "certificate_changes.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_certificate_store.h"
#include "crypto/crypto_core/system_exception.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module {

namespace {

constexpr int kNoCertificate = 30014;
constexpr int kStoreNotFound = 30010;
constexpr int kNotInStore = 30019;
constexpr int kRemoveFailed = 30044;

} // namespace

std::string deleteCertificate(const boost::weak_ptr<Session> &session,
                              const boost::shared_ptr<crypto::ICertificate> &certificate,
                              boost::string_view store)
{
    if (!certificate) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoCertificate));
    }
    checkStoreName(store);
    const auto target =
        crypto::CryptoRegistry::store(session, std::string(store.data(), store.size()));
    if (!target) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kStoreNotFound));
    }
    // Looked up first so that an absent certificate is reported as 30019 and not as a failed
    // removal, 30044.
    if (!target->findCertificate(*certificate)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNotInStore));
    }
    bool removed = false;
    // A SystemException is only logged here; removed stays false, so it ends in the same 30044 as
    // a plain false answer.
    try {
        removed = target->deleteCertificate(*certificate);
    } catch (const crypto::exception::SystemException &error) {
        BOOST_LOG_TRIVIAL(error) << "Certificate removing failed: " << error.what();
    }
    if (!removed) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kRemoveFailed));
    }
    return "true";
}

} // namespace orvalen::plugin::module
