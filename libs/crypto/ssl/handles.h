#pragma once

#include "crypto/ssl/scoped_handle.h"

#include <boost/utility/string_view.hpp>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstddef>

// The owning handles of the OpenSSL objects this layer makes. Inside this namespace each
// class name hides the OpenSSL type of the same name: use ::T for the type.
namespace orvalen::plugin::ssl {

class BIO final : public scoped_handle<::BIO *>
{
public:
    explicit BIO(::BIO *bio);
    /// A memory BIO holding the DER of the ContentInfo.
    explicit BIO(::CMS_ContentInfo *cms);
};

class X509_ALGOR final : public scoped_handle<::X509_ALGOR *>
{
public:
    explicit X509_ALGOR(::X509_ALGOR *algorithm);
};

class TS_MSG_IMPRINT final : public scoped_handle<::TS_MSG_IMPRINT *>
{
public:
    explicit TS_MSG_IMPRINT(::TS_MSG_IMPRINT *imprint);
};

class DIGEST final : public scoped_handle<unsigned char *>
{
public:
    explicit DIGEST(std::size_t size);
};

/// A borrowed PKCS7 (such as the token inside a time-stamp response): never released.
class PKCS7 final : public scoped_handle<::PKCS7 *>
{
public:
    explicit PKCS7(::PKCS7 *pkcs7);
};

class ASN1_INTEGER final : public scoped_handle<::ASN1_INTEGER *>
{
public:
    explicit ASN1_INTEGER(::ASN1_INTEGER *integer);
};

class CMS_ContentInfo final : public scoped_handle<::CMS_ContentInfo *>
{
public:
    /// Parsed from DER; null when the bytes are no ContentInfo.
    explicit CMS_ContentInfo(boost::string_view der);
    explicit CMS_ContentInfo(::CMS_ContentInfo *cms);
};

class X509_REQ final : public scoped_handle<::X509_REQ *>
{
public:
    /// A new, empty request.
    X509_REQ();
    explicit X509_REQ(::X509_REQ *request);
};

class TS_REQ final : public scoped_handle<::TS_REQ *>
{
public:
    explicit TS_REQ(::TS_REQ *request);
};

class TS_RESP final : public scoped_handle<::TS_RESP *>
{
public:
    /// Parsed from DER; null when the bytes are no TimeStampResp.
    explicit TS_RESP(boost::string_view der);
    explicit TS_RESP(::TS_RESP *response);
};

} // namespace orvalen::plugin::ssl
