// Whether a token container still holds a certificate's key, read from the soft token.

#include "crypto/cryptoki/container_key.h"

#include "crypto/ssl/certificate.h"
#include "token_fixture.h"

#include <gtest/gtest.h>

using namespace orvalen::plugin;
using cryptoki::testing::TestToken;
using softtoken::testing::userPin;

namespace {

// The token is released in TearDown before the base class cleans up, whether or not the test got
// as far as creating it.
class ContainerKeyTest : public cryptoki::testing::TokenTest
{
protected:
    void TearDown() override
    {
        token.reset();
        TokenTest::TearDown();
    }

    std::string gostKey(const std::string &name)
    {
        // Returns the path of the key file, which the import and the certificate request both use.
        const std::string key = work() + "/" + name + ".key";
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
        return key;
    }

    std::unique_ptr<TestToken> token;
};

TEST_F(ContainerKeyTest, OnlyTheContainerWithTheCertificatesKeyHoldsIt)
{
    makeToken(0, "Rutoken ECP", "keys", "6001");
    const std::string mine = gostKey("mine");
    const std::string other = gostKey("other");
    // Each container is a key pair filed under its own id. The two keys are of the same algorithm,
    // so only the key value can tell the containers apart.
    admin({"import-key", "--slot", "0", "--key", mine, "--id", "mine"},
          std::string(userPin) + "\n");
    admin({"import-key", "--slot", "0", "--key", other, "--id", "other"},
          std::string(userPin) + "\n");
    const std::string pem = work() + "/mine.pem";
    openssl({"req",
             "-x509",
             "-new",
             "-key",
             mine,
             "-subj",
             "/CN=mine",
             "-md_gost12_256",
             "-days",
             "2",
             "-out",
             pem});
    // The certificate is self-signed with the key "mine" and is never written to the token, so the
    // answers below rest on the keys alone.
    ssl::Certificate certificate(openssl({"x509", "-in", pem, "-outform", "DER"}));

    token = std::make_unique<TestToken>(vendorCopy("librtpkcs11ecp.so"), session);
    const auto devices = token->devices();
    ASSERT_EQ(devices.size(), 1u);
    const auto &device = **devices.begin();
    EXPECT_TRUE(cryptoki::containerHoldsKey(device, "mine", certificate));
    EXPECT_FALSE(cryptoki::containerHoldsKey(device, "other", certificate));
    // An id that no key carries and an empty id must both give a plain false, not an exception.
    EXPECT_FALSE(cryptoki::containerHoldsKey(device, "gone", certificate));
    EXPECT_FALSE(cryptoki::containerHoldsKey(device, "", certificate));
}

} // namespace
