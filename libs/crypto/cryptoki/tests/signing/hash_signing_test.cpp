// Digests signed on the token through the token provider's hash: the kept signature, read
// back to front, is the token's own, which openssl pkeyutl accepts; the refusals come in the
// order of the steps and every session opened is closed.

#include "crypto/crypto_core/i_hash.h"
#include "crypto/cryptoki/device.h"
#include "crypto/cryptoki/pkcs11.h"
#include "crypto/cryptoki/provider.h"
#include "crypto/ssl/certificate.h"
#include "fake_token.h"
#include "pin_person.h"
#include "shared/exception.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"
#include "token_fixture.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using cryptoki::testing::TestToken;
using cryptoki::testing::withPerson;
using softtoken::testing::userPin;

namespace {

// Runs the hash made by cryptoki::Provider against a soft token in slot 0 and, in the last test,
// against SoftHSM2. On the soft token a pass generates a key pair and certificate with openssl,
// imports what the case needs, then calls the hash's create() on a worker thread while the test's
// thread answers the PIN dialog. The outcome is read from the digest, from sign(), from the error
// code and from a trace file of PKCS#11 calls. Passes of a loop share slot 0, so each ends by
// deleting and remaking the token.
constexpr char softHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

// One openssl algorithm with its digest. The name is also the stem of the files in the work
// directory, the certificate's CN and the id given to the import commands.
struct KeyCase
{
    const char *name;
    const char *algorithm;
    const char *digest; ///< openssl's digest option
    const char *oid;    ///< the digest OID the hash is asked for
};

// The signing test tells the two cases apart by address, so its loop holds pointers to these
// objects, not copies.
const KeyCase gost256{"gost256", "gost2012_256", "-md_gost12_256", "1.2.643.7.1.1.2.2"};
const KeyCase gost512{"gost512", "gost2012_512", "-md_gost12_512", "1.2.643.7.1.1.2.3"};

class TokenHashSigning : public cryptoki::testing::TokenTest
{
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        const auto config = PathRegistry::userConfigFile();
        boost::filesystem::create_directories(config.parent_path());
        // The directory has to exist first, because an ofstream creates no directories and would
        // fail without a word. The stream is a temporary, so the file is flushed and closed at the
        // end of this statement, before the token is loaded.
        std::ofstream(config.string(), std::ios::binary | std::ios::trunc)
            << R"({"type":"core","state":"running","format":{"type":"core","version":"1.3.12.0",)"
            << R"("category":"orvalen.plugin"}})";
        makeToken(0, "Rutoken ECP", "hash", "6001");
        token = std::make_unique<TestToken>(vendorCopy("librtpkcs11ecp.so"), session);
        trace = work() + "/trace";
        traceTo(trace);
    }

    void TearDown() override
    {
        // The token was built on the base fixture's session and must go before the base tears
        // down. Left to the member's destructor it would outlive that step, since destructors run
        // after TearDown.
        token.reset();
        TokenTest::TearDown();
    }

    /// A key pair and its self-signed certificate (DER); with `onToken` both are imported.
    std::string makePair(const KeyCase &each, bool onToken)
    {
        // The file names depend on the case alone, so a second call for the same case overwrites
        // key, certificate and public key. The refusal test relies on this to get a fresh pair on
        // each pass.
        const std::string key = work() + "/" + each.name + ".key";
        const std::string pem = work() + "/" + each.name + ".pem";
        openssl({"genpkey", "-algorithm", each.algorithm, "-pkeyopt", "paramset:A", "-out", key});
        openssl({"req",
                 "-x509",
                 "-new",
                 "-key",
                 key,
                 "-subj",
                 std::string("/CN=") + each.name,
                 each.digest,
                 "-days",
                 "2",
                 "-set_serial",
                 "0x80CD01",
                 "-addext",
                 "keyUsage=critical,digitalSignature",
                 "-out",
                 pem});
        // The public half gets a file of its own because pkeyutl is run with -pubin, which reads a
        // bare public key and not a certificate.
        openssl({"pkey", "-in", key, "-pubout", "-out", work() + "/" + each.name + ".pub"});
        if (onToken) {
            // Key and certificate go on under the same id, the usual PKCS#11 way of tying a
            // certificate to its key pair.
            admin({"import-key", "--slot", "0", "--key", key, "--id", each.name},
                  std::string(userPin) + "\n");
            admin({"import-cert", "--slot", "0", "--cert", pem, "--id", each.name});
        }
        // Without -out the DER bytes go to standard output and come back as a string. They can
        // contain zero bytes, so they must stay a std::string and never pass through a C string.
        return openssl({"x509", "-in", pem, "-outform", "DER"});
    }

    boost::shared_ptr<cryptoki::Device> device() const
    {
        const auto devices = token->devices();
        EXPECT_EQ(devices.size(), 1u);
        // An empty listing gives null instead of dereferencing the end iterator. The size check
        // above is an EXPECT because googletest's ASSERT macros need a function that returns void.
        return devices.empty() ? nullptr : *devices.begin();
    }

    /// Runs `create` on a worker while a person plays `pins`; the error code, 0 on success.
    static int create(crypto::IHash &hash,
                      const std::string &data,
                      std::vector<std::string> pins,
                      std::string &digest)
    {
        // The worker writes the code and the digest, and this thread reads them only after
        // withPerson has joined the worker, so no lock is needed.
        int code = 0;
        withPerson(std::move(pins), [&] {
            // An exception that left the thread function would end the whole test program, so each
            // one is turned into a number here. The -1 for foreign exceptions equals none of the
            // codes the tests expect.
            try {
                std::istringstream input(data);
                digest = hash.create(input);
            } catch (const exception::Exception &error) {
                code = error.code().value();
            } catch (...) {
                code = -1;
            }
        });
        return code;
    }

    std::size_t traced(const std::string &function) const
    {
        std::size_t count = 0;
        for (const auto &line : lines(trace)) {
            // The blanks on both sides make the name match as a whole word: "C_Sign" would not
            // count a line with "C_SignInit". A line counts once at most.
            count += line.find(" " + function + " ") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::unique_ptr<TestToken> token;
    std::string trace;
};

TEST_F(TokenHashSigning, TheSignatureReadBackToFrontPassesOpensslPkeyutl)
{
    // 10000 bytes are 156 full 64-byte blocks of the GOST digest (9984 bytes) and 16 bytes over,
    // so both whole blocks and a padded tail are hashed.
    const std::string data(10000, 's');
    for (const auto *each : {&gost256, &gost512}) {
        SCOPED_TRACE(each->name);
        const std::string der = makePair(*each, true);
        // The provider is a temporary that is gone after this statement, so the hash has to work
        // without it from here on.
        const auto hash =
            cryptoki::Provider(device()).hash(boost::make_shared<ssl::Certificate>(der), each->oid);
        std::string digest;
        ASSERT_EQ(create(*hash, data, {userPin}, digest), 0);
        EXPECT_EQ(digest, openssl({"dgst", each->digest, "-binary", writeFile("data.bin", data)}));
        // Called on the test's own thread with nobody left to answer a dialog: the signature was
        // already made during create().
        std::string signature = hash->sign();
        // A GOST signature is two numbers of the key's size: 2 x 32 bytes for the 256-bit key, 2 x
        // 64 for the 512-bit one.
        ASSERT_EQ(signature.size(), each == &gost256 ? 64u : 128u);
        std::reverse(signature.begin(), signature.end());
        // pkeyutl takes the finished digest and does not hash again, so the check covers exactly
        // the bytes that create() returned.
        const auto checked = opensslResult({"pkeyutl",
                                            "-verify",
                                            "-pubin",
                                            "-inkey",
                                            work() + "/" + each->name + ".pub",
                                            "-in",
                                            writeFile("digest.bin", digest),
                                            "-sigfile",
                                            writeFile("signature.bin", signature)});
        EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
        // As kept (not reversed) it is refused.
        std::reverse(signature.begin(), signature.end());
        // The digest file is the one written for the first check and only the signature file is
        // rewritten, so byte order is the sole difference between the two runs.
        EXPECT_NE(opensslResult({"pkeyutl",
                                 "-verify",
                                 "-pubin",
                                 "-inkey",
                                 work() + "/" + each->name + ".pub",
                                 "-in",
                                 work() + "/digest.bin",
                                 "-sigfile",
                                 writeFile("signature.bin", signature)})
                      .exitCode,
                  0);
        admin({"delete-token", "--slot", "0"});
        makeToken(0, "Rutoken ECP", "hash", "6001");
        token->setCacheMode(false, true);
    }
}

TEST_F(TokenHashSigning, RefusalsComeInTheOrderOfTheStepsAndCloseTheSession)
{
    struct Case
    {
        const char *name;
        // The expected code also steers the setup below: 20003 imports the key and empties the PIN
        // list, and anything but 30019 puts the certificate on the token.
        int code;
        std::size_t logins; ///< C_Login calls expected
    };

    // In the order the steps check them.
    const Case cases[] = {
        {"the certificate is not on the token", 30019, 0},
        {"the PIN dialog is cancelled", 20003, 0},
        {"no public key at all", 30002, 1},
        {"another key pair only", 30001, 1},
        {"the public key without its private key", 30001, 1},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        const std::string der = makePair(gost256, false);
        std::vector<std::string> pins{userPin};
        const std::string key = work() + "/gost256.key";
        if (each.code == 20003) {
            admin({"import-key", "--slot", "0", "--key", key, "--id", "k"},
                  std::string(userPin) + "\n");
            // With an empty list the person rejects the very first dialog, which is how the
            // cancelled case comes about.
            pins.clear();
        }
        if (each.code != 30019) {
            admin({"import-cert", "--slot", "0", "--cert", work() + "/gost256.pem", "--id", "k"});
        }
        // The last two cases share the code 30001, so their setup is chosen by name. Here the
        // token holds the certificate of one pair and the keys of another.
        if (std::string(each.name) == "another key pair only") {
            makePair(gost512, false);
            admin({"import-key", "--slot", "0", "--key", work() + "/gost512.key", "--id", "o"},
                  std::string(userPin) + "\n");
        }
        if (std::string(each.name) == "the public key without its private key") {
            admin({"import-key", "--slot", "0", "--key", key, "--id", "k"},
                  std::string(userPin) + "\n");
            softtoken::testing::Pkcs11Session writer(library(), 0);
            // Private objects are hidden from a session that has not logged in, so without this
            // the search below would not find the key to destroy.
            ASSERT_EQ(writer.login(userPin), CKR_OK);
            static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
            const auto keys =
                writer.find({softtoken::testing::ulongAttribute(CKA_CLASS, privateClass)});
            ASSERT_EQ(keys.size(), 1u);
            ASSERT_EQ(writer->C_DestroyObject(writer.handle(), keys[0]), CKR_OK);
        }
        // The trace is emptied after all preparation and after the unload, so the counts below
        // cover only the device look-up and the hash of this pass.
        unload();
        writeFile("trace", "");
        const auto hash = cryptoki::Provider(device()).hash(
            boost::make_shared<ssl::Certificate>(der), gost256.oid);
        std::string digest;
        EXPECT_EQ(create(*hash, "data", pins, digest), each.code);
        EXPECT_EQ(traced("C_Login"), each.logins);
        EXPECT_EQ(traced("C_SignInit"), 0u);
        // After a refused create() there is no signature to hand out, and sign() answers with an
        // empty string instead of throwing. It comes before the session counts, so a session
        // opened here would show up in them.
        EXPECT_EQ(hash->sign(), "");
        EXPECT_EQ(traced("C_OpenSession"), 1u);
        EXPECT_EQ(traced("C_CloseSession"), 1u);
        admin({"delete-token", "--slot", "0"});
        makeToken(0, "Rutoken ECP", "hash", "6001");
        token->setCacheMode(false, true);
    }
}

TEST_F(TokenHashSigning, SoftHsmWithoutGostDigestsRefusesBeforeAnySession)
{
    if (::access(softHsmLibrary, R_OK) != 0) {
        GTEST_SKIP() << "softhsm2 is not installed";
    }
    const std::string tokens = work() + "/softhsm-tokens";
    ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
    const std::string conf = writeFile("softhsm2.conf",
                                       "directories.tokendir = " + tokens
                                           + "\nobjectstore.backend = file\n"
                                             "log.level = ERROR\n");
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    // SOFTHSM2_CONF is set before both this tool and the library start, so the token is made in
    // the same directory the library later reads.
    const auto made = orvalen::plugin::testing::runProgram("/usr/bin/softhsm2-util",
                                                           {"--init-token",
                                                            "--free",
                                                            "--label",
                                                            "hsm",
                                                            "--so-pin",
                                                            softtoken::testing::soPin,
                                                            "--pin",
                                                            userPin});
    ASSERT_EQ(made.exitCode, 0) << made.errors;

    /// Counts the sessions the hash opens on SoftHSM2.
    class CountingSessions final : public cryptoki::Cryptoki
    {
    public:
        CountingSessions()
            : Cryptoki(softHsmLibrary, "Test")
        {}

        std::string modelName(const CK_TOKEN_INFO *info) const override
        {
            // The model in CK_TOKEN_INFO is a fixed-width field padded with blanks and without a
            // closing zero, so its size has to be passed along.
            return softtoken::testing::trimmed(info->model, sizeof info->model);
        }

        std::string displayName(const CK_TOKEN_INFO *info) const override
        {
            return modelName(info);
        }

        CK_RV openSession(CK_SLOT_ID slot,
                          CK_FLAGS flags,
                          void *application,
                          CK_NOTIFY notify,
                          CK_SESSION_HANDLE *session) override
        {
            // Counted before the call is passed on, so a failed attempt to open a session counts
            // as well.
            ++opened;
            return Cryptoki::openSession(slot, flags, application, notify, session);
        }

        int opened = 0;
    };

    const auto library = boost::make_shared<CountingSessions>();
    ASSERT_EQ(library->initialize(nullptr), CKR_OK);
    cryptoki::testing::FakeToken fake(library);
    // The token made above, found by its label: SoftHSM2 lists an empty slot beside it.
    std::vector<CK_SLOT_ID> slots;
    ASSERT_EQ(library->slotList(CK_TRUE, slots), CKR_OK);
    boost::shared_ptr<cryptoki::Device> hsm;
    for (const CK_SLOT_ID slot : slots) {
        auto candidate = cryptoki::makeDevice(&fake, slot);
        if (candidate->label == "hsm") {
            hsm = candidate;
        }
    }
    ASSERT_TRUE(hsm);
    for (const char *oid : {"1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.3"}) {
        SCOPED_TRACE(oid);
        const auto hash = cryptoki::Provider(hsm).hash(nullptr, oid);
        std::string digest;
        // The hash has no certificate and the PIN list is empty: a dialog would be cancelled, so
        // the refusal has to rest on the digest alone.
        EXPECT_EQ(create(*hash, "data", {}, digest), 30020);
    }
    EXPECT_EQ(library->opened, 0);
    library->finalize(nullptr);
    ::unsetenv("SOFTHSM2_CONF");
}

} // namespace
