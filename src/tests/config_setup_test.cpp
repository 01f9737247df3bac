/*
 * Checks how the user's configuration file is brought in line with the installation: stamped
 * version, provider family, installed providers and pruned dependencies, with a save only after a
 * change. The fixture builds a private folder tree and a ConfigSetup whose provider list and save
 * function are replaced by members the tests can alter. A test writes a user file, loads it, hands
 * it to processConfig and compares the configuration in memory, the file, the number of saves and
 * the log. Order matters: the program folder is created before the user file, because their times
 * decide whether the user file is outdated.
 */
#include "src/config_setup.h"

#include "shared/config_file.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"
#include "testing/severity_log.h"
#include "wincrypt/wincrypt.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>

using namespace orvalen::plugin;
namespace support = orvalen::plugin::testing;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;
using Provider = format::Config::Provider;
using Installed = Provider::Installed;

namespace {

// Wide names, as the provider list carries them. The collecting code maps the CSPs to families,
// for example cryptoPro2012 to "4", tessarin512 to "3" and signalCom to "5"; rutokenModel and
// microsoftRsa are the entries it has to drop.
const std::wstring cryptoPro2012 = L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const std::wstring tessarin512 = L"Tessarin GOST 2012/512 Cryptographic Service Provider";
const std::wstring signalCom = L"Signal-COM CPGOST Cryptographic Provider";
const std::wstring rutokenModel = L"Rutoken ECP";
const std::wstring rutokenCsp = L"Aktiv ruToken CSP v1.0";
const std::wstring microsoftRsa = L"Microsoft Enhanced RSA and AES Cryptographic Provider";

const std::string cryptoProText = "\"КриптоПро CSP\" версия 5.0";
const std::string quarnetText = "Quarnet CSP 4.4";
const std::string signalComText = "Крипто-КОМ 3.4";
const std::string rutokenText = "Рутокен ЭЦП 2.0";

// The order here has no effect: makeConfig inserts into a sorted set, so the expected texts run
// crypto, esmart, jacarta, nmh, rutoken, system.
const std::vector<std::string> shippedTypes{
    "rutoken", "jacarta", "esmart", "crypto", "nmh", "system"};

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, not a test failure.
std::string readFile(const fs::path &path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

format::Config makeConfig(const std::vector<std::string> &dependencies,
                          const std::string &version,
                          const Provider &provider = {})
{
    format::Config config;
    config.type = "core";
    config.description = "provides core functionality for plugin";
    config.state = "running";
    config.format = {"core", version, "orvalen.plugin"};
    for (const auto &type : dependencies) {
        config.dependencies.insert({type, "0.0.0.0", ""});
    }
    config.provider = provider;
    return config;
}

// Calls format::saveConfig directly, so preparing a file does not raise the `saves` counter. The
// return type must stay void because ASSERT_TRUE leaves through a plain return; it ends this
// helper, not the calling test.
void writeConfig(const format::Config &config, const fs::path &path)
{
    ASSERT_TRUE(format::saveConfig(boost::make_shared<format::Config>(config), path));
}

/// Set entries as "a|b" texts, for comparisons with readable failures.
std::vector<std::string> texts(const std::set<Installed> &entries)
{
    std::vector<std::string> result;
    for (const auto &entry : entries) {
        result.push_back(entry.family + "|" + entry.description);
    }
    return result;
}

// The last field of a dependency is left out, so a difference there does not show in these
// comparisons.
std::vector<std::string> texts(const std::set<format::Config::Dependency> &entries)
{
    std::vector<std::string> result;
    for (const auto &entry : entries) {
        result.push_back(entry.type + "|" + entry.version);
    }
    return result;
}

// Tells whether a file was written between two looks at it. Replacing it by a renamed temporary
// file changes the inode, while rewriting it in place changes the modification time, so both are
// compared, down to the nanosecond.
struct FileIdentity
{
    ino_t inode = 0;
    timespec modified{};

    bool operator==(const FileIdentity &other) const
    {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec
               && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// Uses EXPECT_EQ because ASSERT_EQ does not compile in a function that returns a value. If stat
// fails, the zeroed structure still gives a defined result.
FileIdentity identity(const fs::path &path)
{
    struct stat info
    {};

    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return {info.st_ino, info.st_mtim};
}

// The first array element is the access time and the second the modification time; both get the
// same value. Call this after the last write to the file, since a write sets the modification time
// anew.
void setModified(const fs::path &path, std::time_t seconds, long nanoseconds = 0)
{
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// 2000-01-01 00:00 UTC in seconds since the epoch. It lies before the creation of any folder made
// in SetUp, so a user file with this time is older than the installation.
const std::time_t year2000 = 946684800;

// Each test gets its own folder tree with a shipped file and one known provider. The user file is
// not written here, since its content and time are what the tests vary.
class ConfigSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The percent signs become random hexadecimal digits, so tests running at the same time do
        // not share a folder. HOME has to be set.
        base = fs::path(std::getenv("HOME")) / fs::unique_path("config-setup-%%%%-%%%%");
        fs::create_directories(base / "data");
        // The program folder is made first: a user file written afterwards is up to date.
        setup.programDir = base / "program";
        fs::create_directories(setup.programDir);
        setup.userConfig = base / "data" / "config.json.user";
        setup.shippedConfig = setup.programDir / "config.json";
        // Reads the member at the time of the call, so a test may still change `providers` after
        // SetUp and before processConfig.
        setup.providers = [this] { return providers; };
        // Counts attempts, not successes: the counter goes up before the outcome is known. With
        // `saveSucceeds` false the && stops early and the file is not touched.
        setup.save = [this](const boost::shared_ptr<format::Config> &config, const fs::path &path) {
            ++saves;
            return saveSucceeds && format::saveConfig(config, path);
        };
        writeConfig(makeConfig(shippedTypes, "1.3.12.0"), setup.shippedConfig);
        providers = {{cryptoPro2012, cryptoProText}};
    }

    void TearDown() override { fs::remove_all(base); }

    /// The configuration that matches the installation and the providers of `SetUp`.
    static format::Config upToDate()
    {
        // Family "4" is what the single provider from SetUp resolves to. Processing this
        // configuration must change nothing, so tests start from it and alter just the part they
        // are about.
        return makeConfig(shippedTypes, "1.3.12.0", Provider{"4", {{"4", cryptoProText}}});
    }

    // Goes through the file instead of passing the structure on, so that the user file exists and
    // is newer than the program folder. Tests that need a special file time or the earlier bytes
    // do these steps themselves.
    boost::shared_ptr<format::Config> runWith(const format::Config &user)
    {
        writeConfig(user, setup.userConfig);
        auto config = format::loadConfig(setup.userConfig);
        detail::processConfig(config, setup);
        return config;
    }

    // An unknown creation time comes back as a special value such as not_a_date_time. Tests use
    // this to adapt to file systems that do not record creation times.
    static bool birthTimeKnown(const fs::path &path) { return !fileBirthTime(path).is_special(); }

    fs::path base;
    detail::ConfigSetup setup;
    std::vector<InstalledProvider> providers;
    bool saveSucceeds = true;
    int saves = 0;
};

TEST(ConfigTextTest, ProviderAndDependencyForms)
{
    EXPECT_EQ(providerText(Provider{}), "provider family: *, installed providers: [  ]");
    // The entries are given as 4, 3 but printed as 3, 4, because the set sorts them. The two
    // blanks before the closing bracket are part of the expected format.
    EXPECT_EQ(providerText(Provider{"4", {{"4", "B"}, {"3", "A"}}}),
              "provider family: 4, installed providers: [ { family: 3, description: A } "
              "{ family: 4, description: B }  ]");

    format::Config config;
    EXPECT_EQ(dependenciesText(config), "dependencies: [  ]");
    // The last field, "disabled", must not appear in the text.
    config.dependencies = {{"nmh", "0.0.0.0", "disabled"}, {"crypto", "1.0", ""}};
    EXPECT_EQ(dependenciesText(config),
              "dependencies: [ { type: crypto, version: 1.0 } { type: nmh, version: 0.0.0.0 }  ]");
}

TEST(ResolveProviderFamilyTest, Table)
{
    struct Case
    {
        std::string previous;
        std::set<Installed> installed;
        std::string family;
        std::string logLine;
    };

    // With nothing installed the previous family is kept and nothing is logged. A previous family
    // that is still installed is confirmed; otherwise the smallest installed one replaces it, so
    // "5" with 3 and 4 installed becomes "3". An empty previous family takes the same path, which
    // explains the double blank in the last log line.
    const std::vector<Case> cases{
        {"4", {}, "4", ""},
        {"", {}, "", ""},
        {"4", {{"3", "A"}, {"4", "B"}}, "4", "info: restore provider family to: 4\n"},
        {"5",
         {{"4", "B"}, {"3", "A"}},
         "3",
         "info: prev provider family 5 obsolete, change to: 3\n"},
        {"", {{"4", "B"}}, "4", "info: prev provider family  obsolete, change to: 4\n"},
    };
    for (const auto &c : cases) {
        // A new log for each case, so that lines from earlier cases do not enter the comparison.
        support::SeverityLog log;
        Provider installed;
        installed.installed = c.installed;
        EXPECT_EQ(resolveProviderFamily(c.previous, installed), c.family) << c.previous;
        EXPECT_EQ(log.text(), c.logLine) << c.previous;
    }
}

TEST(OutdatedRuleTest, BothTimesKnownAndUserFileOlder)
{
    const pt::ptime installed(boost::gregorian::date(2024, 5, 1), pt::hours(12));
    // The comparison is strict: one second older is outdated, the same second is not.
    EXPECT_TRUE(detail::isOutdated(installed, installed - pt::seconds(1)));
    EXPECT_FALSE(detail::isOutdated(installed, installed));
    EXPECT_FALSE(detail::isOutdated(installed, installed + pt::seconds(1)));
    // An unknown time on either side means not outdated, so a user file is not replaced on a
    // guess.
    EXPECT_FALSE(detail::isOutdated(pt::not_a_date_time, installed - pt::hours(1)));
    EXPECT_FALSE(detail::isOutdated(installed, pt::not_a_date_time));
}

TEST_F(ConfigSetupTest, FileTimesAreWholeUtcSeconds)
{
    // The fraction is just under a full second, which tells cutting off from rounding: rounding
    // would give 1700000001.
    setModified(setup.shippedConfig, 1700000000, 987654321);
    EXPECT_EQ(fileLastWriteTime(setup.shippedConfig), pt::from_time_t(1700000000));
    // A missing file gives not_a_date_time instead of an exception.
    EXPECT_TRUE(fileLastWriteTime(base / "missing").is_not_a_date_time());
    EXPECT_TRUE(fileBirthTime(base / "missing").is_not_a_date_time());
    if (birthTimeKnown(setup.programDir)) {
        const auto born = fileBirthTime(setup.programDir);
        EXPECT_EQ(born.time_of_day().fractional_seconds(), 0);
        // SetUp made the folder moments ago. A time wrongly taken from a zone behind UTC would be
        // off by far more than the 60 seconds allowed.
        EXPECT_LE((pt::second_clock::universal_time() - born).total_seconds(), 60);
    }
}

TEST_F(ConfigSetupTest, UserFileWrittenBeforeInstallationIsOutdated)
{
    writeConfig(upToDate(), setup.userConfig);
    EXPECT_FALSE(detail::isUserConfigOutdated(setup.programDir, setup.userConfig));
    setModified(setup.userConfig, year2000);
    // Without a creation time of the program folder nothing counts as outdated.
    EXPECT_EQ(detail::isUserConfigOutdated(setup.programDir, setup.userConfig),
              birthTimeKnown(setup.programDir));
    // If either path is missing, one of the two times is unknown and the answer is false.
    EXPECT_FALSE(detail::isUserConfigOutdated(setup.programDir, base / "missing"));
    EXPECT_FALSE(detail::isUserConfigOutdated(base / "missing", setup.userConfig));
}

TEST(CollectInstalledProvidersTest, KnownCspsOnlyWithFamilyOfSmallestEntry)
{
    // Seven entries shrink to four: two are dropped as unknown, and the repeated Crypto-Pro entry
    // merges in the set. A missing description becomes an empty text, and the family is that of
    // the smallest entry, here "0".
    const std::vector<InstalledProvider> listed{
        {cryptoPro2012, cryptoProText},
        {microsoftRsa, boost::none}, // not in the known table
        {rutokenModel, rutokenText}, // a token model, not a provider
        {signalCom, signalComText},
        {tessarin512, quarnetText},
        {rutokenCsp, boost::none}, // the token vendor's CSP counts; no description given
        {cryptoPro2012, cryptoProText},
    };
    const Provider collected = detail::collectInstalledProviders(listed);
    const std::set<Installed> expected{
        {"0", ""}, {"3", quarnetText}, {"4", cryptoProText}, {"5", signalComText}};
    EXPECT_EQ(texts(collected.installed), texts(expected));
    EXPECT_EQ(collected.family, "0");

    // When no listed provider is known, the family is empty rather than some default.
    const Provider none = detail::collectInstalledProviders({{microsoftRsa, boost::none}});
    EXPECT_TRUE(none.installed.empty());
    EXPECT_EQ(none.family, "");
}

TEST_F(ConfigSetupTest, StandInProvidersAreListedOncePerProcess)
{
    // The back end finds CryptoAPI where the path registry names it.
    const fs::path root = PathRegistry::system32Dir();
    // Leftovers in this folder would change the counts expected below, so it is emptied before
    // anything is installed.
    for (const auto &entry : fs::directory_iterator(root)) {
        fs::remove_all(entry.path());
    }
    ASSERT_TRUE(StandInSetRootFolder(root.c_str()));
    const auto install = [](const std::string &name, DWORD type, DWORD version) {
        const STANDIN_PROVIDER_INFO info{
            name.c_str(), type, version, STANDIN_KEY_GOST2012_256, nullptr, nullptr};
        return StandInInstallProvider(&info) != FALSE;
    };
    // Installed in the type order 75, 80, 24, 80 but expected as 24, 75, 80, 80. Among the two of
    // type 80 the Latin name sorts before the Cyrillic one.
    ASSERT_TRUE(install("Signal-COM CPGOST Cryptographic Provider", 75, 0x0304));
    ASSERT_TRUE(install("Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80, 0x0400));
    ASSERT_TRUE(install("Microsoft Enhanced RSA and AES Cryptographic Provider", 24, 0x0500));
    // CryptoAPI gives Windows-1251 names; this one is known by its Cyrillic alias.
    ASSERT_TRUE(install("КриптоПро HSM", 80, 0x0500));

    // By type, then name; the description follows the provider's version.
    const auto listed = enumerateInstalledProviders();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].name, microsoftRsa);
    EXPECT_FALSE(listed[0].description.has_value());
    EXPECT_EQ(listed[1].name, signalCom);
    EXPECT_EQ(listed[1].description.value_or("<none>"), signalComText);
    EXPECT_EQ(listed[2].name, cryptoPro2012);
    EXPECT_EQ(listed[2].description.value_or("<none>"), "\"КриптоПро CSP\" версия 4.0");
    EXPECT_EQ(listed[3].name, L"КриптоПро HSM");
    EXPECT_EQ(listed[3].description.value_or("<none>"), cryptoProText);

    // The process keeps the first list it collects, so this runs in a child and the test process
    // does not keep one. Exit code 3 means that the installation failed, 2 that a list was wrong.
    const auto child = support::runInChild([&install] {
        const Provider first = collectInstalledProviders({});
        // A provider installed later is not seen by this process.
        if (!install("Tessarin GOST 2012/512 Cryptographic Service Provider", 77, 0x0500)) {
            return 3;
        }
        const Provider second = collectInstalledProviders({});
        // Both family 4 entries stay because their descriptions differ. Had the later provider
        // been seen, its family 3 would have become the chosen one.
        const Provider expected{"4",
                                {{"4", "\"КриптоПро CSP\" версия 4.0"},
                                 {"4", cryptoProText},
                                 {"5", signalComText}}};
        return first == expected && second == expected ? 0 : 2;
    });
    EXPECT_EQ(child.exitCode, 0) << child.errors;
    // The child's installation is visible here as the fifth provider: enumerating looks afresh
    // each time, and only the collected list is kept.
    EXPECT_EQ(enumerateInstalledProviders().size(), 5u);
    StandInSetRootFolder(nullptr);
}

TEST_F(ConfigSetupTest, NothingChangedLeavesFileUntouched)
{
    writeConfig(upToDate(), setup.userConfig);
    // An hour ahead with an odd nanosecond part: a rewrite would set the current time, so even one
    // with identical bytes would show up in the identity check.
    setModified(setup.userConfig, std::time(nullptr) + 3600, 123);
    const auto before = identity(setup.userConfig);
    const std::string bytes = readFile(setup.userConfig);

    support::SeverityLog log;
    auto config = format::loadConfig(setup.userConfig);
    detail::processConfig(config, setup);

    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(identity(setup.userConfig) == before);
    EXPECT_EQ(readFile(setup.userConfig), bytes);
    EXPECT_EQ(log.text().find("save actual config"), std::string::npos);
    EXPECT_NE(log.text().find("info: restore provider family to: 4\n"), std::string::npos);
}

TEST_F(ConfigSetupTest, OlderVersionIsStampedAndSaved)
{
    support::SeverityLog log;
    // Only the version differs from the installation, so it alone must trigger the save.
    const auto config = runWith(makeConfig(shippedTypes, "1.0.0.0", upToDate().provider));

    EXPECT_EQ(config->format.version, "1.3.12.0");
    EXPECT_EQ(format::loadConfig(setup.userConfig)->format.version, "1.3.12.0");
    EXPECT_EQ(saves, 1);
    const std::string provider =
        "provider family: 4, installed providers: [ { family: 4, description: " + cryptoProText
        + " }  ]";
    const std::string dependencies =
        "dependencies: [ { type: crypto, version: 0.0.0.0 } { type: esmart, version: 0.0.0.0 } "
        "{ type: jacarta, version: 0.0.0.0 } { type: nmh, version: 0.0.0.0 } "
        "{ type: rutoken, version: 0.0.0.0 } { type: system, version: 0.0.0.0 }  ]";
    // Each step logs the state it found before anything is saved, and the current state follows
    // after the save warning. The whole log is compared, so an added, dropped or reordered message
    // fails this test.
    const std::vector<std::string> lines{
        "info: process relevance config.json.user",
        "info: process version info in config file",
        "info: prev version 1.0.0.0",
        "info: process provider info in config file",
        "info: prev " + provider,
        "info: restore provider family to: 4",
        "info: process dependencies info in config file",
        "info: prev " + dependencies,
        "warning: save actual config to " + setup.userConfig.string(),
        "info: current version 1.3.12.0",
        "info: current " + provider,
        "info: current " + dependencies,
    };
    std::string expected;
    for (const auto &line : lines) {
        expected += line + "\n";
    }
    EXPECT_EQ(log.text(), expected);
}

TEST_F(ConfigSetupTest, DependencyMissingFromShippedFileIsRemoved)
{
    auto user = upToDate();
    // The shipped file has no such type, so the entry must go both from memory and from the saved
    // file, in a single save.
    user.dependencies.insert({"legacy", "0.0.0.0", ""});
    const auto config = runWith(user);

    EXPECT_EQ(texts(config->dependencies), texts(upToDate().dependencies));
    EXPECT_EQ(texts(format::loadConfig(setup.userConfig)->dependencies),
              texts(upToDate().dependencies));
    EXPECT_EQ(saves, 1);
}

TEST_F(ConfigSetupTest, DependencyOnlyInShippedFileIsNotAdded)
{
    // Lacks rutoken, jacarta and esmart, which the shipped file has. The dependency check only
    // removes, so a type missing from the user file stays missing and there is nothing to save.
    auto user = makeConfig({"crypto", "nmh", "system"}, "1.3.12.0", upToDate().provider);
    const auto config = runWith(user);

    EXPECT_EQ(texts(config->dependencies), texts(user.dependencies));
    EXPECT_EQ(saves, 0);
}

TEST_F(ConfigSetupTest, NoKnownProviderKeepsFamilyAndEmptiesInstalled)
{
    // The only provider is unknown, so the installed list becomes empty while the stored family
    // "4" stays. The emptied list alone counts as a change and causes the save.
    providers = {{microsoftRsa, boost::none}};
    const auto config = runWith(upToDate());

    EXPECT_EQ(config->provider.family, "4");
    EXPECT_TRUE(config->provider.installed.empty());
    EXPECT_EQ(providerText(format::loadConfig(setup.userConfig)->provider),
              providerText(config->provider));
    EXPECT_EQ(saves, 1);
}

TEST_F(ConfigSetupTest, FamilyNoLongerInstalledChangesToSmallest)
{
    // These belong to families 5 and 3. The stored "4" is not among them, so the smallest, "3", is
    // taken regardless of the listing order.
    providers = {{signalCom, signalComText}, {tessarin512, quarnetText}};
    support::SeverityLog log;
    const auto config = runWith(upToDate());

    const Provider expected{"3", {{"3", quarnetText}, {"5", signalComText}}};
    EXPECT_EQ(providerText(config->provider), providerText(expected));
    EXPECT_EQ(providerText(format::loadConfig(setup.userConfig)->provider), providerText(expected));
    EXPECT_NE(log.text().find("info: prev provider family 4 obsolete, change to: 3\n"),
              std::string::npos);
}

TEST_F(ConfigSetupTest, OutdatedUserFileIsReplacedKeepingProvider)
{
    if (!birthTimeKnown(setup.programDir)) {
        GTEST_SKIP() << "the file system does not record creation times";
    }
    // No provider installed now: the family that survives is the one the user file had.
    providers.clear();
    // The version already equals the current one, so only the file time can make this file
    // outdated.
    auto user = makeConfig({"crypto", "legacy"}, "1.3.12.0", Provider{"5", {{"5", "x"}}});
    user.description = "written by an older installation";
    user.format.category = "civora.plugin";
    writeConfig(user, setup.userConfig);
    setModified(setup.userConfig, year2000);
    auto config = format::loadConfig(setup.userConfig);
    support::SeverityLog log;
    detail::processConfig(config, setup);

    auto expected = upToDate();
    EXPECT_EQ(config->description, expected.description);
    EXPECT_EQ(config->format, expected.format);
    EXPECT_EQ(texts(config->dependencies), texts(expected.dependencies));
    // The replacement takes over the shipped content but carries the provider across. The family
    // "5" survives, while its installed entry is dropped because no provider is listed now.
    EXPECT_EQ(providerText(config->provider), providerText(Provider{"5", {}}));
    // The replacement and the provider update share one save.
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(format::loadConfig(setup.userConfig)->format.category, "orvalen.plugin");
    EXPECT_NE(log.text().find("info: update config.json.user\n"), std::string::npos);
}

TEST_F(ConfigSetupTest, MissingShippedFileSkipsReplacementAndPruning)
{
    fs::remove(setup.shippedConfig);
    auto user = upToDate();
    user.dependencies.insert({"legacy", "0.0.0.0", ""});
    writeConfig(user, setup.userConfig);
    // Outdated when the creation time is known: the replacement is then skipped as well.
    setModified(setup.userConfig, year2000);
    auto config = format::loadConfig(setup.userConfig);
    support::SeverityLog log;
    ASSERT_NO_THROW(detail::processConfig(config, setup));

    // Without the shipped file there is nothing to compare with, so "legacy" is kept and the
    // unchanged configuration is not saved.
    EXPECT_EQ(texts(config->dependencies), texts(user.dependencies));
    EXPECT_EQ(saves, 0);
    EXPECT_NE(log.text().find("warning: default config file " + setup.shippedConfig.string()
                              + " not found, dependencies are not checked\n"),
              std::string::npos);
    // This second warning belongs to the replacement step, which is reached only if the file was
    // recognised as outdated.
    if (birthTimeKnown(setup.programDir)) {
        EXPECT_NE(log.text().find("warning: default config file " + setup.shippedConfig.string()
                                  + " not found, keep config.json.user\n"),
                  std::string::npos);
    }
}

TEST_F(ConfigSetupTest, FailedSaveRestoresShippedFile)
{
    saveSucceeds = false;
    support::SeverityLog log;
    // The old version forces a save, which then fails.
    const auto config = runWith(makeConfig({"crypto"}, "0.9", upToDate().provider));

    EXPECT_EQ(saves, 1);
    // After one failed attempt the user file is a byte for byte copy of the shipped one, without a
    // second try through `save`.
    EXPECT_EQ(readFile(setup.userConfig), readFile(setup.shippedConfig));
    EXPECT_EQ(config->format.version, "1.3.12.0");
    EXPECT_NE(log.text().find("warning: saving config to " + setup.userConfig.string()
                              + " failed, restore from " + setup.shippedConfig.string() + "\n"),
              std::string::npos);
}

// The shipped file is cut short (an installer rewrites it) just when a failed save would restore
// the user file from it: the user file is left as it was, never half a configuration.
TEST_F(ConfigSetupTest, FailedSaveWithTheShippedFileCutShortLeavesTheUserFile)
{
    // Cutting the file inside the save call places the damage after the dependency check has read
    // the intact file and before the restore reads it again.
    setup.save = [this](const boost::shared_ptr<format::Config> &, const fs::path &) {
        const std::string shipped = readFile(setup.shippedConfig);
        // The temporary stream closes at the end of the statement, so the shortened file is
        // complete on disk before the failure is returned.
        std::ofstream(setup.shippedConfig.string(), std::ios::binary | std::ios::trunc)
            << shipped.substr(0, shipped.size() / 2);
        return false;
    };
    support::SeverityLog log;
    writeConfig(makeConfig({"crypto"}, "0.9", upToDate().provider), setup.userConfig);
    const std::string before = readFile(setup.userConfig);
    auto config = format::loadConfig(setup.userConfig);
    detail::processConfig(config, setup);

    EXPECT_EQ(readFile(setup.userConfig), before);
    // Only the start of the message is compared, because the text in the parentheses depends on
    // the read error.
    EXPECT_NE(log.text().find("warning: default config file " + setup.shippedConfig.string()
                              + " cannot be read ("),
              std::string::npos)
        << log.text();
}

} // namespace
