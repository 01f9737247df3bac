#include "crypto/wincrypt/certificate_verifier.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/certificate.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/private_key.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/signature_validator.h"
#include "fixture.h"
#include "shared/encoding.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace orvalen::plugin::wincrypt {
namespace {

using Verifier = CertificateVerifier;

const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

TEST(CertificateVerifierStatus, TheFirstTestedBitDecides)
{
    struct Case
    {
        DWORD bits;
        Verifier::Status status;
    };

    const Case cases[] = {
        {0x0, Verifier::CERTIFICATE_TRUST_NO_ERROR},
        {0x20, Verifier::CERTIFICATE_TRUST_IS_UNTRUSTED_ROOT},
        {0x1 | 0x4, Verifier::CERTIFICATE_TRUST_IS_REVOKED},
        {0x1 | 0x20, Verifier::CERTIFICATE_TRUST_IS_NOT_TIME_VALID},
        {0x10000 | 0x20, Verifier::CERTIFICATE_TRUST_IS_UNTRUSTED_ROOT},
        {0x10000 | 0x80, Verifier::CERTIFICATE_TRUST_IS_PARTIAL_CHAIN},
        {0x1000000, Verifier::CERTIFICATE_TRUST_NO_ERROR},
        {0x2, Verifier::CERTIFICATE_TRUST_NO_ERROR},
        {0x80000, Verifier::CERTIFICATE_TRUST_CTL_IS_NOT_VALID_FOR_USAGE},
        {0x4000000 | 0x20000, Verifier::CERTIFICATE_TRUST_IS_EXPLICIT_DISTRUST},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Verifier::statusOf(c.bits), c.status) << std::hex << c.bits;
    }
    EXPECT_EQ(Verifier::toString(Verifier::SIGNATURE_VALID), "SIGNATURE_VALID");
    EXPECT_EQ(Verifier::toString(Verifier::CERTIFICATE_TRUST_IS_NOT_QUALIFIED),
              "CERTIFICATE_TRUST_IS_NOT_QUALIFIED");
    EXPECT_EQ(Verifier::toString(27), "unknown status");
    EXPECT_EQ(Verifier::toString(-1), "unknown status");
}

class CertificateVerifierTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        installProvider(kCp2012, 80);
        der = containerWithCertificate(utf8ToWide(kCp2012), L"signer", 80, "gost2012_256");
    }

    void trust() const
    {
        HCERTSTORE store = ::CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        ASSERT_NE(store, nullptr);
        PCCERT_CONTEXT context =
            ::CertCreateCertificateContext(X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE *>(der.data()),
                                           static_cast<DWORD>(der.size()));
        ASSERT_TRUE(::CertAddCertificateContextToStore(
            store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        ::CertFreeCertificateContext(context);
        ::CertCloseStore(store, 0);
    }

    std::string der;
};

TEST_F(CertificateVerifierTest, AnUntrustedRootFailsTheChainCheckByName)
{
    const auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    EXPECT_EQ(Verifier().verify(certificate), Verifier::CERTIFICATE_TRUST_IS_UNTRUSTED_ROOT);
    // Any back end's certificate is checked by CryptoAPI.
    const auto other = boost::make_shared<ssl::Certificate>(der);
    try {
        tools::checkCertificateChain(other);
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30055);
        EXPECT_EQ(*boost::get_error_info<crypto::exception::Message_>(error),
                  "CERTIFICATE_TRUST_IS_UNTRUSTED_ROOT");
    }
    try {
        tools::checkCertificateChain(nullptr);
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30014);
    }
    trust();
    EXPECT_EQ(Verifier().verify(certificate), Verifier::CERTIFICATE_TRUST_NO_ERROR);
    EXPECT_TRUE(tools::checkCertificateChain(other));
}

TEST_F(CertificateVerifierTest, CmsValidatorAnswersFalseForBrokenSignatures)
{
    auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    ASSERT_TRUE(
        certificate->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none), L"signer"));
    PrivateKey key(certificate);
    const std::string content = "document body";
    const auto sign = [&](unsigned flags) {
        std::istringstream in(content);
        std::stringstream out;
        EXPECT_TRUE(key.sign(in, out, flags, crypto::ICertificate::Der, {}));
        return out.str();
    };
    const std::string attached = sign(0);
    const std::string detached = sign(CMSG_DETACHED_FLAG);
    const binary::Validator validator;
    const auto check = [&](const std::string &signature, const std::string *data) {
        std::istringstream in(signature);
        if (data == nullptr) {
            return validator(nullptr, in, nullptr);
        }
        std::istringstream body(*data);
        return validator(nullptr, in, &body);
    };
    const std::string other = "another body";
    std::string tampered = attached;
    tampered[tampered.find("document")] = 'D';
    EXPECT_TRUE(check(attached, nullptr));
    EXPECT_TRUE(check(detached, &content));
    EXPECT_FALSE(check(detached, &other));
    EXPECT_FALSE(check(tampered, nullptr));
    EXPECT_FALSE(check("not a CMS message", nullptr));
}

TEST_F(CertificateVerifierTest, CmsValidatorChecksEverySignerAndTheNamedCertificate)
{
    const auto makeSigner = [&](const std::string &name) {
        const auto key = (work() / (name + ".key")).string();
        const auto cert = (work() / (name + ".pem")).string();
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
        openssl({"req", "-new", "-x509", "-key", key, "-subj", "/CN=" + name, "-days", "30",
                 "-md_gost12_256", "-out", cert});
        return std::make_pair(key, cert);
    };
    const auto first = makeSigner("first");
    const auto second = makeSigner("second");
    const auto content = writeFile("content.txt", "signed by two");
    const auto cms = [&](const std::vector<std::pair<std::string, std::string>> &signers) {
        const auto out = (work() / "two.der").string();
        std::vector<std::string> arguments{"cms", "-sign", "-binary", "-nodetach", "-in", content,
                                           "-md", "md_gost12_256", "-outform", "DER", "-out", out};
        for (const auto &signer : signers) {
            arguments.insert(arguments.end(),
                             {"-signer", signer.second, "-inkey", signer.first});
        }
        openssl(arguments);
        return readFile(out);
    };
    const binary::Validator validator;
    const auto check = [&](const std::string &signature,
                           const boost::shared_ptr<crypto::ICertificate> &named) {
        std::istringstream in(signature);
        return validator(named, in, nullptr);
    };
    const auto load = [&](const std::string &pem) {
        return boost::make_shared<ssl::Certificate>(readFile(pem));
    };

    const std::string one = cms({first});
    EXPECT_TRUE(check(one, nullptr));
    EXPECT_TRUE(check(one, load(first.second)));
    EXPECT_FALSE(check(one, load(second.second)));

    const std::string two = cms({first, second});
    EXPECT_TRUE(check(two, nullptr));
    // Every signer must be the named certificate.
    EXPECT_FALSE(check(two, load(first.second)));
    // The last byte belongs to the second signer's signature: it is checked too.
    std::string flipped = two;
    flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
    EXPECT_FALSE(check(flipped, nullptr));
}

} // namespace
} // namespace orvalen::plugin::wincrypt
