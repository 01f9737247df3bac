#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/utility/string_view.hpp>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ts.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvalen::plugin::ssl {

namespace tools {

/// The calling thread's OpenSSL error queue as one line (the queue is emptied).
std::string lastError();

/// The bytes a memory BIO holds.
std::string toString(::BIO *bio);

/// The DER of a ContentInfo; empty when it cannot be encoded.
std::string toDer(::CMS_ContentInfo *cms);

/// The DER of a time-stamp request; empty when it cannot be encoded.
std::string toDer(::TS_REQ *request);

/// The dotted OID of an object; empty for null.
std::string oidText(const ::ASN1_OBJECT *object);

/// A UTC time point of an ASN.1 time; not-a-date-time when OpenSSL cannot read it.
boost::posix_time::ptime toPtime(const ::ASN1_TIME *time);

/// Adds the response's token to the first signer as its time-stamp token attribute.
bool addTimestampToken(::CMS_ContentInfo *cms, ::TS_RESP *response);

} // namespace tools

namespace impl {

/// The digest of a NID, or of a dotted OID or name; Ssl 50001 when OpenSSL has none.
const ::EVP_MD *makeHashContext(int nid);
const ::EVP_MD *makeHashContext(const char *oid);

/// The digest of the data; Ssl 50010 when it fails.
std::string makeHash(const ::EVP_MD *digest, boost::string_view data);

/// A time-stamp request over the data's digest, with a random nonce and certReq set.
::TS_REQ *makeTspRequest(const ::EVP_MD *digest, boost::string_view data);

/// The 8 random nonce bytes as an unsigned little-endian number.
std::uint64_t randomNonce();

} // namespace impl

/// A time-stamp request over the data's digest of the given OID (owned by the caller).
::TS_REQ *makeTspRequest(boost::string_view digestOid, boost::string_view data);

/// The signature time-stamp request over the first signer's signature value; null when the
/// CMS has no usable signer or digest.
::TS_REQ *cmsToTsReq(::CMS_ContentInfo *cms);

/// Adds a copy of the value as a signed attribute of the first signer. False for a null
/// value, a CMS without signers or a failed addition; Ssl 50019 for an empty or non-numeric
/// OID.
bool addSignedAttributeToCmsContentInfo(::CMS_ContentInfo *cms,
                                        const std::string &oid,
                                        ::ASN1_TYPE *value);

} // namespace orvalen::plugin::ssl

namespace orvalen::plugin::crypto::tools {

/// Reads a time by a strftime-style format; not-a-date-time when the text does not match.
boost::posix_time::ptime parseTime(const std::string &text, const std::string &format);
boost::posix_time::ptime parseTime(const char *text, std::size_t length, const char *format);

} // namespace orvalen::plugin::crypto::tools
