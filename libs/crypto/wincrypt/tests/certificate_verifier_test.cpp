/*
 * Checks how CryptoAPI's verdicts on certificates and CMS signatures reach callers: as a status,
 * as an exception that carries the status name, or as a plain false. The chain tests fill the
 * current user's system stores first and then verify, so the store contents decide the outcome and
 * have to be set before each check. Certificates come either from a provider's container or from
 * openssl run in the test's work folder. The signature tests feed attached, detached, altered and
 * two-signer messages to one validator and also read its log to learn which signer was matched.
 */
#include "crypto/wincrypt/certificate_verifier.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/certificate.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/private_key.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/signature_validator.h"
#include "fixture.h"
#include "shared/encoding.h"
#include "testing/severity_log.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace orvalen::plugin::wincrypt {
namespace {

using Verifier = CertificateVerifier;

const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

// Pins the order in which statusOf tests the error bits. A chain can carry several bits at once
// but only one status is returned, so reordering the tests inside statusOf changes the answer for
// combined values.
TEST(CertificateVerifierStatus, TheFirstTestedBitDecides)
{
    struct Case
    {
        DWORD bits;
        Verifier::Status status;
    };

    // Each combined row fixes one precedence. For 0x1 | 0x4 the answer is revoked although 0x1
    // alone means an invalid time, and for 0x1 | 0x20 the time wins over the untrusted root. The
    // rows 0x2 and 0x1000000 show that some bits are ignored and leave the result at no error.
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
        // The bits are printed in hex on failure, so that the row can be found in the table above.
        EXPECT_EQ(Verifier::statusOf(c.bits), c.status) << std::hex << c.bits;
    }
    EXPECT_EQ(Verifier::toString(Verifier::SIGNATURE_VALID), "SIGNATURE_VALID");
    EXPECT_EQ(Verifier::toString(Verifier::CERTIFICATE_TRUST_IS_NOT_QUALIFIED),
              "CERTIFICATE_TRUST_IS_NOT_QUALIFIED");
    // Values outside the known statuses, negative ones included, get a fixed text instead of
    // failing, so toString can be given any int that reaches it.
    EXPECT_EQ(Verifier::toString(27), "unknown status");
    EXPECT_EQ(Verifier::toString(-1), "unknown status");
}

// Supplies one certificate that lives in a provider's container and is at first not trusted by the
// current user. Tests that need a trusted chain call trust() themselves.
class CertificateVerifierTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        // The provider has to be installed before a container can be made in it, and the type 80
        // given here must match the one passed on the next line.
        installProvider(kCp2012, 80);
        der = containerWithCertificate(utf8ToWide(kCp2012), L"signer", 80, "gost2012_256");
    }

    // Puts the fixture's certificate into the current user's Root store, which turns its chain
    // from an untrusted root into a valid one. A failed ASSERT leaves only this helper, not the
    // calling test, so the caller's later expectations still run.
    void trust() const
    {
        HCERTSTORE store = ::CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        ASSERT_NE(store, nullptr);
        PCCERT_CONTEXT context =
            ::CertCreateCertificateContext(X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE *>(der.data()),
                                           static_cast<DWORD>(der.size()));
        // The store keeps a context of its own, so the local one is freed right after. Replacing
        // an existing entry lets the call succeed when the certificate is already there.
        ASSERT_TRUE(::CertAddCertificateContextToStore(
            store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        ::CertFreeCertificateContext(context);
        ::CertCloseStore(store, 0);
    }

    std::string der;
};

// Shows the same verdict through both entry points: verify returns the status, while
// checkCertificateChain throws code 30055 with the status name as its message, and returns true
// only for a valid chain.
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
        // A null certificate is refused with a code of its own, 30014, so callers can tell a
        // missing certificate from a chain that failed.
        tools::checkCertificateChain(nullptr);
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30014);
    }
    // The same two certificate objects are checked again after the store has changed. The verdict
    // must therefore follow the present store contents and not be remembered from the first call.
    trust();
    EXPECT_EQ(Verifier().verify(certificate), Verifier::CERTIFICATE_TRUST_NO_ERROR);
    EXPECT_TRUE(tools::checkCertificateChain(other));
}

/// A root, an intermediate and leaves issued by it, made by openssl; the current user's
/// Root, CA and Disallowed stores are filled per case.
class ChainCheckTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        // The order matters: issue() signs with the issuer's key and certificate files, so each
        // issuer has to exist before the certificates below it.
        root = issue("Root", {}, true);
        intermediate = issue("Intermediate", "Root", true);
        leaf = issue("Leaf", "Intermediate", false);
        // A lifetime of minus one day puts the end of validity in the past, which gives an expired
        // certificate without touching the clock.
        expired = issue("Expired", "Intermediate", false, "-1");
    }

    /// A GOST 2012-256 certificate as DER: self-signed without an issuer, else issued by the
    /// certificate of that name made before.
    std::string issue(const std::string &name,
                      const std::string &issuer,
                      bool authority,
                      const std::string &days = "30")
    {
        const auto file = [&](const std::string &ending) {
            return (work() / (name + ending)).string();
        };
        // Key, request and certificate share the name as file stem, so a later call finds its
        // issuer by name alone, for example Root.pem and Root.key when Intermediate is issued.
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
                 file(".key")});
        std::vector<std::string> request{
            "req", "-new", "-key", file(".key"), "-subj", "/CN=" + name, "-md_gost12_256"};
        if (authority) {
            // Marks the certificate as an authority. For a self-signed one the extension goes
            // straight into the certificate; for an issued one it first goes into the request.
            request.insert(request.end(), {"-addext", "basicConstraints=critical,CA:TRUE"});
        }
        if (issuer.empty()) {
            request.insert(request.end(), {"-x509", "-days", days, "-out", file(".pem")});
            openssl(request);
        } else {
            request.insert(request.end(), {"-out", file(".csr")});
            openssl(request);
            const auto issuerFile = (work() / issuer).string();
            // Without -copy_extensions the request's basicConstraints would be dropped and the
            // intermediate would not be an authority. The serial is raised before use, so the
            // issued certificates get 1, 2 and 3 and no two from one issuer share a number.
            openssl({"x509", "-req", "-in", file(".csr"), "-CA", issuerFile + ".pem", "-CAkey",
                     issuerFile + ".key", "-set_serial", std::to_string(++serial_), "-days",
                     days, "-md_gost12_256", "-copy_extensions", "copy", "-out", file(".pem")});
        }
        return openssl({"x509", "-in", file(".pem"), "-outform", "DER"});
    }

    /// Leaves exactly these certificates in the current user's system store of that name.
    static void fill(const wchar_t *name, const std::vector<std::string> &certificates)
    {
        HCERTSTORE store =
            ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
        ASSERT_NE(store, nullptr);
        // Deleting a certificate also frees its context, so it can't be handed back as the
        // previous one. Each round therefore starts the enumeration afresh with null and takes
        // whatever is first, until the store is empty.
        while (PCCERT_CONTEXT old = ::CertEnumCertificatesInStore(store, nullptr)) {
            ASSERT_TRUE(::CertDeleteCertificateFromStore(old));
        }
        for (const auto &der : certificates) {
            PCCERT_CONTEXT context =
                ::CertCreateCertificateContext(X509_ASN_ENCODING,
                                               reinterpret_cast<const BYTE *>(der.data()),
                                               static_cast<DWORD>(der.size()));
            ASSERT_NE(context, nullptr);
            EXPECT_TRUE(::CertAddCertificateContextToStore(
                store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
            ::CertFreeCertificateContext(context);
        }
        ::CertCloseStore(store, 0);
    }

    std::string root;
    std::string intermediate;
    std::string leaf;
    std::string expired;

private:
    // Last serial number given out; self-signed certificates don't use it.
    int serial_ = 0;
};

// Runs every chain through checkCertificateChain under its own store contents and compares the
// status name in the exception. Several rows differ from the trusted chain in one store only, so
// the name can be traced to that difference.
TEST_F(ChainCheckTest, EachBrokenLinkIsNamed)
{
    const struct
    {
        const char *name;
        std::vector<std::string> roots;
        std::vector<std::string> authorities;
        std::vector<std::string> disallowed;
        // Refers to a string of the fixture, which outlives the table.
        const std::string &certificate;
        const char *failure; // null: the chain is clean
    } cases[] = {
        {"trusted chain", {root}, {intermediate}, {}, leaf, nullptr},
        // The root is known but not trusted; a root not known at all leaves the chain partial.
        {"untrusted root", {}, {intermediate, root}, {}, leaf,
         "CERTIFICATE_TRUST_IS_UNTRUSTED_ROOT"},
        {"unknown root", {}, {intermediate}, {}, leaf, "CERTIFICATE_TRUST_IS_PARTIAL_CHAIN"},
        {"expired", {root}, {intermediate}, {}, expired, "CERTIFICATE_TRUST_IS_NOT_TIME_VALID"},
        // The time is tested before the root.
        {"expired, untrusted root", {}, {intermediate, root}, {}, expired,
         "CERTIFICATE_TRUST_IS_NOT_TIME_VALID"},
        {"disallowed", {root}, {intermediate}, {leaf}, leaf,
         "CERTIFICATE_TRUST_IS_EXPLICIT_DISTRUST"},
        {"disallowed intermediate", {root}, {intermediate}, {intermediate}, leaf,
         "CERTIFICATE_TRUST_IS_EXPLICIT_DISTRUST"},
        {"missing intermediate", {root}, {}, {}, leaf, "CERTIFICATE_TRUST_IS_PARTIAL_CHAIN"},
        {"the root itself", {root}, {}, {}, root, nullptr},
    };
    for (const auto &c : cases) {
        // All three stores are rewritten for each case, empty lists included. Otherwise an
        // intermediate left in CA by an earlier row would complete the chain of the missing
        // intermediate row.
        fill(L"Root", c.roots);
        fill(L"CA", c.authorities);
        fill(L"Disallowed", c.disallowed);
        // A certificate of another back end is checked through CryptoAPI all the same.
        const auto certificate = boost::make_shared<ssl::Certificate>(c.certificate);
        if (c.failure == nullptr) {
            EXPECT_NO_THROW(EXPECT_TRUE(tools::checkCertificateChain(certificate))) << c.name;
            continue;
        }
        try {
            tools::checkCertificateChain(certificate);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30055) << c.name;
            EXPECT_EQ(*boost::get_error_info<crypto::exception::Message_>(error), c.failure)
                << c.name;
        }
    }
}

TEST_F(CertificateVerifierTest, CmsValidatorAnswersFalseForBrokenSignatures)
{
    auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    // The certificate must be linked to its container before signing, because the DER alone holds
    // no private key.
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
    // With this flag the content is left out of the message, so the validator has to be given the
    // data as a separate stream.
    const std::string detached = sign(CMSG_DETACHED_FLAG);
    const binary::Validator validator;
    // A null data pointer means that the content is inside the signature itself; otherwise the
    // text is passed as the detached body.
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
    // The attached content stands in the message as plain bytes, so document body becomes Document
    // body in place. The length stays the same and the structure still parses, which leaves the
    // signature check itself to refuse it.
    tampered[tampered.find("document")] = 'D';
    EXPECT_TRUE(check(attached, nullptr));
    EXPECT_TRUE(check(detached, &content));
    EXPECT_FALSE(check(detached, &other));
    EXPECT_FALSE(check(tampered, nullptr));
    // Input that can't be parsed answers false as well, so callers need no separate handling for
    // malformed messages.
    EXPECT_FALSE(check("not a CMS message", nullptr));
}

TEST_F(CertificateVerifierTest, CmsValidatorChecksEverySignerAndTheNamedCertificate)
{
    // Returns the paths of the key and of a self-signed certificate, in that order; the lambdas
    // below rely on first being the key and second the certificate.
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
    // Signs the same content with each of the given signers and embeds it in the message. The
    // output file is overwritten by every call, which is harmless because its bytes are returned
    // as a string.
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

    // Two signers, each valid: the named certificate must be one of them, and the log says
    // which (where openssl's encoding puts each signer is its own affair) or that it is none.
    const auto third = makeSigner("third");
    const std::string two = cms({first, second});
    const std::string found = "info: wincrypt: Verify: the given certificate is signer ";
    std::set<std::string> indices;
    for (const auto &named : {first, second}) {
        plugin::testing::SeverityLog log;
        EXPECT_TRUE(check(two, load(named.second))) << named.second;
        const std::string text = log.text();
        const auto at = text.find(found);
        // Must stop here when the message is absent, since the position is used for arithmetic on
        // the next line.
        ASSERT_NE(at, std::string::npos) << text;
        // One character is enough for the index, as there are two signers. Both lookups have to
        // give different digits: the same signer reported twice would leave one entry in the set
        // and fail the comparison below.
        indices.insert(text.substr(at + found.size(), 1));
    }
    EXPECT_EQ(indices, (std::set<std::string>{"0", "1"}));
    EXPECT_TRUE(check(two, nullptr));
    {
        plugin::testing::SeverityLog log;
        EXPECT_FALSE(check(two, load(third.second)));
        EXPECT_NE(log.text().find(
                      "warning: wincrypt: Verify: the given certificate is none of the 2 signers"),
                  std::string::npos)
            << log.text();
    }
    // The last byte belongs to the second signer's signature: it is checked too, whoever is
    // named.
    std::string flipped = two;
    flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
    EXPECT_FALSE(check(flipped, nullptr));
    // One of the first two signers still has an intact signature, yet naming that one must not
    // make the message valid.
    for (const auto &named : {first, second, third}) {
        EXPECT_FALSE(check(flipped, load(named.second))) << named.second;
    }
}

} // namespace
} // namespace orvalen::plugin::wincrypt
