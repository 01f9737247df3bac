/*
 * Checks how tools::certificate turns a document into a certificate: a copy held in a store is
 * preferred, a document found in no store is parsed, and a refused one ends in code 30014. A fake
 * machine takes the place of the back ends and records which stores were opened.
 */
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/tools.h"
#include "fakes.h"
#include "shared/base64.h"
#include "testing/child_process.h"
#include "wincrypt/wincrypt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto;
using namespace orvalen::plugin::crypto::testing;

namespace {

class CertificateLookupTest : public ::testing::Test
{
protected:
    void SetUp() override { machine.install(); }

    // The back ends and the registry caches outlive a test, so they are cleared here to keep one
    // fake machine from leaking into the next test.
    void TearDown() override
    {
        BackEnds::setCryptoApi({});
        BackEnds::setToken({});
        BackEnds::setModules({});
        CryptoRegistry::resetCaches();
    }

    static FileInfo document(const std::string &content)
    {
        FileInfo info;
        info.content = content;
        return info;
    }

    // Answers 0 when nothing is thrown, so a test can compare one number; exceptions of other
    // types pass through.
    int codeOf(const FileInfo &info)
    {
        try {
            tools::certificate(session, info, "");
        } catch (const crypto::exception::CryptoException &error) {
            return error.code().value();
        }
        return 0;
    }

    FakeMachine machine;
    boost::weak_ptr<Session> session;
};

} // namespace

TEST_F(CertificateLookupTest, StoreCopyWinsOverTheParsedCertificate)
{
    // The comparison is by pointer: the result must be the very object in the store, not a new
    // certificate with equal bytes. An empty store name opens "my".
    const auto held = makeCertificate("DER-BYTES");
    machine.systemCertificates["my"] = {held};
    EXPECT_EQ(tools::certificate(session, document("DER-BYTES"), ""), held);
    EXPECT_EQ(machine.openedStores, std::vector<std::string>{"my"});

    const auto parsed = tools::certificate(session, document("OTHER"), "root");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->encoded(), "OTHER");
    EXPECT_EQ(machine.openedStores.back(), "root");

    // The document's bytes are what its encoding carries.
    FileInfo encoded = document(base64::encode("DER-BYTES"));
    encoded.contentEncoding = "base64";
    // The key is written "My" because the store is asked for under the caller's spelling.
    machine.systemCertificates["My"] = {held};
    EXPECT_EQ(tools::certificate(session, encoded, "My"), held);
}

TEST_F(CertificateLookupTest, MissingEmptyAndRefusedDocuments)
{
    // A document with neither content nor path gives a null certificate and no error, unlike the
    // empty file below.
    EXPECT_FALSE(tools::certificate(session, FileInfo(), ""));

    const std::string path = std::string(std::getenv("HOME")) + "/empty.cer";
    std::ofstream(path).close();
    FileInfo empty;
    empty.path = path;
    EXPECT_EQ(codeOf(empty), 30014);

    // Copies the installed back end and replaces a single function, so the rest of the fake
    // machine keeps working.
    auto cryptoApi = *BackEnds::cryptoApi();
    cryptoApi.certificate =
        [](const std::string &,
           const boost::optional<ICertificate::Format> &) -> boost::shared_ptr<ICertificate> {
        // SystemException picks up the thread's last error as it is built, which is how the code
        // set in the child reaches the log.
        BOOST_THROW_EXCEPTION(crypto::exception::SystemException());
    };
    BackEnds::setCryptoApi(cryptoApi);
    // Runs in a child process so that its log output can be captured. The result of the check
    // comes back as the exit code.
    const auto child = orvalen::plugin::testing::runInChild([&] {
        ::SetLastError(NTE_BAD_DATA);
        const int code = codeOf(document("garbage"));
        // Pushes out buffered log text before the child ends; otherwise the search below could
        // miss it.
        std::clog.flush();
        return code == 30014 ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0);
    // Without a configured sink Boost.Log writes to its default console sink.
    const std::string logged = child.errors + child.output;
    EXPECT_NE(logged.find("crypto_core: Can't get certificate from store: System:"
                          + std::to_string(static_cast<int>(NTE_BAD_DATA))
                          + " Неправильные данные."),
              std::string::npos)
        << logged;
}
