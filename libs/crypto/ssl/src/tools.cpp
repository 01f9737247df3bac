#include "crypto/ssl/tools.h"

#include "crypto/ssl/handles.h"
#include "crypto/ssl/ssl_exception.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <locale>
#include <memory>
#include <sstream>

namespace orvalen::plugin::ssl {

using exception::withLastError;

namespace tools {

std::string lastError()
{
    BIO bio(BIO_new(BIO_s_mem()));
    if (bio.handle == nullptr) {
        ERR_clear_error();
        return {};
    }
    ERR_print_errors(bio.handle);
    std::string text = toString(bio.handle);
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
        text.end());
    return text;
}

std::string toString(::BIO *bio)
{
    if (bio == nullptr) {
        return {};
    }
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string toDer(::CMS_ContentInfo *cms)
{
    if (cms == nullptr) {
        return {};
    }
    BIO bio(cms);
    return toString(bio.handle);
}

std::string toDer(::TS_REQ *request)
{
    if (request == nullptr) {
        return {};
    }
    BIO bio(BIO_new(BIO_s_mem()));
    if (bio.handle == nullptr || i2d_TS_REQ_bio(bio.handle, request) != 1) {
        return {};
    }
    return toString(bio.handle);
}

std::string oidText(const ::ASN1_OBJECT *object)
{
    if (object == nullptr) {
        return {};
    }
    std::array<char, 256> buffer{};
    const int length = OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), object, 1);
    if (length <= 0) {
        return {};
    }
    return std::string(buffer.data(), std::min<std::size_t>(length, buffer.size() - 1));
}

boost::posix_time::ptime toPtime(const ::ASN1_TIME *time)
{
    std::tm fields{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) {
        ERR_clear_error();
        return boost::posix_time::not_a_date_time;
    }
    const boost::gregorian::date day(static_cast<unsigned short>(fields.tm_year + 1900),
                                     static_cast<unsigned short>(fields.tm_mon + 1),
                                     static_cast<unsigned short>(fields.tm_mday));
    return boost::posix_time::ptime(day,
                                    boost::posix_time::hours(fields.tm_hour)
                                        + boost::posix_time::minutes(fields.tm_min)
                                        + boost::posix_time::seconds(fields.tm_sec));
}

bool addTimestampToken(::CMS_ContentInfo *cms, ::TS_RESP *response)
{
    if (cms == nullptr || response == nullptr) {
        return false;
    }
    const PKCS7 token(TS_RESP_get_token(response));
    if (token.handle == nullptr) {
        return false;
    }
    unsigned char *encoded = nullptr;
    const int length = i2d_PKCS7(token.handle, &encoded);
    if (length <= 0 || encoded == nullptr) {
        return false;
    }
    const std::unique_ptr<unsigned char, void (*)(unsigned char *)> owner(
        encoded, [](unsigned char *bytes) { OPENSSL_free(bytes); });
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms);
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) {
        return false;
    }
    return CMS_unsigned_add1_attr_by_NID(sk_CMS_SignerInfo_value(signers, 0),
                                         NID_id_smime_aa_timeStampToken,
                                         V_ASN1_SEQUENCE,
                                         encoded,
                                         length)
           == 1;
}

} // namespace tools

namespace impl {

const ::EVP_MD *makeHashContext(int nid)
{
    const char *name = OBJ_nid2sn(nid);
    const ::EVP_MD *digest = name == nullptr ? nullptr : EVP_get_digestbyname(name);
    if (digest == nullptr) {
        BOOST_THROW_EXCEPTION(withLastError(50001));
    }
    return digest;
}

const ::EVP_MD *makeHashContext(const char *oid)
{
    const int nid = oid == nullptr ? NID_undef : OBJ_txt2nid(oid);
    if (nid == NID_undef) {
        BOOST_THROW_EXCEPTION(withLastError(50001));
    }
    return makeHashContext(nid);
}

std::string makeHash(const ::EVP_MD *digest, boost::string_view data)
{
    const int size = digest == nullptr ? 0 : EVP_MD_size(digest);
    if (size <= 0) {
        BOOST_THROW_EXCEPTION(withLastError(50010));
    }
    std::string hash(static_cast<std::size_t>(size), '\0');
    unsigned int written = 0;
    if (EVP_Digest(data.data(),
                   data.size(),
                   reinterpret_cast<unsigned char *>(&hash[0]),
                   &written,
                   digest,
                   nullptr)
        != 1) {
        BOOST_THROW_EXCEPTION(withLastError(50010));
    }
    hash.resize(written);
    return hash;
}

std::uint64_t randomNonce()
{
    std::array<unsigned char, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        BOOST_THROW_EXCEPTION(withLastError(50013));
    }
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

namespace {

/// Sets version 1, the imprint, the nonce and certReq TRUE into a new request.
::TS_REQ *newRequest(::TS_MSG_IMPRINT *imprint, ::ASN1_INTEGER *nonce)
{
    TS_REQ request(TS_REQ_new());
    if (request.handle == nullptr) {
        return nullptr;
    }
    if (TS_REQ_set_version(request.handle, 1) != 1
        || TS_REQ_set_msg_imprint(request.handle, imprint) != 1
        || TS_REQ_set_nonce(request.handle, nonce) != 1
        || TS_REQ_set_cert_req(request.handle, 1) != 1) {
        BOOST_THROW_EXCEPTION(withLastError(50014));
    }
    return request.release();
}

/// A new algorithm identifier of the digest and a new imprint holding it and the hash.
void fillImprint(TS_MSG_IMPRINT &imprint,
                 const ::EVP_MD *digest,
                 const unsigned char *hash,
                 int length)
{
    X509_ALGOR algorithm(X509_ALGOR_new());
    if (imprint.handle == nullptr || algorithm.handle == nullptr) {
        BOOST_THROW_EXCEPTION(withLastError(50001));
    }
    X509_ALGOR_set_md(algorithm.handle, digest);
    if (TS_MSG_IMPRINT_set_algo(imprint.handle, algorithm.handle) != 1) {
        BOOST_THROW_EXCEPTION(withLastError(50011));
    }
    if (TS_MSG_IMPRINT_set_msg(imprint.handle, const_cast<unsigned char *>(hash), length) != 1) {
        BOOST_THROW_EXCEPTION(withLastError(50012));
    }
}

} // namespace

::TS_REQ *makeTspRequest(const ::EVP_MD *digest, boost::string_view data)
{
    const std::string hash = makeHash(digest, data);
    TS_MSG_IMPRINT imprint(TS_MSG_IMPRINT_new());
    fillImprint(imprint,
                digest,
                reinterpret_cast<const unsigned char *>(hash.data()),
                static_cast<int>(hash.size()));
    ASN1_INTEGER nonce(::ASN1_INTEGER_new());
    if (nonce.handle == nullptr) {
        BOOST_THROW_EXCEPTION(withLastError(50001));
    }
    if (ASN1_INTEGER_set_uint64(nonce.handle, randomNonce()) != 1) {
        BOOST_THROW_EXCEPTION(withLastError(50013));
    }
    ::TS_REQ *request = newRequest(imprint.handle, nonce.handle);
    if (request == nullptr) {
        BOOST_THROW_EXCEPTION(withLastError(50001));
    }
    return request;
}

} // namespace impl

::TS_REQ *makeTspRequest(boost::string_view digestOid, boost::string_view data)
{
    const std::string oid(digestOid);
    return impl::makeTspRequest(impl::makeHashContext(oid.c_str()), data);
}

::TS_REQ *cmsToTsReq(::CMS_ContentInfo *cms)
{
    if (cms == nullptr) {
        return nullptr;
    }
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms);
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) {
        ERR_clear_error();
        return nullptr;
    }
    ::CMS_SignerInfo *signer = sk_CMS_SignerInfo_value(signers, 0);
    ::X509_ALGOR *digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlgorithm, nullptr);
    if (digestAlgorithm == nullptr) {
        return nullptr;
    }
    const ::ASN1_OBJECT *object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, digestAlgorithm);
    const int nid = object == nullptr ? NID_undef : OBJ_obj2nid(object);
    const char *name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    const ::EVP_MD *digest = name == nullptr ? nullptr : EVP_get_digestbyname(name);
    if (digest == nullptr) {
        ERR_clear_error();
        return nullptr;
    }

    const std::uint64_t nonceValue = impl::randomNonce();
    ASN1_INTEGER nonce(::ASN1_INTEGER_new());
    TS_MSG_IMPRINT imprint(TS_MSG_IMPRINT_new());
    DIGEST hash(static_cast<std::size_t>(EVP_MD_size(digest)));
    if (nonce.handle == nullptr || hash.handle == nullptr) {
        BOOST_THROW_EXCEPTION(withLastError(50001));
    }
    const ::ASN1_OCTET_STRING *signature = CMS_SignerInfo_get0_signature(signer);
    unsigned int length = 0;
    if (signature == nullptr
        || EVP_Digest(ASN1_STRING_get0_data(signature),
                      static_cast<std::size_t>(ASN1_STRING_length(signature)),
                      hash.handle,
                      &length,
                      digest,
                      nullptr)
               != 1) {
        BOOST_THROW_EXCEPTION(withLastError(50010));
    }
    impl::fillImprint(imprint, digest, hash.handle, static_cast<int>(length));
    if (ASN1_INTEGER_set_uint64(nonce.handle, nonceValue) != 1) {
        BOOST_THROW_EXCEPTION(withLastError(50014));
    }
    return impl::newRequest(imprint.handle, nonce.handle);
}

bool addSignedAttributeToCmsContentInfo(::CMS_ContentInfo *cms,
                                        const std::string &oid,
                                        ::ASN1_TYPE *value)
{
    if (value == nullptr || cms == nullptr) {
        return false;
    }
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms);
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) {
        return false;
    }
    if (oid.empty()) {
        BOOST_THROW_EXCEPTION(
            exception::attachModule(exception::SslException(50019), "oid is empty"));
    }
    ::ASN1_OBJECT *object = OBJ_txt2obj(oid.c_str(), 1);
    if (object == nullptr) {
        BOOST_THROW_EXCEPTION(withLastError(50019));
    }
    ::X509_ATTRIBUTE *attribute =
        X509_ATTRIBUTE_create_by_OBJ(nullptr, object, value->type, value->value.ptr, -1);
    ASN1_OBJECT_free(object);
    if (attribute == nullptr) {
        return false;
    }
    const bool added = CMS_signed_add1_attr(sk_CMS_SignerInfo_value(signers, 0), attribute) == 1;
    X509_ATTRIBUTE_free(attribute);
    return added;
}

} // namespace orvalen::plugin::ssl

namespace orvalen::plugin::crypto::tools {

boost::posix_time::ptime parseTime(const std::string &text, const std::string &format)
{
    try {
        std::istringstream input(text);
        input.imbue(
            std::locale(std::locale::classic(), new boost::posix_time::time_input_facet(format)));
        boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
        input >> time;
        if (input.fail()) {
            return boost::posix_time::not_a_date_time;
        }
        return time;
    } catch (const std::exception &) {
        return boost::posix_time::not_a_date_time;
    }
}

boost::posix_time::ptime parseTime(const char *text, std::size_t /*length*/, const char *format)
{
    if (text == nullptr || format == nullptr) {
        return boost::posix_time::not_a_date_time;
    }
    return parseTime(std::string(text), std::string(format));
}

} // namespace orvalen::plugin::crypto::tools
