// Writing, finding and deleting certificate objects on the soft token, read back with
// pkcs11-tool.

#include "certificate_objects_fixture.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/certificate.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/ssl/certificate.h"
#include "crypto/wincrypt/certificate.h"
#include "shared/encoding.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::cryptoki::testing;
using softtoken::testing::userPin;

namespace {

/// The one-line form of a DER name, as openssl prints it.
std::string nameText(const std::string &der)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
    // d2i_X509_NAME moves the pointer it is given past what it read, so it gets a local one. The
    // deleter frees the name on both ways out.
    std::unique_ptr<X509_NAME, void (*)(X509_NAME *)> name(
        d2i_X509_NAME(nullptr, &bytes, static_cast<long>(der.size())), &X509_NAME_free);
    if (!name) {
        // No issuer expected in these tests reads like this, so bytes that cannot be parsed fail
        // the comparison.
        return "not a name";
    }
    char text[256] = {};
    X509_NAME_oneline(name.get(), text, sizeof text);
    return text;
}

using TokenObjects = CertificateObjectsTest;

struct ContainerCase
{
    const wchar_t *container;
    std::vector<std::string> keyId; ///< how the key was put on the token; none: no key
    const char *listedId;           ///< pkcs11-tool's ID line; "" when there is none
};

TEST_F(TokenObjects, AWrittenCertificateCarriesItsNamesALabelAndTheContainersId)
{
    // The listed id is the hex of the id's bytes: "signer" is 73 69 67 6e 65 72. The name 00FF10
    // must become the three bytes 00 FF 10 and not its six characters, which would be listed as
    // 303046463130.
    const ContainerCase cases[] = {
        {L"", {}, ""},
        {L"signer", {"--id", "signer"}, "7369676e6572"},
        // The listing shows a binary id in hex; that name stands for the id itself.
        {L"00FF10", {"--id-hex", "00FF10"}, "00ff10"},
    };
    int serial = 0x1001;
    for (const auto &each : cases) {
        SCOPED_TRACE(wideToUtf8(each.container));
        // The serial goes up first, so the first round writes "Writer 4098". The loop deletes
        // nothing, so each subject has to be unique for withSubject to pick this round's object.
        const std::string subject = "Writer " + std::to_string(++serial);
        const auto issued = issue(subject, std::to_string(serial));
        if (!each.keyId.empty()) {
            importKey(issued, each.keyId);
        }
        const auto dev = device();
        const auto listedBefore = token->certificates(*dev).size();
        const int finalizedBefore = token->counts->finalize;
        bool written = false;
        // withPins hands back what the call raised, so the result of the call has to leave through
        // a variable outside the lambda.
        const auto failure = withPins({userPin}, [&] {
            written = token->addCertificate(*dev, ssl::Certificate(issued.der), each.container);
        });
        ASSERT_FALSE(failure) << describe(failure);
        EXPECT_TRUE(written);
        // The lists and the library were dropped: the next listing reads the token anew.
        EXPECT_EQ(token->counts->finalize, finalizedBefore + 1);
        // The device is asked for again because the write dropped the lists that dev came from.
        EXPECT_EQ(token->certificates(*device()).size(), listedBefore + 1);

        const auto listed = listedCertificates(libraryFile);
        ASSERT_EQ(listed.size(), listedBefore + 1);
        const auto object = withSubject(listed, subject);
        ASSERT_FALSE(object.empty());
        // The tool prints no ID line for a certificate without an id; at() would throw then, so a
        // missing entry is read as empty.
        EXPECT_EQ(object.count("ID") ? object.at("ID") : "", each.listedId);
        EXPECT_EQ(object.count("label") ? object.at("label") : "", subject);

        // The issuer's DER as the token keeps it, read by a client of its own.
        {
            softtoken::testing::Pkcs11Session reader(library(), 0, false);
            static const CK_ULONG certificateClass = CKO_CERTIFICATE;
            const auto objects =
                reader.find({softtoken::testing::ulongAttribute(CKA_CLASS, certificateClass)});
            ASSERT_EQ(objects.size(), listedBefore + 1);
            // A set, so a single entry means that all the certificates have this issuer; one that
            // cannot be parsed would add a second entry.
            std::set<std::string> issuers;
            for (const auto handle : objects) {
                issuers.insert(nameText(reader.attribute(handle, CKA_ISSUER)));
            }
            EXPECT_EQ(issuers, (std::set<std::string>{"/CN=Test CA"}));
        }
        unload();
    }
    // Three rounds, each with a login of its own, leave at least three logouts.
    EXPECT_TRUE(traced("C_Logout").size() >= 3);
}

TEST_F(TokenObjects, AFailedWriteRaisesTheTokensResultAndResetsNothing)
{
    const auto issued = issue("Refused", "7");
    // One device serves all the cases: a failed write must not reset the library, so it stays
    // usable.
    const auto dev = device();

    struct Injected
    {
        const char *function;
        const char *result;
    };

    // Results once taken as harmless (a slot, a general or a function failure) fail the
    // write like any other; the order-of-release check below reads the last case.
    for (const Injected &each : {Injected{"C_OpenSession", "0x3"},
                                 Injected{"C_OpenSession", "0x5"},
                                 Injected{"C_Login", "0x6"},
                                 Injected{"C_CreateObject", "0x6"},
                                 Injected{"C_CreateObject", "0x5"},
                                 Injected{"C_CreateObject", "0x150"}}) {
        const std::string result = each.result;
        SCOPED_TRACE(std::string(each.function) + " " + result);
        // Gives a rule such as "* C_Login 0x6 1" and replaces the one before it.
        writeFile("inject.txt", std::string("* ") + each.function + " " + result + " 1\n");
        const int finalizedBefore = token->counts->finalize;
        bool written = false;
        const auto failure = withPins({userPin}, [&] {
            written = token->addCertificate(*dev, ssl::Certificate(issued.der), L"");
        });
        // With base 16, stoul also takes the 0x prefix: "0x150" gives 336, the number that
        // errorCode gets.
        EXPECT_EQ(codeOf<cryptoki::exception::CryptokiException>(failure),
                  cryptoki::errorCode(std::stoul(result, nullptr, 16)));
        EXPECT_FALSE(written);
        EXPECT_EQ(token->counts->finalize, finalizedBefore);
    }
    // Logout before close on the way out.
    std::vector<std::string> tail;
    // Keeps these three calls in the order of the trace. The last case fails in C_CreateObject,
    // when the login has already succeeded, so its way out has both a logout and a close to show.
    // A case failing in C_Login placed after it would change the last three entries.
    for (const auto &line : lines(trace)) {
        for (const char *function : {" C_CreateObject ", " C_Logout ", " C_CloseSession "}) {
            if (line.find(function) != std::string::npos) {
                tail.push_back(function);
            }
        }
    }
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
              (std::vector<std::string>{" C_CreateObject ", " C_Logout ", " C_CloseSession "}));
    // None of the six failures may leave an object on the token.
    EXPECT_TRUE(listedCertificates(libraryFile).empty());
}

TEST_F(TokenObjects, DeletingRemovesEveryCopyAndAMissingCertificateIs30019WithoutAPin)
{
    // The first byte of this serial has its top bit set, so DER puts a zero byte before it: 00 80
    // AB 01. Matching must cope with certificate classes that differ in keeping that byte.
    const auto issued = issue("Copied", "0x80AB01");
    const auto other = issue("Kept", "0x80AB02");
    importCertificate(other);
    // Two objects with the same certificate but different ids and labels, so the delete has to go
    // by the certificate itself. Together with the one to be kept that makes three.
    for (const char *id : {"01", "02"}) {
        tool(libraryFile,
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
    ASSERT_EQ(listedCertificates(libraryFile).size(), 3u);
    const auto dev = device();
    EXPECT_EQ(token->certificates(*dev).size(), 3u);

    bool deleted = false;
    std::size_t dialogs = 0;
    auto failure = withPins(
        {userPin},
        [&] {
            deleted = token->deleteCertificate(
                *dev, wincrypt::Certificate(issued.der, crypto::ICertificate::Der));
        },
        &dialogs);
    ASSERT_FALSE(failure) << describe(failure);
    EXPECT_TRUE(deleted);
    // One PIN entry covers both deletions, as they share a login.
    EXPECT_EQ(dialogs, 1u);
    EXPECT_EQ(traced("C_DestroyObject").size(), 2u);
    const auto left = listedCertificates(libraryFile);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().at("subject"), "DN: CN=Kept");
    // Two of the three are gone; a count of 3 here would come from the list read before the
    // delete.
    EXPECT_EQ(token->certificates(*device()).size(), 1u) << "lists dropped";

    // Gone now: 30019 before any PIN.
    const auto logins = traced("C_Login").size();
    deleted = true;
    failure = withPins(
        {userPin},
        [&] { deleted = token->deleteCertificate(*device(), ssl::Certificate(issued.der)); },
        &dialogs);
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30019);
    // withPins sets this count anew on each call, so it is 0 although the delete above left 1.
    EXPECT_EQ(dialogs, 0u);
    EXPECT_EQ(traced("C_Login").size(), logins);
}

TEST_F(TokenObjects, ADeleteFailureRaisesTheTokensResult)
{
    const auto issued = issue("Stuck", "9");
    importCertificate(issued);
    // The fault hits the deletion itself, after the certificate has been found and the PIN given,
    // so the object must still be there at the end.
    writeFile("inject.txt", "* C_DestroyObject 0x6 1\n");
    const auto failure = withPins(
        {userPin}, [&] { token->deleteCertificate(*device(), ssl::Certificate(issued.der)); });
    EXPECT_EQ(codeOf<cryptoki::exception::CryptokiException>(failure), cryptoki::errorCode(6));
    EXPECT_EQ(listedCertificates(libraryFile).size(), 1u);
}

// One way in which a certificate and its key may lie on the token, and what the two lookups must
// make of it.
struct LookupCase
{
    const char *name;
    const char *algorithm;
    std::vector<std::string> keyId;  ///< the key's id; none: no key on the token
    std::vector<std::string> certId; ///< the certificate object's id
    const wchar_t *container;        ///< expected; null: none
    // Compared only when a container is expected; the 0 in the row without a key is not read.
    unsigned long keyType;
    bool offered; ///< findCertificate gives the token's copy
};

TEST_F(TokenObjects, FindsTheTokensCopyAndTheContainerOfItsKey)
{
    // The rows cover a key found by the shared id, a key found by its value when the id is
    // different or missing, no key at all, and an RSA pair, whose container is found though the
    // certificate is not offered.
    const LookupCase cases[] = {
        {"by id",
         "gost2012_256",
         {"--id", "signer"},
         {"--id", "signer"},
         L"signer",
         CKK_GOSTR3410,
         true},
        // The certificate's id names no key: the key is found by its value; a binary id is
        // shown as the listing shows it.
        {"by value",
         "gost2012_256",
         {"--id-hex", "00FF10"},
         {"--id", "elsewhere"},
         L"00FF10",
         CKK_GOSTR3410,
         true},
        {"no id", "gost2012_256", {"--id", "bare"}, {}, L"bare", CKK_GOSTR3410, true},
        {"no key", "gost2012_256", {}, {"--id", "lonely"}, nullptr, 0, true},
        // Certificates of RSA keys are listed but not offered.
        {"rsa", "rsa", {"--id", "rsa"}, {"--id", "rsa"}, L"rsa", CKK_RSA, false},
    };
    int serial = 0x800000;
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        // The subject is the same in every row; the serial changes, and from 0x800001 on it has
        // the top bit set, which the check of the two serial forms below needs.
        const auto issued = issue("Lookup", std::to_string(++serial), each.algorithm);
        if (!each.keyId.empty()) {
            importKey(issued, each.keyId);
        }
        importCertificate(issued, each.certId);
        // The reset comes after the objects are on the token, so the lookups do not work on lists
        // read earlier.
        token->setCacheMode(false, true);
        const auto dev = device();
        // Either class of certificate finds it, though one keeps the serial's sign byte.
        ssl::Certificate fromSsl(issued.der);
        wincrypt::Certificate fromWincrypt(issued.der, crypto::ICertificate::Der);
        // Guards the premise of the loop: with equal serial bytes the second certificate would
        // test nothing new.
        EXPECT_NE(fromSsl.serialNumber(), fromWincrypt.serialNumber());
        // The casts give both pointers one type, without which the braced list could not be looped
        // over.
        for (crypto::ICertificate *certificate :
             {static_cast<crypto::ICertificate *>(&fromSsl),
              static_cast<crypto::ICertificate *>(&fromWincrypt)}) {
            // A start value that no row expects. Zero would not do, because CKK_RSA is 0 and an
            // untouched variable would pass for a result.
            unsigned long keyType = 0xFFFF;
            const auto container = token->findContainer(*dev, *certificate, &keyType);
            if (each.container) {
                ASSERT_TRUE(container);
                EXPECT_EQ(*container, each.container);
                EXPECT_EQ(keyType, each.keyType);
            } else {
                EXPECT_FALSE(container);
                // When there is no key, the caller's variable must stay as it was.
                EXPECT_EQ(keyType, 0xFFFFu);
            }
            const auto copy = token->findCertificate(*dev, *certificate);
            EXPECT_EQ(bool(copy), each.offered);
            if (copy) {
                ASSERT_TRUE(copy->asCryptoki());
                EXPECT_EQ(copy->encoded(), issued.der);
                // Compares the optionals themselves, so the row without a key passes when both are
                // empty.
                EXPECT_TRUE(copy->container() == container);
            }
        }
        // Neither lookup logs in, so finding a certificate or its container needs no PIN.
        EXPECT_TRUE(traced("C_Login").empty());
        // A new token with the same model and serial number takes the place of the old one, so no
        // key or certificate of this row can answer for the next. The reset below then drops what
        // the library had read.
        admin({"delete-token", "--slot", "0"});
        makeToken(0, "Rutoken ECP", "store", "4001");
        token->setCacheMode(false, true);
    }
}

TEST_F(TokenObjects, ACertificateOfAnotherIssuerWithTheSameSerialIsNotFound)
{
    const auto onToken = issue("Held", "0x80AB01");
    // The serial is the same and only the names and the key differ, so a lookup by serial alone
    // would take this one for the certificate on the token.
    const auto stranger = issue("Stranger", "0x80AB01", "gost2012_256", "Other CA");
    importKey(onToken, {"--id", "held"});
    importCertificate(onToken, {"--id", "held"});
    const auto dev = device();
    EXPECT_TRUE(token->findCertificate(*dev, ssl::Certificate(onToken.der)));
    EXPECT_FALSE(token->findCertificate(*dev, ssl::Certificate(stranger.der)));
    EXPECT_FALSE(token->findContainer(*dev, ssl::Certificate(stranger.der), nullptr));
    const auto failure = withPins(
        {userPin}, [&] { token->deleteCertificate(*dev, ssl::Certificate(stranger.der)); });
    // Deleting follows the same match: the stranger is reported as missing and the certificate
    // with its serial survives.
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30019);
    EXPECT_EQ(listedCertificates(libraryFile).size(), 1u);
}

TEST_F(TokenObjects, InstallWritesBesideTheNamedContainer)
{
    const auto issued = issue("Installed", "0x51");
    importKey(issued, {"--id-hex", "A0B1"});
    const auto dev = device();
    // Made from the DER alone; nothing is on the token until install writes it.
    cryptoki::Certificate held(dev, issued.der);
    bool written = false;
    const auto failure =
        withPins({userPin}, [&] { written = held.install(*held.provider(false), L"A0B1"); });
    ASSERT_FALSE(failure) << describe(failure);
    EXPECT_TRUE(written);
    const auto listed = listedCertificates(libraryFile);
    ASSERT_EQ(listed.size(), 1u);
    // The name A0B1 stood for the two bytes A0 B1, the id of the key imported above, and the
    // certificate gets that same id.
    EXPECT_EQ(listed.front().at("ID"), "a0b1");
    // If no container was found, the fallback text fails the comparison instead of an exception
    // ending the test.
    EXPECT_EQ(held.container().value_or(L"none"), L"A0B1");
}

TEST_F(TokenObjects, ANamedContainerMustHoldTheCertificatesOwnKey)
{
    const auto mine = issue("Mine", "0x61");
    const auto other = issue("Other", "0x62");
    importKey(mine, {"--id", "mine"});
    importKey(other, {"--id", "other"});
    // The other key lies on the token twice, under a text id and a binary one, so both ways of
    // naming a container lead to a key that is not the certificate's.
    importKey(other, {"--id-hex", "00FF11"});
    const auto dev = device();

    // A row with a code other than 0 must be refused with that code; listedId is read only for
    // rows that are written.
    struct Case
    {
        const wchar_t *container;
        int code; ///< 0: written
        const char *listedId;
    };

    // "nobody" names no key at all, and "MINE" differs from "mine" in every byte (4d against 6d
    // for the first). The hex for the token's own id spells "Rutoken ECP 4001", its model and
    // serial number.
    const Case cases[] = {
        {L"other", 30005, ""},
        {L"00FF11", 30005, ""},
        {L"nobody", 30005, ""},
        {L"MINE", 30005, ""}, // ids are compared as bytes
        // The token's own id marks a certificate of the token as a whole: no key is asked.
        {L"Rutoken ECP 4001", 0, "5275746f6b656e204543502034303031"},
        {L"mine", 0, "6d696e65"},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(wideToUtf8(each.container));
        // The trace is not emptied between rows, so a refusal is shown by counts that do not move.
        const auto createdBefore = traced("C_CreateObject").size();
        const auto loginsBefore = traced("C_Login").size();
        bool written = false;
        std::size_t dialogs = 0;
        const auto failure = withPins(
            {userPin},
            [&] {
                written = token->addCertificate(*dev, ssl::Certificate(mine.der), each.container);
            },
            &dialogs);
        if (each.code != 0) {
            EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), each.code);
            EXPECT_FALSE(written);
            EXPECT_EQ(dialogs, 0u) << "refused before the PIN";
            EXPECT_EQ(traced("C_Login").size(), loginsBefore);
            EXPECT_EQ(traced("C_CreateObject").size(), createdBefore);
            EXPECT_TRUE(listedCertificates(libraryFile).empty());
            continue;
        }
        ASSERT_FALSE(failure) << describe(failure);
        EXPECT_TRUE(written);
        const auto listed = listedCertificates(libraryFile);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed.front().count("ID") ? listed.front().at("ID") : "", each.listedId);
        // Taken off again, because each written row expects to find exactly one certificate on the
        // token.
        tool(libraryFile,
             {"--login",
              "--pin",
              userPin,
              "--delete-object",
              "--type",
              "cert",
              "--id",
              each.listedId});
        ASSERT_TRUE(listedCertificates(libraryFile).empty());
    }
}

} // namespace
