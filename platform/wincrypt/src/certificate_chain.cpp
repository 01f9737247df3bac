/*
 * Builds the certificate path for a leaf and reports the errors of each element in CryptoAPI's
 * chain structures. build gathers roots from the Root store, intermediates from the CA store and
 * the caller's store, and CRLs from a folder, then has OpenSSL verify at the given time. The
 * callback keepGoing lets verification run on past errors and files them by depth in a Findings,
 * reached through the context's extra data. Afterwards build turns depths into elements, adds
 * distrust from the Disallowed store and joins the bits into the chain's status.
 */
#include "certificate_chain.h"

#include "api_error.h"
#include "openssl_engine.h"
#include "root_folder.h"

#include <boost/filesystem/operations.hpp>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <set>
#include <string>

namespace orvalen::plugin::wincrypt::standin {

namespace {

struct StoreDeleter
{
    void operator()(X509_STORE *p) const { X509_STORE_free(p); }

    void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); }

    // Frees the certificates along with the stack, so a certificate pushed onto it must be given
    // up by its former owner.
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

std::vector<std::string> storeCertificates(HCERTSTORE store)
{
    std::vector<std::string> result;
    PCCERT_CONTEXT context = nullptr;
    // Each call frees the context passed in, so the bytes are copied before the next one. After
    // the final null nothing is left to free.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        result.emplace_back(reinterpret_cast<const char *>(context->pbCertEncoded),
                            context->cbCertEncoded);
    }
    return result;
}

/// The certificates of the current user's system store of that name; none when it does not
/// exist.
std::vector<std::string> systemCertificates(const wchar_t *name)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W,
                                     0,
                                     0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG
                                         | CERT_STORE_READONLY_FLAG,
                                     name);
    if (store == nullptr) {
        return {};
    }
    auto result = storeCertificates(store);
    CertCloseStore(store, 0);
    return result;
}

OpensslPtr<X509> parse(const std::string &der)
{
    // d2i_X509 advances the pointer it gets, hence the local p. Bytes that do not parse give null:
    // build skips such a root or intermediate but fails for the leaf.
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    return OpensslPtr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string encoded(X509 *certificate)
{
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        fail(CRYPT_E_ASN1_ERROR);
    }
    std::string result(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return result;
}

/// Error bits per depth, gathered while OpenSSL goes on past every error.
struct Findings
{
    std::map<int, DWORD> bits;
};

int findingsIndex()
{
    // Reserved once for the process, as each call of the OpenSSL function hands out a new index.
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

DWORD bitOf(int error)
{
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_INVALID_EXTENSION:
        return CERT_TRUST_INVALID_EXTENSION;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
        return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    default:
        // A missing CRL only means that no revocation data is held locally; CRL problems
        // are otherwise reported as unknown revocation.
        if (error == X509_V_ERR_UNABLE_TO_GET_CRL) {
            return 0;
        }
        if (error >= X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER
            && error <= X509_V_ERR_DIFFERENT_CRL_SCOPE) {
            return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        }
        // An error matched by no branch above still sets a bit, so it shows in the status.
        return error == X509_V_OK ? 0 : CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    }
}

// OpenSSL passes ok as 0 for a failed check; returning 1 tells it to go on, so one run can collect
// several errors. Errors at the same depth are joined. An expired leaf directly under a
// self-signed root that is not in the Root store gives CERT_TRUST_IS_NOT_TIME_VALID at depth 0 and
// CERT_TRUST_IS_UNTRUSTED_ROOT at depth 1.
int keepGoing(int ok, X509_STORE_CTX *context)
{
    if (ok == 0) {
        auto *findings =
            static_cast<Findings *>(X509_STORE_CTX_get_ex_data(context, findingsIndex()));
        const int error = X509_STORE_CTX_get_error(context);
        if (findings != nullptr && error != X509_V_ERR_UNABLE_TO_GET_CRL) {
            findings->bits[X509_STORE_CTX_get_error_depth(context)] |= bitOf(error);
        }
    }
    return 1;
}

void addCrls(X509_STORE *store)
{
    boost::system::error_code error;
    const auto folder = RootFolder::path() / "crls";
    RootFolder::checkFolder(folder);
    if (!boost::filesystem::is_directory(folder, error)) {
        return;
    }
    for (boost::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // A list removed by another process since the folder was read is no list of it.
        const auto read = RootFolder::readPresentFile(it->path(), RootFolder::crlFileLimit);
        if (!read) {
            continue;
        }
        const std::string &bytes = *read;
        OpensslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        X509_CRL *crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
        // Not PEM, so the same bytes are tried as DER. A file in neither form is passed over.
        if (crl == nullptr) {
            const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
            crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()));
        }
        if (crl != nullptr) {
            X509_STORE_add_crl(store, crl);
            // X509_STORE_add_crl takes its own reference, so this one is still to be freed.
            X509_CRL_free(crl);
        }
    }
}

} // namespace

std::unique_ptr<CertificateChain>
CertificateChain::build(PCCERT_CONTEXT certificate, long long time, HCERTSTORE additional)
{
    gostEngine();
    const std::string leafDer(reinterpret_cast<const char *>(certificate->pbCertEncoded),
                              certificate->cbCertEncoded);
    auto leaf = parse(leafDer);
    if (!leaf) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }

    std::unique_ptr<X509_STORE, StoreDeleter> trusted(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StoreDeleter> untrusted(sk_X509_new_null());
    if (!trusted || !untrusted) {
        fail(NTE_NO_MEMORY);
    }
    for (const auto &der : systemCertificates(L"Root")) {
        if (auto root = parse(der)) {
            X509_STORE_add_cert(trusted.get(), root.get());
        }
    }
    std::vector<std::string> intermediates = systemCertificates(L"CA");
    if (additional != nullptr) {
        const auto more = storeCertificates(additional);
        intermediates.insert(intermediates.end(), more.begin(), more.end());
    }
    for (const auto &der : intermediates) {
        if (auto item = parse(der)) {
            // The stack takes the pointer over without a new reference, so item must let go or the
            // certificate would be freed twice.
            sk_X509_push(untrusted.get(), item.release());
        }
    }
    addCrls(trusted.get());

    // The context borrows the store, the leaf and the stack. It is declared after them and so
    // destroyed before them.
    std::unique_ptr<X509_STORE_CTX, StoreDeleter> context(X509_STORE_CTX_new());
    if (!context
        || X509_STORE_CTX_init(context.get(), trusted.get(), leaf.get(), untrusted.get()) != 1) {
        fail(NTE_NO_MEMORY);
    }
    X509_VERIFY_PARAM *parameters = X509_STORE_CTX_get0_param(context.get());
    // Validity is judged at the caller's time, in seconds since 1970, not at the current time.
    X509_VERIFY_PARAM_set_time(parameters, static_cast<time_t>(time));
    // X509_V_FLAG_CRL_CHECK_ALL extends the CRL check from the leaf to the whole chain and has no
    // effect without the first flag.
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    Findings findings;
    X509_STORE_CTX_set_ex_data(context.get(), findingsIndex(), &findings);
    X509_STORE_CTX_set_verify_cb(context.get(), &keepGoing);
    X509_verify_cert(context.get());

    std::set<std::string> disallowed;
    for (const auto &der : systemCertificates(L"Disallowed")) {
        // Distrust is matched on the whole encoding, byte for byte, not on name or key.
        disallowed.insert(der);
    }

    std::unique_ptr<CertificateChain> chain(new CertificateChain());
    STACK_OF(X509) *built = X509_STORE_CTX_get0_chain(context.get());
    const int count = built == nullptr ? 0 : sk_X509_num(built);
    std::vector<std::string> path;
    for (int i = 0; i < count; ++i) {
        path.push_back(encoded(sk_X509_value(built, i)));
    }
    if (path.empty()) {
        path.push_back(leafDer);
    }
    // Sized once, before the addresses of the elements go into elementPointers_; a later change of
    // size could leave those pointers dangling.
    chain->elements_.resize(path.size());
    DWORD all = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        CERT_CHAIN_ELEMENT &element = chain->elements_[i];
        element.cbSize = sizeof element;
        // Element 0 shares the caller's context through one more reference, and the others get new
        // contexts from their DER.
        element.pCertContext =
            i == 0 ? CertDuplicateCertificateContext(certificate)
                   : CertCreateCertificateContext(X509_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE *>(path[i].data()),
                                                  static_cast<DWORD>(path[i].size()));
        // A depth with no findings reads as 0, since operator[] inserts a zero value.
        DWORD bits = findings.bits[static_cast<int>(i)];
        if (disallowed.count(path[i]) != 0) {
            bits |= CERT_TRUST_IS_EXPLICIT_DISTRUST;
        }
        X509 *item = i < static_cast<std::size_t>(count) ? sk_X509_value(built, static_cast<int>(i))
                                                         : leaf.get();
        DWORD info = 0;
        // Tests whether the certificate could be its own issuer: OpenSSL compares its issuer name
        // with its subject, and the key identifiers if present.
        if (X509_check_issued(item, item) == X509_V_OK) {
            info |= CERT_TRUST_IS_SELF_SIGNED;
        }
        element.TrustStatus = {bits, info};
        // One faulty element marks the whole chain: bits of 0 for the leaf and
        // CERT_TRUST_IS_UNTRUSTED_ROOT for the root leave the latter in all.
        all |= bits;
    }
    for (auto &element : chain->elements_) {
        chain->elementPointers_.push_back(&element);
    }
    // A single simple chain is reported. The pointers lead to members of the heap object, so they
    // stay good when the unique_ptr is handed on.
    chain->simple_.cbSize = sizeof chain->simple_;
    chain->simple_.TrustStatus = {all, 0};
    chain->simple_.cElement = static_cast<DWORD>(chain->elements_.size());
    chain->simple_.rgpElement = chain->elementPointers_.data();
    chain->chains_[0] = &chain->simple_;
    chain->context_.cbSize = sizeof chain->context_;
    chain->context_.TrustStatus = {all, 0};
    chain->context_.cChain = 1;
    chain->context_.rgpChain = chain->chains_;
    return chain;
}

CertificateChain::~CertificateChain()
{
    // Gives back the one context reference that build took or created for each element.
    for (auto &element : elements_) {
        CertFreeCertificateContext(element.pCertContext);
    }
}

} // namespace orvalen::plugin::wincrypt::standin
