#include "crypto/wincrypt/registry_certificate_store.h"

#include "crypto/crypto_core/system_exception.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/encoding.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::wincrypt {

namespace {

/// The CryptoAPI certificate behind an interface, or null for another back end's.
const Certificate *own(const crypto::ICertificate &certificate)
{
    return const_cast<crypto::ICertificate &>(certificate).asWincrypt();
}

void addTo(::HCERTSTORE store, const Certificate &certificate)
{
    if (!CertAddCertificateContextToStore(store, certificate.context())) {
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    }
}

} // namespace

RegistryCertificateStore::RegistryCertificateStore(boost::string_view name, int type)
    : name_(name.data(), name.size())
    , type_(type)
{}

RegistryCertificateStore::~RegistryCertificateStore()
{
    if (handle_ != nullptr) {
        try {
            CertCloseStore(handle_);
        } catch (...) {
            // Without CryptoAPI there is nothing left to close.
        }
    }
}

::HCERTSTORE RegistryCertificateStore::open() const
{
    return type_ == System ? CertOpenSystemStoreA(name_.c_str())
                           : CertOpenStore(CERT_STORE_PROV_MEMORY, 0, nullptr);
}

::HCERTSTORE RegistryCertificateStore::handle() const
{
    if (handle_ == nullptr) {
        handle_ = open();
        // A store that the system refuses (its folder could be filled by others) answers the
        // system's error; nothing of it is listed.
        if (handle_ == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
    }
    return handle_;
}

std::set<boost::shared_ptr<crypto::ICertificate>> RegistryCertificateStore::certificates()
{
    std::set<boost::shared_ptr<crypto::ICertificate>> result;
    const ::HCERTSTORE store = handle();
    // The enumeration releases the previous context on its next step: each kept
    // certificate holds a duplicate of its own.
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr); context != nullptr;
         context = wincrypt::CertEnumCertificatesInStore(store, context)) {
        result.insert(
            boost::make_shared<Certificate>(wincrypt::CertDuplicateCertificateContext(context)));
    }
    return result;
}

boost::shared_ptr<crypto::ICertificate>
RegistryCertificateStore::findCertificate(const crypto::ICertificate &certificate)
{
    const Certificate *wanted = own(certificate);
    if (wanted == nullptr || wanted->context() == nullptr
        || wanted->context()->pCertInfo == nullptr) {
        return nullptr;
    }
    const ::HCERTSTORE store = handle();
    // The very certificate is found by its identity, whatever the store's size; another one
    // of the same issuer and serial number only by the search through the store.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, wanted->context());
    if (found == nullptr) {
        found = CertGetSubjectCertificateFromStore(store, wanted->context()->pCertInfo);
    }
    return found != nullptr ? boost::make_shared<Certificate>(found) : nullptr;
}

void RegistryCertificateStore::addCertificate(const crypto::ICertificate &certificate) const
{
    if (const Certificate *added = own(certificate)) {
        addTo(handle(), *added);
    }
}

bool RegistryCertificateStore::deleteCertificate(const crypto::ICertificate &certificate) const
{
    const Certificate *wanted = own(certificate);
    if (wanted == nullptr) {
        return false;
    }
    const ::HCERTSTORE store = handle();
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, wanted->context());
    if (found == nullptr) {
        return false;
    }
    // Every identical copy goes; each deletion releases its found context, whether it
    // succeeds or not.
    while (found != nullptr) {
        if (!wincrypt::CertDeleteCertificateFromStore(found)) {
            BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
        }
        found = CertFindCertificateInStore(store, wanted->context());
    }
    return true;
}

ProviderCertificateStore::ProviderCertificateStore(
    const boost::shared_ptr<crypto::IProvider> &provider)
    : RegistryCertificateStore(wideToUtf8(provider->name()), Memory)
    , provider_(provider)
{}

ProviderCertificateStore::~ProviderCertificateStore() = default;

::HCERTSTORE ProviderCertificateStore::handle() const
{
    if (handle_ != nullptr) {
        return handle_;
    }
    handle_ = open();
    if (provider_) {
        for (const auto &certificate : provider_->certificates()) {
            if (const Certificate *held = own(*certificate)) {
                addTo(handle_, *held);
            }
            BOOST_LOG_TRIVIAL(info)
                << "wincrypt: skipped installing and linking certificate to provider "
                << storeName();
        }
    }
    return handle_;
}

void ProviderCertificateStore::addCertificate(const crypto::ICertificate &certificate) const
{
    RegistryCertificateStore::addCertificate(certificate);
    if (provider_) {
        BOOST_LOG_TRIVIAL(info)
            << "wincrypt: skipped installing and linking certificate to provider " << storeName();
    }
}

bool ProviderCertificateStore::deleteCertificate(const crypto::ICertificate &certificate) const
{
    const bool deleted = RegistryCertificateStore::deleteCertificate(certificate);
    if (provider_) {
        BOOST_LOG_TRIVIAL(info)
            << "wincrypt: skipped uninstalling and unlinking certificate from provider "
            << storeName();
    }
    return deleted;
}

} // namespace orvalen::plugin::wincrypt
