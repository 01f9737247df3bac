// Certificate requests over fake creators, and the csrData store on a real SQLite file that the
// sqlite3 command reads and writes beside the code.
#include "certificate_request.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_csr_creator.h"
#include "crypto/crypto_core/system_exception.h"
#include "csr_store.h"
#include "fakes.h"
#include "shared/exception.h"
#include "shared/path_registry.h"
#include "testing/severity_log.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto::testing;
namespace fs = boost::filesystem;

namespace {

// The type 80 provider of the fixture, and the name expected in the rows and in the list of
// deleted containers.
const char *const kCsp = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

/// Answers a fixed result, or raises what it is told to, and notes the container names it
/// was asked for.
class FakeCreator final : public crypto::ICsrCreator
{
public:
    // Shared by all calls of the creator. Tests change its fields to shape the next answer, or set
    // it to null to play a creator that answers nothing.
    boost::shared_ptr<Result> result = boost::make_shared<Result>();
    std::function<void()> raise;

    boost::shared_ptr<Result>
    operator()(const boost::shared_ptr<crypto::CsrCreatorParams> &) const override
    {
        // Runs before the result is returned, so a hook that throws takes the place of the answer.
        if (raise) {
            raise();
        }
        return result;
    }
};

// Answers what the command prints. A pipe that cannot be opened gives an empty string, which then
// fails the caller's comparison.
std::string run(const std::string &command)
{
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, read);
    }
    ::pclose(pipe);
    return output;
}

/// The sqlite3 command over csr.db; statements come from the tests only.
std::string sqlite(const std::string &statements, const std::string &options = {})
{
    const fs::path database = PathRegistry::csrDatabaseFile();
    const fs::path script = database.parent_path() / "statements.sql";
    // The statements travel in a file, so the quotes inside them never meet the shell. The stream
    // is a temporary that closes at the end of this line, which puts the text on disk before
    // sqlite3 reads it.
    std::ofstream(script.string(), std::ios::binary) << statements;
    // Error output is merged into the answer, so a failing statement shows up in the compared
    // text.
    return run("sqlite3 " + options + " '" + database.string() + "' < '" + script.string()
               + "' 2>&1");
}

// Reads in binary mode, so that a comparison before and after would notice a single changed byte.
std::string fileBytes(const fs::path &path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs certificateRequest with one CSP and one token, both served by the same fake creator. Tests
// change the creator's result, then compare the reply, the rows in csr.db, and the lists of
// deleted containers and token devices.
class CertificateRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto csp = boost::make_shared<FakeProvider>(80, utf8ToWide(kCsp));
        machine.csps.push_back(csp);
        auto tokens = std::make_shared<FakeMachine::Module>();
        tokens->devices = {makeDevice("Rutoken ECP", "0042")};
        machine.modules.push_back(tokens);
        machine.install();

        // Mixes both kinds of line break on purpose: the reply and the row are expected to hold
        // "MIIBAAAABBBB" without them.
        creator->result->request = "MIIB\r\nAAAA\nBBBB";
        creator->result->container = "rn-0001";
        // Stored as 0A0201, the bytes in hexadecimal from last to first.
        creator->result->publicKey = std::string("\x01\x02\x0A", 3);
        creator->result->exportable = true;

        crypto::CryptoApiBackEnd cryptoApi = *crypto::BackEnds::cryptoApi();
        // Reads the member at each call, so what a test changes in the creator holds for its next
        // request.
        cryptoApi.csrCreator = [this] { return creator; };
        // Notes "provider|container" where a real back end would delete the key container.
        cryptoApi.deleteContainer = [this](const crypto::IProvider &provider,
                                           const std::string &container) {
            deleted.push_back(wideToUtf8(provider.name()) + "|" + container);
        };
        crypto::BackEnds::setCryptoApi(std::move(cryptoApi));
        crypto::ModuleAccess access = *crypto::BackEnds::modules();
        access.tokenCsrCreator = [this](const cryptoki::Device &device) {
            tokenDevices.push_back(device.id);
            return creator;
        };
        crypto::BackEnds::setModules(std::move(access));
        // Starts each test without the store, so a test can also prove that a failed request did
        // not create it.
        fs::remove(PathRegistry::csrDatabaseFile());
    }

    void TearDown() override { module::csr::close(); }

    boost::shared_ptr<crypto::format::CertificateResponse>
    request(const std::string &provider = kCsp)
    {
        auto read = boost::make_shared<crypto::format::CertificateRequest>();
        read->subject = "CN=Test";
        read->provider = provider;
        return module::certificateRequest(session, read);
    }

    /// The code a request raises; 0 when it succeeds.
    int codeOf(const std::string &provider = kCsp)
    {
        try {
            request(provider);
        } catch (const exception::Exception &error) {
            return error.code().value();
        }
        return 0;
    }

    // The rows in order of insertion, with fields parted by "|". createdAt is left out because it
    // differs on each run.
    std::string rows()
    {
        return sqlite("SELECT publicKey, providerType, providerName, container, request, "
                      "exportable FROM csrData ORDER BY id;",
                      "-separator '|'");
    }

    FakeMachine machine;
    boost::weak_ptr<Session> session;
    boost::shared_ptr<FakeCreator> creator = boost::make_shared<FakeCreator>();
    std::vector<std::string> deleted;
    std::vector<std::string> tokenDevices;
};

TEST_F(CertificateRequests, FirstUseMakesTheFileTheTableAndOneExactRow)
{
    orvalen::plugin::testing::SeverityLog log;
    // Taken on both sides of the request, in milliseconds, to bound the createdAt that the row
    // must carry.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const auto response = request();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    EXPECT_EQ(response->container.path, "rn-0001");
    EXPECT_EQ(response->request.content, "MIIBAAAABBBB");
    EXPECT_EQ(response->request.contentEncoding, "base64");
    EXPECT_EQ(response->exportable, "true");

    EXPECT_EQ(sqlite(".schema csrData"),
              "CREATE TABLE csrData (id integer PRIMARY KEY AUTOINCREMENT, publicKey VARCHAR(255), "
              "providerType integer, providerName VARCHAR(255), container VARCHAR(1024), "
              "request text, exportable interger, createdAt integer NOT NULL);\n");
    EXPECT_EQ(rows(), std::string("0A0201|80|") + kCsp + "|rn-0001|MIIBAAAABBBB|1\n");
    const qint64 createdAt = std::stoll(sqlite("SELECT createdAt FROM csrData;"));
    EXPECT_GE(createdAt, before);
    EXPECT_LE(createdAt, after);
    // The column type "interger" still contains INT, which is what gives a SQLite column integer
    // affinity, so the flag is kept as a number.
    EXPECT_EQ(sqlite("SELECT typeof(exportable), typeof(providerType) FROM csrData;"),
              "integer|integer\n");
    EXPECT_NE(log.text().find(std::string("info: crypto: created csrData:\npublicKey: 0A0201\n"
                                          "container: rn-0001\nproviderName: ")
                              + kCsp),
              std::string::npos)
        << log.text();
    // A successful request keeps its key container; the deletion is for results that cannot be
    // used.
    EXPECT_TRUE(deleted.empty());
}

TEST_F(CertificateRequests, TheStoreAndItsJournalAreForTheUserAloneUnderAnOpenUmask)
{
    const fs::path database = PathRegistry::csrDatabaseFile();
    const auto mode = [](const fs::path &path) {
        struct stat info
        {};
        // The mask keeps the permission and special bits and drops the file type. A missing file
        // gives -1, which equals no mode.
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };

    // Under mask 022 a file created the ordinary way would be readable by others (0644), so 0600
    // has to come from the store itself. The destructor restores the old mask even when an ASSERT
    // leaves the test early.
    struct OpenUmask
    {
        const mode_t before = ::umask(022);

        ~OpenUmask() { ::umask(before); }
    } open;

    request();
    EXPECT_EQ(mode(database), 0600);

    ::chmod(database.c_str(), 0644);
    // The file was just widened to 0644, and the next request has to narrow it again. The count of
    // two rows shows that the file was kept and not made anew.
    request();
    EXPECT_EQ(mode(database), 0600);
    EXPECT_EQ(sqlite("SELECT count(*) FROM csrData;"), "2\n");

    // A journal kept after its transaction shows the mode SQLite gives the store's side files.
    QSqlQuery query(QSqlDatabase::database());
    // PERSIST leaves the journal on disk after the commit, where the default mode would delete it
    // before its permissions could be seen.
    ASSERT_TRUE(query.exec(QLatin1String("PRAGMA journal_mode=PERSIST")));
    ASSERT_TRUE(query.exec(QLatin1String("DELETE FROM csrData WHERE id = 1")));
    EXPECT_EQ(mode(database.string() + "-journal"), 0600);
    module::csr::close();
    // SetUp removes csr.db alone, so this journal would otherwise lie beside the next test's
    // database.
    fs::remove(database.string() + "-journal");
}

TEST_F(CertificateRequests, AnEmptyFileAndADatabaseWithoutTheTableGetBoth)
{
    // One pass starts from a file of zero bytes, the other from a valid database that has only
    // another table.
    for (const bool empty : {true, false}) {
        fs::remove(PathRegistry::csrDatabaseFile());
        if (empty) {
            std::ofstream(PathRegistry::csrDatabaseFile().string()).close();
        } else {
            sqlite("CREATE TABLE other (x integer);");
        }
        creator->result->exportable = false;
        EXPECT_EQ(request()->exportable, "false");
        EXPECT_EQ(rows(), std::string("0A0201|80|") + kCsp + "|rn-0001|MIIBAAAABBBB|0\n") << empty;
        // Closed within the loop because the next pass deletes the file and puts another in its
        // place.
        module::csr::close();
    }
}

TEST_F(CertificateRequests, AFileThatIsNoDatabaseStaysAsItWasWithAWarning)
{
    const std::string bytes = "not a database, only text\n" + std::string(200, 'x');
    std::ofstream(PathRegistry::csrDatabaseFile().string(), std::ios::binary) << bytes;
    orvalen::plugin::testing::SeverityLog log;
    // The reply still comes back: a store that cannot be written costs the row, not the request.
    EXPECT_EQ(request()->container.path, "rn-0001");
    EXPECT_EQ(fileBytes(PathRegistry::csrDatabaseFile()), bytes);
    EXPECT_NE(log.text().find("warning: crypto: query.exec failed"), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("created csrData"), std::string::npos);
}

TEST_F(CertificateRequests, DamagedResultsWriteNoRowAndLoseTheirContainer)
{
    // Each case lacks one part of the result. The container is deleted where its name is known;
    // the case without a name has nothing to delete.
    const struct
    {
        std::string request;
        std::string container;
        std::string publicKey;
        const char *text;
        std::vector<std::string> deleted;
    } cases[] = {
        {"", "rn-a", "k", "csr request", {std::string(kCsp) + "|rn-a"}},
        {"MIIB", "", "k", "csr container", {}},
        {"MIIB", "rn-b", "", "csr publicKey", {std::string(kCsp) + "|rn-b"}},
    };

    for (const auto &c : cases) {
        deleted.clear();
        creator->result->request = c.request;
        creator->result->container = c.container;
        creator->result->publicKey = c.publicKey;
        try {
            request();
            // Reached only if the request returns normally, which would be a failure here.
            ADD_FAILURE() << c.text;
        } catch (const exception::ApplicationException &error) {
            EXPECT_EQ(error.code().value(), 20012) << c.text;
            const auto *attached = boost::get_error_info<exception::Responce_>(error);
            ASSERT_NE(attached, nullptr) << c.text;
            EXPECT_EQ(*attached, c.text);
        }
        // The same text is expected in this environment variable. getenv may answer null, from
        // which a std::string must not be built.
        const char *extra = std::getenv("__ex_string");
        EXPECT_EQ(std::string(extra != nullptr ? extra : ""), c.text);
        EXPECT_EQ(deleted, c.deleted) << c.text;
        // The result is checked before the store is used, so a damaged one does not even create
        // the file.
        EXPECT_FALSE(fs::exists(PathRegistry::csrDatabaseFile())) << c.text;
    }
}

TEST_F(CertificateRequests, ATokenKeyIsRecordedWithTypeZeroAndTheDeviceAndCleansUpItself)
{
    // The provider is asked for by the token's model, while the row records the full device id
    // with its serial, "Rutoken ECP 0042".
    request("Rutoken ECP");
    EXPECT_EQ(tokenDevices, std::vector<std::string>{"Rutoken ECP 0042"});
    EXPECT_EQ(rows(), "0A0201|0|Rutoken ECP 0042|rn-0001|MIIBAAAABBBB|1\n");
    // The token's creator removes its own failed key; the module has no CSP container to drop.
    creator->result->publicKey.clear();
    EXPECT_EQ(codeOf("Rutoken ECP"), 20012);
    EXPECT_TRUE(deleted.empty());
}

TEST_F(CertificateRequests, ContainersAreStoredAsGivenAndNeverReplaced)
{
    // Quotes, a percent sign and an SQL statement in the name have to come back unchanged, which
    // they do only if the name is stored as a value and never becomes part of the SQL.
    const std::string odd = "it's \"odd\" 100% ; DROP TABLE csrData; --";
    creator->result->container = odd;
    request();
    request();
    const std::string row = std::string("0A0201|80|") + kCsp + "|" + odd + "|MIIBAAAABBBB|1\n";
    EXPECT_EQ(rows(), row + row);
    // Two equal requests give two rows with ids of their own: neither replaces the other.
    EXPECT_EQ(sqlite("SELECT count(DISTINCT id) FROM csrData;"), "2\n");
}

TEST_F(CertificateRequests, CreatorFailuresBecomeTheRequestErrorOrPassThrough)
{
    // A SystemException is logged and becomes 30041, whereas application and crypto errors keep
    // their codes and leave no such line.
    const struct
    {
        std::function<void()> raise;
        int code;
        const char *logged;
    } cases[] = {
        {[] { BOOST_THROW_EXCEPTION(crypto::exception::SystemException()); },
         30041,
         "error: crypto: certificate request failed: "},
        {[] { BOOST_THROW_EXCEPTION(exception::ApplicationException(20003)); }, 20003, nullptr},
        {[] { BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30007)); }, 30007, nullptr},
    };

    for (const auto &c : cases) {
        orvalen::plugin::testing::SeverityLog log;
        creator->raise = c.raise;
        EXPECT_EQ(codeOf(), c.code);
        if (c.logged != nullptr) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text().find("certificate request failed"), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(PathRegistry::csrDatabaseFile()));
    // The creator still raises 30007 from the last case, so getting 30004 shows that the provider
    // is looked up before the creator is called.
    EXPECT_EQ(codeOf("No Such Provider"), 30004);
}

TEST_F(CertificateRequests, NoCreatorAndNoResultAreErrorsNotReplies)
{
    // A creator that answers null counts as a damaged result (20012), while having no creator at
    // all is a different error, 30033.
    creator->result = nullptr;
    EXPECT_EQ(codeOf(), 20012);
    crypto::CryptoApiBackEnd cryptoApi = *crypto::BackEnds::cryptoApi();
    cryptoApi.csrCreator = [] { return boost::shared_ptr<crypto::ICsrCreator>(); };
    crypto::BackEnds::setCryptoApi(std::move(cryptoApi));
    EXPECT_EQ(codeOf(), 30033);
    EXPECT_FALSE(fs::exists(PathRegistry::csrDatabaseFile()));
}

TEST_F(CertificateRequests, TheLookUpTakesTheOldestRowWhoseKeyBeginsTheCertificatesKey)
{
    request(); // makes the table
    sqlite("DELETE FROM csrData;"
           "INSERT INTO csrData (publicKey, providerType, providerName, container, request, "
           "exportable, createdAt) VALUES "
           "('', 80, 'empty key', 'c-empty', 'r', 1, 1),"
           "('%', 80, 'wildcard', 'c-wild', 'r', 1, 2),"
           "('AABB', 80, 'no container', '', 'r', 1, 3),"
           "('aabbcc', 80, 'lower case', 'c-lower', 'r', 1, 4),"
           "('AABBCC', 80, 'Первый', 'контейнер-1', 'r', 1, 5),"
           "('AABB', 75, 'second', 'c-2', 'r', 1, 6),"
           "('FF', 80, 'other', 'c-other', 'r', 1, 7);");
    // Both AABBCC and the later AABB begin this key, and the older row wins. The earlier AABB row
    // is passed over because its container is empty, and aabbcc because its case differs.
    const auto found = module::csr::lookUp("AABBCCDD");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->providerType, 80u);
    EXPECT_EQ(found->providerName, L"Первый");
    EXPECT_EQ(found->container, "контейнер-1");
    // Only rows that begin the key, in its case; the older "%" and empty keys matched nothing.
    EXPECT_EQ(module::csr::lookUp("AABB0000")->container, "c-2");
    EXPECT_FALSE(module::csr::lookUp("0011"));
    // An empty key finds nothing, although the table has a row whose key is empty too.
    EXPECT_FALSE(module::csr::lookUp(""));
}

TEST_F(CertificateRequests, TheLookUpOfABrokenStoreFindsNothing)
{
    std::ofstream(PathRegistry::csrDatabaseFile().string()) << "not a database";
    orvalen::plugin::testing::SeverityLog log;
    // A store that cannot be read answers "no row" with a warning instead of raising, and the file
    // keeps its content.
    EXPECT_FALSE(module::csr::lookUp("AABB"));
    EXPECT_NE(log.text().find("warning: crypto: query.exec failed"), std::string::npos);
    EXPECT_EQ(fileBytes(PathRegistry::csrDatabaseFile()), "not a database");
}

} // namespace
