// Digests made on the soft token through the token provider, checked against openssl dgst.

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_hash.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/provider.h"
#include "token_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace orvalen::plugin;
using cryptoki::testing::TestToken;

namespace {

class TokenHashTest : public cryptoki::testing::TokenTest
{
protected:
    // The paths of the trace and of the fault rules are set before a token library is made. A test
    // changes the faults later by rewriting inject.txt, also while its token is in use.
    void SetUp() override
    {
        TokenTest::SetUp();
        trace = work() + "/trace.log";
        traceTo(trace);
        injectFrom(work() + "/inject.txt");
    }

    void TearDown() override
    {
        // The token's destructor shuts the library down, which has to happen before the base
        // fixture is taken apart.
        token.reset();
        TokenTest::TearDown();
    }

    // Makes a token of the given model in slot 0 and returns the provider's hash for it, without a
    // certificate. The library file name follows the model's prefix: "ESMARTToken GOST" starts
    // with ESMART, "Rutoken ECP" does not. The token is kept in a member so that it outlives this
    // call, and a second call replaces it.
    boost::shared_ptr<crypto::IHash> hashOn(const std::string &model, const std::string &oid)
    {
        makeToken(0, model, "hash", "5001");
        // Each vendor's library shows only its own models.
        const char *library =
            model.rfind("ESMART", 0) == 0 ? "libisbc_pkcs11_main.so" : "librtpkcs11ecp.so";
        token = std::make_unique<TestToken>(vendorCopy(library), session);
        const auto devices = token->devices();
        EXPECT_EQ(devices.size(), 1u);
        return cryptoki::Provider(*devices.begin()).hash(nullptr, oid);
    }

    std::vector<std::string> traced(const std::string &function) const
    {
        std::vector<std::string> found;
        for (const auto &line : lines(trace)) {
            // The blanks on both sides make this a match on the whole name: C_Digest does not find
            // C_DigestInit.
            if (line.find(" " + function + " ") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    /// The `name=` values of a function's trace lines.
    std::vector<std::string> fields(const std::string &function, const std::string &name) const
    {
        std::vector<std::string> values;
        for (const auto &line : traced(function)) {
            // Here `at` is the blank before the name, so the value starts after the name, that
            // blank and the equals sign. For " length=4096" that is at + 8. If the value ends the
            // line, find gives npos, the count becomes huge and substr stops at the end of the
            // line. A line without the field gives an empty string, so there is one value for each
            // traced call.
            const auto at = line.find(" " + name + "=");
            values.push_back(at == std::string::npos
                                 ? std::string()
                                 : line.substr(at + name.size() + 2,
                                               line.find(' ', at + 1) - at - name.size() - 2));
        }
        return values;
    }

    // Gives the code of an Error, -1 when nothing was thrown and -2 for another exception, so a
    // failed comparison tells the three apart.
    template <class Error>
    static int codeOf(const std::function<void()> &action)
    {
        try {
            action();
        } catch (const Error &error) {
            return error.code().value();
        } catch (...) {
            return -2;
        }
        return -1;
    }

    std::unique_ptr<TestToken> token;
    std::string trace;
};

// One algorithm under its two names: the OID goes to the provider, the option to openssl dgst.
struct DigestCase
{
    const char *oid;
    const char *opensslDigest;
};

const DigestCase digestCases[] = {
    {"1.2.643.2.2.9", "-md_gost94"},
    {"1.2.643.7.1.1.2.2", "-md_gost12_256"},
    {"1.2.643.7.1.1.2.3", "-md_gost12_512"},
};

TEST_F(TokenHashTest, DigestsEqualOpensslInPiecesOf4096Bytes)
{
    // Expected update lengths by input size. Empty input still makes one update of 0 bytes. After
    // exactly 4096 bytes the stream has not yet reported its end, so an update of 0 follows; 10000
    // bytes end in a short piece of 10000 - 2 * 4096 = 1808.
    const std::map<std::size_t, std::vector<std::string>> pieces{
        {0, {"0"}}, {4096, {"4096", "0"}}, {10000, {"4096", "4096", "1808"}}};
    for (const auto &each : digestCases) {
        for (const auto &[size, updates] : pieces) {
            SCOPED_TRACE(std::string(each.oid) + " " + std::to_string(size));
            std::string data(size, '\0');
            for (std::size_t i = 0; i < size; ++i) {
                // 7 is odd, so the bytes run through all 256 values before they repeat, zero and
                // those above 0x7F included.
                data[i] = static_cast<char>(i * 7 + 3);
            }
            const std::string file = writeFile("data.bin", data);
            // Emptied before the token is used, so the calls counted below belong to this round
            // alone.
            writeFile("trace.log", "");
            const auto hash = hashOn("Rutoken ECP", each.oid);
            ASSERT_TRUE(hash);
            std::istringstream input(data);
            const std::string digest = hash->create(input);
            EXPECT_EQ(digest, openssl({"dgst", each.opensslDigest, "-binary", file}));
            EXPECT_EQ(fields("C_DigestUpdate", "length"), updates);
            // The mechanism carries its OID as parameter.
            EXPECT_NE(fields("C_DigestInit", "parameter"), std::vector<std::string>{"0"});
            // No certificate: no login, no signature, and the session is closed.
            EXPECT_TRUE(traced("C_Login").empty());
            EXPECT_EQ(hash->sign(), "");
            EXPECT_FALSE(hash->verify(digest));
            EXPECT_EQ(traced("C_OpenSession").size(), 1u);
            EXPECT_EQ(traced("C_CloseSession").size(), 1u);
            // The library is shut down before its token is deleted; the next round makes a new one
            // in slot 0.
            token.reset();
            admin({"delete-token", "--slot", "0"});
        }
    }
}

TEST_F(TokenHashTest, AnEsmartTokenGetsTheDigestMechanismWithoutParameter)
{
    const auto hash = hashOn("ESMARTToken GOST", "1.2.643.7.1.1.2.2");
    const std::string file = writeFile("data.bin", "esmart");
    std::istringstream input("esmart");
    EXPECT_EQ(hash->create(input), openssl({"dgst", "-md_gost12_256", "-binary", file}));
    // Here the trace must show 0 for the parameter, the value the Rutoken rounds must not show,
    // while the digest still equals that of openssl.
    EXPECT_EQ(fields("C_DigestInit", "parameter"), std::vector<std::string>{"0"});
}

TEST_F(TokenHashTest, FailuresRaiseAndCloseTheSession)
{
    // An algorithm without a token digest: refused before any session.
    auto hash = hashOn("Rutoken ECP", "1.2.643.2.2.3");
    std::istringstream input(std::string(5000, 'x'));
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>([&] { hash->create(input); }), 30020);
    EXPECT_TRUE(traced("C_OpenSession").empty());

    // A token call that fails, with a result once taken as harmless, raises that result.
    struct Injected
    {
        // The rule as written to inject.txt; result repeats its number so that the expected error
        // code can be worked out.
        const char *line;
        int result;
    };
    for (const Injected &each : {Injected{"* C_DigestInit 0x70 1\n", 0x70},
                                 Injected{"* C_DigestUpdate 0x6 1\n", 6},
                                 Injected{"* C_DigestFinal 0x5 1\n", 5},
                                 Injected{"* C_OpenSession 0xB3 1\n", 0xB3}}) {
        SCOPED_TRACE(each.line);
        writeFile("inject.txt", each.line);
        // A new hash for each fault, on the token made above, so no case depends on the state a
        // failed one left behind.
        hash = cryptoki::Provider(*token->devices().begin()).hash(nullptr, "1.2.643.7.1.1.2.2");
        std::istringstream data(std::string(5000, 'x'));
        EXPECT_EQ(codeOf<cryptoki::exception::CryptokiException>([&] { hash->create(data); }),
                  cryptoki::errorCode(each.result));
        // The trace grows over the cases, so these are totals. A refused C_OpenSession is traced
        // but leaves nothing to close: after the last case 4 - 1 opens stand against 3 closes. The
        // correction covers only the current case, so the 0xB3 case has to stay last.
        EXPECT_EQ(traced("C_OpenSession").size() - (each.result == 0xB3 ? 1 : 0),
                  traced("C_CloseSession").size());
    }
}

} // namespace
