/*
 * Checks how a token uses its vendor library by making chosen library calls fail and reading back
 * the trace of the calls made. The fixture points the trace and the injected failures at two
 * files; a test then makes tokens, writes an injection line, calls the `TestToken` and compares
 * the listing, the raised code, the log or the trace. The injection file can be rewritten while a
 * token lives, so one object is taken from failing to working. The position of a line in the trace
 * stands for its order in time, which is how finalising after use is proved.
 */
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/token_session.h"
#include "session/tests/log_capture.h"
#include "shared/exception.h"
#include "token_fixture.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <dlfcn.h>

using namespace orvalen::plugin;
using cryptoki::testing::TestToken;
using cryptoki::testing::TokenTest;

namespace {

/// The trace lines of one function.
std::vector<std::string> calls(const std::vector<std::string> &trace, const std::string &function)
{
    std::vector<std::string> found;
    std::copy_if(trace.begin(), trace.end(), std::back_inserter(found), [&](const auto &line) {
        // The space on each side keeps a name from matching inside a longer one, as `C_Sign` would
        // in `C_SignInit`; it also means a name at the very start of a line is not found.
        return line.find(" " + function + " ") != std::string::npos;
    });
    return found;
}

/// The place of the last line of `function`; npos when there is none.
std::size_t lastCall(const std::vector<std::string> &trace, const std::string &function)
{
    // `i` is one past the line looked at, so the unsigned counter can stop at 0 without wrapping:
    // three lines are tried as 2, 1, 0, and an empty trace skips the loop.
    for (std::size_t i = trace.size(); i > 0; --i) {
        if (trace[i - 1].find(" " + function + " ") != std::string::npos) {
            return i - 1;
        }
    }
    // As the largest `size_t`, npos would pass as the left side of a "greater than" check, so
    // callers rule it out before they compare positions.
    return std::string::npos;
}

/// Whether the file is loaded in this process (no call can reach a library once it is not).
bool loaded(const std::string &library)
{
    // RTLD_NOLOAD gives a handle only for a file that is already loaded, but that handle counts as
    // one more reference; without the `dlclose` the probe itself would keep the library loaded.
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
        ::dlclose(handle);
    }
    return handle != nullptr;
}

class TokenTraceTest : public TokenTest
{
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        trace = work() + "/trace.log";
        inject = work() + "/inject.txt";
        // Both are set before a test builds its `TestToken`, so the very first initialisation is
        // already traced and can already be made to fail.
        traceTo(trace);
        injectFrom(inject);
    }

    // The file name has to stay the one given to `injectFrom` in `SetUp`. An empty text ends the
    // failures.
    void injectLines(const std::string &text) { writeFile("inject.txt", text); }

    std::string trace;
    std::string inject;
};

TEST_F(TokenTraceTest, TheLibraryIsInitialisedWithOsLockingAndNoCallbacks)
{
    makeToken(1, "Rutoken ECP", "lock", "1001");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    ASSERT_EQ(token.devices().size(), 1u);
    const auto initialised = calls(lines(trace), "C_Initialize");
    // Without this an empty trace would pass, since the loop would have nothing to check.
    ASSERT_FALSE(initialised.empty());
    for (const auto &line : initialised) {
        EXPECT_NE(line.find("flags=0x2 callbacks=0"), std::string::npos) << line;
    }
}

TEST_F(TokenTraceTest, AnInitialisationWithoutTokenGivesAnEmptyListAndANewWrapperNextCall)
{
    makeToken(1, "Rutoken ECP", "late", "1001");
    // The fields are library, function, result and how many times to fail: the trailing 1 spoils
    // the first initialisation only, so the second listing can succeed.
    injectLines("librtpkcs11ecp.so C_Initialize 0xE0 1\n");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    session->cache().setEnabled(false);
    EXPECT_TRUE(token.devices().empty());
    // The wrapper whose initialisation found no token is dropped, not reused: one was made for the
    // empty listing, and the next listing makes the second.
    EXPECT_EQ(token.counts->wrappers, 1);
    EXPECT_EQ(token.devices().size(), 1u);
    EXPECT_EQ(token.counts->wrappers, 2);
}

/// The code the call raises; 0 when it raises nothing.
template <class F>
int raisedCode(F call)
{
    // Other exception types pass through and fail the test. The result of the call is discarded,
    // so a lambda that calls `cryptoki()` does not go on holding the library.
    try {
        call();
    } catch (const orvalen::plugin::exception::Exception &error) {
        return error.code().value();
    }
    return 0;
}

TEST_F(TokenTraceTest, AFailingLibraryListsNoTokensEitherWayLoggedOnceAndItsCheckRaises)
{
    makeToken(1, "Rutoken ECP", "broken", "1001");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    // The star applies the failure to whichever library is loaded, and with no count it lasts
    // until the file is rewritten. The expected code is 40000 plus the result: 0x30 is 48, hence
    // 40048.
    for (const char *line : {"* C_Initialize 0x30\n", "* C_GetSlotList 0x30\n"}) {
        injectLines(line);
        for (const bool cached : {false, true}) {
            session->cache().setEnabled(cached);
            // A new capture in each round makes "exactly one line" mean one line per listing, and
            // it is read before the checks below can log anything.
            const orvalen::plugin::testing::LogCapture log;
            EXPECT_TRUE(token.devices().empty()) << line << "cache " << cached;
            const auto logged = log.matching("no tokens listed");
            ASSERT_EQ(logged.size(), 1u) << line << "cache " << cached;
            EXPECT_NE(logged.front().find("40048"), std::string::npos) << logged.front();
            EXPECT_EQ(raisedCode([&] { token.checkLibrary(); }), 40048) << line;
            EXPECT_EQ(raisedCode([&] { token.cryptoki(); }), 40048) << line;
        }
    }
    // The same object has to recover: neither the failure nor the empty list may stick.
    injectLines("");
    EXPECT_EQ(token.devices().size(), 1u);
    EXPECT_EQ(raisedCode([&] { token.checkLibrary(); }), 0);
}

TEST_F(TokenTraceTest, AListingThatFailedOnceIsWhyTheCheckRaisesUntilTheNextListing)
{
    // The library fails one initialisation only: the check after the failed listing still
    // names the failure that kept the token out of the list.
    makeToken(1, "Rutoken ECP", "once", "1001");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    session->cache().setEnabled(false);
    injectLines("librtpkcs11ecp.so C_Initialize 0x30 1\n");
    EXPECT_TRUE(token.devices().empty());
    // The listing has used up the single failure, so the library works by now and the code can
    // only come from the error kept by that listing.
    EXPECT_EQ(raisedCode([&] { token.checkLibrary(); }), 40048);
    EXPECT_EQ(raisedCode([&] { token.cryptoki(); }), 0) << "the library works again";
    EXPECT_EQ(token.devices().size(), 1u);
    EXPECT_EQ(raisedCode([&] { token.checkLibrary(); }), 0) << "the listing worked";
}

std::vector<std::string> deviceIds(const cryptoki::DeviceSet &devices)
{
    // Ids come out in the set's own order; tests that compare whole lists or step to the second
    // device with `std::next` depend on it.
    std::vector<std::string> result;
    for (const auto &device : devices) {
        result.push_back(device->id);
    }
    return result;
}

TEST_F(TokenTraceTest, WithTheCacheOnTheListFollowsThePresentTokensAndKeepsThoseThatStay)
{
    makeToken(1, "Rutoken ECP", "first", "1001");
    makeToken(2, "Rutoken ECP", "second", "1002");
    importCertificate(2, "/CN=second");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    const auto listed = token.devices();
    ASSERT_EQ(deviceIds(listed),
              (std::vector<std::string>{"Rutoken ECP 1001", "Rutoken ECP 1002"}));
    // Reading the certificates here puts them in the cache under this token; otherwise the empty
    // result for its successor at the end would prove nothing.
    ASSERT_EQ(token.certificates(**std::next(listed.begin())).size(), 1u);
    EXPECT_EQ(token.counts->tokenInfo, 2);

    admin({"delete-token", "--slot", "2"});
    EXPECT_EQ(deviceIds(token.devices()), std::vector<std::string>{"Rutoken ECP 1001"});
    EXPECT_EQ(token.counts->tokenInfo, 2) << "the token that stays is not read again";

    // A new token under the gone one's serial is read, and the gone one's certificates are
    // not taken for its own.
    makeToken(2, "Rutoken ECP", "again", "1002");
    makeToken(3, "Rutoken ECP", "third", "1003");
    const auto now = token.devices();
    EXPECT_EQ(
        deviceIds(now),
        (std::vector<std::string>{"Rutoken ECP 1001", "Rutoken ECP 1002", "Rutoken ECP 1003"}));
    // Two reads from the first listing plus one each for "again" and "third"; the token 1001 was
    // never read a second time.
    EXPECT_EQ(token.counts->tokenInfo, 4);
    // The id equals that of the deleted token, so only the label tells that the device was read
    // anew.
    EXPECT_EQ((*std::next(now.begin()))->label, "again");
    EXPECT_TRUE(token.certificates(**std::next(now.begin())).empty());
    EXPECT_EQ(raisedCode([&] { token.checkLibrary(); }), 0);
}

TEST_F(TokenTraceTest, ATokenThatFailsWhileItIsListedLeavesTheOthersListed)
{
    makeToken(1, "Rutoken ECP", "first", "1001");
    makeToken(2, "Rutoken ECP", "second", "1002");
    for (const bool cached : {true, false}) {
        // Two results show that the kept error follows the cause: 0x30 is 48 and gives 40048, 0x32
        // is 50 and gives 40050.
        for (const auto &[rv, code] : {std::pair<const char *, int>{"0x30", 40048},
                                       std::pair<const char *, int>{"0x32", 40050}}) {
            const std::string line = std::string("* C_GetTokenInfo ") + rv + " slot=2\n";
            session->cache().setEnabled(cached);
            // A new token per round starts with no lists and no kept error from the round before.
            TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
            injectLines(line);
            const orvalen::plugin::testing::LogCapture log;
            EXPECT_EQ(deviceIds(token.devices()), std::vector<std::string>{"Rutoken ECP 1001"})
                << line << "cache " << cached;
            EXPECT_EQ(log.matching("the token in slot 2 is left out of the listing").size(), 1u)
                << line;
            // The listing was not empty, yet the check raises: the error of a token left out is
            // kept just like that of a failed library.
            EXPECT_EQ(raisedCode([&] { token.checkLibrary(); }), code) << line;
            injectLines("");
            // With the cache on, the short list must not hide slot 2: it is not among the known
            // devices, so it is read again.
            EXPECT_EQ(token.devices().size(), 2u) << line << "cache " << cached;
            EXPECT_EQ(raisedCode([&] { token.checkLibrary(); }), 0) << line;
        }
    }
}

TEST_F(TokenTraceTest, TheEventTaskSeesANewTokenAndStopsWithItsToken)
{
    makeToken(1, "Rutoken ECP", "first", "1001");
    // Declared outside the block so that it outlives the token and still captures what the event
    // task logs up to its end.
    const orvalen::plugin::testing::LogCapture log;
    {
        TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
        ASSERT_EQ(token.devices().size(), 1u);
        token.startEventDetection("rutoken");
        makeToken(2, "Rutoken ECP", "second", "1002");
        // Listings see the new token at once; the task reports it in its own time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The loop ends as soon as the event is logged; the 60 seconds are only the limit for a
        // slow machine.
        while (log.matching("plugin.rutoken detect event in slot: 2").empty()
               && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(log.matching("plugin.rutoken detect event in slot: 2").empty());
        EXPECT_EQ(token.devices().size(), 2u);
    }
    EXPECT_FALSE(log.matching("plugin.rutoken detect event start").empty());
    // Counted after the token's destructor has run; a task that outlived it would have the pause
    // below to add another wait to the trace.
    const auto waits = calls(lines(trace), "C_WaitForSlotEvent").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(calls(lines(trace), "C_WaitForSlotEvent").size(), waits) << "the task stopped";
}

TEST_F(TokenTraceTest, Windows1251LabelsAreShownAsUtf8)
{
    admin({"init-token",
           "--slot",
           "1",
           "--model",
           "Rutoken ECP",
           "--label-hex",
           "CCEEE920F2EEEAE5ED",
           "--serial",
           "1001"},
          std::string(softtoken::testing::soPin) + "\n" + softtoken::testing::userPin + "\n");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    const auto devices = token.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ((*devices.begin())->label, "Мой токен");
    // The case differs in Cyrillic letters, so folding ASCII letters alone would not make this
    // match.
    EXPECT_TRUE((*devices.begin())->matches("мой ТОКЕН", false));
}

TEST_F(TokenTraceTest, ADamagedCertificateObjectIsLoggedAndSkipped)
{
    makeToken(1, "Rutoken ECP", "certs", "1001");
    const std::string good = importCertificate(1, "/CN=Good");
    const std::string damaged = importCertificate(1, "/CN=Damaged");
    // Overwrite the second certificate's bytes inside its object file.
    bool changed = false;
    for (const auto &entry : boost::filesystem::recursive_directory_iterator(root())) {
        if (entry.path().extension() != ".obj") {
            continue;
        }
        std::string bytes = readFile(entry.path().string());
        const auto at = bytes.find(damaged);
        if (at != std::string::npos) {
            // The filler has the certificate's exact length, so everything else in the object file
            // keeps its place and only the certificate becomes unreadable.
            bytes.replace(at, damaged.size(), std::string(damaged.size(), '\xFF'));
            // The temporary stream closes at the end of the statement, so the damage is on disk
            // before the token is opened.
            std::ofstream(entry.path().string(), std::ios::binary | std::ios::trunc) << bytes;
            changed = true;
        }
    }
    // If no object file held the bytes, both certificates would still be good and the test would
    // examine nothing.
    ASSERT_TRUE(changed);
    const orvalen::plugin::testing::LogCapture log;
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    const auto devices = token.devices();
    ASSERT_EQ(devices.size(), 1u);
    const auto certificates = token.certificates(**devices.begin());
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ((*certificates.begin())->encoded(), good);
    EXPECT_EQ(log.matching("that does not parse").size(), 1u);
}

TEST_F(TokenTraceTest, AResetWhileACallerHoldsTheLibraryLeavesTheFinaliseToThatCaller)
{
    makeToken(1, "Rutoken ECP", "held", "1001");
    const std::string library = vendorCopy("librtpkcs11ecp.so");
    TestToken token(library, session);
    ASSERT_EQ(token.devices().size(), 1u);
    auto held = token.cryptoki(); // a signing still under way
    // The reset makes the token let go of the library, which leaves `held` as its only owner.
    token.setCacheMode(true, true);
    EXPECT_EQ(lastCall(lines(trace), "C_Finalize"), std::string::npos) << "still in use";
    ASSERT_TRUE(loaded(library));

    held.reset();
    // Finalised after its last initialisation, and unloaded: no call reaches an unloaded
    // file, so the finalisation came first.
    const auto after = lines(trace);
    const auto finalised = lastCall(after, "C_Finalize");
    ASSERT_NE(finalised, std::string::npos) << "the last holder finalises";
    EXPECT_GT(finalised, lastCall(after, "C_Initialize"));
    EXPECT_NE(after[finalised].find("rv=0x0"), std::string::npos) << after[finalised];
    EXPECT_FALSE(loaded(library)) << "the last holder unloads";
}

TEST_F(TokenTraceTest, AfterSuchAResetTheTokenTakesTheHeldLibraryBackInsteadOfASecondOne)
{
    makeToken(1, "Rutoken ECP", "held", "1001");
    importCertificate(1, "/CN=Held");
    const std::string library = vendorCopy("librtpkcs11ecp.so");
    {
        TestToken token(library, session);
        ASSERT_EQ(token.devices().size(), 1u);
        auto held = token.cryptoki();
        token.setCacheMode(true, true);
        // A listing opens a session while the first caller still holds the library; that
        // caller letting go must not finalise the library under the open session.
        const cryptoki::TokenSession open(token.cryptoki(), 1);
        // Still one wrapper: the call above took back the library that `held` kept alive. A second
        // wrapper over the same file could finalise it under the first.
        EXPECT_EQ(token.counts->wrappers, 1);
        held.reset();
        const CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
        // A search that still finds the certificate shows that the session survived the first
        // caller letting go.
        EXPECT_EQ(open.find({cryptoki::classAttribute(certificate)}).size(), 1u);
        EXPECT_EQ(lastCall(lines(trace), "C_Finalize"), std::string::npos);
    }
    const auto after = lines(trace);
    const auto finalised = lastCall(after, "C_Finalize");
    ASSERT_NE(finalised, std::string::npos) << "the token's end finalises";
    // `open` was declared after `token` and is destroyed first, so its session closes before the
    // finalise. Had no close been traced, npos on the right would fail this check.
    EXPECT_GT(finalised, lastCall(after, "C_CloseSession"));
    EXPECT_FALSE(loaded(library));
}

} // namespace
