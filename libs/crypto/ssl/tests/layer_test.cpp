/*
 * Tests the layer under signing: error texts, the OpenSSL error queue, timestamp requests,
 * attribute refusals, time parsing and the handle wrapper. No engine is loaded and no other
 * program is run; the digests used are OpenSSL's own. Results are checked by parsing them back
 * with plain OpenSSL calls or by the numeric code of the exception. The OpenSSL error queue is
 * state shared by the tests of a thread, so the test that reads it exactly clears it first.
 */
#include "crypto/ssl/handles.h"
#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"
#include "shared/last_error.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace orvalen::plugin::ssl {
namespace {

TEST(SslCategory, NameAndTexts)
{
    const auto &category = exception::sslCategory();
    EXPECT_STREQ(category.name(), "Ssl");
    EXPECT_EQ(category.message(50046), "Ошибка записи в BIO");
    EXPECT_EQ(category.message(50004), "Ошибка выгрузки engine");
    // A code without a text of its own gets the fallback text.
    EXPECT_EQ(category.message(50020), "unknown ssl error");
    EXPECT_STREQ(exception::SslException(50019).message(),
                 "Ошибка добавления подписанного атрибута подписи");
}

TEST(SslTools, LastErrorRunsTheQueueIntoOneLine)
{
    // Errors left by earlier tests would otherwise show up in the text below.
    ERR_clear_error();
    EXPECT_EQ(tools::lastError(), "");
    ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "first");
    ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM, "second");
    const std::string text = tools::lastError();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("second"), std::string::npos);
    // Reading the text also empties the queue, so old errors do not leak into the next report.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SslTools, ErrorsCarryTheQueueText)
{
    // The error is queued before the failing call, so finding its text in the exception proves
    // that the queue was collected at the throw.
    ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "queued detail");
    try {
        impl::makeHashContext("1.2.3.4.5.6.7");
        FAIL() << "no error";
    } catch (const exception::SslException &error) {
        EXPECT_EQ(error.code().value(), 50001);
        const std::string *module = boost::get_error_info<exception::Module_>(error);
        ASSERT_NE(module, nullptr);
        EXPECT_NE(module->find("queued detail"), std::string::npos);
    }
}

TEST(SslTools, TimeStampRequestFromDataParsesBack)
{
    const char *sha256 = "2.16.840.1.101.3.4.2.1";
    TS_REQ request(makeTspRequest(sha256, "document"));
    ASSERT_NE(request.handle, nullptr);
    const std::string der = tools::toDer(request.handle);
    // d2i moves the pointer it is given past the parsed bytes, so it works on this separate
    // pointer into der.
    auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
    TS_REQ parsed(d2i_TS_REQ(nullptr, &bytes, static_cast<long>(der.size())));
    ASSERT_NE(parsed.handle, nullptr);
    EXPECT_EQ(TS_REQ_get_version(parsed.handle), 1);
    EXPECT_EQ(TS_REQ_get_cert_req(parsed.handle), 1);
    EXPECT_EQ(TS_REQ_get_policy_id(parsed.handle), nullptr);
    // The nonce, imprint, algorithm and digest read below are borrowed from parsed and must not be
    // freed or used after it is gone.
    const ::ASN1_INTEGER *nonce = TS_REQ_get_nonce(parsed.handle);
    ASSERT_NE(nonce, nullptr);
    EXPECT_LE(ASN1_STRING_length(nonce), 9);
    ::TS_MSG_IMPRINT *imprint = TS_REQ_get_msg_imprint(parsed.handle);
    const ::ASN1_OBJECT *algorithm = nullptr;
    // The getter fills in only the OID; the null arguments skip the parameters.
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
    EXPECT_EQ(tools::oidText(algorithm), sha256);
    const ::ASN1_OCTET_STRING *digest = TS_MSG_IMPRINT_get_msg(imprint);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(digest)),
                          static_cast<std::size_t>(ASN1_STRING_length(digest))),
              impl::makeHash(EVP_sha256(), "document"));

    // The same data is requested twice, so the nonce has to make the requests differ. A fixed
    // nonce would let an old response pass for a new one.
    TS_REQ other(makeTspRequest(sha256, "document"));
    EXPECT_NE(ASN1_INTEGER_cmp(TS_REQ_get_nonce(other.handle), nonce), 0);
}

TEST(SslTools, UnknownDigestOidRaises50001)
{
    // A well-formed but unknown OID, an empty one and plain text all end in the same error code.
    for (const char *oid : {"1.2.3.4.5.6.7", "", "not an oid"}) {
        try {
            TS_REQ request(makeTspRequest(oid, "x"));
            ADD_FAILURE() << oid;
        } catch (const exception::SslException &error) {
            EXPECT_EQ(error.code().value(), 50001) << oid;
        }
    }
}

TEST(SslTools, RequestFromNoCmsIsNull)
{
    EXPECT_EQ(cmsToTsReq(nullptr), nullptr);
    // The content BIO stays the caller's.
    BIO content(BIO_new_mem_buf("x", 1));
    // This CMS is valid but its content type is plain data, so there is no timestamp request to
    // take out of it.
    CMS_ContentInfo data(CMS_data_create(content.handle, CMS_BINARY));
    ASSERT_NE(data.handle, nullptr);
    EXPECT_EQ(cmsToTsReq(data.handle), nullptr);
    // Bytes that do not parse leave a null handle instead of throwing, so callers have to check
    // the handle.
    EXPECT_EQ(CMS_ContentInfo(boost::string_view("garbage")).handle, nullptr);
    EXPECT_EQ(TS_RESP(boost::string_view("garbage")).handle, nullptr);
}

TEST(SslTools, SignedAttributeRefusals)
{
    EXPECT_FALSE(addSignedAttributeToCmsContentInfo(nullptr, "1.2.3", nullptr));
    // A CMS without signers answers false before the OID is looked at.
    BIO content(BIO_new_mem_buf("x", 1));
    CMS_ContentInfo data(CMS_data_create(content.handle, CMS_BINARY));
    ::ASN1_TYPE *value = ASN1_TYPE_new();
    ASN1_TYPE_set(value, V_ASN1_NULL, nullptr);
    // A refused call leaves the value with the caller, which is why it is freed here.
    EXPECT_FALSE(addSignedAttributeToCmsContentInfo(data.handle, "", value));
    ASN1_TYPE_free(value);
}

TEST(SslTools, ParseTime)
{
    using boost::posix_time::time_from_string;
    // The text fits the format, but 30 February does not exist, so the result is not_a_date_time.
    EXPECT_TRUE(crypto::tools::parseTime("2024-02-30T10:00:00Z", "%Y-%m-%dT%H:%M:%SZ")
                    .is_not_a_date_time());
    // The format ends before the Z, and the leftover character does not spoil the result.
    EXPECT_EQ(crypto::tools::parseTime("20240101120000Z", "%Y%m%d%H%M%S"),
              time_from_string("2024-01-01 12:00:00"));
    EXPECT_EQ(crypto::tools::parseTime("2049-12-31T23:59:59Z", 3, "%Y-%m-%dT%H:%M:%SZ"),
              time_from_string("2049-12-31 23:59:59"));
    EXPECT_TRUE(crypto::tools::parseTime("yesterday", "%Y%m%d").is_not_a_date_time());
}

TEST(SslTools, AsnTimeToPtime)
{
    ::ASN1_TIME *time = ASN1_TIME_new();
    // Thirteen characters make a UTCTime with a two-digit year. Years 00 to 49 mean 20xx and 50 to
    // 99 mean 19xx, so 49 is the last year before the jump back to 1950.
    ASSERT_EQ(ASN1_TIME_set_string(time, "491231235959Z"), 1);
    EXPECT_EQ(tools::toPtime(time), boost::posix_time::time_from_string("2049-12-31 23:59:59"));
    ASN1_TIME_free(time);
}

TEST(SslHandles, DestroyRunsOnlyForAHandle)
{
    int destroyed = 0;
    {
        // The first function creates the handle and the second destroys it. Here the first sets
        // nothing, the handle stays null, and the second must not run.
        scoped_handle<int *> empty([](int *&) {}, [&](int *&) { ++destroyed; });
    }
    EXPECT_EQ(destroyed, 0);
    int value = 0;
    {
        // The handle points to a local variable, so the destroyer only counts. One call at the end
        // of the scope is expected.
        scoped_handle<int *> filled([&](int *&handle) { handle = &value; },
                                    [&](int *&) { ++destroyed; });
    }
    EXPECT_EQ(destroyed, 1);
}

} // namespace
} // namespace orvalen::plugin::ssl
