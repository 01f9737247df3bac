/*
 * Checks the cryptoki wrapper on RSA with a SoftHSM2 token: one test generates a key pair, signs,
 * and lets OpenSSL verify the result, the other looks at the offered digests and at logging in
 * with a wrong and then a right PIN. The fixture makes the token in the test's work directory.
 * Each test then initializes the library, finds the device by label and opens a session, in that
 * order. Scope guards undo this in reverse, so the session is closed before the library is
 * finalized.
 */
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/device.h"
#include "crypto/cryptoki/provider.h"
#include "crypto/cryptoki/resource_cleaner.h"
#include "crypto/cryptoki/token_auth_handle.h"
#include "crypto/cryptoki/token_session.h"
#include "fake_token.h"
#include "shared/path_registry.h"
#include "softtoken/tests/fixture.h"
#include "testing/child_process.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using cryptoki::testing::FakeToken;
using cryptoki::testing::TestCryptoki;

namespace {

constexpr char softHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

/// SoftHSM2 as an independent PKCS#11 implementation for the RSA paths of the wrapper.
class CryptokiSoftHsmTest : public softtoken::testing::SoftTokenTest
{
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        if (::access(softHsmLibrary, R_OK) != 0) {
            GTEST_SKIP() << "softhsm2 is not installed";
        }
        const std::string tokens = work() + "/softhsm-tokens";
        // The directory is private to the test, so its tokens never mix with those of an installed
        // SoftHSM2 configuration.
        ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
        const std::string conf =
            writeFile("softhsm2.conf",
                      "directories.tokendir = " + tokens
                          + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        // The tool writes the token into the directory named by the variable set just above. The
        // library reads the same variable when a test initializes it.
        const auto made = orvalen::plugin::testing::runProgram("/usr/bin/softhsm2-util",
                                                               {"--init-token",
                                                                "--free",
                                                                "--label",
                                                                "rsa token",
                                                                "--so-pin",
                                                                softtoken::testing::soPin,
                                                                "--pin",
                                                                softtoken::testing::userPin});
        ASSERT_EQ(made.exitCode, 0) << made.errors;
    }

    void TearDown() override
    {
        ::unsetenv("SOFTHSM2_CONF");
        SoftTokenTest::TearDown();
    }
};

std::string attribute(cryptoki::ICryptoki &library,
                      CK_SESSION_HANDLE session,
                      CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type)
{
    // The usual two calls of PKCS#11: with a null pointer the library reports only the length, and
    // the second call fills a buffer of that size. The length from the first call stays in the
    // query and serves as the buffer size for the second; for the id "k1" it is 2.
    CK_ATTRIBUTE query{type, nullptr, 0};
    EXPECT_EQ(library.getAttributeValue(session, object, &query, 1), CKR_OK);
    std::string value(query.ulValueLen, '\0');
    query.pValue = value.data();
    EXPECT_EQ(library.getAttributeValue(session, object, &query, 1), CKR_OK);
    return value;
}

/// The device of the token the fixture made; null when the library does not list it.
boost::shared_ptr<cryptoki::Device> rsaToken(FakeToken &token, cryptoki::ICryptoki &library)
{
    std::vector<CK_SLOT_ID> slots;
    EXPECT_EQ(library.slotList(CK_TRUE, slots), CKR_OK);
    for (const CK_SLOT_ID slot : slots) {
        // The device is given the address of the token object, so the caller keeps that object
        // alive for as long as the device is used.
        auto candidate = cryptoki::makeDevice(&token, slot);
        if (candidate->label == "rsa token") {
            return candidate;
        }
    }
    return {};
}

TEST_F(CryptokiSoftHsmTest, GeneratesAndSignsWithAnRsaKeyThatOpensslVerifies)
{
    const auto library = boost::make_shared<TestCryptoki>(softHsmLibrary);
    ASSERT_EQ(library->initialize(nullptr), CKR_OK);
    // Declared right after initialization, so it runs last of the guards here, also when an ASSERT
    // leaves the test early.
    cryptoki::ResourceCleaner finalize([&] { library->finalize(nullptr); });

    FakeToken token(library);
    const auto device = rsaToken(token, *library);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->id, device->model + " " + device->serial);

    CK_SESSION_HANDLE session = 0;
    // The guard exists before the session does and captures the handle by reference, so it sees
    // the value set later. Zero is no valid handle and means that nothing was opened.
    cryptoki::ResourceCleaner close([&] {
        if (session != 0) {
            library->closeSession(session);
        }
    });
    // PKCS#11 demands CKF_SERIAL_SESSION on every open.
    ASSERT_EQ(library->openSession(
                  device->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    // A copy that can be modified, because the PKCS#11 call takes a non-const pointer. The PIN
    // goes by length, without its closing zero.
    std::string pin = softtoken::testing::userPin;
    ASSERT_EQ(library->login(session,
                             CKU_USER,
                             reinterpret_cast<CK_UTF8CHAR *>(pin.data()),
                             static_cast<CK_ULONG>(pin.size())),
              CKR_OK);

    CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BBOOL yes = CK_TRUE;
    // Two bytes with no closing zero, so sizeof gives exactly the id "k1" that is read back below.
    // Both halves carry it.
    unsigned char id[] = {'k', '1'};
    // Neither template sets CKA_TOKEN, so the keys are session objects and vanish when the session
    // closes. The counts 3 and 2 in the call below must follow the lengths of these arrays.
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_ID, id, sizeof id},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_ID, id, sizeof id},
    };
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(
        library->generateKeyPair(
            session, &generation, publicTemplate, 3, privateTemplate, 2, &publicKey, &privateKey),
        CKR_OK);

    // The key is found again by class, as the token code finds containers.
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search{CKA_CLASS, &publicClass, sizeof publicClass};
    // A session can have one search at a time, and it stays active until findObjectsFinal, so the
    // three calls belong together.
    ASSERT_EQ(library->findObjectsInit(session, &search, 1), CKR_OK);
    CK_OBJECT_HANDLE found[128];
    CK_ULONG count = 0;
    ASSERT_EQ(library->findObjects(session, found, 128, &count), CKR_OK);
    ASSERT_EQ(library->findObjectsFinal(session), CKR_OK);
    // The token is made anew for each test, so the pair just generated is the only one a search
    // can find.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(attribute(*library, session, found[0], CKA_ID), "k1");

    std::string data = "document bytes";
    // This mechanism hashes with SHA-256 on the token, so the data itself is passed and not its
    // digest.
    CK_MECHANISM signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(library->signInit(session, &signing, privateKey), CKR_OK);
    std::vector<CK_BYTE> signature(512);
    // Holds the buffer size going in and the signature size coming out: 2048 bits make 256 of the
    // 512 bytes, and the resize below drops the rest.
    CK_ULONG length = static_cast<CK_ULONG>(signature.size());
    ASSERT_EQ(library->sign(session,
                            reinterpret_cast<CK_BYTE *>(data.data()),
                            static_cast<CK_ULONG>(data.size()),
                            signature.data(),
                            &length),
              CKR_OK);
    signature.resize(length);
    EXPECT_EQ(library->logout(session), CKR_OK);

    // OpenSSL checks the signature with the public key read from the token.
    const std::string modulus = attribute(*library, session, publicKey, CKA_MODULUS);
    // Read after the logout, which works because a public key needs no login. The exponent was not
    // in the template, so the library's own choice has to be fetched.
    const std::string exponent = attribute(*library, session, publicKey, CKA_PUBLIC_EXPONENT);
    RSA *rsa = RSA_new();
    // PKCS#11 stores both numbers big-endian, as BN_bin2bn expects them. The RSA object takes over
    // both BIGNUMs, so they must not be freed here.
    RSA_set0_key(rsa,
                 BN_bin2bn(reinterpret_cast<const unsigned char *>(modulus.data()),
                           static_cast<int>(modulus.size()),
                           nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char *>(exponent.data()),
                           static_cast<int>(exponent.size()),
                           nullptr),
                 nullptr);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_new(), &EVP_PKEY_free);
    // The key takes over the RSA object in turn, so its deleter frees the whole chain and a
    // separate RSA_free would free it twice.
    EVP_PKEY_assign_RSA(key.get(), rsa);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
    // Only 1 means a match; a wrong signature gives 0 and other errors can be negative, so the
    // result is compared with 1 and not tested as a truth value.
    EXPECT_EQ(EVP_DigestVerify(context.get(),
                               signature.data(),
                               signature.size(),
                               reinterpret_cast<const unsigned char *>(data.data()),
                               data.size()),
              1);
}

TEST_F(CryptokiSoftHsmTest, OffersOnlySha256AndTakesTheRightPinAfterAWrongOne)
{
    const auto library = boost::make_shared<TestCryptoki>(softHsmLibrary);
    ASSERT_EQ(library->initialize(nullptr), CKR_OK);
    cryptoki::ResourceCleaner finalize([&] { library->finalize(nullptr); });
    FakeToken token(library);
    const auto device = rsaToken(token, *library);
    ASSERT_TRUE(device);
    EXPECT_EQ(cryptoki::Provider(device).algorithms(), std::set<std::string>{"sha256"});

    // The error lines take the edition of the user configuration.
    const auto config = PathRegistry::userConfigFile();
    boost::filesystem::create_directories(config.parent_path());
    // Written before the first login, because the text of a login error depends on it.
    std::ofstream(config.string())
        << R"({"type":"core","state":"running","format":{"type":"core",)"
        << R"("version":"1.3.12.0","category":"orvalen.plugin"}})";
    // Takes its place after the finalize guard, so it is destroyed earlier and closes its session
    // while the library is still initialized.
    const cryptoki::TokenSession session(library, device->slot);
    cryptoki::TokenAuthHandle handle(*device, session.handle());
    handle.login("wrong");
    EXPECT_EQ(handle.status(), 1);
    EXPECT_NE(handle.errorText().find(L"Неверный ПИН"), std::wstring::npos);
    // The same handle and session are used again: a wrong PIN leaves both usable, and a successful
    // login resets the status to 0 and clears the earlier error text.
    handle.login(softtoken::testing::userPin);
    EXPECT_EQ(handle.status(), 0);
    EXPECT_EQ(handle.errorText(), L"");
}

} // namespace
