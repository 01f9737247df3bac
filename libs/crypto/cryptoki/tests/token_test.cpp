/*
 * Checks what a token lists (devices, certificates, containers), and when it keeps a list or reads
 * it anew. Tests that need tokens first make them in numbered slots, then put a TestToken over a
 * copy of the soft token library that carries a chosen file name. A listing that reads the library
 * costs one counted getTokenInfo call for each token present, so the shared counters tell a kept
 * list from a fresh one. While the cache is on, a list with entries is kept until a reset. The
 * text rules at the end need no token.
 */
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/certificate.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/token_texts.h"
#include "testing/severity_log.h"
#include "token_fixture.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace orvalen::plugin;
using cryptoki::testing::TestToken;
using cryptoki::testing::TokenTest;

namespace {

// Keeps the order of the set, so comparing the result checks the sorting too. An id is the model,
// a blank and the serial number.
std::vector<std::string> ids(const cryptoki::DeviceSet &devices)
{
    std::vector<std::string> result;
    for (const auto &device : devices) {
        result.push_back(device->id);
    }
    return result;
}

// Slot 2 comes first because "JaCarta" sorts before "Rutoken", and "Rutoken ECP 2002" stands
// before "Rutoken ECP 3.0 0004" because '2' sorts before '3'. The token in slot 3 is left out for
// its model.
TEST_F(TokenTest, ListsSupportedModelsOnlyByIdThenSlot)
{
    makeToken(1, "Rutoken ECP", "b", "2002");
    makeToken(2, "JaCarta GOST 2.0", "a", "1001");
    makeToken(3, "Other Token", "c", "3003");
    makeToken(4, "Rutoken ECP 3.0", "d", "0004");
    TestToken token(vendorCopy("libplugin_softtoken.so"), session);
    EXPECT_EQ(ids(token.devices()),
              (std::vector<std::string>{
                  "JaCarta GOST 2.0 1001", "Rutoken ECP 2002", "Rutoken ECP 3.0 0004"}));
}

TEST_F(TokenTest, ATokenLeftOutIsLoggedWithItsModel)
{
    makeToken(1, "SoftHSM v2", "mine", "5005");
    makeToken(2, "Rutoken ECP", "b", "2002");
    TestToken token(vendorCopy("libplugin_softtoken.so"), session);
    // Has to exist before the listing, which is when the warning is written.
    orvalen::plugin::testing::SeverityLog log;
    EXPECT_EQ(ids(token.devices()), (std::vector<std::string>{"Rutoken ECP 2002"}));
    EXPECT_NE(log.text().find("warning: cryptoki: the token in slot 1 (model \"SoftHSM v2\", "
                              "serial \"5005\") is left out of the listing: its model is none "
                              "of the models listed (\"ESMARTToken GOST\", \"JaCarta GOST "
                              "2.0\", \"Rutoken ECP\", \"Rutoken ECP 3.0\")\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("slot 2"), std::string::npos) << log.text();
}

TEST_F(TokenTest, TheCacheSwitchDecidesWhetherListsAreKept)
{
    makeToken(1, "Rutoken ECP", "first", "1001");
    makeToken(2, "Rutoken ECP", "second", "1002");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);

    EXPECT_EQ(token.devices().size(), 2u);
    EXPECT_EQ(token.devices().size(), 2u);
    EXPECT_EQ(token.counts->tokenInfo, 2) << "cached: one enumeration for two listings";

    session->cache().setEnabled(false);
    token.devices();
    token.devices();
    // The two calls from the cached part plus two listings of two tokens each: 2 + 2 * 2 = 6.
    EXPECT_EQ(token.counts->tokenInfo, 6) << "switch off: each listing enumerates";
}

TEST_F(TokenTest, AnEmptyListIsNeverKept)
{
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    EXPECT_TRUE(token.devices().empty());
    // Added after the first listing and without a reset, so it is seen only if the empty result
    // was not kept.
    makeToken(1, "Rutoken ECP", "late", "1001");
    EXPECT_EQ(ids(token.devices()), std::vector<std::string>{"Rutoken ECP 1001"});
}

TEST_F(TokenTest, AResetFinalisesAndTheNextUseInitialisesANewWrapper)
{
    makeToken(1, "Rutoken ECP", "first", "1001");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    ASSERT_EQ(token.devices().size(), 1u);
    EXPECT_EQ(token.counts->finalize, 0);

    token.setCacheMode(true, true);
    EXPECT_EQ(token.counts->finalize, 1);
    // Read after the reset and before the next use, so the rise checked below can only come from
    // the new wrapper.
    const int initialised = token.counts->initialize;
    ASSERT_EQ(token.devices().size(), 1u);
    EXPECT_EQ(token.counts->wrappers, 2);
    EXPECT_GT(token.counts->initialize, initialised);
    // One token read once before the reset and once after it.
    EXPECT_EQ(token.counts->tokenInfo, 2) << "the reset dropped the list";
}

TEST_F(TokenTest, AMissingOrUnusableLibraryListsNoTokensEitherWayAndTheLibraryRaises)
{
    // Code 30042 comes from TestToken when the file does not exist; 30043 is for a file that is
    // there but has no C_GetFunctionList.
    const struct
    {
        const char *name;
        std::string library;
        int code;
    } cases[] = {
        {"missing file", work() + "/missing.so", 30042},
        {"no C_GetFunctionList", NO_FUNCTION_LIST_LIBRARY, 30043},
    };

    for (const auto &c : cases) {
        TestToken token(c.library, session);
        for (const bool cached : {true, false}) {
            session->cache().setEnabled(cached);
            EXPECT_TRUE(token.devices().empty()) << c.name << ", cache " << cached;
        }
        try {
            // The same failure that devices() turned into an empty set has to come out here as an
            // exception.
            token.cryptoki();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), c.code) << c.name;
        }
    }
}

TEST_F(TokenTest, ConcurrentCallersWaitForTheFillAndGetTheFullSet)
{
    for (unsigned long slot = 1; slot <= 4; ++slot) {
        makeToken(slot, "Rutoken ECP", "t", "100" + std::to_string(slot));
    }
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    // Sized before the threads start, so each writes its own element and the vector never moves.
    // The index is captured by value because the loop goes on changing it.
    std::vector<std::size_t> sizes(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        threads.emplace_back([&, i] { sizes[i] = token.devices().size(); });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(sizes, std::vector<std::size_t>(4, 4u));
    // Four tokens read once each; a second fill would make it 8.
    EXPECT_EQ(token.counts->tokenInfo, 4) << "one fill";
}

TEST_F(TokenTest, CertificatesAreTheTokensDerValuesAndContainersShowBinaryIdsInHex)
{
    makeToken(1, "Rutoken ECP", "certs", "1001");
    const std::string der = importCertificate(1, "/CN=Token Test");
    admin({"generate-key", "--slot", "1", "--type", "rsa", "--bits", "1024", "--id-hex", "00FF10"},
          std::string(softtoken::testing::userPin) + "\n");
    admin({"generate-key", "--slot", "1", "--type", "rsa", "--bits", "1024", "--id", "keys"},
          std::string(softtoken::testing::userPin) + "\n");
    TestToken token(vendorCopy("librtpkcs11ecp.so"), session);
    // The set is held in a variable because `device` below refers into it.
    const auto devices = token.devices();
    ASSERT_EQ(devices.size(), 1u);
    const auto &device = **devices.begin();

    const auto certificates = token.certificates(device);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ((*certificates.begin())->encoded(), der);
    // asCryptoki must give the same object; the cast makes both sides pointers to the same base
    // type.
    EXPECT_EQ(static_cast<crypto::ICertificate *>((*certificates.begin())->asCryptoki()),
              certificates.begin()->get());
    // The bytes 00 FF 10 are not printable text and show as hex, while "keys" shows as it is.
    EXPECT_EQ(token.containers(device), (std::set<std::string>{"00FF10", "keys"}));
    // A name made of hex digits can be read two ways, so both ids are given: first the text
    // itself, then the bytes it spells.
    EXPECT_EQ(cryptoki::containerIds("00FF10"),
              (std::vector<std::string>{"00FF10", std::string("\x00\xFF\x10", 3)}));
}

TEST(TokenTexts, TrimTrailingPaddingKeepInnerBlanksAndReadWindows1251)
{
    struct Case
    {
        std::string field;
        std::string expected;
    };

    // Blanks and zero bytes are cut from the end even when mixed; blanks inside stay. Strings with
    // zero bytes need their length given, or they would end at the first one. The bytes CC EE E9
    // are not valid UTF-8 and are read as Windows-1251, while the row after it is UTF-8 already
    // and keeps its text.
    const std::vector<Case> cases{
        {"my  token   ", "my  token"},
        {std::string("label\0\0\0", 8), "label"},
        {std::string("a b \0 \0", 7), "a b"},
        {"\xCC\xEE\xE9 \xF2\xEE\xEA\xE5\xED   ", "Мой токен"},
        {"Мой токен  ", "Мой токен"},
        {"", ""},
    };
    for (const auto &each : cases) {
        EXPECT_EQ(cryptoki::tokenText(reinterpret_cast<const unsigned char *>(each.field.data()),
                                      each.field.size()),
                  each.expected);
    }
    EXPECT_EQ(cryptoki::containerName(std::string("\x01\xAB", 2)), "01AB");
    // Bytes above 0x7F alone do not make an id binary: valid UTF-8 text stays as it is, unlike the
    // control byte 01 above.
    EXPECT_EQ(cryptoki::containerName("Контейнер"), "Контейнер");
}

} // namespace
