#include "crypto/ssl/csr.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/ssl/engine.h"
#include "crypto/ssl/handles.h"
#include "crypto/ssl/ssl_exception.h"
#include "fixtures.h"
#include "shared/encoding.h"

#include <QTemporaryDir>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

namespace orvalen::plugin::ssl {
namespace {

using testing::ssl::fixture;
using testing::ssl::hex;
using testing::ssl::readFile;
using testing::ssl::writeFile;

/// A provider that only has a name and a description.
class NamedProvider final : public crypto::IProvider
{
public:
    explicit NamedProvider(std::wstring name)
        : name_(std::move(name))
    {}

    boost::optional<std::string> description() const override { return std::string(); }

    boost::optional<std::string> family() const override { return std::string("rt1"); }

    std::set<boost::shared_ptr<IProvider>>
    providers(const boost::weak_ptr<Session> &) const override
    {
        return {};
    }

    std::set<std::wstring> containers() const override { return {}; }

    std::set<std::string> algorithms() const override { return {}; }

    std::set<boost::shared_ptr<crypto::ICertificate>> certificates() const override { return {}; }

    boost::shared_ptr<crypto::IPublicKey> publicKey() const override { return {}; }

    boost::shared_ptr<cryptoki::Device> device() const override { return {}; }

    boost::shared_ptr<crypto::ICertificate>
    findCertificate(const boost::shared_ptr<crypto::ICertificate> &) const override
    {
        return {};
    }

    boost::shared_ptr<crypto::IHash> hash(const boost::shared_ptr<crypto::ICertificate> &,
                                          boost::string_view) const override
    {
        return {};
    }

    const int &type() const override { return type_; }

    const std::wstring &name() const override { return name_; }

    boost::optional<std::wstring> container(const crypto::ICertificate &) const override
    {
        return {};
    }

    boost::optional<std::wstring> boundContainer() const override { return {}; }

    boost::optional<std::wstring> version() const override { return {}; }

private:
    std::wstring name_;
    int type_ = 0;
};

using Key = std::unique_ptr<::EVP_PKEY, void (*)(::EVP_PKEY *)>;
using Request = std::unique_ptr<::X509_REQ, void (*)(::X509_REQ *)>;

Key loadKey(const std::string &name)
{
    const std::string pem = readFile(fixture(name + ".key"));
    ::BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    return key;
}

/// Parameters as the certificate-request request makes them, with a plain subject; each
/// test then sets what it looks at.
boost::shared_ptr<crypto::CsrCreatorParams>
makeParams(const std::wstring &providerName = L"Test Provider")
{
    auto request = boost::make_shared<crypto::format::CertificateRequest>();
    request->subject = "CN=Test";
    auto params = boost::make_shared<crypto::CsrCreatorParams>(
        boost::make_shared<NamedProvider>(providerName), request);
    params->certificatePolicies.clear();
    return params;
}

/// The request text with its markers put back: the line feed that ended the END line is
/// the text's last one.
std::string pem(const std::string &text)
{
    const std::string body = text.empty() ? text : text.substr(0, text.size() - 1);
    return "-----BEGIN CERTIFICATE REQUEST-----" + body + "-----END CERTIFICATE REQUEST-----\n";
}

Request parse(const std::string &text)
{
    const std::string whole = pem(text);
    ::BIO *bio = BIO_new_mem_buf(whole.data(), static_cast<int>(whole.size()));
    Request request(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr), X509_REQ_free);
    BIO_free(bio);
    return request;
}

std::string oidOf(const ::ASN1_OBJECT *object)
{
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

std::string bytesOf(const ::ASN1_STRING *value)
{
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

/// The DER value of the request's extension of that OID; empty when it has none.
std::string extensionValue(::X509_REQ *request, const char *oid)
{
    STACK_OF(X509_EXTENSION) *extensions = X509_REQ_get_extensions(request);
    std::string value;
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        ::X509_EXTENSION *extension = sk_X509_EXTENSION_value(extensions, i);
        if (oidOf(X509_EXTENSION_get_object(extension)) == oid) {
            value = bytesOf(X509_EXTENSION_get_data(extension));
        }
    }
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return value;
}

/// The DER of each value of the request's attribute of that OID.
std::vector<std::string> attributeValues(::X509_REQ *request, const char *oid)
{
    std::vector<std::string> values;
    ::ASN1_OBJECT *object = OBJ_txt2obj(oid, 1);
    const int index = X509_REQ_get_attr_by_OBJ(request, object, -1);
    ASN1_OBJECT_free(object);
    if (index < 0) {
        return values;
    }
    ::X509_ATTRIBUTE *attribute = X509_REQ_get_attr(request, index);
    for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
        unsigned char *der = nullptr;
        const int length = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(attribute, i), &der);
        values.emplace_back(reinterpret_cast<const char *>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
    }
    return values;
}

/// UTF-16BE bytes written out by hand.
std::string utf16be(const std::u16string &text)
{
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit >> 8);
        bytes += static_cast<char>(unit & 0xFF);
    }
    return bytes;
}

/// A DER element with a short-form length.
std::string tlv(int tag, const std::string &content)
{
    return std::string(1, static_cast<char>(tag))
           + std::string(1, static_cast<char>(content.size())) + content;
}

class SslCsr : public ::testing::Test
{
protected:
    std::string create(const boost::shared_ptr<crypto::CsrCreatorParams> &params,
                       const char *keyName = "gost256")
    {
        Key key = loadKey(keyName);
        EXPECT_TRUE(key) << keyName;
        return createCsr(key.get(), params);
    }

    std::string writeRequest(const std::string &text)
    {
        const std::string path = dir.filePath("request.pem").toStdString();
        writeFile(path, pem(text));
        return path;
    }

    /// The SslException or CryptoException code and its attached text of what the call
    /// raises; 0 when it raises nothing.
    std::pair<int, std::string> failure(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const exception::SslException &error) {
            const std::string *text = boost::get_error_info<exception::Module_>(error);
            return {error.code().value(), text ? *text : std::string()};
        } catch (const crypto::exception::CryptoException &error) {
            const std::string *text = boost::get_error_info<crypto::exception::Message_>(error);
            return {error.code().value(), text ? *text : std::string()};
        }
        return {0, {}};
    }

    ENGINE engine;
    QTemporaryDir dir;
};

TEST_F(SslCsr, SignedWithTheDigestOfTheKeyAndVerifiedByOpenssl)
{
    struct Case
    {
        const char *key;
        int signatureNid;
        const char *opensslName;
    };

    for (const Case &each : {Case{"gost256",
                                  NID_id_tc26_signwithdigest_gost3410_2012_256,
                                  "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)"},
                             Case{"gost512",
                                  NID_id_tc26_signwithdigest_gost3410_2012_512,
                                  "GOST R 34.10-2012 with GOST R 34.11-2012 (512 bit)"}}) {
        auto params = makeParams();
        params->keyUsage = 0xC0;
        params->extendedKeyUsageOids = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"};
        params->certificatePolicies = {"1.2.643.100.113.1", "1.2.643.100.113.2"};
        params->providerDescription = "Средство ЭП «Тест»";
        params->subjectAlternativeNames = {"example.org", "www.example.org"};
        params->userPrincipalName = "пользователь@example.org";
        params->identificationKind = "personal";
        params->attributeOids = {
            "1.3.6.1.4.1.311.13.2.3", "1.3.6.1.4.1.311.21.20", "1.3.6.1.4.1.311.13.2.2"};
        params->attributes = {{"ValidityPeriod", "Days"}, {"ValidityPeriodUnits", "2"}};
        const std::string text = create(params, each.key);

        // The PEM body alone: a line feed, base64 lines, one more line feed.
        EXPECT_EQ(text.find("-----"), std::string::npos) << each.key;
        EXPECT_EQ(text.find("BEGIN"), std::string::npos) << each.key;
        EXPECT_EQ(text.find("END"), std::string::npos) << each.key;
        ASSERT_GE(text.size(), 3u);
        EXPECT_EQ(text.front(), '\n');
        EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

        const auto verified =
            testing::ssl::openssl({"req", "-in", writeRequest(text), "-noout", "-text", "-verify"});
        EXPECT_EQ(verified.exitCode, 0) << each.key << verified.errors;
        EXPECT_NE((verified.output + verified.errors).find("verify OK"), std::string::npos)
            << verified.errors;
        EXPECT_NE(verified.output.find(each.opensslName), std::string::npos) << verified.output;
        EXPECT_NE(verified.output.find("Digital Signature, Non Repudiation"), std::string::npos)
            << verified.output;
        EXPECT_NE(verified.output.find("TLS Web Client Authentication, E-mail Protection"),
                  std::string::npos)
            << verified.output;
        EXPECT_NE(verified.output.find("Policy: Class of Signing Tool KC2"), std::string::npos)
            << verified.output;
        EXPECT_NE(verified.output.find("DNS:example.org, DNS:www.example.org"), std::string::npos)
            << verified.output;

        Request request = parse(text);
        ASSERT_TRUE(request);
        EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), each.signatureNid) << each.key;
    }
}

TEST_F(SslCsr, SubjectEntriesInOrderWithTheirStringTypes)
{
    auto params = makeParams();
    // Windows-1251, as the request parameters hold the subject.
    params->subject = utf8ToCp1251("CN=Test;2.5.4.6=RU;innle=1234567890;1.2.643.100.4=0987654321;"
                                   "SNILS=11223344595;;=skipped;O=ООО «Ромашка»;E=a@example.org");
    const std::string text = create(params);
    Request request = parse(text);
    ASSERT_TRUE(request);

    struct Entry
    {
        const char *oid;
        int type;
        const char *value;
    };

    const std::vector<Entry> expected{
        {"2.5.4.3", V_ASN1_UTF8STRING, "Test"},
        {"2.5.4.6", V_ASN1_UTF8STRING, "RU"},
        {"1.2.643.100.4", V_ASN1_NUMERICSTRING, "1234567890"},
        {"1.2.643.100.4", V_ASN1_NUMERICSTRING, "0987654321"},
        {"1.2.643.100.3", V_ASN1_UTF8STRING, "11223344595"},
        {"2.5.4.10", V_ASN1_UTF8STRING, "ООО «Ромашка»"},
        {"1.2.840.113549.1.9.1", V_ASN1_UTF8STRING, "a@example.org"},
    };
    ::X509_NAME *name = X509_REQ_get_subject_name(request.get());
    ASSERT_EQ(X509_NAME_entry_count(name), static_cast<int>(expected.size()));
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        ::X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ::ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(oidOf(X509_NAME_ENTRY_get_object(entry)), expected[i].oid) << i;
        EXPECT_EQ(ASN1_STRING_type(value), expected[i].type) << i;
        EXPECT_EQ(bytesOf(value), expected[i].value) << i;
        // Each entry is an RDN of its own.
        EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << i;
    }

    // The same as openssl prints it, types shown.
    const auto shown = testing::ssl::openssl({"req",
                                              "-in",
                                              writeRequest(text),
                                              "-noout",
                                              "-subject",
                                              "-nameopt",
                                              "sep_comma_plus,show_type,utf8,sname,esc_ctrl"});
    EXPECT_EQ(shown.exitCode, 0) << shown.errors;
    EXPECT_EQ(shown.output,
              "subject=CN=UTF8STRING:Test,C=UTF8STRING:RU,1.2.643.100.4=NUMERICSTRING:1234567890,"
              "1.2.643.100.4=NUMERICSTRING:0987654321,SNILS=UTF8STRING:11223344595,"
              "O=UTF8STRING:ООО «Ромашка»,emailAddress=UTF8STRING:a@example.org\n");
}

TEST_F(SslCsr, KeyUsageHoldsExactlyTheRequestedBits)
{
    auto params = makeParams();
    params->keyUsage = 0xC0;
    Request request = parse(create(params));
    ASSERT_TRUE(request);
    // BIT STRING of one byte, six unused bits: digitalSignature and nonRepudiation.
    EXPECT_EQ(hex(extensionValue(request.get(), "2.5.29.15")), "030206c0");

    struct Case
    {
        int bits;
        const char *text;
    };

    for (const Case &each : {Case{0xC0, "digitalSignature,nonRepudiation"},
                             Case{0x8001, "encipherOnly,decipherOnly"},
                             Case{0x3E,
                                  "keyEncipherment,dataEncipherment,keyAgreement,"
                                  "keyCertSign,cRLSign"},
                             Case{0x100, ""},
                             Case{0, ""}}) {
        EXPECT_EQ(keyUsageText(each.bits), each.text) << each.bits;
    }
}

TEST_F(SslCsr, IdentificationKindIsAnInteger)
{
    struct Case
    {
        const char *kind;
        const char *text;
    };

    for (const Case &each : {Case{"personal", "DER:020100"},
                             Case{"remotecert", "DER:020101"},
                             Case{"remotepassport", "DER:020102"},
                             Case{"remotesystem", "DER:020103"}}) {
        EXPECT_EQ(identificationKindExtension(each.kind), each.text) << each.kind;
    }
    EXPECT_EQ(failure([] { identificationKindExtension("Personal"); }),
              std::make_pair(30024, std::string("Personal")));

    auto params = makeParams();
    params->identificationKind = "personal";
    Request request = parse(create(params));
    ASSERT_TRUE(request);
    EXPECT_EQ(hex(extensionValue(request.get(), "1.2.643.100.114")), "020100");

    params->identificationKind = "x";
    EXPECT_EQ(failure([&] { create(params); }), std::make_pair(30024, std::string("x")));
}

TEST_F(SslCsr, RefusedValuesNameWhatWasRefused)
{
    struct Case
    {
        const char *what;
        std::function<void(crypto::CsrCreatorParams &)> set;
        int code;
        std::string named; ///< the start of the attached text
    };

    const std::vector<Case> cases{
        {"unknown extended key usage",
         [](auto &p) {
             p.extendedKeyUsageOids = {"1.3.6.1.5.5.7.3.2", "noSuchUsage"};
         },
         50014,
         "extendedKeyUsage: "},
        {"policy naming a section",
         [](auto &p) {
             p.certificatePolicies = {"1.2.643.100.113.1", "@policies"};
         },
         30041,
         "@policies"},
        {"policy keyword", [](auto &p) { p.certificatePolicies = {"ia5org"}; }, 30041, "ia5org"},
        {"policy with a letter in an arc",
         [](auto &p) { p.certificatePolicies = {"1.2abc.3"}; },
         30041,
         "1.2abc.3"},
        {"Cyrillic DNS name",
         [](auto &p) {
             p.subjectAlternativeNames = {"example.org", "пример.рф"};
         },
         50014,
         "пример.рф"},
        {"subject key that is neither OID nor name",
         [](auto &p) { p.subject = "CN=Test;noSuchName=1"; },
         50014,
         "noSuchName"},
        {"INN of a legal entity with letters",
         [](auto &p) { p.subject = "INNLE=12345abc"; },
         50014,
         "INNLE: "},
        {"identification kind outside the table",
         [](auto &p) { p.identificationKind = "remote"; },
         30024,
         "remote"},
    };
    for (const Case &each : cases) {
        auto params = makeParams();
        each.set(*params);
        const auto [code, text] = failure([&] { create(params); });
        EXPECT_EQ(code, each.code) << each.what;
        EXPECT_EQ(text.substr(0, each.named.size()), each.named) << each.what << ": " << text;
    }
}

TEST_F(SslCsr, ProviderNameAndValidityAreUtf16BigEndian)
{
    auto params = makeParams(L"Тестовый криптопровайдер");
    params->attributeOids = {"1.3.6.1.4.1.311.13.2.2"};
    params->attributes = {{"ValidityPeriod", "Years"}, {"ValidityPeriodUnits", "1"}};
    const std::string text = create(params);
    Request request = parse(text);
    ASSERT_TRUE(request);

    const std::string name = utf16be(u"Тестовый криптопровайдер");
    ASSERT_EQ(name.size(), 48u);
    const std::vector<std::string> csp = attributeValues(request.get(), "1.3.6.1.4.1.311.13.2.2");
    ASSERT_EQ(csp.size(), 1u);
    // SEQUENCE { INTEGER 1, BMPString name, BIT STRING empty }
    EXPECT_EQ(csp[0],
              tlv(0x30, tlv(0x02, "\x01") + tlv(0x1E, name) + tlv(0x03, std::string(1, '\0'))));

    const std::vector<std::string> pairs = attributeValues(request.get(), "1.3.6.1.4.1.311.13.2.1");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0],
              tlv(0x30, tlv(0x1E, utf16be(u"ValidityPeriod")) + tlv(0x1E, utf16be(u"Years"))));
    EXPECT_EQ(pairs[1],
              tlv(0x30, tlv(0x1E, utf16be(u"ValidityPeriodUnits")) + tlv(0x1E, utf16be(u"1"))));

    // openssl reads the provider's name as a BMPString of 48 bytes.
    const std::string der = dir.filePath("request.der").toStdString();
    const auto converted =
        testing::ssl::openssl({"req", "-in", writeRequest(text), "-outform", "DER", "-out", der});
    ASSERT_EQ(converted.exitCode, 0) << converted.errors;
    const auto parsed = testing::ssl::openssl({"asn1parse", "-inform", "DER", "-in", der});
    EXPECT_EQ(parsed.exitCode, 0) << parsed.errors;
    EXPECT_NE(parsed.output.find("l=  48 prim: BMPSTRING"), std::string::npos) << parsed.output;

    // Characters beyond the basic plane become surrogate pairs; broken UTF-8 is refused.
    EXPECT_EQ(hex(toBmpString("a\xF0\x9F\x98\x80")), "0061d83dde00");
    EXPECT_EQ(failure([] { toBmpString("\xD0"); }).first, 50014);
    EXPECT_EQ(failure([] { toBmpString("\xC0\xAF"); }).first, 50014);
}

TEST_F(SslCsr, AttributesOnlyWhenAskedFor)
{
    const char *osVersion = "1.3.6.1.4.1.311.13.2.3";
    const char *clientInfo = "1.3.6.1.4.1.311.21.20";
    const char *csp = "1.3.6.1.4.1.311.13.2.2";
    const char *validity = "1.3.6.1.4.1.311.13.2.1";

    auto params = makeParams();
    params->attributeOids = {"1.2.3.4"};
    Request none = parse(create(params));
    ASSERT_TRUE(none);
    EXPECT_EQ(X509_REQ_get_attr_count(none.get()), 0);

    params->attributeOids = {clientInfo, osVersion};
    params->clientInfo =
        boost::make_shared<crypto::ClientInfo>(crypto::ClientInfo{"", "user", "host", "plugin"});
    Request some = parse(create(params));
    ASSERT_TRUE(some);
    EXPECT_EQ(attributeValues(some.get(), osVersion).size(), 1u);
    EXPECT_TRUE(attributeValues(some.get(), csp).empty());
    EXPECT_TRUE(attributeValues(some.get(), validity).empty());
    const std::vector<std::string> client = attributeValues(some.get(), clientInfo);
    ASSERT_EQ(client.size(), 1u);
    // SEQUENCE { INTEGER 5, host, user, process } in UTF8Strings.
    EXPECT_EQ(
        client[0],
        tlv(0x30, tlv(0x02, "\x05") + tlv(0x0C, "host") + tlv(0x0C, "user") + tlv(0x0C, "plugin")));
}

TEST_F(SslCsr, SignToolAndUserPrincipalName)
{
    auto params = makeParams();
    params->providerDescription = "СКЗИ «Тест»";
    params->userPrincipalName = "иван@example.org";
    Request request = parse(create(params));
    ASSERT_TRUE(request);
    EXPECT_EQ(extensionValue(request.get(), "1.2.643.100.111"), tlv(0x0C, "СКЗИ «Тест»"));

    // [0] otherName { OID 1.3.6.1.4.1.311.20.2.3, [0] UTF8String }
    const std::string names = extensionValue(request.get(), "2.5.29.17");
    const std::string upnOid = "\x2b\x06\x01\x04\x01\x82\x37\x14\x02\x03";
    EXPECT_EQ(names,
              tlv(0x30, tlv(0xA0, tlv(0x06, upnOid) + tlv(0xA0, tlv(0x0C, "иван@example.org")))))
        << hex(names);
}

TEST_F(SslCsr, EmptyListPiecesAreLeftOut)
{
    auto params = makeParams();
    params->extendedKeyUsageOids = {"1.3.6.1.5.5.7.3.2", ""};
    params->subjectAlternativeNames = {"", "example.org"};
    Request request = parse(create(params));
    ASSERT_TRUE(request);
    EXPECT_EQ(extensionValue(request.get(), "2.5.29.37"),
              tlv(0x30, tlv(0x06, "\x2b\x06\x01\x05\x05\x07\x03\x02")));
    EXPECT_EQ(extensionValue(request.get(), "2.5.29.17"), tlv(0x30, tlv(0x82, "example.org")));

    params->extendedKeyUsageOids = {""};
    params->subjectAlternativeNames = {""};
    Request bare = parse(create(params));
    ASSERT_TRUE(bare);
    EXPECT_EQ(extensionValue(bare.get(), "2.5.29.37"), "");
    EXPECT_EQ(extensionValue(bare.get(), "2.5.29.17"), "");
}

TEST_F(SslCsr, EmptyParametersAndMissingKey)
{
    Key key = loadKey("gost256");
    EXPECT_EQ(createCsr(key.get(), nullptr), "");
    EXPECT_EQ(failure([] { createCsr(nullptr, makeParams()); }).first, 50017);
}

} // namespace
} // namespace orvalen::plugin::ssl
