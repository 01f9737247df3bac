/*
 * Turns a certificate supplied as content or as a path into a certificate object, preferring the
 * copy that a store already holds. The input is read and parsed first, then looked up in the named
 * store or, without a name, in "my"; when the store is missing or lacks it, the parsed object is
 * returned.
 */
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_factory.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_certificate_store.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/tools.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::crypto::tools {

namespace {

constexpr int kCertificateNotFound = 30014;
constexpr const char *kPersonalStore = "my";

} // namespace

boost::shared_ptr<ICertificate> certificate(const boost::weak_ptr<Session> &session,
                                            const FileInfo &document,
                                            boost::string_view storeName)
{
    // Naming no document at all is not an error and gives null.
    if (document.content.empty() && document.path.empty()) {
        return nullptr;
    }
    // A document that is named but empty is an error. Without this test the factory would answer
    // null for empty data without a format.
    if (FileInfo::size(document) == 0) {
        BOOST_THROW_EXCEPTION(exception::CryptoException(kCertificateNotFound));
    }
    try {
        const std::string bytes = FileInfo::readAll(document);
        const auto parsed = CryptoFactory::instance()->create(
            CryptoFactory::Params<ICertificate>(boost::none, bytes));
        if (!parsed) {
            return nullptr;
        }
        const auto store = CryptoRegistry::store(
            session, storeName.empty() ? boost::string_view(kPersonalStore) : storeName);
        if (store) {
            if (auto held = store->findCertificate(*parsed)) {
                return held;
            }
        }
        return parsed;
    } catch (const exception::SystemException &error) {
        BOOST_LOG_TRIVIAL(warning)
            << "crypto_core: Can't get certificate from store: " << error.code().category().name()
            << ':' << error.code().value() << ' ' << error.code().message();
        // The system's own code survives in the log only; the caller sees 30014. Exceptions of
        // other types pass through unchanged.
        BOOST_THROW_EXCEPTION(exception::CryptoException(kCertificateNotFound));
    }
}

} // namespace orvalen::plugin::crypto::tools
