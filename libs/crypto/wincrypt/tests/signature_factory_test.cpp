#include "crypto/wincrypt/signature_factory.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/cades_t.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/signature_creator.h"
#include "fixture.h"
#include "shared/encoding.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace orvalen::plugin::wincrypt {
namespace {

const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

int factoryError(const std::string &type)
{
    try {
        SignatureFactory factory(type);
        return 0;
    } catch (const crypto::exception::CryptoException &error) {
        return error.code().value();
    }
}

FileInfo document(const std::string &path)
{
    FileInfo info;
    info.path = path;
    return info;
}

TEST(WincryptSignatureFactory, TypesNamesAndTimeStamps)
{
    EXPECT_EQ(factoryError("attached"), 0);
    EXPECT_EQ(factoryError("detached"), 0);
    EXPECT_EQ(factoryError("Attached"), 30009);
    EXPECT_EQ(factoryError("pkcs7"), 30009);

    const SignatureFactory attached("attached");
    const SignatureFactory detached("detached");
    EXPECT_EQ(attached.fileName(document("/tmp/report.pdf")), ".pdf.p7s");
    EXPECT_EQ(detached.fileName(document("/tmp/report.pdf")), ".pdf.sig");
    EXPECT_EQ(attached.fileName(document("/tmp/report")), ".p7s");
    EXPECT_EQ(detached.fileName(document("")), ".sig");

    struct Case
    {
        const char *require;
        bool stamped;
    };

    const Case cases[] = {{"true", true},
                          {"TRUE", true},
                          {"1", true},
                          {"True", false},
                          {"false", false},
                          {"", false}};
    for (const auto &c : cases) {
        crypto::format::Signature request;
        request.type = "attached";
        request.timestamp.require = c.require;
        request.timestamp.tsaUrl = "http://127.0.0.1:9/tsa";
        const auto transformer = attached.transformer(request);
        EXPECT_EQ(transformer != nullptr, c.stamped) << c.require;
        if (transformer) {
            const auto *cades =
                dynamic_cast<const ssl::cadest::binary::Transformer *>(transformer.get());
            ASSERT_NE(cades, nullptr);
            EXPECT_EQ(cades->url, "http://127.0.0.1:9/tsa");
        }
    }
    EXPECT_NE(attached.validator({}), nullptr);
}

class WincryptSignatureFactoryTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        installProvider(kCp2012, 80);
    }

    boost::shared_ptr<Certificate> signer(const std::wstring &container,
                                          const std::string &keyUsage)
    {
        const std::string der = containerWithCertificate(
            utf8ToWide(kCp2012), container, 80, "gost2012_256", "0x0A0B0C", {}, keyUsage);
        auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
        EXPECT_TRUE(certificate->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none),
                                                 container));
        writeFile("signer.der", der);
        openssl({"x509",
                 "-inform",
                 "DER",
                 "-in",
                 (work() / "signer.der").string(),
                 "-out",
                 (work() / "signer.pem").string()});
        return certificate;
    }
};

TEST_F(WincryptSignatureFactoryTest, CmsCreatorsSignForOpenSslAndValidate)
{
    const auto certificate = signer(L"signer", "digitalSignature");
    const std::string content(10000, 'x');
    crypto::format::Signature request;
    request.attributes.insert({"1.2.840.113549.1.9.5", "UTCTime", "2020-01-02T03:04:05Z"});
    for (const char *type : {"attached", "detached"}) {
        request.type = type;
        const SignatureFactory factory(type);
        const auto creator = factory.creator(request);
        std::istringstream in(content);
        const auto signature = (*creator)(certificate, in);
        ASSERT_NE(signature, nullptr);
        const std::string bytes = signature->str();
        const std::string file = writeFile(std::string(type) + ".p7s", bytes);
        std::vector<std::string> arguments{"cms",
                                           "-verify",
                                           "-binary",
                                           "-inform",
                                           "DER",
                                           "-in",
                                           file,
                                           "-noverify",
                                           "-certfile",
                                           (work() / "signer.pem").string()};
        const bool isDetached = std::string(type) == "detached";
        if (isDetached) {
            arguments.insert(arguments.end(), {"-content", writeFile("content.bin", content)});
        }
        EXPECT_EQ(openssl(arguments), content) << type;
        const std::string attributes =
            openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", file});
        EXPECT_NE(attributes.find("Jan  2 03:04:05 2020"), std::string::npos) << type;

        const auto validator = factory.validator({});
        std::istringstream message(bytes);
        std::istringstream body(content);
        EXPECT_TRUE((*validator)(certificate, message, isDetached ? &body : nullptr)) << type;
    }
}

TEST_F(WincryptSignatureFactoryTest, OnlyDigitalSignatureKeysSign)
{
    for (const char *usage : {"nonRepudiation", ""}) {
        const auto certificate = signer(usage[0] != 0 ? L"nonrepudiation" : L"nousage", usage);
        crypto::format::Signature request;
        request.type = "attached";
        const auto creator = SignatureFactory("attached").creator(request);
        std::istringstream in("data");
        try {
            (*creator)(certificate, in);
            FAIL() << "signed with " << usage;
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30029) << usage;
        }
    }
}

} // namespace
} // namespace orvalen::plugin::wincrypt
