// Installing and deleting certificates over fake back ends; csr.db is a real SQLite file.
#include "certificate_changes.h"

#include "certificate_installer.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "csr_store.h"
#include "fakes.h"
#include "session/itoken.h"
#include "shared/exception.h"
#include "shared/path_registry.h"
#include "testing/severity_log.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto::testing;
namespace fs = boost::filesystem;

namespace {

// SetUp registers a provider of this name with type 80 and recordRow writes it by default, so a
// default row names a CSP the fake machine has.
const char *const kCsp = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

/// The code and attached message an operation raises; code 0 when it succeeds.
struct Outcome
{
    // Zero doubles as the mark of success, which lets a table row expect success and failures
    // through one field.
    int code = 0;
    std::string message;
    std::string result;
};

// Runs the operation and turns an exception::Exception into its code and text. An exception of
// another type passes through and fails the test. What the operation returns has to be assignable
// to a std::string.
template <class F>
Outcome outcomeOf(F operation)
{
    Outcome outcome;
    try {
        outcome.result = operation();
    } catch (const exception::Exception &error) {
        outcome.code = error.code().value();
        // The text is optional: an error raised without Message_ leaves message empty, which is
        // what the "" entries of the tables compare with.
        if (const auto *text = boost::get_error_info<crypto::exception::Message_>(error)) {
            outcome.message = *text;
        }
    }
    return outcome;
}

// Gives each test one CSP, stores kept in a map by name, and a certificate that notes its
// installations. Tests call add() and then read `opened`, `installs` and each store's `added` to
// see how far the operation got.
class CertificateChanges : public ::testing::Test
{
protected:
    // The order matters: machine.install() sets the back ends, then a copy of the CryptoAPI one is
    // changed and set again. Installing the machine later would put its own functions back.
    void SetUp() override
    {
        machine.csps.push_back(boost::make_shared<FakeProvider>(80, utf8ToWide(kCsp)));
        machine.install();
        crypto::CryptoApiBackEnd cryptoApi = *crypto::BackEnds::cryptoApi();
        cryptoApi.registryStore = [this](const std::string &name, int type) {
            // Noted before the store is looked up or made, so repeated openings of one name are
            // listed too.
            opened.push_back(name);
            // The first opening of a name creates a null entry, filled just below. Later openings
            // share that store, and a test may plant its own beforehand, as DeletionOutcomes does
            // with "my".
            auto &store = stores[name];
            if (!store) {
                store = boost::make_shared<FakeStore>(name, type);
            }
            return boost::shared_ptr<crypto::ICertificateStore>(store);
        };
        // A container's key: "key" for the names in `holdingKey`, another one elsewhere.
        cryptoApi.provider = [this](int type,
                                    const std::wstring &name,
                                    const boost::optional<std::wstring> &container) {
            auto made = boost::make_shared<FakeProvider>(type, name);
            made->bound = container;
            // Without a container no key is assigned here; with one, the key tells whether the
            // container still belongs to the certificate.
            if (container) {
                made->key = boost::make_shared<crypto::PublicKey>(
                    holdingKey.count(*container) != 0 ? "key" : "other", "1.2.643.7.1.1.1.1", "");
            }
            return boost::shared_ptr<crypto::IProvider>(made);
        };
        crypto::BackEnds::setCryptoApi(std::move(cryptoApi));
        crypto::CryptoRegistry::resetCaches();

        certificate = makeCertificate("DER1", "1.2.643.7.1.1.1.1");
        // The search test expects these two bytes in the log as 0201, the last byte first.
        certificate->serial = std::string("\x01\x02", 2);
        // Stands for the installation into a CSP container. It notes "provider|container", for
        // example kCsp followed by "|c-old", and true reports success. An empty `installs`
        // therefore shows that the installation was not reached.
        certificate->onInstall = [this](const crypto::IProvider &provider,
                                        boost::wstring_view container) {
            installs.push_back(wideToUtf8(provider.name()) + "|"
                               + wideToUtf8(std::wstring(container.data(), container.size())));
            return true;
        };
        // Each test starts without csr.db, so the rows it meets are those it recorded itself. A
        // file that does not exist is no error for remove.
        fs::remove(PathRegistry::csrDatabaseFile());
    }

    // Closes the store's connection, so that the next SetUp removes a file that is no longer open.
    void TearDown() override { module::csr::close(); }

    // Records a container for the key "key", the one the fixture's certificate is looked up by.
    // Type 80 with a CSP name makes a CSP row; type 0 with a device id, such as "Rutoken ECP
    // 0042", makes a token row.
    void recordRow(const std::string &container, int type = 80, const std::string &name = kCsp)
    {
        module::csr::Row row;
        row.publicKey = module::csr::publicKeyText("key");
        row.providerType = type;
        row.providerName = name;
        row.container = container;
        row.request = "MIIB";
        module::csr::record(row);
    }

    // Adds the fixture's certificate. "auto" leaves the container to be found through csr.db or
    // the search, while an empty name writes the store without a container.
    Outcome add(const std::string &store, const std::string &container = "auto")
    {
        return outcomeOf(
            [&] { return module::addCertificate(session, certificate, store, container, ""); });
    }

    FakeMachine machine;
    boost::weak_ptr<Session> session;
    std::map<std::string, boost::shared_ptr<FakeStore>> stores;
    std::vector<std::string> opened;
    // Containers whose provider answers the key "key". A recorded name missing here, such as
    // "c-replaced", plays a container that was overwritten with another key.
    std::set<std::wstring> holdingKey = {L"c-old", L"c-new"};
    boost::shared_ptr<FakeCertificate> certificate;
    std::vector<std::string> installs;
};

TEST_F(CertificateChanges, AddGuardsComeBeforeAnyStoreIsOpened)
{
    // Refused stores come back in the message as the caller spelled them, in mixed or lower case
    // alike. The empty name and the unknown one have codes of their own and no message.
    const struct
    {
        std::string store;
        int code;
        std::string message;
    } cases[] = {
        {"ROOT", 30026, "ROOT"},
        {"AuthRoot", 30026, "AuthRoot"},
        {"TrustedPeople", 30026, "TrustedPeople"},
        {"trustedpublisher", 30026, "trustedpublisher"},
        {"", 30013, ""},
        {"no such store", 30010, ""},
    };

    for (const auto &c : cases) {
        const auto outcome = add(c.store);
        EXPECT_EQ(outcome.code, c.code) << c.store;
        EXPECT_EQ(outcome.message, c.message) << c.store;
    }
    // registryStore notes each opening, so an empty list proves that the names were refused before
    // a store was touched.
    EXPECT_TRUE(opened.empty());
    const auto none =
        outcomeOf([&] { return module::addCertificate(session, nullptr, "my", "auto", ""); });
    EXPECT_EQ(none.code, 30014);
    // A certificate without a key and one with an empty key are refused alike, with 30002, and
    // again before "my" is opened.
    certificate->key = nullptr;
    EXPECT_EQ(add("my").code, 30002);
    certificate->key = boost::make_shared<crypto::PublicKey>("", "1.2.643.7.1.1.1.1", "");
    EXPECT_EQ(add("my").code, 30002);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(installs.empty());
}

TEST_F(CertificateChanges, AnEmptyContainerWritesTheStoreOnlyAndNeverReadsCsrDb)
{
    // Reading this file would log a warning, since it is no SQLite database. The missing warning
    // at the end of the test is thus the proof that csr.db was left alone.
    std::ofstream(PathRegistry::csrDatabaseFile().string()) << "not a database";
    orvalen::plugin::testing::SeverityLog log;
    const auto outcome = add("my", "");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.result, "");
    EXPECT_EQ(stores["my"]->added, std::vector<std::string>{"DER1"});
    EXPECT_TRUE(installs.empty());
    EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
}

TEST_F(CertificateChanges, TheOldestMatchingRowSkipsTheInstaller)
{
    // Both containers are in holdingKey and both rows carry the same key, so nothing but the order
    // of recording decides between them.
    recordRow("c-old");
    recordRow("c-new");
    orvalen::plugin::testing::SeverityLog log;
    const auto outcome = add("my");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.result, "c-old");
    // The recorded provider and container go straight to the certificate's installation, and the
    // store is written as well.
    EXPECT_EQ(installs, std::vector<std::string>{std::string(kCsp) + "|c-old"});
    EXPECT_EQ(stores["my"]->added, std::vector<std::string>{"DER1"});
    // 79656B is "key" in hexadecimal from its last byte to its first: y is 79, e is 65, k is 6B.
    EXPECT_NE(log.text().find("info: crypto: found csrData:\npublicKey: 79656B\ncontainer: c-old"),
              std::string::npos)
        << log.text();
    // The search logs this phrase when it starts, as the next test shows, so its absence means
    // that the row alone was enough.
    EXPECT_EQ(log.text().find("search metadata"), std::string::npos);
}

TEST_F(CertificateChanges, ARowWhoseContainerHoldsAnotherKeyLeadsToTheSearch)
{
    // "c-replaced" is not in holdingKey, so its provider answers the key "other" and the row no
    // longer fits the certificate.
    recordRow("c-replaced");
    // The search takes this container from the certificate itself, which the "use container" line
    // below confirms.
    certificate->keyContainer = std::wstring(L"c-cert");
    orvalen::plugin::testing::SeverityLog log;
    // The search finds the certificate's container but no provider.
    EXPECT_EQ(add("my").code, 30004);
    EXPECT_NE(log.text().find("crypto: search metadata for certificate, serial number: 0201"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("crypto: use container: c-cert"), std::string::npos);
    EXPECT_TRUE(installs.empty());
    // "my" is dereferenced without a check because the store is opened before the installation is
    // tried. If that order changed, the entry would be null here.
    EXPECT_TRUE(stores["my"]->added.empty());
}

TEST_F(CertificateChanges, ATokenRowWithoutItsTokenFailsTheInstallation)
{
    // Type 0 marks a token row. This fixture adds no token module, so the device it names cannot
    // be found and the installation fails with 30032 instead of falling back to a CSP.
    recordRow("token-key", 0, "Rutoken ECP 9999");
    orvalen::plugin::testing::SeverityLog log;
    EXPECT_EQ(add("my").code, 30032);
    EXPECT_NE(log.text().find("error: Certificate installation failed: "), std::string::npos)
        << log.text();
    EXPECT_TRUE(stores["my"]->added.empty());
}

TEST_F(CertificateChanges, AFailedOrRefusedInstallationIsReportedAndWritesNoStore)
{
    recordRow("c-old");
    // A plain false becomes the general installation error 30032, while an exception raised by the
    // installation keeps its own code, 30005 below.
    certificate->onInstall = [](const crypto::IProvider &, boost::wstring_view) { return false; };
    EXPECT_EQ(add("my").code, 30032);
    // The return type is spelled out because the body only throws: it would be deduced as void,
    // which does not fit a callback that answers bool.
    certificate->onInstall = [](const crypto::IProvider &, boost::wstring_view) -> bool {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30005));
    };
    EXPECT_EQ(add("my").code, 30005);
    EXPECT_TRUE(stores["my"]->added.empty());
}

// The installer's key is what follows the last slash or backslash of the container name, in lower
// case. Names that are not valid UTF-8 are read as Windows-1251.
TEST(CertificateInstallerKeys, TheLastComponentLowerCasedWhateverTheEncoding)
{
    FakeMachine machine;
    machine.install();
    const boost::weak_ptr<Session> session;
    const auto certificate = makeCertificate("DER", "1.2.643.7.1.1.1.1");
    // "\\.\reader\Key1" gives "key1" and "folder/Name" gives "name". The last two entries are the
    // same Russian name, once in UTF-8 and once as Windows-1251 bytes, where CC is the capital
    // letter that begins it.
    const std::pair<std::string, std::wstring> cases[] = {
        {"auto", L"auto"},
        {"\\\\.\\reader\\Key1", L"key1"},
        {"folder/Name", L"name"},
        {"Мой Контейнер", L"мой контейнер"},
        {"\xCC\xEE\xE9 \xCA\xEE\xED\xF2\xE5\xE9\xED\xE5\xF0", L"мой контейнер"},
    };
    for (const auto &c : cases) {
        module::CertificateInstaller installer(session, certificate, "my", c.first);
        EXPECT_EQ(installer.key(), c.second) << c.first;
    }
    // Both spellings of one name give one container.
    const auto utf8 = module::CertificateInstaller(session, certificate, "my", "Мой Контейнер");
    const auto cp1251 = module::CertificateInstaller(
        session, certificate, "my", "\xCC\xEE\xE9 \xCA\xEE\xED\xF2\xE5\xE9\xED\xE5\xF0");
    // Both spellings end in the same error, 30004, which the search gives when it has a container
    // name but finds no provider for it.
    EXPECT_EQ(outcomeOf([&] { return utf8.searchData()->container; }).code, 30004);
    EXPECT_EQ(outcomeOf([&] { return cp1251.searchData()->container; }).code, 30004);
    // "auto" gives the search no name to go by, so it ends with 30005 instead of 30004.
    module::CertificateInstaller nothing(session, certificate, "my", "auto");
    EXPECT_EQ(outcomeOf([&] { return nothing.searchData()->container; }).code, 30005);
}

TEST_F(CertificateChanges, DeletionOutcomes)
{
    // A separate object with the same "DER1" as the fixture's certificate. The last row deletes it
    // successfully, so the match goes by content and not by pointer.
    auto present = makeCertificate("DER1");
    stores["my"] = boost::make_shared<FakeStore>("my", 0);
    stores["my"]->held = {present};
    // This store exists but holds nothing, which separates "certificate not found" (30019) from
    // "no such store" (30010).
    stores["addressbook"] = boost::make_shared<FakeStore>("addressbook", 0);
    const auto remove = [&](const std::string &store) {
        return outcomeOf([&] { return module::deleteCertificate(session, certificate, store); });
    };

    const struct
    {
        std::string store;
        // Null in the rows that must fail before a deletion is tried.
        std::function<bool(const crypto::ICertificate &)> onDelete;
        int code;
        std::string message;
        // Whether the failure is logged. A deletion that answers false and one that throws
        // SystemException both give 30044, but only the thrown one leaves a line in the log.
        bool logged;
    } cases[] = {
        {"", nullptr, 30013, "", false},
        {"AuthRoot", nullptr, 30026, "AuthRoot", false},
        {"root", nullptr, 30026, "root", false},
        {"no such store", nullptr, 30010, "", false},
        {"addressbook", nullptr, 30019, "", false},
        {"my", [](const crypto::ICertificate &) { return false; }, 30044, "", false},
        {"my",
         [](const crypto::ICertificate &) -> bool {
             BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
         },
         30044,
         "",
         true},
        {"my", [](const crypto::ICertificate &) { return true; }, 0, "", false},
    };

    for (const auto &c : cases) {
        // The planted "my" store is the object registryStore hands out, so a hook set here is the
        // one the deletion meets.
        stores["my"]->onDelete = c.onDelete;
        // A new log for each row keeps one row's error line from satisfying the next.
        orvalen::plugin::testing::SeverityLog log;
        const auto outcome = remove(c.store);
        EXPECT_EQ(outcome.code, c.code) << c.store;
        EXPECT_EQ(outcome.message, c.message) << c.store;
        if (c.code == 0) {
            EXPECT_EQ(outcome.result, "true");
        }
        // Compares in both directions: the line has to be there when expected and missing when
        // not.
        EXPECT_EQ(log.text().find("error: Certificate removing failed: ") != std::string::npos,
                  c.logged)
            << c.store << log.text();
    }
    // A null certificate is refused with 30014, the code that adding one gives too.
    EXPECT_EQ(outcomeOf([&] { return module::deleteCertificate(session, nullptr, "my"); }).code,
              30014);
}

} // namespace

namespace {

/// A token module that writes certificates into a list and knows the copies it is given.
class FakeToken final : public module::IToken
{
public:
    // One entry per write, as "device|certificate|container", for example "Rutoken ECP
    // 0042|DER1|token-key".
    std::vector<std::string> written;
    // What findCertificate answers; null means that the token holds no copy.
    boost::shared_ptr<crypto::ICertificate> copy;
    /// The container of a copy the token's look-up hides (a certificate of an RSA key).
    boost::optional<std::wstring> hiddenCopyContainer;

    void startEventDetection(const std::string &) override {}

    void setCacheMode(bool, bool) override {}

    boost::shared_ptr<cryptoki::ICryptoki> cryptoki() const override { return nullptr; }

    boost::weak_ptr<Session> session() override { return {}; }

    cryptoki::DeviceSet devices() override { return {}; }

    std::set<std::string> containers(const cryptoki::Device &) override { return {}; }

    std::set<boost::shared_ptr<crypto::ICertificate>>
    certificates(const cryptoki::Device &) override
    {
        return {};
    }

    bool addCertificate(const cryptoki::Device &device,
                        const crypto::ICertificate &certificate,
                        std::wstring_view container) override
    {
        // The device id is part of the entry because both fake devices share one FakeToken, so a
        // write to the wrong device would show.
        written.push_back(device.id + "|"
                          + const_cast<crypto::ICertificate &>(certificate).encoded() + "|"
                          + wideToUtf8(container));
        return true;
    }

    bool deleteCertificate(const cryptoki::Device &, const crypto::ICertificate &) override
    {
        return false;
    }

    // Ignores its arguments, so a copy set by a test is found on whichever device is asked about.
    boost::shared_ptr<crypto::ICertificate> findCertificate(const cryptoki::Device &,
                                                            const crypto::ICertificate &) override
    {
        return copy;
    }

    // The second way to learn of a copy: it answers a container even while findCertificate answers
    // null. The last argument is left unwritten.
    boost::optional<std::wstring>
    findContainer(const cryptoki::Device &, const crypto::ICertificate &, unsigned long *) override
    {
        return hiddenCopyContainer;
    }

    boost::shared_ptr<crypto::ICsrCreator> csrCreator() override { return nullptr; }

    boost::shared_ptr<cryptoki::ICryptoki> createCryptoki() const override { return nullptr; }
};

// Adds two tokens of one model with different serials, and a row that places the certificate's key
// on 0042. Tests move the key, plant copies or unplug the devices, and then watch what FakeToken
// was asked to write.
class TokenCertificateChanges : public CertificateChanges
{
protected:
    void SetUp() override
    {
        auto tokens = std::make_shared<FakeMachine::Module>();
        tokens->type = "rutoken";
        own = makeDevice("Rutoken ECP", "0042");
        other = makeDevice("Rutoken ECP", "0043");
        own->token = &token;
        other->token = &token;
        tokens->devices = {own, other};
        // The module is added before the base SetUp, which calls machine.install(), so the tokens
        // are already listed when the back ends are installed.
        machine.modules.push_back(tokens);
        CertificateChanges::SetUp();
        // Changed after the base SetUp for the opposite reason: the installed back end has to
        // exist before it can be copied and altered.
        crypto::TokenBackEnd backEnd = *crypto::BackEnds::token();
        backEnd.deviceStore = [this](const boost::shared_ptr<cryptoki::Device> &device) {
            // Device stores live in the same map as the registry stores, under the device id, so
            // one lookup shows whether either kind was written.
            auto &store = stores[device->id];
            if (!store) {
                store =
                    boost::make_shared<FakeStore>(device->id, crypto::ICertificateStore::Device);
                store->device = device;
            }
            return boost::shared_ptr<crypto::ICertificateStore>(store);
        };
        backEnd.containerHoldsKey = [this](const cryptoki::Device &device,
                                           const std::string &container,
                                           crypto::ICertificate &) {
            // Only container keyHolder on device 0042 holds the key; a test changes keyHolder to
            // make the recorded row stale.
            return device.id == "Rutoken ECP 0042" && container == keyHolder;
        };
        crypto::BackEnds::setToken(std::move(backEnd));
        crypto::CryptoRegistry::resetCaches();
        // Has to follow the base SetUp, which deletes csr.db.
        recordRow("token-key", 0, "Rutoken ECP 0042");
    }

    FakeToken token;
    std::string keyHolder = "token-key"; ///< the container holding the key on the token
    boost::shared_ptr<cryptoki::Device> own;
    boost::shared_ptr<cryptoki::Device> other;
};

TEST_F(TokenCertificateChanges, ATokenKeyGoesOnlyIntoItsOwnTokenOnce)
{
    // A key on a token rules out the registry store with 30026 and another token with 30035, even
    // one of the same model.
    EXPECT_EQ(add("my").code, 30026);
    EXPECT_EQ(add("Rutoken ECP 0043").code, 30035);
    // A copy already on the right token stops the addition with 30031 before anything is written.
    auto copy = makeCertificate("DER1");
    copy->keyContainer = std::wstring(L"already");
    token.copy = copy;
    EXPECT_EQ(add("Rutoken ECP 0042").code, 30031);
    EXPECT_TRUE(token.written.empty());

    // A copy the look-up hides, as it hides certificates of RSA keys, is there all the same.
    token.copy = nullptr;
    token.hiddenCopyContainer = std::wstring(L"rsa-key");
    EXPECT_EQ(add("Rutoken ECP 0042").code, 30031);
    EXPECT_TRUE(token.written.empty());

    // With neither kind of copy left, the same call goes through, which shows that the copies
    // caused the refusals.
    token.hiddenCopyContainer = boost::none;
    const auto outcome = add("Rutoken ECP 0042");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.result, "token-key");
    EXPECT_EQ(token.written, std::vector<std::string>{"Rutoken ECP 0042|DER1|token-key"});
    // Written once, through the token, not a second time through its store.
    EXPECT_TRUE(stores["Rutoken ECP 0042"]->added.empty());
    // The count is checked first because "my" may never have been opened, and indexing the map
    // would then yield a null store to dereference.
    EXPECT_TRUE(stores.count("my") == 0 || stores["my"]->added.empty());
    EXPECT_TRUE(installs.empty());
}

TEST_F(TokenCertificateChanges, ARecordedContainerThatLostTheKeyIsNotUsed)
{
    // The key now lives elsewhere, or nowhere: the row is passed over for the search.
    for (const char *holder : {"moved-key", ""}) {
        // Neither value equals the recorded "token-key", so containerHoldsKey answers false for
        // the row.
        keyHolder = holder;
        // Only the failure is fixed here, not its code, because that comes from the search which
        // follows.
        EXPECT_NE(add("Rutoken ECP 0042").code, 0);
        EXPECT_TRUE(token.written.empty());
    }
}

TEST_F(TokenCertificateChanges, ARowOnATokenWhoseLibraryCannotBeUsedAnswersThatLibrarysError)
{
    // The row says the key is on the Rutoken; without it listed, the library's error is the
    // answer, not the installer's search through the CSPs.
    const struct
    {
        const char *name;
        // Run as the module's library check; it throws the error that has to reach the caller with
        // its code and message unchanged.
        std::function<void()> check;
        int code;
        std::string message;
    } cases[] = {
        {"missing",
         [] {
             BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30042)
                                   << crypto::exception::Message_("RuToken libraries not found"));
         },
         30042,
         "RuToken libraries not found"},
        {"no functions",
         [] {
             BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30043)
                                   << crypto::exception::Message_("no function list"));
         },
         30043,
         "no function list"},
        {"failing",
         [] { BOOST_THROW_EXCEPTION(cryptoki::exception::CryptokiException(40048)); },
         40048,
         ""},
    };

    // A reference to the module SetUp registered, so clearing its devices and setting its check
    // act on the machine in use.
    auto &module = *machine.modules.front();
    module.devices.clear();
    for (const auto &c : cases) {
        module.checkLibrary = c.check;
        orvalen::plugin::testing::SeverityLog log;
        const auto outcome = add("my");
        EXPECT_EQ(outcome.code, c.code) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
        // Shows that the library's error ended the operation before the search through the CSPs
        // began.
        EXPECT_EQ(log.text().find("search metadata"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(installs.empty());
    EXPECT_TRUE(token.written.empty());
    EXPECT_TRUE(stores.count("my") == 0 || stores["my"]->added.empty());

    // A usable library without the token plugged in: the installation fails, as before.
    module.checkLibrary = nullptr;
    EXPECT_EQ(add("my").code, 30032);
}

TEST_F(CertificateChanges, AStoreNameWindows1251CannotHoldNamesNoStore)
{
    // Each would lose its last characters on the way to the registry's names and so name
    // "my" (or "мой"), which nobody asked for.
    const std::string cases[] = {
        "my\xFF",
        "my\xED\xB3\xBF", // a lone surrogate as a JSON reader may leave it
        "my\xE2\x9C\x93", // U+2713, which Windows-1251 has no form for
        "\xD0\x9C\xD0\xBE\xD0\xB9\xFF",
    };
    for (const auto &store : cases) {
        // The three containers take the three ways of adding: store only, looked up, and named.
        // The bad store name has to stop each of them with 30010.
        for (const char *container : {"", "auto", "c-new"}) {
            EXPECT_EQ(add(store, container).code, 30010) << store << " " << container;
        }
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(installs.empty());
    // The plain name still works, so the refusals above come from the extra bytes and not from the
    // set-up.
    EXPECT_EQ(add("my", "").code, 0);
    // Stops the test if the store was not opened, since the next line would otherwise dereference
    // a null entry.
    ASSERT_EQ(stores.count("my"), 1u);
    EXPECT_EQ(stores["my"]->added, std::vector<std::string>{"DER1"});
}

} // namespace
