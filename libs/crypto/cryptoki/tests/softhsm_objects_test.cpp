// Writing and deleting certificate objects on SoftHSM2, read back with pkcs11-tool.

#include "certificate_objects_fixture.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/device.h"
#include "crypto/cryptoki/device_certificate_store.h"
#include "crypto/ssl/certificate.h"
#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::cryptoki::testing;
using softtoken::testing::userPin;

namespace {

// Each test gets a new SoftHSM2 token labelled "objects" and works on it from two sides: through
// hsm and hsmDevice, the code being tested, and through tool(), which writes to the same token
// from outside. Key pairs go on through tool(); calls that may ask for a PIN run inside withPins,
// which plays the dialogs and hands back a failure for the test to examine. SOFTHSM2_CONF joins
// the two sides, so it is set before either starts and cleared only after hsm is gone.
constexpr char softHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

class SoftHsmObjects : public CertificateObjectsTest
{
protected:
    void SetUp() override
    {
        CertificateObjectsTest::SetUp();
        // A skip in the base fixture returns only from the base's own SetUp, so it has to be asked
        // about here or the setup would carry on.
        if (IsSkipped()) {
            return;
        }
        if (::access(softHsmLibrary, R_OK) != 0) {
            GTEST_SKIP() << "softhsm2 is not installed";
        }
        const std::string tokens = work() + "/softhsm-tokens";
        ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
        const std::string conf =
            writeFile("softhsm2.conf",
                      "directories.tokendir = " + tokens
                          + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        const auto made = orvalen::plugin::testing::runProgram("/usr/bin/softhsm2-util",
                                                               {"--init-token",
                                                                "--free",
                                                                "--label",
                                                                "objects",
                                                                "--so-pin",
                                                                softtoken::testing::soPin,
                                                                "--pin",
                                                                userPin});
        ASSERT_EQ(made.exitCode, 0) << made.errors;
        // The library is loaded only now, when the configuration is in the environment and the
        // token exists on disk.
        hsm = std::make_unique<TestToken>(softHsmLibrary, session);
        std::vector<CK_SLOT_ID> slots;
        ASSERT_EQ(hsm->cryptoki()->slotList(CK_TRUE, slots), CKR_OK);
        for (const CK_SLOT_ID slot : slots) {
            auto candidate = cryptoki::makeDevice(hsm.get(), slot);
            // The token is picked by its label, because --free leaves the choice of slot to
            // SoftHSM2 and the number is not known in advance.
            if (candidate->label == "objects") {
                hsmDevice = candidate;
            }
        }
        ASSERT_TRUE(hsmDevice);
    }

    void TearDown() override
    {
        // The device was made with a plain pointer to hsm, so it is released first. Both go before
        // the configuration variable is cleared.
        hsmDevice.reset();
        hsm.reset();
        ::unsetenv("SOFTHSM2_CONF");
        CertificateObjectsTest::TearDown();
    }

    /// Writes the private and public key of `issued` with the hex `CKA_ID`.
    void importKeyPair(const Issued &issued, const std::string &idHex)
    {
        // The id is part of the file name, so pairs imported under different ids do not overwrite
        // each other's public key.
        const std::string publicKey = work() + "/" + idHex + "-public.der";
        openssl({"pkey", "-in", issued.key, "-pubout", "-outform", "DER", "-out", publicKey});
        // make_pair turns both literals into const char pointers, which gives the two elements one
        // type, as a braced list in a range-for requires.
        for (const auto &[file, type] :
             {std::make_pair(issued.key, "privkey"), std::make_pair(publicKey, "pubkey")}) {
            // Nothing but the shared id links the two objects on the token. The login is needed
            // because one of them is a private key.
            tool(softHsmLibrary,
                 {"--login",
                  "--pin",
                  userPin,
                  "--write-object",
                  file,
                  "--type",
                  type,
                  "--id",
                  idHex});
        }
    }

    // Declared before the device, so that even implicit destruction, which runs in reverse order,
    // releases the device first.
    std::unique_ptr<TestToken> hsm;
    boost::shared_ptr<cryptoki::Device> hsmDevice;
};

TEST_F(SoftHsmObjects, WritesTheCertificatesNamesAndDeletesEveryCopy)
{
    // The serial's first byte has its top bit set, so DER writes 0x80AB01 with a leading zero
    // byte, as 00 80 AB 01, to keep it positive.
    const auto issued = issue("Hsm Writer", "0x80AB01", "rsa");
    const auto copied = issue("Hsm Copied", "0x80AB02", "rsa");
    // A certificate goes beside its own key: the pair under the container's id first.
    importKeyPair(issued, "68736d206b6579");
    bool written = false;
    auto failure = withPins({userPin}, [&] {
        // The container name is the pair's id as text: the bytes 68 73 6d 20 6b 65 79 spell "hsm
        // key". The certificate is therefore expected under that same id in the listing.
        written = hsm->addCertificate(*hsmDevice, ssl::Certificate(issued.der), L"hsm key");
    });
    ASSERT_FALSE(failure) << describe(failure);
    EXPECT_TRUE(written);
    // This certificate has no key pair on the token and names no container, so it is written with
    // an empty id.
    failure = withPins({userPin},
                       [&] { hsm->addCertificate(*hsmDevice, ssl::Certificate(copied.der), L""); });
    ASSERT_FALSE(failure) << describe(failure);

    auto listed = listedCertificates(softHsmLibrary);
    ASSERT_EQ(listed.size(), 2u);
    const auto withId = withSubject(listed, "Hsm Writer");
    // A listing entry may lack the ID line, and at() would throw on the missing key, so a missing
    // id is read as an empty one.
    EXPECT_EQ(withId.count("ID") ? withId.at("ID") : "", "68736d206b6579");
    // The label comes from the certificate's subject, not from the container name passed in.
    EXPECT_EQ(withId.count("label") ? withId.at("label") : "", "Hsm Writer");
    const auto withoutId = withSubject(listed, "Hsm Copied");
    // Without this check a certificate missing from the listing would also pass the next line,
    // since an absent id reads as empty.
    ASSERT_FALSE(withoutId.empty());
    EXPECT_EQ(withoutId.count("ID") ? withoutId.at("ID") : "", "");

    // Two more copies of one certificate, written by pkcs11-tool: deleting removes all three.
    for (const char *id : {"01", "02"}) {
        tool(softHsmLibrary,
             {"--login",
              "--pin",
              userPin,
              "--write-object",
              issued.pem,
              "--type",
              "cert",
              "--id",
              id,
              "--label",
              std::string("copy ") + id});
    }
    ASSERT_EQ(listedCertificates(softHsmLibrary).size(), 4u);
    bool deleted = false;
    failure = withPins({userPin}, [&] {
        // Only the certificate is passed, with no id, so the copies are matched by content: the
        // ones under "hsm key", 01 and 02 all go, and of the four one stays.
        deleted = hsm->deleteCertificate(*hsmDevice, ssl::Certificate(issued.der));
    });
    ASSERT_FALSE(failure) << describe(failure);
    EXPECT_TRUE(deleted);
    listed = listedCertificates(softHsmLibrary);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(withSubject(listed, "Hsm Copied").empty());

    std::size_t dialogs = 0;
    failure = withPins(
        {userPin},
        [&] { hsm->deleteCertificate(*hsmDevice, ssl::Certificate(issued.der)); },
        &dialogs);
    // The refusal comes before the PIN is asked for: a PIN was ready, yet the dialog count stays
    // at zero.
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30019);
    EXPECT_EQ(dialogs, 0u);
}

TEST_F(SoftHsmObjects, FindsTheContainerOfAKeyMadeOnTheToken)
{
    const auto issued = issue("Hsm Key", "0x7A", "rsa");
    // The key pair goes on with its certificate's key, as an installed pair would be.
    tool(softHsmLibrary,
         {"--login",
          "--pin",
          userPin,
          "--write-object",
          issued.key,
          "--type",
          "privkey",
          "--id",
          "c0de"});
    const std::string publicKey = work() + "/hsm-public.der";
    openssl({"pkey", "-in", issued.key, "-pubout", "-outform", "DER", "-out", publicKey});
    tool(softHsmLibrary,
         {"--login",
          "--pin",
          userPin,
          "--write-object",
          publicKey,
          "--type",
          "pubkey",
          "--id",
          "c0de"});
    tool(softHsmLibrary,
         {"--login",
          "--pin",
          userPin,
          "--write-object",
          issued.pem,
          "--type",
          "cert",
          "--id",
          "c0de"});
    // CKK_RSA is 0, so the variable starts at another value; otherwise the check below would pass
    // even if the look-up never wrote to it.
    unsigned long keyType = 0xFFFF;
    // Called without withPins, so the look-up has to manage with what the token shows without a
    // login.
    const auto container = hsm->findContainer(*hsmDevice, ssl::Certificate(issued.der), &keyType);
    ASSERT_TRUE(container);
    // The id is the two bytes C0 DE, which are no readable text, so the container name is their
    // four upper-case hex digits.
    EXPECT_EQ(*container, L"C0DE") << "a binary id as the listing shows it";
    EXPECT_EQ(keyType, CKK_RSA);
    EXPECT_FALSE(hsm->findCertificate(*hsmDevice, ssl::Certificate(issued.der)))
        << "RSA-key certificates are not offered";
}

TEST_F(SoftHsmObjects, ACertificateOfAnRsaKeyAddedTwiceThroughTheStoreIsWrittenOnce)
{
    const auto issued = issue("Hsm Twice", "0x5A", "rsa");
    importKeyPair(issued, "c0de");
    // Two stores made before either write: neither snapshot knows the certificate, and the
    // token's own look-up does not offer certificates of RSA keys.
    cryptoki::DeviceCertificateStore first(hsmDevice);
    cryptoki::DeviceCertificateStore second(hsmDevice);
    auto failure = withPins({userPin}, [&] { first.addCertificate(ssl::Certificate(issued.der)); });
    ASSERT_FALSE(failure) << describe(failure);
    ASSERT_EQ(listedCertificates(softHsmLibrary).size(), 1u);
    EXPECT_FALSE(hsm->findCertificate(*hsmDevice, ssl::Certificate(issued.der)));

    std::size_t dialogs = 0;
    // The second store has to notice the certificate on the token itself at the time of writing.
    // It then succeeds quietly: no exception, no dialog, and still one object in the listing.
    failure = withPins(
        {userPin}, [&] { second.addCertificate(ssl::Certificate(issued.der)); }, &dialogs);
    ASSERT_FALSE(failure) << describe(failure);
    EXPECT_EQ(dialogs, 0u) << "nothing to write, so no PIN";
    EXPECT_EQ(listedCertificates(softHsmLibrary).size(), 1u);
    EXPECT_TRUE(second.findCertificate(ssl::Certificate(issued.der)));
}

} // namespace
