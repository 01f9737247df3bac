// Certificate requests on a token: the key pair is generated on the soft token (or SoftHSM2),
// the request is signed there inside the engine, a person types the PIN into the real
// dialog, and openssl checks the request against the key the token holds.

#include "crypto/cryptoki/csr_creator.h"

#include "crypto/crypto_core/certificate_request.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/csr_creator_params.h"
#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/device.h"
#include "crypto/cryptoki/pkcs11.h"
#include "crypto/cryptoki/provider.h"
#include "crypto/cryptoki/token_session.h"
#include "crypto/ssl/ssl_exception.h"
#include "fake_token.h"
#include "pin_person.h"
#include "shared/exception.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"
#include "token_fixture.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using PinPerson = cryptoki::testing::Person;
using cryptoki::testing::TestToken;
using softtoken::testing::Pkcs11Session;
using softtoken::testing::userPin;

namespace {

// Only the SoftHSM fixture and its test use this path; the fixture skips when the file cannot be
// read, so the soft-token tests run without SoftHSM2 installed.
constexpr char softHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

/// The soft token's library with some key-pair mechanisms left out of the slot's list.
class ShortListCryptoki final : public cryptoki::Cryptoki
{
public:
    // The parameter hides the member of the same name, so the move takes from the argument. An
    // empty list has a special meaning, see mechanismList().
    ShortListCryptoki(const std::string &library, std::vector<CK_MECHANISM_TYPE> dropped)
        : Cryptoki(library, "Test")
        , dropped(std::move(dropped))
    {}

    std::string modelName(const CK_TOKEN_INFO *info) const override
    {
        // PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating
        // zero, so the length is passed explicitly. The padding stays in the returned name.
        return info ? std::string(reinterpret_cast<const char *>(info->model), sizeof info->model)
                    : std::string();
    }

    std::string displayName(const CK_TOKEN_INFO *info) const override
    {
        return "Test " + modelName(info);
    }

    // Lets the real library fill the list, then edits the result in place. The library's return
    // code is passed on unchanged, so the caller sees an ordinary successful call that happens to
    // report fewer mechanisms.
    CK_RV mechanismList(CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE> &mechanisms) override
    {
        const CK_RV rv = Cryptoki::mechanismList(slot, mechanisms);
        // Nothing named to drop means that no mechanism is left, not that the list stays whole.
        // The loop below then has no work.
        if (dropped.empty()) {
            mechanisms.clear();
        }
        for (const auto each : dropped) {
            mechanisms.erase(std::remove(mechanisms.begin(), mechanisms.end(), each),
                             mechanisms.end());
        }
        return rv;
    }

private:
    std::vector<CK_MECHANISM_TYPE> dropped; // none: the whole list
};

// Token whose createCryptoki() puts the filtering library in place of the plain one, so the code
// under test meets a shortened mechanism list through its usual interface.
class ShortListToken final : public cryptoki::Token
{
public:
    ShortListToken(std::string library,
                   boost::weak_ptr<Session> session,
                   std::vector<CK_MECHANISM_TYPE> dropped)
        : library(std::move(library))
        , session_(std::move(session))
        , dropped(std::move(dropped))
    {}

    // The shutdown has to happen here, while the members and the overrides still exist: once the
    // base destructor runs, virtual calls no longer reach this class.
    ~ShortListToken() override { shutdown(); }

    boost::weak_ptr<Session> session() override { return session_; }

    boost::shared_ptr<cryptoki::ICryptoki> createCryptoki() const override
    {
        // The method is const, so the path and the list are copied, not moved out, and a further
        // call would build an equal library.
        return boost::make_shared<ShortListCryptoki>(library, dropped);
    }

private:
    std::string library;
    boost::weak_ptr<Session> session_;
    std::vector<CK_MECHANISM_TYPE> dropped;
};

// Fixture for making requests on a token. create() runs the creator on a worker thread, objects()
// looks at the token through a separate client, and calls() reads back from the trace what the
// creator's library was asked to do. The token itself is made on the first call of device(), after
// SetUp() has named the trace and injection files.
class TokenCsrCreator : public cryptoki::testing::TokenTest
{
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        // The dialogs of the own edition.
        const auto config = PathRegistry::userConfigFile();
        // An output stream does not create missing directories, so they come first. The stream is
        // a temporary: the file is closed and complete at the end of the statement, before the
        // token is made.
        boost::filesystem::create_directories(config.parent_path());
        std::ofstream(config.string(), std::ios::binary | std::ios::trunc)
            << R"({"type":"core","state":"running","format":{"type":"core","version":"1.3.12.0",)"
            << R"("category":"orvalen.plugin"}})";
        makeToken(0, "Rutoken ECP", "requests", "4001");
        trace = work() + "/trace";
        traceTo(trace);
        // The refusal test rewrites this file before each case to choose the call that fails.
        injectFrom(work() + "/inject.txt");
    }

    void TearDown() override
    {
        // Released before the base class tears down its part; left to the member's destructor, the
        // token would outlive that step.
        token.reset();
        TokenTest::TearDown();
    }

    void useToken(std::unique_ptr<cryptoki::Token> made) { token = std::move(made); }

    // Makes the default token on first use and keeps it for later calls; a token the test has
    // already put in place is used instead. The name of the library copy matters, because calls()
    // picks trace lines by it.
    boost::shared_ptr<cryptoki::Device> device()
    {
        if (!token) {
            token = std::make_unique<TestToken>(vendorCopy("librtpkcs11ecp.so"), session);
        }
        const auto devices = token->devices();
        // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
        // only recorded and an empty set gives a null pointer.
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? nullptr : *devices.begin();
    }

    // Builds a new provider and a new request on each call, so a test may alter the returned
    // parameters without touching those of another case.
    static boost::shared_ptr<crypto::CsrCreatorParams>
    paramsOn(const boost::shared_ptr<cryptoki::Device> &device, const std::string &paramSet)
    {
        auto request = boost::make_shared<crypto::format::CertificateRequest>();
        request->subject = "CN=Заявка на токене;C=RU";
        // The first test looks for these two usages in the text openssl prints, so a change here
        // needs a change there.
        request->keyUsage = "digitalSignature;nonRepudiation";
        request->publicKeyAlgorithmParamSet = paramSet;
        request->certificatePolicies = "1.2.643.100.113.1";
        return boost::make_shared<crypto::CsrCreatorParams>(
            boost::make_shared<cryptoki::Provider>(device), request);
    }

    /// Makes a request on a worker thread while a person types the PINs into the dialogs.
    boost::shared_ptr<crypto::ICsrCreator::Result>
    create(const boost::shared_ptr<crypto::CsrCreatorParams> &params,
           std::exception_ptr &failure,
           std::vector<std::string> pins = {userPin})
    {
        // Set up before the worker starts, so the person is already there when the first dialog
        // opens. The PINs are moved in, and an empty list leaves nothing to type.
        PinPerson person(std::move(pins));
        boost::shared_ptr<crypto::ICsrCreator::Result> result;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                result = cryptoki::CsrCreator()(params);
            } catch (...) {
                // An exception leaving a thread function would end the process, so it is carried
                // over to the caller. The pointer is written only on a throw: callers must pass an
                // empty one to tell success from failure.
                failure = std::current_exception();
            }
            // Set after both outcomes, so a throwing creator ends the wait below just as a
            // finished one does.
            done = true;
        });
        cryptoki::testing::spinUntil([&] { return done.load(); }, cryptoki::testing::patienceMs);
        // Joined even when the wait has run out of patience: the worker refers to locals of this
        // function, and the result may be read only after it has ended.
        worker.join();
        return result;
    }

    /// The objects of slot 0 as an independent client sees them after logging in.
    std::vector<CK_OBJECT_HANDLE> objects()
    {
        // The login is needed for the count to include private objects, which a public session
        // does not see. The empty template in find() matches whatever the session may see.
        Pkcs11Session session(library(), 0);
        EXPECT_EQ(session.login(userPin), CKR_OK);
        return session.find({});
    }

    /// The names of the traced functions, in call order.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> names;
        for (const auto &line : lines(trace)) {
            // The creator's library only, not the checking client's.
            if (line.rfind("librtpkcs11ecp.so ", 0) != 0) {
                continue;
            }
            // The names are listed in trace order, not in the order of this array, and calls that
            // are not named here are left out.
            for (const char *name : {"C_Login",
                                     "C_GetMechanismList",
                                     "C_GenerateKeyPair",
                                     "C_Sign",
                                     "C_DestroyObject",
                                     "C_Logout",
                                     "C_CloseSession"}) {
                // The blanks on both sides make the match exact: without them "C_Sign" would also
                // be found in "C_SignInit".
                if (line.find(std::string(" ") + name + " ") != std::string::npos) {
                    names.push_back(name);
                }
            }
        }
        return names;
    }

    static std::size_t countOf(const std::vector<std::string> &names, const std::string &name)
    {
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }

    /// Every login of the trace is followed by a logout before its session closes.
    void expectLogoutBeforeClose() const
    {
        // One flag serves all sessions, as PKCS#11 shares the login state between an application's
        // sessions on a token. Login, Sign, Logout, CloseSession passes; Login, Sign, CloseSession
        // fails. Only the names count, not the return codes.
        const auto names = calls();
        bool loggedIn = false;
        for (const auto &name : names) {
            if (name == "C_Login") {
                loggedIn = true;
            } else if (name == "C_Logout") {
                loggedIn = false;
            } else if (name == "C_CloseSession") {
                EXPECT_FALSE(loggedIn) << "a session closed while logged in";
            }
        }
        // Catches a trace that ends after a login with neither a logout nor a close.
        EXPECT_FALSE(loggedIn);
    }

    std::string requestFile(const std::string &text)
    {
        // The text keeps the line feeds of both marker lines: the last one goes with the end.
        std::string body = text;
        // Just one line feed is taken off. A text "\nAB\n\n" becomes the begin marker, a line "AB"
        // and the end marker on its own line; taking off both would glue the end marker to the
        // data.
        if (!body.empty() && body.back() == '\n') {
            body.pop_back();
        }
        return writeFile("request.pem",
                         "-----BEGIN CERTIFICATE REQUEST-----" + body
                             + "-----END CERTIFICATE REQUEST-----\n");
    }

    // Text for assertion messages. An exception pointer can be examined only by throwing it again,
    // hence the try block; null is answered first because rethrowing it is not allowed.
    static std::string describe(const std::exception_ptr &failure)
    {
        if (!failure) {
            return "no exception";
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            return error.what();
        } catch (...) {
            return "unknown";
        }
    }

    // Gives 0 for no exception and -1 for one that is not an Error, so comparing with an expected
    // code also checks the exception's type. Types derived from Error match too.
    template <class Error>
    static int codeOf(const std::exception_ptr &failure)
    {
        if (!failure) {
            return 0;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const Error &error) {
            return error.code().value();
        } catch (...) {
            return -1;
        }
    }

    std::unique_ptr<cryptoki::Token> token;
    std::string trace;
};

TEST_F(TokenCsrCreator, RequestsVerifyWithTheKeyThePairLeftOnTheToken)
{
    struct Case
    {
        const char *paramSet;
        const char *signature;
        // Size of the raw public key, two coordinates of the curve's width: 2 × 32 = 64 bytes for
        // 256 bits, 2 × 64 = 128 for 512 bits.
        std::size_t keyBytes;
    };

    const Case cases[] = {
        {"1.2.643.7.1.2.1.1.1", "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)", 64},
        {"1.2.643.2.2.35.1", "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)", 64},
        {"1.2.643.7.1.2.1.2.1", "GOST R 34.10-2012 with GOST R 34.11-2012 (512 bit)", 128},
    };
    const auto target = device();
    for (const auto &each : cases) {
        SCOPED_TRACE(each.paramSet);
        // Counted anew in each round, because the pairs of earlier cases stay on the token.
        const auto before = objects().size();
        const auto params = paramsOn(target, each.paramSet);
        // Asks for an exportable key on purpose: the result must still say it is not, and the
        // token's own attribute is checked further down.
        params->exportable = true;
        std::exception_ptr failure;
        const auto result = create(params, failure);
        ASSERT_FALSE(failure) << describe(failure);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->container, params->container);
        EXPECT_FALSE(result->exportable);
        EXPECT_EQ(result->publicKey.size(), each.keyBytes);
        ASSERT_FALSE(result->request.empty());
        // The creator returns the body without the PEM marker lines but with their line feeds;
        // requestFile() adds the markers.
        EXPECT_EQ(result->request.front(), '\n');
        EXPECT_EQ(result->request.find("-----"), std::string::npos);

        const std::string file = requestFile(result->request);
        const auto verified = opensslResult({"req", "-in", file, "-verify", "-noout", "-text"});
        EXPECT_EQ(verified.exitCode, 0) << verified.errors;
        // Both streams are searched together, so it does not matter which one openssl writes the
        // verdict to.
        EXPECT_NE((verified.output + verified.errors).find("verify OK"), std::string::npos);
        EXPECT_NE(verified.output.find(each.signature), std::string::npos) << verified.output;
        EXPECT_NE(verified.output.find("Digital Signature, Non Repudiation"), std::string::npos);

        // The request carries the public key the token holds under the container's id.
        const std::string publicPem = work() + "/token-public.pem";
        admin({"export-public", "--slot", "0", "--id", params->container, "--out", publicPem});
        // Both keys are brought to DER, so the comparison is of key data and not of PEM layout.
        const std::string fromToken =
            openssl({"pkey", "-pubin", "-in", publicPem, "-outform", "DER"});
        const std::string fromRequest = openssl({"req", "-in", file, "-noout", "-pubkey"});
        EXPECT_EQ(openssl({"pkey", "-pubin", "-outform", "DER"}, fromRequest), fromToken);
        // The raw key is the tail of the DER structure, so its last 64 or 128 bytes must equal
        // what the creator returned.
        EXPECT_EQ(fromToken.substr(fromToken.size() - each.keyBytes), result->publicKey);

        // Two new objects, the private one sensitive and not extractable.
        const auto after = objects();
        EXPECT_EQ(after.size(), before + 2);
        Pkcs11Session check(library(), 0);
        ASSERT_EQ(check.login(userPin), CKR_OK);
        static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
        // The public key is stored under the same id, so the class is needed to single out the
        // private one.
        const auto privateKeys =
            check.find({softtoken::testing::ulongAttribute(CKA_CLASS, privateClass),
                        softtoken::testing::bytesAttribute(CKA_ID, params->container)});
        ASSERT_EQ(privateKeys.size(), 1u);
        // Boolean attributes are a single byte, 1 for true and 0 for false.
        EXPECT_EQ(check.attribute(privateKeys.front(), CKA_SENSITIVE), std::string(1, '\1'));
        EXPECT_EQ(check.attribute(privateKeys.front(), CKA_EXTRACTABLE), std::string(1, '\0'));
        EXPECT_EQ(check.attribute(privateKeys.front(), CKA_DERIVE), std::string(1, '\1'));
    }
    const auto names = calls();
    // The trace covers all the cases, so these are the opening steps of the first one: the
    // mechanisms are checked after the login and before a pair is generated.
    const std::vector<std::string> firstSteps(names.begin(), names.begin() + 3);
    EXPECT_EQ(firstSteps,
              (std::vector<std::string>{"C_Login", "C_GetMechanismList", "C_GenerateKeyPair"}));
    expectLogoutBeforeClose();
}

TEST_F(TokenCsrCreator, RefusalsLeaveTheTokenAsItWas)
{
    const auto target = device();
    std::exception_ptr failure;
    const auto first = paramsOn(target, "1.2.643.7.1.2.1.1.1");
    // This request must succeed: it supplies a container that is already taken and the object
    // count that the refused requests must leave unchanged.
    ASSERT_TRUE(create(first, failure));
    ASSERT_FALSE(failure);
    const auto before = objects().size();

    struct Case
    {
        const char *name;
        std::function<void(crypto::CsrCreatorParams &)> change;
        // Empty for the case where the PIN dialog is cancelled.
        std::vector<std::string> pins;
        const char *inject;
        // An injected token error shows up as 40000 plus its return value: 0x5 is expected as
        // 40005, 0x6 as 40006.
        int code;
        bool beforeKeys; // refused before any key is generated
    };

    const std::string used = first->container;
    const Case cases[] = {
        {"used container", [&](auto &p) { p.container = used; }, {userPin}, "", 30041, true},
        {"bad policy",
         [](auto &p) { p.certificatePolicies = {"1.2abc.3"}; },
         {userPin},
         "",
         30041,
         true},
        {"bad kind", [](auto &p) { p.identificationKind = "x"; }, {userPin}, "", 30024, true},
        {"unknown set",
         [](auto &p) { p.publicKeyAlgorithmParamSet = "1.2.643.2.2.19"; },
         {userPin},
         "",
         30008,
         true},
        {"cancelled PIN", [](auto &) {}, {}, "", 20003, true},
        {"refused login", [](auto &) {}, {userPin}, "* C_Login 0x5 1", 40005, true},
        {"refused key pair", [](auto &) {}, {userPin}, "* C_GenerateKeyPair 0x5 1", 40005, false},
        {"refused signature", [](auto &) {}, {userPin}, "* C_Sign 0x6 1", 40006, false},
        {"refused subject",
         [](auto &p) { p.subject = "noSuchName=x"; },
         {userPin},
         "",
         50014,
         false},
        {"refused DNS name",
         [](auto &p) { p.subjectAlternativeNames = {"имя.рф"}; },
         {userPin},
         "",
         50014,
         false},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        // Written for each case, also when empty, so that a failure injected for one case cannot
        // reach the next.
        writeFile("inject.txt", each.inject);
        // Emptied so that calls() reports this case alone; otherwise the pair generated for the
        // first request would be counted too.
        writeFile("trace", "");
        const auto params = paramsOn(target, "1.2.643.7.1.2.1.1.1");
        each.change(*params);
        std::exception_ptr failed;
        const auto result = create(params, failed, each.pins);
        EXPECT_FALSE(result);
        // The cases fail in different layers, so the general exception type is asked for here and
        // the code tells them apart.
        EXPECT_EQ(codeOf<orvalen::plugin::exception::Exception>(failed), each.code)
            << describe(failed);
        // For the late refusals, such as a failed signature, this means that the pair already
        // generated has been removed again.
        EXPECT_EQ(objects().size(), before);
        const auto names = calls();
        if (each.beforeKeys) {
            EXPECT_EQ(countOf(names, "C_GenerateKeyPair"), 0u);
        }
        expectLogoutBeforeClose();
    }
}

TEST_F(TokenCsrCreator, ATokenWithoutTheMechanismsGeneratesNothing)
{
    struct Case
    {
        const char *name;
        std::vector<CK_MECHANISM_TYPE> dropped;
        int code;
    };

    // A token that lists nothing and one that lacks only the needed mechanism are told apart by
    // their codes. The second case drops a single value and keeps the rest of the list.
    const Case cases[] = {{"empty list", {}, 30016}, {"no 512-bit pairs", {0xD4321005}, 30020}};
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        // The old token is destroyed before the new one is built; assignment alone would have both
        // alive for a moment. Since the pointer is then set, device() uses this token and not the
        // default one.
        token.reset();
        token = std::make_unique<ShortListToken>(
            vendorCopy("librtpkcs11ecp.so"), session, each.dropped);
        const auto before = objects().size();
        std::exception_ptr failure;
        create(paramsOn(device(), "1.2.643.7.1.2.1.2.1"), failure);
        EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), each.code);
        EXPECT_EQ(objects().size(), before);
        expectLogoutBeforeClose();
    }
}

TEST_F(TokenCsrCreator, NoParametersAndNoDevice)
{
    std::exception_ptr failure;
    // Null parameters give a null result and no exception, which also leaves the pointer empty for
    // the second half of the test.
    EXPECT_FALSE(create(nullptr, failure, {}));
    EXPECT_FALSE(failure);

    const auto params = paramsOn(device(), "1.2.643.7.1.2.1.1.1");
    // Without a provider there is no device to turn to: the creator must report this as an
    // exception, unlike the null parameters above.
    params->provider.reset();
    create(params, failure, {});
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30011);
}

/// SoftHSM2 makes no 512-bit GOST keys: a request for one stops before any key.
class SoftHsmCsrCreator : public TokenCsrCreator
{
protected:
    void SetUp() override
    {
        TokenCsrCreator::SetUp();
        // A skip here leaves SetUp() and the test body does not run. TearDown() still does, and
        // unsetting a variable that was never set is harmless.
        if (::access(softHsmLibrary, R_OK) != 0) {
            GTEST_SKIP() << "softhsm2 is not installed";
        }
        const std::string tokens = work() + "/softhsm-tokens";
        ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
        // Keeps the tokens inside the test's work directory, away from those of the machine. The
        // variable is set before the tool runs and before the test initializes the library, as
        // SoftHSM2 looks up its configuration through it.
        const std::string conf =
            writeFile("softhsm2.conf",
                      "directories.tokendir = " + tokens
                          + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        // The tool picks a free slot itself, so the label is what the test later recognises the
        // token by.
        const auto made = orvalen::plugin::testing::runProgram("/usr/bin/softhsm2-util",
                                                               {"--init-token",
                                                                "--free",
                                                                "--label",
                                                                "requests",
                                                                "--so-pin",
                                                                softtoken::testing::soPin,
                                                                "--pin",
                                                                userPin});
        ASSERT_EQ(made.exitCode, 0) << made.errors;
    }

    // The variable belongs to the whole process and would otherwise still point later tests at
    // this directory.
    void TearDown() override
    {
        ::unsetenv("SOFTHSM2_CONF");
        TokenCsrCreator::TearDown();
    }
};

TEST_F(SoftHsmCsrCreator, AMissingKeyPairMechanismIsRefused)
{
    const auto library = boost::make_shared<cryptoki::testing::TestCryptoki>(softHsmLibrary);
    // The test initializes and finalizes the library itself, around the use of the fake token and
    // its devices.
    ASSERT_EQ(library->initialize(nullptr), CKR_OK);
    cryptoki::testing::FakeToken fake(library);
    // The token made above, found by its label: SoftHSM2 lists an empty slot beside it.
    std::vector<CK_SLOT_ID> slots;
    // CK_TRUE limits the list to slots that have a token present.
    ASSERT_EQ(library->slotList(CK_TRUE, slots), CKR_OK);
    boost::shared_ptr<cryptoki::Device> hsm;
    for (const CK_SLOT_ID slot : slots) {
        auto candidate = cryptoki::makeDevice(&fake, slot);
        if (candidate->label == "requests") {
            hsm = candidate;
        }
    }
    ASSERT_TRUE(hsm);

    std::exception_ptr failure;
    // The same parameter set and code as in the shortened-list test, but here the mechanism is
    // missing from a real library's own list.
    create(paramsOn(hsm, "1.2.643.7.1.2.1.2.1"), failure);
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30020);

    // No key object appeared: a public session sees public keys.
    const cryptoki::TokenSession look(library, hsm->slot);
    static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
    EXPECT_TRUE(look.find({cryptoki::classAttribute(publicClass)}).empty());
    library->finalize(nullptr);
}

} // namespace
