/*
 * Signs content with fixture keys and examines the resulting CMS in two ways: the openssl program
 * verifies it against the signer's CA, and the helpers read signed attributes back as DER for
 * byte-by-byte comparison. A test first loads a key and certificate, then passes them to the
 * fixture's sign and verify. The fixture keeps the engine loaded for the whole test body, which
 * the GOST keys depend on. Bad attributes and failing input must end in an exception, mostly
 * recognised by its code.
 */
#include "crypto/ssl/sign.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/certificate.h"
#include "crypto/ssl/engine.h"
#include "crypto/ssl/handles.h"
#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"
#include "fixtures.h"

#include <QTemporaryDir>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <streambuf>

namespace orvalen::plugin::ssl {
namespace {

using testing::ssl::fixture;
using testing::ssl::readFile;
using testing::ssl::writeFile;

// Keeps together what signing needs, the key and certificate, and what verification needs, the
// path of the CA file. It owns the key, so it can be moved but not copied.
struct Signer
{
    std::unique_ptr<::EVP_PKEY, void (*)(::EVP_PKEY *)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<Certificate> certificate;
    std::string caFile;
};

// Call it only while the engine is loaded, since GOST keys cannot be read without it. A key that
// cannot be read stays null.
Signer signer(const std::string &name, const std::string &ca)
{
    Signer result;
    const std::string pem = readFile(fixture(name + ".key"));
    ::BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The memory BIO reads pem in place without copying, so pem must outlive it.
    result.key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    result.certificate = std::make_unique<Certificate>(readFile(fixture(name + ".pem")));
    result.caFile = fixture(ca + ".pem");
    return result;
}

/// The signed attribute of the first signer by OID, as its DER.
std::string attributeValue(const std::string &der, const char *oid)
{
    // The signer, attribute and value below belong to this object, so the bytes are copied out
    // before it is destroyed.
    CMS_ContentInfo cms(der);
    ::CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.handle), 0);
    ::ASN1_OBJECT *object = OBJ_txt2obj(oid, 1);
    // The search starts after the given index, so -1 includes the first attribute.
    const int index = CMS_signed_get_attr_by_OBJ(si, object, -1);
    ASN1_OBJECT_free(object);
    // A missing attribute gives an empty string, which no real value can, as DER has at least a
    // tag and a length.
    if (index < 0) {
        return {};
    }
    ::ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, index), 0);
    unsigned char *bytes = nullptr;
    // Given a null pointer, i2d allocates the buffer itself, and OPENSSL_free must release it.
    const int length = i2d_ASN1_TYPE(value, &bytes);
    std::string text(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return text;
}

int countSigningTimes(const std::string &der)
{
    CMS_ContentInfo cms(der);
    ::CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.handle), 0);
    int count = 0;
    // Each search continues after the last match. With one signing time at index 1 the calls go
    // from -1 to 1, then from 1 to a negative result, and the count is 1.
    for (int i = -1; (i = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, i)) >= 0;) {
        ++count;
    }
    return count;
}

class SslSign : public ::testing::Test
{
protected:
    std::string sign(const Signer &who,
                     const std::string &content,
                     Signature kind,
                     const std::vector<crypto::SignedAttribute> &attributes = {})
    {
        std::istringstream input(content);
        // The shared stream is turned into a plain string of DER bytes, the form that verify and
        // the attribute helpers take.
        return ssl::sign(input, who.key.get(), who.certificate->x509(), kind, attributes)->str();
    }

    /// `openssl cms -verify` with the GOST engine; the recovered content on success.
    testing::ChildResult
    verify(const std::string &der, const Signer &who, const std::string *detachedContent)
    {
        // The file names are fixed within the test's own folder, so each call overwrites the files
        // of the one before.
        const std::string signature = dir.filePath("signature.der").toStdString();
        const std::string content = dir.filePath("content.bin").toStdString();
        writeFile(signature, der);
        // Without -binary the content would be treated as text and its line ends converted. The
        // purpose "any" lifts the check that the certificate is meant for mail signing.
        std::vector<std::string> arguments{"cms",
                                           "-verify",
                                           "-binary",
                                           "-inform",
                                           "DER",
                                           "-in",
                                           signature,
                                           "-CAfile",
                                           who.caFile,
                                           "-purpose",
                                           "any"};
        // A detached signature does not carry its content, so the file has to be supplied. The
        // pointer decides, not the length: empty content still gets a file.
        if (detachedContent != nullptr) {
            writeFile(content, *detachedContent);
            arguments.insert(arguments.end(), {"-content", content});
        }
        return testing::ssl::openssl(arguments);
    }

    // The engine is loaded before the test body and released after it, so keys held by local
    // Signer objects are freed while it is still there.
    ENGINE engine;
    QTemporaryDir dir;
};

TEST_F(SslSign, AttachedAndDetachedVerifyWithOpenssl)
{
    const std::string content(10000, '\x5a');
    const std::string empty;
    // The two GOST signers and the RSA signer are checked against different CA files, so each name
    // is paired with its own.
    for (const auto &[name, ca] : {std::pair<const char *, const char *>{"gost256", "ca"},
                                   {"gost512", "ca"},
                                   {"rsa", "ca2"}}) {
        const Signer who = signer(name, ca);
        ASSERT_TRUE(who.key) << name;

        const auto attached = verify(sign(who, content, Attached), who, nullptr);
        EXPECT_EQ(attached.exitCode, 0) << name << attached.errors;
        // An attached signature carries the content, and the program must print it back byte for
        // byte.
        EXPECT_EQ(attached.output, content) << name;

        const auto detached = verify(sign(who, content, Detached), who, &content);
        EXPECT_EQ(detached.exitCode, 0) << name << detached.errors;

        // Empty content must still give a signature that verifies, not an error or an empty
        // result.
        const auto overEmpty = verify(sign(who, empty, Detached), who, &empty);
        EXPECT_EQ(overEmpty.exitCode, 0) << name << overEmpty.errors;
    }
}

TEST_F(SslSign, TamperedContentFailsVerification)
{
    const Signer who = signer("gost256", "ca");
    const std::string content = "the signed text";
    // One extra character changes the digest, so verification has to fail.
    const std::string other = "the signed text!";
    EXPECT_NE(verify(sign(who, content, Detached), who, &other).exitCode, 0);
}

TEST_F(SslSign, SigningTimeAddedOnceAndOnlyWhenMissing)
{
    const Signer who = signer("gost256", "ca");
    const std::string plain = sign(who, "x", Detached);
    EXPECT_EQ(countSigningTimes(plain), 1);
    const std::string now = attributeValue(plain, "1.2.840.113549.1.9.5");
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now[0], '\x17'); // UTCTime of the current second

    // A signing time given by the caller takes the place of the automatic one instead of joining
    // it.
    const std::string given =
        sign(who, "x", Detached, {{"1.2.840.113549.1.9.5", 23, "2049-12-31T23:59:59Z"}});
    EXPECT_EQ(countSigningTimes(given), 1);
    // 0x17 is the UTCTime tag and 0x0d the length, 13 characters with the Z.
    EXPECT_EQ(attributeValue(given, "1.2.840.113549.1.9.5"),
              std::string("\x17\x0d") + "491231235959Z");
}

TEST_F(SslSign, TimeValues)
{
    const Signer who = signer("rsa", "ca2");

    struct Case
    {
        int type;
        std::string value;
        std::string der;
    };

    // Types 23 and 24 are the ASN.1 tags 0x17 and 0x18. The value "0" counts seconds from 1970,
    // other values are ISO text. GeneralizedTime has a four-digit year, hence the length 0x0f, 15
    // characters.
    const std::vector<Case> cases{
        {23, "0", std::string("\x17\x0d") + "700101000000Z"},
        {23, "2049-12-31T23:59:59Z", std::string("\x17\x0d") + "491231235959Z"},
        // UTCTime cannot hold 2050 or 1949: those are written as GeneralizedTime.
        {23, "2050-01-01T00:00:00Z", std::string("\x18\x0f") + "20500101000000Z"},
        {23, "1949-12-31T23:59:59Z", std::string("\x18\x0f") + "19491231235959Z"},
        {24, "0", std::string("\x18\x0f") + "19700101000000Z"},
    };
    for (const auto &c : cases) {
        // A private OID is used, so the automatic signing time cannot be mistaken for the value
        // under test.
        const std::string der = sign(who, "x", Detached, {{"1.2.643.100.200", c.type, c.value}});
        EXPECT_EQ(attributeValue(der, "1.2.643.100.200"), c.der) << c.value;
    }
    try {
        // A date that does not exist is refused, not moved on to 1 March.
        sign(who, "x", Detached, {{"1.2.643.100.200", 23, "2024-02-30T10:00:00Z"}});
        ADD_FAILURE();
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30048);
    }
}

TEST_F(SslSign, OtherValues)
{
    const Signer who = signer("rsa", "ca2");
    // Type 4, OCTET STRING, takes its value as hex in either case: "0A0b" becomes two bytes after
    // tag 04 and length 02.
    EXPECT_EQ(attributeValue(sign(who, "x", Detached, {{"1.2.643.100.201", 4, "0A0b"}}),
                             "1.2.643.100.201"),
              std::string("\x04\x02\x0a\x0b", 4));
    // INTEGER is stored in two's complement, so -2 fits in the single byte 0xfe.
    EXPECT_EQ(
        attributeValue(sign(who, "x", Detached, {{"1.2.643.100.201", 2, "-2"}}), "1.2.643.100.201"),
        std::string("\x02\x01\xfe", 3));
    // The length counts UTF-8 bytes, not letters: four Cyrillic letters of two bytes each give
    // 0x08.
    EXPECT_EQ(attributeValue(sign(who, "x", Detached, {{"1.2.643.100.201", 12, "Тест"}}),
                             "1.2.643.100.201"),
              std::string("\x0c\x08") + "Тест");
    // Three hex digits do not make whole bytes.
    EXPECT_ANY_THROW(sign(who, "x", Detached, {{"1.2.643.100.201", 4, "0A0"}}));
    EXPECT_THROW(sign(who, "x", Detached, {{"1.2.643.100.201", 2, "ten"}}), std::invalid_argument);
    try {
        // 19 is a real ASN.1 tag, PrintableString, but not a type that signing accepts, so it
        // raises 50019.
        sign(who, "x", Detached, {{"1.2.643.100.201", 19, "x"}});
        ADD_FAILURE();
    } catch (const exception::SslException &error) {
        EXPECT_EQ(error.code().value(), 50019);
    }
}

TEST_F(SslSign, AttributesTheSignatureWritesItselfAreRefused)
{
    const Signer who = signer("rsa", "ca2");
    // These are the content type, the message digest, both versions of the signing certificate
    // attribute and the timestamp token. Signing time, ending in 9.5, is not among them because
    // callers may supply it.
    for (const char *oid : {"1.2.840.113549.1.9.3",
                            "1.2.840.113549.1.9.4",
                            "1.2.840.113549.1.9.16.2.12",
                            "1.2.840.113549.1.9.16.2.47",
                            "1.2.840.113549.1.9.16.2.14"}) {
        try {
            sign(who, "x", Detached, {{oid, 12, "x"}});
            ADD_FAILURE() << oid;
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30049) << oid;
        }
    }
    try {
        // The values differ, so it is the repeated OID alone that is refused.
        sign(who, "x", Detached, {{"1.2.643.100.201", 12, "a"}, {"1.2.643.100.201", 12, "b"}});
        ADD_FAILURE();
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30051);
    }
    try {
        sign(who, "x", Detached, {{"", 12, "x"}});
        ADD_FAILURE();
    } catch (const exception::SslException &error) {
        EXPECT_EQ(error.code().value(), 50019);
        const std::string *text = boost::get_error_info<exception::Module_>(error);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(*text, "oid is empty");
    }
    try {
        // OpenSSL knows signingTime as a name, but attributes must be given by dotted OID, so the
        // name is refused.
        sign(who, "x", Detached, {{"signingTime", 23, "0"}});
        ADD_FAILURE();
    } catch (const exception::SslException &error) {
        EXPECT_EQ(error.code().value(), 50019);
    }
}

/// A stream buffer that fails after handing out some bytes.
class FailingBuffer final : public std::streambuf
{
public:
    // The get area covers the whole array, so 100 bytes are read normally before underflow is
    // called for more.
    FailingBuffer() { setg(data_, data_, data_ + sizeof(data_)); }

protected:
    // The input stream catches this exception in its read functions and sets badbit. To the reader
    // it looks like a short read, much like the end of the data, unless the stream state is
    // checked.
    int_type underflow() override { throw std::runtime_error("read error"); }

private:
    char data_[100] = {};
};

TEST_F(SslSign, ReadErrorInTheMiddleIsNotSigned)
{
    const Signer who = signer("rsa", "ca2");
    FailingBuffer buffer;
    std::istream input(&buffer);
    try {
        // Taking the failure for the end of input would give a valid signature over the first 100
        // bytes only, so an exception is required here.
        ssl::sign(input, who.key.get(), who.certificate->x509(), Detached, {});
        ADD_FAILURE();
    } catch (const exception::SslException &error) {
        EXPECT_EQ(error.code().value(), 50046);
    }
}

} // namespace
} // namespace orvalen::plugin::ssl
