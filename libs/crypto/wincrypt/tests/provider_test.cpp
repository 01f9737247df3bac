/*
 * Exercises the CryptoAPI provider class and the back end that registers it: enumeration, lookup,
 * versions, descriptions, containers, algorithms, public keys and hashing. Tests install providers
 * first and then build Provider objects that name them, so what a test installs decides what an
 * object can answer. Enumeration is remembered for the life of a process, so the tests that list
 * providers or call registerBackEnd() run their body in a child and compare what it printed. The
 * child inherits what the parent installed before the call. Failed lookups mostly show up as empty
 * optionals or empty sets, and failed cryptographic calls as exceptions.
 */
#include "crypto/wincrypt/provider.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_factory.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_hash.h"
#include "crypto/crypto_core/i_public_key.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/ssl/certificate.h"
#include "crypto/wincrypt/back_end.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/public_key.h"
#include "crypto/wincrypt/registry_certificate_store.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "fixture.h"
#include "shared/encoding.h"
#include "testing/child_process.h"
#include "testing/severity_log.h"

#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include <iostream>

namespace orvalen::plugin::wincrypt {
namespace {

// Both names have to match the registry's table of known providers letter for letter, because
// displayName() and the description test look them up there.
const std::string kCryptoPro2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const std::string kSignalCom256 = "Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider";

std::wstring wide(const std::string &text)
{
    return utf8ToWide(text);
}

// Gives an empty string for a name the registry does not know, which the description test checks
// for before it compares anything.
std::string displayName(const std::string &name)
{
    const auto info = crypto::CryptoRegistry::providerInfo(name);
    return info ? info->displayName : std::string();
}

class ProviderTest : public testing::BackEndTest
{
protected:
    /// Runs `body` in a child process (fresh process-wide provider lists) and answers what it
    /// printed; the test fails when the child does not exit with 0.
    static std::string inChild(const std::function<int()> &body)
    {
        // The body is captured by reference, which holds because the call comes back with the
        // child's exit code and so does not outlive it.
        const auto result = plugin::testing::runInChild([&body] {
            const int code = body();
            // Text still buffered in std::cout is pushed out before the child ends, so the output
            // does not depend on how the child exits.
            std::cout.flush();
            return code;
        });
        // An expectation rather than an assertion, since a function that returns a value cannot
        // use ASSERT_EQ; the output is still returned and compared by the caller.
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        return result.output;
    }
};

TEST_F(ProviderTest, InstalledProvidersAreEnumeratedOncePerProcessEveryPairKept)
{
    installProvider("First Provider", 80);
    installProvider("Second Provider", 80);
    // Installed under a KC1 name but expected in the listing under the general Cryptographic
    // Service Provider name of the same type, so enumeration changes this name.
    installProvider("Crypto-Pro GOST R 34.10-2001 KC1 CSP", 75, STANDIN_KEY_GOST2001);
    const std::string output = inChild([] {
        // An empty name is answered without enumerating: the provider installed next is seen.
        if (findProvider(L"")) {
            return 1;
        }
        // Comes after the empty lookup and before the first real listing, so it must appear in the
        // output. Had the empty lookup enumerated, the list would already be fixed without it.
        installProvider("Third Provider", 81);
        for (const auto &provider : installedProviders()) {
            std::cout << provider->type() << " " << wideToUtf8(provider->name()) << "|"
                      << (provider->boundContainer() ? "bound" : "unbound") << "\n";
        }
        // Installed after the list was built, so it must stay unseen: the count remains 4, three
        // from the parent plus the third one from the child.
        installProvider("Fourth Provider", 82);
        // Provider::providers() answers from the same remembered list, whatever provider it is
        // called on, hence the second 4.
        std::cout << installedProviders().size() << " "
                  << Provider(1, L"any", boost::none).providers({}).size() << "\n";
        // Lookup ignores case but needs the whole name: "FIRST provider" matches, while the bare
        // prefix "First" does not.
        std::cout << (findProvider(L"FIRST provider") ? "found" : "none") << " "
                  << (findProvider(L"Second Provider") ? "found" : "none") << " "
                  << (findProvider(L"First") ? "found" : "none") << "\n";
        return 0;
    });
    // Type 75 is printed first although it was installed third, and the two providers of type 80
    // are both kept, so neither the type alone nor the installation order decides the listing.
    EXPECT_EQ(output,
              "75 Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider|unbound\n"
              "80 First Provider|unbound\n"
              "80 Second Provider|unbound\n"
              "81 Third Provider|unbound\n"
              "4 4\n"
              "found found none\n");
}

TEST_F(ProviderTest, TheCryptoCoreMakesAndListsProvidersThroughTheBackEnd)
{
    installProvider(kCryptoPro2012, 80);
    installProvider("Unknown Provider", 99);
    const auto key = (work() / "key.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
    const std::string pem = openssl(
        {"req", "-new", "-x509", "-key", key, "-subj", "/CN=Test", "-days", "3", "-md_gost12_256"});
    const std::string output = inChild([&pem] {
        // Has to run before the factory and registry calls below, which reach the wincrypt classes
        // through what it registers.
        registerBackEnd();
        const auto certificate = crypto::CryptoFactory::instance()->create(
            crypto::CryptoFactory::Params<crypto::ICertificate>(boost::none, pem));
        // The name must be read back unchanged as UTF-8, and setting an empty name must answer
        // false. Each group of checks in this body returns its own non-zero code, so the exit code
        // in the failure message tells which group failed.
        if (!certificate || !certificate->asWincrypt()
            || !crypto::tools::setFriendlyName(certificate, "Имя")
            || certificate->friendlyName() != "Имя"
            || crypto::tools::setFriendlyName(certificate, "")) {
            return 3;
        }
        const auto store = crypto::CryptoFactory::instance()->create(
            crypto::CryptoFactory::Params<crypto::ICertificateStore>("My", 0));
        // The same interface is requested with different parameters: a name and a type lead to a
        // registry store, while a provider leads to a provider store named after it.
        const auto providerStore = crypto::CryptoFactory::instance()->create(
            crypto::CryptoFactory::Params<crypto::ICertificateStore>(
                boost::make_shared<Provider>(80, wide(kCryptoPro2012), boost::none)));
        if (!dynamic_cast<RegistryCertificateStore *>(store.get())
            || !dynamic_cast<ProviderCertificateStore *>(providerStore.get())
            || providerStore->name() != kCryptoPro2012) {
            return 4;
        }
        // No container called "keys" is created in this test, so making a bound provider only
        // records the container name and does not open it.
        const auto made =
            crypto::CryptoFactory::create(crypto::CryptoFactory::Params<crypto::IProvider>(
                wide(kCryptoPro2012), 80, std::wstring(L"keys")));
        const auto *provider = dynamic_cast<const Provider *>(made.get());
        if (provider == nullptr || provider->boundContainer() != std::wstring(L"keys")) {
            return 1;
        }
        // With neither type nor container given, the provider is found by name regardless of case,
        // and its type 99 comes from the installed entry.
        const auto found =
            crypto::CryptoFactory::create(crypto::CryptoFactory::Params<crypto::IProvider>(
                L"unknown provider", boost::none, boost::none));
        if (!dynamic_cast<const Provider *>(found.get()) || found->type() != 99) {
            return 2;
        }
        // The registry lists only the provider it knows: "Unknown Provider" can be created by name
        // above, yet is absent from the expected output.
        for (const auto &listed : crypto::CryptoRegistry::providers({}, boost::none)) {
            std::cout << listed->type() << " " << wideToUtf8(listed->name()) << "\n";
        }
        // Windows errors now come through the checked wrappers.
        ::SetLastError(NTE_BAD_SIGNATURE);
        // The default constructor picks up the thread's last error, so it must directly follow the
        // call that sets it. The code is cast back to DWORD because NTE_BAD_SIGNATURE has its top
        // bit set and would be negative as an int.
        const crypto::exception::SystemException error;
        std::cout << (static_cast<DWORD>(error.code().value()) == NTE_BAD_SIGNATURE) << " "
                  << !std::string(error.what()).empty() << "\n";
        return 0;
    });
    EXPECT_EQ(output, "80 " + kCryptoPro2012 + "\n1 1\n");
}

TEST_F(ProviderTest, TheRegistryListsTheCertificatesOfTheSystemStores)
{
    const auto key = (work() / "key.pem").string();
    const std::string pem = openssl({"req",
                                     "-new",
                                     "-x509",
                                     "-newkey",
                                     "gost2012_256",
                                     "-pkeyopt",
                                     "paramset:A",
                                     "-nodes",
                                     "-keyout",
                                     key,
                                     "-subj",
                                     "/CN=Listed",
                                     "-days",
                                     "3",
                                     "-md_gost12_256"});
    const std::string output = inChild([&pem] {
        registerBackEnd();
        // Built inside the child, after registration; only the PEM text comes from the parent.
        Certificate certificate(pem);
        // The store is a temporary that is closed at the end of this statement, so the listing
        // below can find the certificate only if the system store itself kept it.
        RegistryCertificateStore("my", crypto::ICertificateStore::System)
            .addCertificate(certificate);
        const auto listed = crypto::CryptoRegistry::certificates({}, std::string("my"));
        std::cout << listed.size() << " ";
        for (const auto &found : listed) {
            std::cout << (found->asWincrypt() != nullptr) << " "
                      << (found->encoded() == certificate.encoded()) << "\n";
        }
        return 0;
    });
    // One certificate, which is a wincrypt one and has the same encoding. An empty listing would
    // print just "0 ".
    EXPECT_EQ(output, "1 1 1\n");
}

TEST_F(ProviderTest, VersionsAreMajorDotMinorExceptForRsaFull)
{
    // The high byte is the major and the low byte the minor number, so 0x0405 has to read as
    // "4.5".
    installProvider("Versioned Provider", 80, STANDIN_KEY_GOST2012_256, 0x0405);
    installProvider("RSA Full Provider", 1, STANDIN_KEY_RSA, 0x0200);
    EXPECT_TRUE(Provider(80, L"Versioned Provider", boost::none).version() == std::wstring(L"4.5"));
    EXPECT_FALSE(Provider(80, L"Missing Provider", boost::none).version());
    // Opened only now, so the text searched below comes from the RSA full provider alone. That
    // provider is installed and has a version, yet the query is skipped with a warning.
    plugin::testing::SeverityLog log;
    EXPECT_FALSE(Provider(1, L"RSA Full Provider", boost::none).version());
    EXPECT_NE(log.text().find(
                  "warning: wincrypt: get provider version skipped, provider: RSA Full Provider"),
              std::string::npos)
        << log.text();
}

// Takes the number before the first dot, or the whole text when there is no dot, as "12" shows.
// Empty text, a non-digit start and a number too large all give none; 99999999999 needs more than
// 32 bits and is refused even where unsigned long is wider.
TEST(MajorVersionTest, Table)
{
    const std::pair<std::wstring, boost::optional<unsigned long>> cases[] = {
        {L"4.0", 4ul}, {L"5.0", 5ul}, {L"10.0", 10ul}, {L"12", 12ul}, {L"", boost::none},
        {L"x.1", boost::none}, {L"99999999999.1", boost::none},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(majorVersion(c.first), c.second) << wideToUtf8(c.first);
    }
}

// For the two families here the description depends on the major version of the installed
// provider; otherwise the display text of the known table is used. Version 0x0401 is 4.1 and still
// gets the 4.0 text, since the minor number is ignored. For Signal-COM, majors 4 and 10 give the
// special text and major 3 the table's.
TEST_F(ProviderTest, DescriptionsFollowTheKnownTableAndTheVersionOfTheFamily)
{
    const struct
    {
        std::string name;
        DWORD type;
        boost::optional<DWORD> version; // none: not installed
        std::string expected;           // empty: the table's display text
    } cases[] = {
        {kCryptoPro2012, 80, 0x0400u, "\"КриптоПро CSP\" версия 4.0"},
        {kCryptoPro2012, 80, 0x0500u, ""},
        {kCryptoPro2012, 80, 0x0A00u, ""}, // 10.0: a numeric major, not its first digit
        {kCryptoPro2012, 80, 0x0401u, "\"КриптоПро CSP\" версия 4.0"},
        {kCryptoPro2012, 80, boost::none, ""},
        {kSignalCom256, 80, 0x0402u, "Крипто-КОМ 3.5"},
        {kSignalCom256, 80, 0x0305u, ""},
        {kSignalCom256, 80, 0x0A00u, "Крипто-КОМ 3.5"},
        {kSignalCom256, 80, boost::none, ""},
        {"Tessarin GOST 2012/512 Cryptographic Service Provider", 77, 0x0100u, ""},
    };

    for (const auto &c : cases) {
        // The cases reuse names with other versions, and some need the provider absent, so
        // whatever the previous case installed is removed first.
        StandInRemoveProvider(c.name.c_str());
        if (c.version) {
            installProvider(c.name, c.type, STANDIN_KEY_GOST2012_256, *c.version);
        }
        const Provider provider(static_cast<int>(c.type), wide(c.name), boost::none);
        const std::string expected = c.expected.empty() ? displayName(c.name) : c.expected;
        // An empty result here means the name is missing from the table, so the test stops instead
        // of comparing with a meaningless value.
        ASSERT_FALSE(expected.empty()) << c.name;
        EXPECT_EQ(provider.description(), expected) << c.name;
    }
    // The last case for this name left it uninstalled, so the family must follow from the name
    // alone.
    EXPECT_EQ(Provider(80, wide(kCryptoPro2012), boost::none).family(), std::string("cp2"));
    installProvider("Test Provider", 80);
    // Being installed is not enough: a name outside the table has neither description nor family.
    EXPECT_EQ(Provider(80, L"Test Provider", boost::none).description(), boost::none);
    EXPECT_EQ(Provider(80, L"Test Provider", boost::none).family(), boost::none);
}

TEST_F(ProviderTest, ContainersAreListedWhateverTheOrderOfTheirNameLengths)
{
    installProvider("Test Provider", 80);
    // A one-letter name comes before a long one, so a buffer sized from the first name would be
    // too small for the second. The Cyrillic name checks the conversion to wide text.
    for (const auto *name : {L"b", L"a-much-longer-container-name", L"c", L"ключ"}) {
        makeContainer(L"Test Provider", name, 80);
    }
    const std::set<std::wstring> expected{L"a-much-longer-container-name", L"b", L"c", L"ключ"};
    EXPECT_EQ(Provider(80, L"Test Provider", boost::none).containers(), expected);
    // Binding to one container does not narrow the listing.
    EXPECT_EQ(Provider(80, L"Test Provider", std::wstring(L"c")).containers(), expected);
    // A provider that cannot be opened and one that has no containers both answer with an empty
    // set, without an exception.
    EXPECT_TRUE(Provider(80, L"Missing Provider", boost::none).containers().empty());
    installProvider("Empty Provider", 81);
    EXPECT_TRUE(Provider(81, L"Empty Provider", boost::none).containers().empty());
}

TEST_F(ProviderTest, AlgorithmsAreOidsWhenTheirIdIsKnownElseTheProvidersNames)
{
    // Each entry of the list starts with an algorithm id and ends with a name. 0x2400 and 0x8021
    // are translated to OIDs and their names dropped, while 0x9999 has no known OID and keeps "Own
    // Cipher".
    installProvider("Listed Provider",
                    80,
                    STANDIN_KEY_GOST2012_256,
                    0x0500,
                    "0x2400:1024:RSA_SIGN;0x8021:256:GR 34.11-2012 256;0x9999:64:Own Cipher");
    const std::set<std::string> expected{"1.2.840.113549.1.1.1", "1.2.643.7.1.1.2.2", "Own Cipher"};
    EXPECT_EQ(Provider(80, L"Listed Provider", boost::none).algorithms(), expected);
    EXPECT_TRUE(Provider(80, L"Missing Provider", boost::none).algorithms().empty());
}

TEST_F(ProviderTest, ThePublicKeyOfTheBoundContainerIsExportedOnceItExists)
{
    installProvider("Test Provider", 80);
    // Only a signature key is created, so publicKey() must not depend on an exchange key being
    // present.
    makeContainer(L"Test Provider", L"signature-only", 80, AT_SIGNATURE);
    const Provider signatureOnly(80, L"Test Provider", std::wstring(L"signature-only"));
    const auto key = signatureOnly.publicKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->algorithm(), "1.2.643.7.1.1.1.1");
    // These are pointers, so equality means that the second call returned the same object and not
    // a second export.
    EXPECT_EQ(signatureOnly.publicKey(), key);
    {
        ::HCRYPTPROV context = 0;
        // Reads the key directly through CryptoAPI as an independent value to compare with.
        ASSERT_TRUE(::CryptAcquireContextW(
            &context, L"signature-only", L"Test Provider", 80, CRYPT_SILENT));
        const AlignedBytes info = CryptExportPublicKeyInfoEx(context, AT_SIGNATURE);
        ::CryptReleaseContext(context, 0);
        EXPECT_EQ(PublicKey(reinterpret_cast<const CERT_PUBLIC_KEY_INFO *>(info.data())).value(),
                  key->value());
    }

    ::HCRYPTPROV context = 0;
    // Creates a container without any key. The context stays open so that a key can be generated
    // in it later.
    ASSERT_TRUE(::CryptAcquireContextW(
        &context, L"no-key-yet", L"Test Provider", 80, CRYPT_NEWKEYSET | CRYPT_SILENT));
    // The same object is asked before and after the key exists, which shows that a failed export
    // is not remembered while a successful one is.
    const Provider later(80, L"Test Provider", std::wstring(L"no-key-yet"));
    {
        plugin::testing::SeverityLog log;
        EXPECT_FALSE(later.publicKey());
        EXPECT_NE(log.text().find("wincrypt:  get provider public key failed, provider: Test "
                                  "Provider"),
                  std::string::npos)
            << log.text();
    }
    ::HCRYPTKEY generated = 0;
    // An exchange key this time, where the first container had a signature key; both kinds are
    // accepted.
    ASSERT_TRUE(::CryptGenKey(context, AT_KEYEXCHANGE, 0, &generated));
    ::CryptDestroyKey(generated);
    ::CryptReleaseContext(context, 0);
    EXPECT_TRUE(later.publicKey());
}

// Shows which operations still work when the certificate comes from the OpenSSL-based class and
// has no CryptoAPI context.
TEST_F(ProviderTest, ForeignCertificatesHaveNoKeyAndNoProvider)
{
    installProvider("Test Provider", 80);
    const Provider provider(80, L"Test Provider", boost::none);
    const auto key = (work() / "key.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
    const std::string pem = openssl(
        {"req", "-new", "-x509", "-key", key, "-subj", "/CN=Test", "-days", "3", "-md_gost12_256"});
    const auto certificate = boost::make_shared<ssl::Certificate>(pem);
    // A certificate of another back end is digested in a verify context, but it has no key
    // in any container to sign with, nor a CryptoAPI public key to check against.
    const auto hash = provider.hash(certificate, "1.2.643.7.1.1.2.2");
    std::istringstream in("document");
    // The digest is 256 bits long, hence 32 bytes.
    EXPECT_EQ(hash->create(in).size(), 32u);
    EXPECT_THROW(hash->sign(), crypto::exception::SystemException);
    // The text has the 64 bytes of a 256-bit GOST signature, and verify() is expected to throw
    // rather than answer false.
    EXPECT_THROW(hash->verify(std::string(64, 'x')), crypto::exception::SystemException);
    try {
        // A provider cannot be derived from a foreign certificate. FAIL() is reached only when the
        // constructor does not throw.
        Provider fromCertificate({}, *certificate);
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30004);
    }
    EXPECT_FALSE(provider.device());
    EXPECT_TRUE(toProviderName(L"Name") == L"Name");
    // Leaving out the container gives an unbound provider, which differs from one bound to an
    // empty name.
    const auto made = makeProvider(80, L"Test Provider");
    EXPECT_FALSE(made->boundContainer());
}

} // namespace
} // namespace orvalen::plugin::wincrypt
