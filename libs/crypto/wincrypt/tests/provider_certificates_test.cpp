/*
 * Checks how a provider lists the certificates in its containers, finds a given certificate among
 * them and finds the container that holds a public key. The fixture installs two CSPs over one
 * shared container store, so a container made through one is visible through the other, and the
 * differences between their listings come from the key algorithms. Results are compared by
 * container name and encoded bytes, and log lines are counted where the outcome alone does not
 * show what was tried or skipped.
 */
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_public_key.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/provider.h"
#include "fixture.h"
#include "shared/encoding.h"
#include "testing/child_process.h"
#include "testing/severity_log.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <vector>

namespace orvalen::plugin::wincrypt {
namespace {

const std::string kCp2001 = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

// Counts overlapping matches too, since the search resumes one character after the last hit: `aa`
// is found twice in `aaa`, at 0 and at 1.
std::size_t count(const std::string &text, const std::string &part)
{
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class ProviderCertificatesTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        // Both CryptoPro CSPs see the same containers.
        installProvider(kCp2012, 80, STANDIN_KEY_GOST2012_256, 0x0500, nullptr, "cryptopro");
        installProvider(kCp2001, 75, STANDIN_KEY_GOST2001, 0x0500, nullptr, "cryptopro");
    }

    // These members are built with the fixture, before `SetUp` installs the CSPs, so constructing
    // a Provider must not require that the CSP already exists.
    const Provider cp2012{80, utf8ToWide(kCp2012), boost::none};
    const Provider cp2001{75, utf8ToWide(kCp2001), boost::none};
};

// Reduces a listing to names that can be compared. Equal names merge into one and a certificate
// without a container shows as `?`, so the number of certificates has to be checked separately
// where it matters.
std::set<std::wstring> containersOf(const std::set<boost::shared_ptr<crypto::ICertificate>> &found)
{
    std::set<std::wstring> names;
    for (const auto &certificate : found) {
        names.insert(certificate->container().value_or(L"?"));
    }
    return names;
}

// Four containers lie in the shared store, but the 2012 CSP lists one: the 2001 and RSA keys are
// not among its algorithms and the last container has no certificate. The 2001 CSP lists `b2001`
// from the same store, although it was created through the other CSP.
TEST_F(ProviderCertificatesTest, ListingKeepsTheKeyAlgorithmsOfTheKnownProvider)
{
    const std::string gost2012 =
        containerWithCertificate(utf8ToWide(kCp2012), L"a2012", 80, "gost2012_256");
    containerWithCertificate(utf8ToWide(kCp2012), L"b2001", 80, "gost2001");
    containerWithCertificate(utf8ToWide(kCp2012), L"c-rsa", 80, "rsa");
    makeContainer(utf8ToWide(kCp2012), L"d-no-certificate", 80);

    const auto listed = cp2012.certificates();
    ASSERT_EQ(listed.size(), 1u);
    const auto &certificate = *listed.begin();
    EXPECT_EQ(certificate->encoded(), gost2012);
    EXPECT_TRUE(certificate->container() == std::wstring(L"a2012"));
    const auto owner = certificate->provider(false);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->type(), 80);
    EXPECT_EQ(owner->name(), cp2012.name());

    EXPECT_EQ(containersOf(cp2001.certificates()), (std::set<std::wstring>{L"b2001"}));
    // This provider sees the same containers, but its algorithms are not known, so its listing is
    // empty and not unfiltered.
    installProvider("Unknown Provider", 99, STANDIN_KEY_GOST2012_256, 0x0500, nullptr, "cryptopro");
    EXPECT_TRUE(Provider(99, L"Unknown Provider", boost::none).certificates().empty());
}

TEST_F(ProviderCertificatesTest, ASignalComListingIsTheSameBeforeAndAfterItsAlgorithmsAreRead)
{
    // The Signal-COM description holds no algorithms: the registry reads them from the CSP on
    // first use, once per process, so the first listing runs in a fresh process.
    const std::string signalCom = "Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider";
    installProvider(signalCom, 80);
    const std::string gost2012 =
        containerWithCertificate(utf8ToWide(signalCom), L"held", 80, "gost2012_256");
    containerWithCertificate(utf8ToWide(signalCom), L"rsa", 80, "rsa");
    // The verdict is the exit code, 0 for success. The printed counts show which part went wrong:
    // certificates before, certificates after, and whether the algorithm is known.
    const auto result = plugin::testing::runInChild([&] {
        const Provider provider(80, utf8ToWide(signalCom), boost::none);
        const auto listed = [&] {
            std::vector<std::string> certificates;
            for (const auto &certificate : provider.certificates()) {
                certificates.push_back(certificate->encoded());
            }
            return certificates;
        };
        // The order is the point of the test: the first listing has to run before `algorithms` is
        // asked for. The RSA certificate must be left out even then.
        const auto before = listed();
        const auto algorithms = crypto::CryptoRegistry::algorithms(provider);
        const auto after = listed();
        std::cout << before.size() << " " << after.size() << " "
                  << algorithms.count("1.2.643.7.1.1.1.1") << std::endl;
        // The listing is a set ordered by pointer, so comparing the two vectors is reliable only
        // because a single certificate is expected.
        return before == after && before == std::vector<std::string>{gost2012} ? 0 : 1;
    });
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_EQ(result.output, "1 1 1\n");
}

TEST_F(ProviderCertificatesTest, TheSameCertificateInTwoContainersIsListedTwice)
{
    const std::string der =
        containerWithCertificate(utf8ToWide(kCp2012), L"first", 80, "gost2012_256");
    // The second container gets the same key and certificate.
    const auto source = root() / "containers" / "cryptopro" / "first";
    const auto copy = root() / "containers" / "cryptopro" / "second";
    boost::filesystem::create_directories(copy);
    // Copying the files gives `second` the same key and certificate, which creating another
    // container would not, as that makes a new key.
    for (boost::filesystem::directory_iterator it(source), end; it != end; ++it) {
        boost::filesystem::copy_file(it->path(), copy / it->path().filename());
    }
    EXPECT_EQ(containersOf(cp2012.certificates()), (std::set<std::wstring>{L"first", L"second"}));
    // The set holds pointers, so two objects with equal bytes both remain. Each is bound to its
    // own container, and merging them would hide one.
    EXPECT_EQ(cp2012.certificates().size(), 2u);
}

TEST_F(ProviderCertificatesTest, AContainerWithBytesThatAreNoCertificateIsSkippedWithAWarning)
{
    containerWithCertificate(utf8ToWide(kCp2012), L"good", 80, "gost2012_256");
    containerWithCertificate(utf8ToWide(kCp2012), L"spoilt", 80, "gost2012_256");
    const auto file = root() / "containers" / "cryptopro" / "spoilt" / "exchange.cer";
    // Makes sure that the file overwritten next is the one the container really uses; otherwise a
    // new, unread file would be created.
    ASSERT_TRUE(boost::filesystem::exists(file));
    // The temporary stream closes at the end of the statement, so the new bytes are on disk before
    // the listing reads them.
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << "not a certificate";
    plugin::testing::SeverityLog log;
    EXPECT_EQ(containersOf(cp2012.certificates()), (std::set<std::wstring>{L"good"}));
    // One broken container must neither end the listing nor vanish silently: the warning names it
    // and its provider, exactly once per listing.
    EXPECT_EQ(count(log.text(), "warning: wincrypt: skip container: spoilt, provider: " + kCp2012),
              1u)
        << log.text();
    // The search passes over it too.
    const auto good = *cp2012.certificates().begin();
    // The wanted certificate is rebuilt from its bytes and so names no container, which makes the
    // search go through the store with the spoilt container in it.
    EXPECT_TRUE(cp2012.findCertificate(
        boost::make_shared<Certificate>(good->encoded(), crypto::ICertificate::Der)));
}

TEST_F(ProviderCertificatesTest, AnotherAuthoritysCertificateWithTheSameSerialIsNotTaken)
{
    const std::string der =
        containerWithCertificate(utf8ToWide(kCp2012), L"held", 80, "gost2012_256", "0x01");
    // Issued with the serial number 0x01, like the held one, but under another issuer name and
    // with another key.
    const std::string other = openssl({"req", "-new", "-x509", "-newkey", "gost2012_256",
                                       "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                                       (work() / "other.pem").string(), "-subj",
                                       "/CN=Other Authority", "-set_serial", "0x01", "-days", "3",
                                       "-md_gost12_256", "-outform", "DER"});
    const auto sameSerial = boost::make_shared<Certificate>(other, crypto::ICertificate::Der);
    const auto held = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    // The premise of the test: with different serial numbers the refusal below would prove
    // nothing. A search by serial number alone would wrongly return the held certificate here.
    ASSERT_EQ(sameSerial->serialNumber(), held->serialNumber());
    EXPECT_EQ(held->serialNumber(), std::string(1, '\x01'));
    EXPECT_FALSE(cp2012.findCertificate(sameSerial));
    const auto found = cp2012.findCertificate(held);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->encoded(), der);
}

TEST_F(ProviderCertificatesTest, FindingBindsTheCopyToTheCspOfItsKeyAlgorithm)
{
    const std::string der =
        containerWithCertificate(utf8ToWide(kCp2012), L"keys-2012", 80, "gost2012_256", "0x1111");
    containerWithCertificate(utf8ToWide(kCp2012), L"other", 80, "gost2012_256", "0x2222");
    const auto wanted = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);

    // Found through the 2001 CSP, bound to the 2012 CSP that lists the key's algorithm.
    const auto found = cp2001.findCertificate(wanted);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->encoded(), der);
    EXPECT_TRUE(found->container() == std::wstring(L"keys-2012"));
    ASSERT_TRUE(found->provider(false));
    EXPECT_EQ(found->provider(false)->type(), 80);
    EXPECT_EQ(found->provider(false)->name(), cp2012.name());

    // A certificate that names its container is looked for there only.
    const auto elsewhere = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    // The store does hold this certificate, in `keys-2012`, but the link names `other`, where a
    // different one lies. The search does not fall back to the remaining containers.
    elsewhere->linkToContainer(cp2012, L"other");
    EXPECT_FALSE(cp2012.findCertificate(elsewhere));

    // The inner call makes a self-signed certificate in PEM, and its output is the input of the
    // outer call, which turns it into DER.
    const std::string stranger = openssl({"x509", "-outform", "DER"},
                                         openssl({"req",
                                                  "-new",
                                                  "-x509",
                                                  "-newkey",
                                                  "gost2012_256",
                                                  "-pkeyopt",
                                                  "paramset:A",
                                                  "-nodes",
                                                  "-keyout",
                                                  (work() / "k.pem").string(),
                                                  "-subj",
                                                  "/CN=Stranger",
                                                  "-set_serial",
                                                  "0x3333",
                                                  "-days",
                                                  "3",
                                                  "-md_gost12_256"}));
    EXPECT_FALSE(cp2012.findCertificate(
        boost::make_shared<Certificate>(stranger, crypto::ICertificate::Der)));
}

// Here the certificate stored in a container plays no part: the public key is compared with each
// container's key, so `another`, which has no certificate, is tried as well.
TEST_F(ProviderCertificatesTest, TheContainerOfAPublicKeyIsFoundByTryingEachContainer)
{
    const std::string der =
        containerWithCertificate(utf8ToWide(kCp2012), L"wanted", 80, "gost2012_256");
    makeContainer(utf8ToWide(kCp2012), L"another", 80);
    Certificate certificate(der, crypto::ICertificate::Der);
    {
        // This log ends with its block, so the lines of the successful search do not enter the
        // counts taken for the stranger below.
        plugin::testing::SeverityLog log;
        EXPECT_TRUE(cp2012.container(certificate) == std::wstring(L"wanted"));
        EXPECT_NE(log.text().find("info: wincrypt: found certificate container: wanted"),
                  std::string::npos)
            << log.text();
    }
    const std::string stranger = openssl({"x509", "-outform", "DER"},
                                         openssl({"req",
                                                  "-new",
                                                  "-x509",
                                                  "-newkey",
                                                  "gost2012_256",
                                                  "-pkeyopt",
                                                  "paramset:A",
                                                  "-nodes",
                                                  "-keyout",
                                                  (work() / "k.pem").string(),
                                                  "-subj",
                                                  "/CN=Stranger",
                                                  "-days",
                                                  "3",
                                                  "-md_gost12_256"}));
    plugin::testing::SeverityLog log;
    EXPECT_FALSE(cp2012.container(Certificate(stranger, crypto::ICertificate::Der)));
    // No key matches the stranger, so the search has to go through both containers, `wanted` and
    // `another`, which gives two lines, while the provider is announced once.
    EXPECT_EQ(count(log.text(), "wincrypt: try container: "), 2u) << log.text();
    EXPECT_EQ(count(log.text(), "wincrypt: try provider, name: " + kCp2012), 1u);
}

} // namespace
} // namespace orvalen::plugin::wincrypt
