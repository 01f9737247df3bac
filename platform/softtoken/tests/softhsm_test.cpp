#include "fixture.h"
#include "testing/child_process.h"

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::softtoken::testing {

namespace {

constexpr char softHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

using SoftTokenSoftHsmTest = SoftTokenTest;

// SoftHSM2 loads through the same client helper, so token-module tests can run their RSA
// paths against an independent PKCS#11 implementation too.
TEST_F(SoftTokenSoftHsmTest, LoadsThroughTheClientHelperAndSignsWithRsa)
{
    if (::access(softHsmLibrary, R_OK) != 0) {
        GTEST_SKIP() << "softhsm2 is not installed";
    }
    const std::string tokens = work() + "/softhsm-tokens";
    ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
    const std::string conf = writeFile("softhsm2.conf",
                                       "directories.tokendir = " + tokens
                                           + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    const auto made = plugin::testing::runProgram(
        "/usr/bin/softhsm2-util",
        {"--init-token", "--free", "--label", "smoke", "--so-pin", soPin, "--pin", userPin});
    ASSERT_EQ(made.exitCode, 0) << made.errors;

    Pkcs11Library module(softHsmLibrary);
    ASSERT_TRUE(module.loaded());
    CK_SLOT_ID slot = 0;
    bool found = false;
    for (const CK_SLOT_ID candidate : module.slots()) {
        CK_TOKEN_INFO info;
        if (module->C_GetTokenInfo(candidate, &info) == CKR_OK
            && trimmed(info.label, sizeof info.label) == "smoke") {
            slot = candidate;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    Pkcs11Session session(module, slot);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    static const CK_ULONG bits = 2048;
    const std::string exponent("\x01\x00\x01", 3);
    std::vector<CK_ATTRIBUTE> publicTemplate{boolAttribute(CKA_TOKEN, false),
                                             boolAttribute(CKA_VERIFY, true),
                                             ulongAttribute(CKA_MODULUS_BITS, bits),
                                             bytesAttribute(CKA_PUBLIC_EXPONENT, exponent)};
    std::vector<CK_ATTRIBUTE> privateTemplate{boolAttribute(CKA_TOKEN, false),
                                              boolAttribute(CKA_SIGN, true)};
    CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(session->C_GenerateKeyPair(session.handle(),
                                         &generation,
                                         publicTemplate.data(),
                                         publicTemplate.size(),
                                         privateTemplate.data(),
                                         privateTemplate.size(),
                                         &publicKey,
                                         &privateKey),
              CKR_OK);
    std::string data = "signed by softhsm";
    std::string signature = session.sign(CKM_SHA256_RSA_PKCS, privateKey, data);
    EXPECT_EQ(signature.size(), 256u);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(session->C_VerifyInit(session.handle(), &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(session->C_Verify(session.handle(),
                                reinterpret_cast<CK_BYTE *>(data.data()),
                                data.size(),
                                reinterpret_cast<CK_BYTE *>(signature.data()),
                                signature.size()),
              CKR_OK);
    ::unsetenv("SOFTHSM2_CONF");
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
