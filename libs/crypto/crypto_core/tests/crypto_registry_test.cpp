/*
 * Checks how CryptoRegistry lists and finds providers, stores and certificates, and what it keeps
 * between calls. The fixture installs five CSPs and a token module, and the tests then add
 * devices, certificates or failures to the fake machine. Counters in the fakes show whether an
 * answer came from a cache, and pointer comparisons show which copy of a certificate was found.
 * The caches live as long as the process, so the teardown resets them.
 */
#include "crypto/crypto_core/crypto_registry.h"

#include "fakes.h"
#include "shared/encoding.h"

#include <gtest/gtest.h>

#include <thread>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto;
using namespace orvalen::plugin::crypto::testing;

namespace {

const std::wstring kCryptoPro2001 = L"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
const std::wstring kCryptoPro2012 = L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const std::wstring kSignalCom256 = L"Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider";
const std::wstring kTessarin = L"Tessarin Cryptographic Service Provider";

class CryptoRegistryTest : public ::testing::Test
{
protected:
    // The CSPs are added out of sort order on purpose for the order checks. Tests reach them by
    // index: 0 is Crypto-Pro 2012, 1 is Crypto-Pro 2001, 2 is Signal-COM, 3 is Tessarin and 4 is
    // the Microsoft provider, which the registry does not know.
    void SetUp() override
    {
        for (const auto &[type, name] : std::vector<std::pair<int, std::wstring>>{
                 {80, kCryptoPro2012},
                 {75, kCryptoPro2001},
                 {80, kSignalCom256},
                 {2, kTessarin},
                 {1, L"Microsoft Base Cryptographic Provider v1.0"},
             }) {
            auto csp = boost::make_shared<FakeProvider>(type, name);
            csp->ownAlgorithms = {"1.2.643.2.2.9"};
            machine.csps.push_back(csp);
        }
        // Shared with the fixture so that devices can appear and vanish after the machine is
        // installed.
        rutoken = std::make_shared<FakeMachine::Module>();
        rutoken->type = "rutoken";
        machine.modules.push_back(rutoken);
        machine.install();
    }

    // Without the cache reset, the CSP list read from this machine would be served to the next
    // test.
    void TearDown() override
    {
        BackEnds::setCryptoApi({});
        BackEnds::setToken({});
        BackEnds::setModules({});
        CryptoRegistry::resetCaches();
    }

    // Keeps the iteration order of the set, so comparing the result checks the sorting as well as
    // the contents.
    std::vector<std::wstring> names(const ProviderSet &providers)
    {
        std::vector<std::wstring> result;
        for (const auto &provider : providers) {
            result.push_back(provider->name());
        }
        return result;
    }

    FakeMachine machine;
    std::shared_ptr<FakeMachine::Module> rutoken;
    boost::weak_ptr<Session> session;
};

} // namespace

TEST_F(CryptoRegistryTest, ProvidersFilterByKindAndTypeAndKnownNames)
{
    // One device of a known model and one of an unknown model, to show that the second stays out
    // of the lists.
    rutoken->devices.push_back(makeDevice("Rutoken ECP", "0A1B"));
    rutoken->devices.push_back(makeDevice("Unknown Token", "77"));

    // Type 0 selects the token providers; a CSP type such as 80 leaves them out.
    EXPECT_EQ(names(CryptoRegistry::providers(session, 0)),
              (std::vector<std::wstring>{L"Rutoken ECP 0A1B"}));
    EXPECT_EQ(names(CryptoRegistry::providers(session, 80)),
              (std::vector<std::wstring>{kCryptoPro2012, kSignalCom256}));
    // CSPs first, by type then name; tokens last; unknown CSPs and tokens never.
    EXPECT_EQ(names(CryptoRegistry::providers(session, boost::none)),
              (std::vector<std::wstring>{
                  kTessarin, kCryptoPro2001, kCryptoPro2012, kSignalCom256, L"Rutoken ECP 0A1B"}));
}

TEST_F(CryptoRegistryTest, CspsAreListedOncePerProcessTokensEveryTime)
{
    // Called for its effect: it fills the CSP cache before the machine changes.
    CryptoRegistry::providers(session, boost::none);
    rutoken->devices.push_back(makeDevice("Rutoken ECP", "0A1B"));
    machine.csps.push_back(boost::make_shared<FakeProvider>(
        81, L"Signal-COM GOST R 34.10-2012 (512) Cryptographic Provider"));
    const auto later = CryptoRegistry::providers(session, boost::none);
    EXPECT_EQ(machine.cspListings, 1);
    EXPECT_EQ(machine.tokenListings, 2);
    // The four known CSPs and the new token make five. The CSP added after the first listing is
    // not seen yet.
    EXPECT_EQ(later.size(), 5u);

    CryptoRegistry::resetCaches();
    // After the reset the CSPs are read again, so the count grows to five CSPs and one token.
    EXPECT_EQ(CryptoRegistry::providers(session, boost::none).size(), 6u);
    EXPECT_EQ(machine.cspListings, 2);
}

TEST_F(CryptoRegistryTest, ProviderByNameSubstringInAnyCase)
{
    // An empty name finds nothing, although it is part of every provider name.
    EXPECT_FALSE(CryptoRegistry::provider(session, ""));
    // The first two texts fit both Crypto-Pro providers. The 2001 one is found because its type 75
    // sorts before 80.
    for (const char *name : {"crypto-pro", "CRYPTO-PRO", "Crypto-Pro GOST R 34.10-2001"}) {
        const auto found = CryptoRegistry::provider(session, name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(found->name(), kCryptoPro2001) << name;
    }
    // A text that contains a provider's whole name matches it too.
    const auto longer =
        CryptoRegistry::provider(session, "my " + wideToUtf8(kSignalCom256) + " please");
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->name(), kSignalCom256);
    // The Microsoft CSP is installed, but it is not among the known names, so it cannot be found
    // by name either.
    EXPECT_FALSE(CryptoRegistry::provider(session, "Microsoft"));
}

TEST_F(CryptoRegistryTest, ProviderInfoByNameContainmentAndAlias)
{
    // The comments below count entries from one and the code indexes from zero: entry 2 is
    // infos[1] and entry 11 is infos[10].
    const auto &infos = CryptoRegistry::providerInfos();
    ASSERT_EQ(infos.size(), 15u);

    // Results are compared by pointer, so the shared entry itself is expected and not a copy.
    EXPECT_EQ(CryptoRegistry::providerInfo("rutoken"), infos[10]);
    EXPECT_EQ(CryptoRegistry::providerInfo("JaCarta GOST 2.0"), infos[12]);
    EXPECT_EQ(CryptoRegistry::providerInfo("esmarttoken gost"), infos[14]);
    EXPECT_EQ(
        CryptoRegistry::providerInfo("CRYPTO-PRO GOST R 34.10-2012 CRYPTOGRAPHIC SERVICE PROVIDER"),
        infos[6]);
    // A Windows-1251 text holding the Crypto-Pro alias finds entry 2; so does its UTF-8 form.
    EXPECT_EQ(CryptoRegistry::providerInfo(utf8ToCp1251("Установлен КриптоПро CSP 5.0")), infos[1]);
    EXPECT_EQ(CryptoRegistry::providerInfo("установлен криптопро csp"), infos[1]);
    // Entry 11's alias "Рутокен ЭЦП 2.0" contains the query before entry 12's alias is seen.
    EXPECT_EQ(CryptoRegistry::providerInfo(utf8ToCp1251("РУТОКЕН")), infos[10]);
    EXPECT_FALSE(CryptoRegistry::providerInfo("no such provider"));
    // Asked a second time so that a repeated miss must give the same answer as the first.
    EXPECT_FALSE(CryptoRegistry::providerInfo("no such provider"));
    EXPECT_FALSE(CryptoRegistry::providerInfo(""));
}

TEST_F(CryptoRegistryTest, AlgorithmParamSetBySuiteOrder)
{
    // Queries are matched against the suites' OIDs, and the pointer shows which suite answered. An
    // unknown OID and empty text give null instead of a default suite.
    const auto &suites = CryptoRegistry::instance()->algorithmParamSets();
    ASSERT_EQ(suites.size(), 4u);
    EXPECT_EQ(CryptoRegistry::algorithmParamSet("1.2.643.2.2.35.1"), suites[1]);
    EXPECT_EQ(CryptoRegistry::algorithmParamSet("1.2.643.2.2.19"), suites[2]);
    EXPECT_EQ(CryptoRegistry::algorithmParamSet("1.2.643.7.1.2.1.2.3"), suites[0]);
    EXPECT_EQ(CryptoRegistry::algorithmParamSet("1.2.840.113549.1.1.1"), suites[3]);
    EXPECT_FALSE(CryptoRegistry::algorithmParamSet("1.2.3"));
    EXPECT_FALSE(CryptoRegistry::algorithmParamSet(""));
}

TEST_F(CryptoRegistryTest, StoreBySystemNameInAnyCaseOpensTheNameAsWritten)
{
    // The first three names reach the back end as they were written. "Certificate Authority" is
    // not a store name itself and is opened as "ca".
    for (const char *name : {"My", "MY", "root", "Certificate Authority"}) {
        const auto store = CryptoRegistry::store(session, name);
        ASSERT_TRUE(store) << name;
        EXPECT_EQ(store->type(), ICertificateStore::System);
    }
    // The names opened are recorded in call order, which shows that the case was not changed.
    EXPECT_EQ(machine.openedStores, (std::vector<std::string>{"My", "MY", "root", "ca"}));
    EXPECT_FALSE(CryptoRegistry::store(session, ""));
}

TEST_F(CryptoRegistryTest, StoreByDisplayTextGoesThroughTheAlias)
{
    // This text is no provider's name. It leads through an alias to the installed Tessarin CSP,
    // whose store has the Memory type.
    const auto store = CryptoRegistry::store(session, "QUARNET csp 4.4");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->type(), ICertificateStore::Memory);
    EXPECT_EQ(store->name(), wideToUtf8(kTessarin));
}

TEST_F(CryptoRegistryTest, StoreOfAKnownCspThatIsNotInstalledFallsThroughToItsAlias)
{
    // Entry 4 is matched exactly but not installed; the second pass finds the installed
    // Signal-COM provider through the shared alias.
    const auto store = CryptoRegistry::store(session, "Signal-COM ECGOST Cryptographic Provider");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->name(), wideToUtf8(kSignalCom256));
    EXPECT_FALSE(CryptoRegistry::store(session, "Athena ASECard Crypto CSP"));
}

TEST_F(CryptoRegistryTest, StoreOfATokenDevice)
{
    // With a single device present, the full name and the model alone both lead to it.
    const auto single = makeDevice("Rutoken ECP", "0A1B");
    rutoken->devices.push_back(single);
    auto store = CryptoRegistry::store(session, "Rutoken ECP 0A1B");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->type(), ICertificateStore::Device);
    EXPECT_EQ(store->name(), "Rutoken ECP 0A1B");
    // The model alone chooses the one device.
    store = CryptoRegistry::store(session, "rutoken ecp");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->name(), "Rutoken ECP 0A1B");

    // With two devices of the same model the serial part of the name decides, and a serial that
    // fits neither must not fall back to one of them.
    const auto second = makeDevice("Rutoken ECP", "2C3D", 1);
    rutoken->devices.push_back(second);
    store = CryptoRegistry::store(session, "Rutoken ECP 2C3D");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->name(), "Rutoken ECP 2C3D");
    EXPECT_FALSE(CryptoRegistry::store(session, "Rutoken ECP 9999"));

    // Devices are not remembered: once the token is gone, the name that worked before finds
    // nothing.
    rutoken->devices.clear();
    EXPECT_FALSE(CryptoRegistry::store(session, "Rutoken ECP 0A1B"));

    rutoken->devices.push_back(single);
    // The device is back, but the session has ended, so a token store is refused.
    machine.sessionAlive = false;
    EXPECT_FALSE(CryptoRegistry::store(session, "Rutoken ECP 0A1B"));
}

TEST_F(CryptoRegistryTest, CertificatesLeaveOutRsa)
{
    // Three cases in one store: an RSA key, a GOST key and a certificate made without a key
    // algorithm. The last must stay, as the filter removes what is known to be RSA and not what is
    // unknown.
    machine.systemCertificates["root"] = {makeCertificate("rsa", "1.2.840.113549.1.1.1"),
                                          makeCertificate("gost", "1.2.643.7.1.1.1.1"),
                                          makeCertificate("nokey")};
    machine.systemCertificates["ca"] = {makeCertificate("rsa2", "1.2.840.113549.1.1.1")};
    const auto root = CryptoRegistry::certificates(session, std::string("root"));
    std::set<std::string> ders;
    for (const auto &certificate : root) {
        ders.insert(certificate->encoded());
    }
    EXPECT_EQ(ders, (std::set<std::string>{"gost", "nokey"}));
    EXPECT_TRUE(CryptoRegistry::certificates(session, std::string("ca")).empty());
    // An unknown store name gives an empty set and not an error.
    EXPECT_TRUE(CryptoRegistry::certificates(session, std::string("nowhere")).empty());

    // Without a name: every system and provider store, each found again by its name.
    EXPECT_EQ(CryptoRegistry::certificates(session, boost::none).size(), 2u);
}

TEST_F(CryptoRegistryTest, StoresOfSystemProvidersAndDevices)
{
    rutoken->devices.push_back(makeDevice("Rutoken ECP", "0A1B"));
    const auto impl = CryptoRegistry::instance();
    // Eight system stores, four known CSPs and one device. The fifth CSP, the Microsoft one, has
    // no store in the list.
    EXPECT_EQ(impl->stores(session, boost::none).size(), 8u + 4u + 1u);
    // The number is the store type: 0 for system stores, 2 for CSP stores and 3 for devices.
    EXPECT_EQ(impl->stores(session, 0).size(), 8u);
    EXPECT_EQ(impl->stores(session, 2).size(), 4u);
    EXPECT_EQ(impl->stores(session, 3).size(), 1u);
    EXPECT_EQ(impl->devices(session).size(), 1u);
}

TEST_F(CryptoRegistryTest, CertificateInfoSearchOrder)
{
    // Three separate objects with the same bytes. The lookup goes by content, and comparing
    // pointers afterwards tells which store supplied the result.
    const auto wanted = makeCertificate("wanted");
    const auto inMy = makeCertificate("wanted");
    const auto inRoot = makeCertificate("wanted");
    machine.systemCertificates["my"] = {inMy};
    machine.systemCertificates["root"] = {inRoot};

    // Without a store name the "my" copy wins over the one in root.
    auto info = CryptoRegistry::certificateInfo(session, wanted, "");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->certificate, inMy);
    EXPECT_EQ(info->store->name(), "my");

    // A named store limits the search to that store, so "ca" finds nothing although two other
    // stores hold the certificate.
    info = CryptoRegistry::certificateInfo(session, wanted, "root");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->certificate, inRoot);
    EXPECT_FALSE(CryptoRegistry::certificateInfo(session, wanted, "ca"));

    // Then token devices, then the preferred CSPs.
    machine.systemCertificates.clear();
    // The system stores are now empty, which lets the search go on to the token.
    const auto device = makeDevice("Rutoken ECP", "0A1B");
    rutoken->devices.push_back(device);
    const auto onToken = makeCertificate("wanted");
    rutoken->onDevice[device->id] = {onToken};
    info = CryptoRegistry::certificateInfo(session, wanted, "");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->certificate, onToken);
    EXPECT_EQ(info->store->type(), ICertificateStore::Device);

    // With the token emptied as well, the CSPs are the last place left to look.
    rutoken->onDevice.clear();
    const auto inCsp = makeCertificate("wanted");
    machine.csps[1]->held = {inCsp}; // Crypto-Pro 2001 is not a preferred CSP
    EXPECT_FALSE(CryptoRegistry::certificateInfo(session, wanted, ""));
    machine.csps[2]->held = {inCsp}; // Signal-COM 256 is
    info = CryptoRegistry::certificateInfo(session, wanted, "");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->certificate, inCsp);
    EXPECT_EQ(info->store->name(), wideToUtf8(kSignalCom256));
}

TEST_F(CryptoRegistryTest, ATokenThatFailsWhileListedOrSearchedHidesNoOtherCertificate)
{
    const auto inMy = makeCertificate("in my", "1.2.643.7.1.1.1.1");
    machine.systemCertificates["my"] = {inMy};
    // Two tokens of one model: the good one works and the other throws, first when it is read and
    // later when its store is made.
    const auto good = makeDevice("Rutoken ECP", "0001", 1);
    const auto failing = makeDevice("Rutoken ECP", "0002", 2);
    rutoken->devices = {good, failing};
    const auto onGood = makeCertificate("on good", "1.2.643.7.1.1.1.1");
    const auto onFailing = makeCertificate("on failing", "1.2.643.7.1.1.1.1");
    rutoken->onDevice[good->id] = {onGood};
    rutoken->onDevice[failing->id] = {onFailing};
    // A failure entered here arises while the device's certificates are read. The one in
    // failingStores arises earlier, as the store is created.
    rutoken->failing[failing->id] = "token error ckr_token_not_present";

    std::set<std::string> listed;
    for (const auto &certificate : CryptoRegistry::certificates(session, boost::none)) {
        listed.insert(certificate->encoded());
    }
    // The listing over all stores drops the failing token's certificate and keeps the others,
    // without raising the error.
    EXPECT_EQ(listed, (std::set<std::string>{"in my", "on good"}));
    // Named, the failing token answers its error.
    EXPECT_THROW(CryptoRegistry::certificates(session, std::string("Rutoken ECP 0002")),
                 std::runtime_error);
    // A token store that fails as it is made leaves the stores and the listing as well.
    rutoken->failing.clear();
    rutoken->failingStores[failing->id] = "token error ckr_device_error";
    const auto impl = CryptoRegistry::instance();
    // The store that cannot be made is left out, so the good token's store remains alone.
    EXPECT_EQ(impl->stores(session, ICertificateStore::Device).size(), 1u);
    listed.clear();
    for (const auto &certificate : CryptoRegistry::certificates(session, boost::none)) {
        listed.insert(certificate->encoded());
    }
    EXPECT_EQ(listed, (std::set<std::string>{"in my", "on good"}));
    EXPECT_THROW(CryptoRegistry::certificates(session, std::string("Rutoken ECP 0002")),
                 std::runtime_error);
    // Returns to the first kind of failure for the search checks below.
    rutoken->failingStores.clear();
    rutoken->failing[failing->id] = "token error ckr_token_not_present";

    // Search without a store: the failing token hides neither the good token's certificate
    // nor a CSP's; a certificate found nowhere else answers the token's error.
    auto info = CryptoRegistry::certificateInfo(session, makeCertificate("on good"), "");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->certificate, onGood);
    const auto inCsp = makeCertificate("in csp");
    machine.csps[2]->held = {inCsp};
    // The failing token is now listed first, and the certificate is held by a CSP, which is
    // searched after the tokens. The error must not end the search early.
    rutoken->devices = {failing, good};
    info = CryptoRegistry::certificateInfo(session, makeCertificate("in csp"), "");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->certificate, inCsp);
    // The failing token may hold the certificate, so a plain "not found" would mislead. Its error
    // is reported once the other places have been searched.
    EXPECT_THROW(CryptoRegistry::certificateInfo(session, makeCertificate("on failing"), ""),
                 std::runtime_error);
}

TEST_F(CryptoRegistryTest, AlgorithmsOfAnEmptyEntryAreFilledOnceFromTheProvider)
{
    // Two providers with the same name share one entry, and that entry starts without algorithms.
    // The first provider fills it with "a" and "b".
    FakeProvider first(75, L"Signal-COM CPGOST Cryptographic Provider");
    first.ownAlgorithms = {"a", "b"};
    FakeProvider second(75, L"Signal-COM CPGOST Cryptographic Provider");
    second.ownAlgorithms = {"c"};
    EXPECT_EQ(CryptoRegistry::algorithms(first), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(CryptoRegistry::algorithms(second), (std::set<std::string>{"a", "b"}));
    // The second provider is not even asked; its own "c" does not appear.
    EXPECT_EQ(second.algorithmCalls, 0);

    // This entry already lists six algorithms, so the provider's own list is not consulted.
    FakeProvider listed(80, kCryptoPro2012);
    EXPECT_EQ(CryptoRegistry::algorithms(listed).size(), 6u);
    EXPECT_EQ(listed.algorithmCalls, 0);

    // Here the entry is looked up by exact name: one letter in another case gives an empty set,
    // unlike the name searches above.
    FakeProvider wrongCase(80, L"crypto-pro GOST R 34.10-2012 Cryptographic Service Provider");
    EXPECT_TRUE(CryptoRegistry::algorithms(wrongCase).empty());
}

TEST(IsProviderNamed, ContainmentEitherWayIgnoringCase)
{
    const auto provider = boost::make_shared<FakeProvider>(80, L"Крипто-КОМ Provider");
    // Either text may contain the other, so both a short part and a longer text that holds the
    // whole name match, Cyrillic letters included.
    EXPECT_TRUE(isProviderNamed(L"крипто-ком", provider));
    EXPECT_TRUE(isProviderNamed(L"КРИПТО-КОМ PROVIDER AND MORE", provider));
    // An empty name matches each provider at this level, so callers that want none for empty text
    // must test for it themselves.
    EXPECT_TRUE(isProviderNamed(L"", provider));
    EXPECT_FALSE(isProviderNamed(L"other", provider));
    EXPECT_FALSE(isProviderNamed(L"x", nullptr));
}

TEST_F(CryptoRegistryTest, ConcurrentLookupsAgreeOnOneCachedAnswer)
{
    const auto &infos = CryptoRegistry::providerInfos();
    std::vector<std::thread> threads;
    // Each thread writes to its own element, so the vectors need no lock as long as they are not
    // resized.
    std::vector<boost::shared_ptr<IProvider::Info>> found(8);
    std::vector<std::set<std::string>> algorithms(8);
    for (size_t i = 0; i < found.size(); ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 200; ++round) {
                // Fifty different texts over 200 rounds give each thread first lookups and
                // repeated ones, mixed with those of the other threads.
                found[i] = CryptoRegistry::providerInfo("query " + std::to_string(round % 50));
                found[i] = CryptoRegistry::providerInfo("jacarta");
            }
            FakeProvider provider(129, L"Signal-COM ECGOST Cryptographic Provider");
            // Each thread offers a different algorithm, so a second fill of the shared entry would
            // show up as differing sets.
            provider.ownAlgorithms = {"algorithm " + std::to_string(i)};
            algorithms[i] = CryptoRegistry::algorithms(provider);
        });
    }
    for (auto &thread : threads) {
        // The results are read after the joins; reading them earlier would race with the threads.
        thread.join();
    }
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i], infos[12]);
        // Whichever thread filled the entry first, every thread sees the same set.
        EXPECT_EQ(algorithms[i], algorithms[0]);
    }
    // The set the threads received is also the one stored in the shared entry, so later callers
    // get it too.
    EXPECT_EQ(infos[3]->algorithms, algorithms[0]);
}
