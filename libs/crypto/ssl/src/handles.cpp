/*
 * Ties OpenSSL objects to scoped handles by giving the base class one functor that fills the
 * handle and, except for PKCS7, one that frees it. Many constructors adopt a pointer the caller
 * already has; the others allocate an object or decode it from DER. A failed allocation or decode
 * is not reported here, so callers test handle for null.
 */
#include "crypto/ssl/handles.h"

#include <openssl/crypto.h>

#include <climits>

namespace orvalen::plugin::ssl {

namespace {

/// A create functor that stores the given pointer.
template <class T>
std::function<void(T &)> takeOver(T pointer)
{
    return [pointer](T &handle) { handle = pointer; };
}

} // namespace

// BIO_free_all releases the whole chain, so the handle may also hold a chain such as the one
// CMS_dataInit returns.
BIO::BIO(::BIO *bio)
    : scoped_handle(takeOver(bio), [](::BIO *&handle) { BIO_free_all(handle); })
{}

BIO::BIO(::CMS_ContentInfo *cms)
    : scoped_handle(
        [cms](::BIO *&handle) {
            handle = BIO_new(BIO_s_mem());
            // When encoding fails, the reset drops any partial output and leaves an empty BIO, the
            // same result as for a null cms. The structure itself is only read, not taken over.
            if (handle != nullptr && cms != nullptr && i2d_CMS_bio(handle, cms) != 1) {
                (void)BIO_reset(handle);
            }
        },
        [](::BIO *&handle) { BIO_free_all(handle); })
{}

X509_ALGOR::X509_ALGOR(::X509_ALGOR *algorithm)
    : scoped_handle(takeOver(algorithm), [](::X509_ALGOR *&handle) { X509_ALGOR_free(handle); })
{}

X509_REQ::X509_REQ()
    : X509_REQ(X509_REQ_new())
{}

X509_REQ::X509_REQ(::X509_REQ *request)
    : scoped_handle(takeOver(request), [](::X509_REQ *&handle) { X509_REQ_free(handle); })
{}

TS_MSG_IMPRINT::TS_MSG_IMPRINT(::TS_MSG_IMPRINT *imprint)
    : scoped_handle(takeOver(imprint),
                    [](::TS_MSG_IMPRINT *&handle) { TS_MSG_IMPRINT_free(handle); })
{}

DIGEST::DIGEST(std::size_t size)
    : scoped_handle(
        [size](unsigned char *&handle) {
            // OPENSSL_malloc returns null for size 0; asking for one byte keeps null as the sign
            // of a failed allocation.
            handle = static_cast<unsigned char *>(OPENSSL_malloc(size == 0 ? 1 : size));
        },
        [](unsigned char *&handle) { OPENSSL_free(handle); })
{}

// No free function is passed, so this constructor does not arrange for the structure to be
// released.
PKCS7::PKCS7(::PKCS7 *pkcs7)
    : scoped_handle(takeOver(pkcs7), nullptr)
{}

ASN1_INTEGER::ASN1_INTEGER(::ASN1_INTEGER *integer)
    : scoped_handle(takeOver(integer), [](::ASN1_INTEGER *&handle) { ASN1_INTEGER_free(handle); })
{}

CMS_ContentInfo::CMS_ContentInfo(boost::string_view der)
    : scoped_handle(
        [der](::CMS_ContentInfo *&handle) {
            // The decoder takes a long, and a larger size would not survive the cast below.
            if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
                return;
            }
            // d2i moves the pointer it is given, so it gets a local one.
            auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
            handle = d2i_CMS_ContentInfo(nullptr, &bytes, static_cast<long>(der.size()));
        },
        [](::CMS_ContentInfo *&handle) { CMS_ContentInfo_free(handle); })
{}

CMS_ContentInfo::CMS_ContentInfo(::CMS_ContentInfo *cms)
    : scoped_handle(takeOver(cms), [](::CMS_ContentInfo *&handle) { CMS_ContentInfo_free(handle); })
{}

TS_REQ::TS_REQ(::TS_REQ *request)
    : scoped_handle(takeOver(request), [](::TS_REQ *&handle) { TS_REQ_free(handle); })
{}

TS_RESP::TS_RESP(boost::string_view der)
    : scoped_handle(
        [der](::TS_RESP *&handle) {
            // BIO_new_mem_buf takes an int and treats a negative length as a NUL-terminated text.
            if (der.size() > static_cast<std::size_t>(INT_MAX)) {
                return;
            }
            ::BIO *source = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
            if (source != nullptr) {
                handle = d2i_TS_RESP_bio(source, nullptr);
                // The BIO only reads the caller's bytes in place; the decoded response does not
                // depend on it.
                BIO_free(source);
            }
        },
        [](::TS_RESP *&handle) { TS_RESP_free(handle); })
{}

TS_RESP::TS_RESP(::TS_RESP *response)
    : scoped_handle(takeOver(response), [](::TS_RESP *&handle) { TS_RESP_free(handle); })
{}

} // namespace orvalen::plugin::ssl
