/*
 * Tests the encoding of signed attributes, the opening of a certificate's container key, CMS
 * signatures made with that key, and hashes signed and verified through a certificate. `keyed()`
 * creates a container with its certificate, binds the two and leaves `signer.pem` in the work
 * directory; `opensslVerify()` reads that file as the trusted certificate, so it has to exist
 * before a signature is checked. Refusals are told apart by exception type and numeric code.
 * Password prompts are counted through a callback whose context points at a local counter, and the
 * tests that register one clear it as their last step.
 */
#include "crypto/wincrypt/private_key.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/ssl/certificate.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/hash.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/tools.h"
#include "fixture.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "testing/descriptors.h"

#include <QCoreApplication>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvalen::plugin::wincrypt {
namespace {

using crypto::SignedAttribute;
using testing::hex;

// Kept in UTF-8 for `installProvider`. `Provider` and the CryptoAPI take wide names, so it passes
// through `utf8ToWide` there and back through `wideToUtf8` in comparisons.
const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

// Gives 0 when the attributes are accepted, otherwise the code of the CryptoException. Exceptions
// of other types pass through, so an overflowing time cannot be tested with it. The list is taken
// by value because normalizing rewrites it in place.
int attributeError(std::vector<SignedAttribute> attributes)
{
    try {
        normalizeAttributes(attributes);
        return 0;
    } catch (const crypto::exception::CryptoException &error) {
        return error.code().value();
    }
}

// Normalizing replaces the value inside the vector, so the one-element copy is read back after the
// call. The result is the encoding in hex, tag first, then length and content: the INTEGER -5
// gives 02 01 fb.
std::string normalized(const SignedAttribute &attribute)
{
    std::vector<SignedAttribute> attributes{attribute};
    normalizeAttributes(attributes);
    return hex(attributes.front().value);
}

// Adds the 2012 CSP under type 80 to the base fixture, so a test can create containers in it at
// once. Tests of other providers install those themselves.
class PrivateKeyTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        installProvider(kCp2012, 80);
    }

    /// A certificate whose key lives in a container of the CryptoPro 2012 CSP, bound to it.
    boost::shared_ptr<Certificate> keyed(const std::wstring &container)
    {
        const std::string der =
            containerWithCertificate(utf8ToWide(kCp2012), container, 80, "gost2012_256");
        auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
        const Provider provider(80, utf8ToWide(kCp2012), boost::none);
        // EXPECT is needed here, as the ASSERT macros return without a value and do not compile in
        // a function that returns a pointer. A failed link is therefore reported, but the test
        // goes on with the unbound certificate.
        EXPECT_TRUE(certificate->linkToContainer(provider, container));
        writeFile("signer.der", der);
        // The DER file is converted because `-CAfile` takes PEM. Both file names are fixed, so a
        // second call in one test would replace the certificate that `opensslVerify` trusts.
        openssl({"x509",
                 "-inform",
                 "DER",
                 "-in",
                 (work() / "signer.der").string(),
                 "-out",
                 (work() / "signer.pem").string()});
        return certificate;
    }

    /// Checks a CMS signature with openssl, the content given for a detached one.
    std::string
    opensslVerify(const std::string &signature, const std::string &content, bool detached)
    {
        // The signer's own certificate serves as the trust root. `-binary` stops openssl from
        // translating line ends, without which the content could not be compared byte for byte.
        std::vector<std::string> arguments{"cms",
                                           "-verify",
                                           "-binary",
                                           "-inform",
                                           "DER",
                                           "-in",
                                           writeFile("signature.der", signature),
                                           "-CAfile",
                                           (work() / "signer.pem").string(),
                                           "-out",
                                           (work() / "verified.bin").string()};
        // An attached signature carries its content, so `content` is left unused for it; a
        // detached one cannot be checked until openssl is given the same bytes separately.
        if (detached) {
            arguments.insert(arguments.end(), {"-content", writeFile("content.bin", content)});
        }
        openssl(arguments);
        // openssl writes the content it has verified to `-out`. Comparing this result with the
        // original shows that the signature holds and, for an attached one, that the embedded
        // content is whole.
        return readFile((work() / "verified.bin").string());
    }
};

// Normalizing attributes involves no key or container, so this fixture adds no provider to the
// base.
class SignedAttributesTest : public testing::BackEndTest
{};

TEST_F(SignedAttributesTest, SigningTimesBecomeChoicesOfTime)
{
    // Both an ISO date and a count of seconds since 1970 are accepted: 1577934245 is
    // 2020-01-02T03:04:05Z, so the first and third rows share one result. Tag 17 is UTCTime with
    // 0d = 13 characters and a two-digit year. From 2050 on CMS requires GeneralizedTime, hence
    // tag 18 with 0f = 15 characters for 2051.
    const std::pair<const char *, const char *> cases[] = {
        {"2020-01-02T03:04:05Z", "170d3230303130323033303430355a"},
        {"0", "170d3730303130313030303030305a"},
        {"1577934245", "170d3230303130323033303430355a"},
        {"2051-01-01T00:00:00Z", "180f32303531303130313030303030305a"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(normalized({"1.2.840.113549.1.9.5", 23, c.first}), c.second) << c.first;
    }
    // Text that is neither a number nor a date is refused, and so is a date that has the right
    // shape but an impossible month, 13.
    for (const char *bad : {"", "yesterday", "2020-13-01T00:00:00Z"}) {
        EXPECT_EQ(attributeError({{"1.2.840.113549.1.9.5", 23, bad}}), 30048) << bad;
    }
    // Twenty nines are all digits, so the text is taken as seconds, but the number does not fit in
    // 64 bits. This case leaves as the standard library's exception and not as error 30048, so
    // callers that catch only CryptoException do not see it.
    EXPECT_THROW(normalized({"1.2.840.113549.1.9.5", 23, "99999999999999999999"}),
                 std::out_of_range);
}

// The type number is the ASN.1 universal tag and decides how the text is read: hex digits for 4, a
// decimal number for 2, plain UTF-8 for 12. A type without an encoding of its own, such as 19
// here, keeps its value unchanged.
TEST_F(SignedAttributesTest, ValuesAreEncodedByTheirType)
{
    EXPECT_EQ(normalized({"1.2.3.4", 4, "0a0B"}), "04020a0b");
    EXPECT_EQ(normalized({"1.2.3.4", 2, "-5"}), "0201fb");
    // Leading blanks and trailing characters around a number are ignored: 300 is 0x012c, which
    // takes two content bytes and gives 02 02 01 2c.
    EXPECT_EQ(normalized({"1.2.3.4", 2, "  300x"}), "0202012c");
    // The length counts bytes and not letters: seven Cyrillic letters of two bytes each make 14,
    // written 0e.
    EXPECT_EQ(normalized({"1.2.3.4", 12, "Договор"}), "0c0ed094d0bed0b3d0bed0b2d0bed180");
    EXPECT_EQ(normalized({"1.2.3.4", 19, "kept"}), hex("kept"));
    // An odd number of hex digits, a character that is no hex digit, a text without a leading
    // number and a number beyond 32 bits are all refused. Unlike the overflowing signing time, the
    // overflowing integer does give error 30048.
    for (const auto &bad : std::vector<SignedAttribute>{{"1.2.3.4", 4, "ABC"},
                                                        {"1.2.3.4", 4, "0G"},
                                                        {"1.2.3.4", 2, "abc"},
                                                        {"1.2.3.4", 2, "99999999999"}}) {
        try {
            std::vector<SignedAttribute> attributes{bad};
            normalizeAttributes(attributes);
            FAIL() << bad.value;
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30048);
            // The message holds the rejected value as it was given, so a user can tell which
            // attribute was wrong.
            EXPECT_EQ(*boost::get_error_info<crypto::exception::Message_>(error), bad.value);
        }
    }
    // An empty list does not stay empty: a signing time is added, so a signature carries one even
    // when the caller passes no attributes. Its value depends on the clock and is not compared.
    std::vector<SignedAttribute> none;
    normalizeAttributes(none);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].oid, "1.2.840.113549.1.9.5");
    EXPECT_EQ(none[0].type, 23);
}

// Signs twelve times: three sizes, attached and detached, in both formats. Each signature has to
// be accepted by openssl and by `tools::verify`, so that a mistake shared by this library's
// signing and verifying would still show.
TEST_F(PrivateKeyTest, AttachedAndDetachedSignaturesVerifyWithOpenSsl)
{
    const auto certificate = keyed(L"signer");
    PrivateKey key(certificate);
    EXPECT_EQ(key.keySpec(), AT_KEYEXCHANGE);
    const auto provider = key.provider();
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->type(), 80);
    EXPECT_EQ(wideToUtf8(provider->name()), kCp2012);
    EXPECT_TRUE(provider->boundContainer() == std::wstring(L"signer"));

    // The size 0 matters on its own: an empty content still has to give a complete signature that
    // verifies.
    for (const std::size_t size : {0, 4096, 10000}) {
        const std::string content(size, 'd');
        for (const bool detached : {false, true}) {
            for (const auto format : {crypto::ICertificate::Der, crypto::ICertificate::Raw}) {
                // The streams are made anew in each round, since signing reads `in` to its end and
                // `out` must hold one signature alone.
                std::istringstream in(content);
                std::stringstream out;
                ASSERT_TRUE(key.sign(in,
                                     out,
                                     detached ? CMSG_DETACHED_FLAG : 0,
                                     format,
                                     {{"1.2.840.113549.1.9.5", 23, "2020-01-02T03:04:05Z"}}));
                const std::string signature = out.str();
                EXPECT_TRUE(opensslVerify(signature, content, detached) == content)
                    << size << " " << detached;
                const std::string parsed =
                    openssl({"asn1parse", "-inform", "DER", "-in", writeFile("s.der", signature)});
                // asn1parse prints `l=inf` for an element of indefinite length. DER forbids that
                // form, so it has to be absent for Der and present for Raw; the comparison of two
                // booleans checks both directions.
                EXPECT_EQ(parsed.find("l=inf") == std::string::npos,
                          format == crypto::ICertificate::Der);
                // The signing time passed to `sign` has to appear in the signature as a UTCTime;
                // finding the exact date also shows that the current time was not used in its
                // place.
                EXPECT_NE(parsed.find(":200102030405Z"), std::string::npos);
                std::istringstream again(signature);
                std::istringstream original(content);
                // The content stream is handed over only for a detached signature. Fresh streams
                // are needed because verifying consumes them.
                EXPECT_TRUE(detached
                                ? tools::verify(again, boost::optional<std::istream &>(original))
                                : tools::verify(again, boost::none))
                    << size << " " << detached << " " << format;
            }
        }
    }
}

/// Hands out `good` bytes of content, then fails as a broken file or pipe would.
class BreakingBuffer final : public std::streambuf
{
public:
    explicit BreakingBuffer(std::size_t good)
        : data_(good, 'b')
    {
        // The whole string becomes the read area, so `good` bytes are served without a call to
        // `underflow`. The area points into `data_`, which must therefore keep its size and place
        // while the buffer is in use.
        setg(&data_[0], &data_[0], &data_[0] + data_.size());
    }

protected:
    // Reached when the read area is used up. An ordinary buffer would return the end-of-file value
    // here. With an exception, `std::istream` sets its bad bit and by default swallows the
    // exception, so a reader that takes a stopped read for the end would sign a shortened content.
    int_type underflow() override { throw std::runtime_error("the medium is gone"); }

private:
    std::string data_;
};

// The 5000 good bytes must not end up as a valid signature of a cut content. The error is an
// ApplicationException with code 20009, for attached and detached signatures alike.
TEST_F(PrivateKeyTest, AContentThatBreaksOffIsAnErrorNotASignature)
{
    const auto certificate = keyed(L"signer");
    PrivateKey key(certificate);
    for (const bool detached : {false, true}) {
        BreakingBuffer buffer(5000);
        std::istream in(&buffer);
        std::stringstream out;
        try {
            key.sign(in, out, detached ? CMSG_DETACHED_FLAG : 0, crypto::ICertificate::Raw, {});
            FAIL() << "no error";
        } catch (const plugin::exception::ApplicationException &error) {
            EXPECT_EQ(error.code().value(), 20009);
        }
        // Nothing may have been written before the failure, or a caller could store the beginning
        // of a signature that was never finished.
        EXPECT_EQ(out.str(), "") << detached;
    }
}

TEST_F(PrivateKeyTest, AContainerHoldingAnotherKeyIsNotTheCertificatesKey)
{
    const auto certificate = keyed(L"signer");
    // Another container, another key: the certificate is pointed at it.
    containerWithCertificate(utf8ToWide(kCp2012), L"other", 80, "gost2012_256", "0x0D0E");
    // Linking succeeds although the container holds a different key: `linkToContainer` does not
    // compare keys. The mismatch is found when PrivateKey is constructed, which throws 30001
    // before anything can be signed.
    ASSERT_TRUE(certificate->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none),
                                             L"other"));
    try {
        PrivateKey key(certificate);
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30001);
    }
}

TEST_F(PrivateKeyTest, KeysOfOtherBackEndsOrWithoutAProviderAreRefused)
{
    const std::string pem = openssl({"req",
                                     "-new",
                                     "-x509",
                                     "-newkey",
                                     "gost2012_256",
                                     "-pkeyopt",
                                     "paramset:A",
                                     "-nodes",
                                     "-keyout",
                                     (work() / "k.pem").string(),
                                     "-subj",
                                     "/CN=Foreign",
                                     "-days",
                                     "3",
                                     "-md_gost12_256"});
    // A certificate of the ssl back end is accepted by the constructor but yields no provider; the
    // refusal, 30004, comes only from `sign`. The same PEM as a wincrypt Certificate fails
    // earlier, in the constructor.
    PrivateKey foreign(boost::make_shared<ssl::Certificate>(pem));
    EXPECT_FALSE(foreign.provider());
    std::istringstream in("data");
    std::stringstream out;
    try {
        foreign.sign(in, out, 0, crypto::ICertificate::Der, {});
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30004);
    }
    // Without a key-provider property and no provider to search: the Windows error.
    EXPECT_THROW(PrivateKey(boost::make_shared<Certificate>(pem)),
                 crypto::exception::SystemException);
}

// The RSA key is properly stored and linked, so the container is not what stops the signature: the
// key's algorithm is. Construction and signing share one try block, and 30021 may come from
// either.
TEST_F(PrivateKeyTest, NonGostCertificatesDoNotSign)
{
    const std::string der =
        containerWithCertificate(utf8ToWide(kCp2012), L"rsa-key", 80, "rsa", "0x0505");
    auto rsa = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    rsa->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none), L"rsa-key");
    std::istringstream in("data");
    std::stringstream out;
    try {
        PrivateKey(rsa).sign(in, out, 0, crypto::ICertificate::Der, {});
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30021);
    }
}

TEST_F(PrivateKeyTest, AKeyUnderTheSignatureSpecIsUsedOnTheSecondAttempt)
{
    // The key lives under AT_SIGNATURE while the certificate names the exchange key.
    const auto key = (work() / "sig.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
    // The certificate is issued from the same key that is imported below, so its public key
    // matches the one in the container and only the key spec differs.
    const std::string der = openssl({"req",
                                     "-new",
                                     "-x509",
                                     "-key",
                                     key,
                                     "-subj",
                                     "/CN=Sig",
                                     "-set_serial",
                                     "0x0707",
                                     "-days",
                                     "3",
                                     "-md_gost12_256",
                                     "-outform",
                                     "DER"});
    const std::string keyDer = openssl({"pkey", "-in", key, "-outform", "DER"});
    ::HCRYPTPROV context = 0;
    // CRYPT_NEWKEYSET creates the container `sig`. Releasing the context later closes it without
    // deleting it, so PrivateKey can open it again by name.
    ASSERT_TRUE(::CryptAcquireContextW(
        &context, L"sig", utf8ToWide(kCp2012).c_str(), 80, CRYPT_NEWKEYSET | CRYPT_SILENT));
    ::HCRYPTKEY handle = 0;
    ASSERT_TRUE(StandInImportPrivateKey(context,
                                        AT_SIGNATURE,
                                        reinterpret_cast<const BYTE *>(keyDer.data()),
                                        static_cast<DWORD>(keyDer.size()),
                                        &handle));
    ::CryptDestroyKey(handle);
    ::CryptReleaseContext(context, 0);
    auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    certificate->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none), L"sig");
    // `keyed()` is not used in this test, so the `signer.pem` that `opensslVerify` needs is
    // written here.
    writeFile("signer.der", der);
    openssl({"x509",
             "-inform",
             "DER",
             "-in",
             (work() / "signer.der").string(),
             "-out",
             (work() / "signer.pem").string()});

    PrivateKey privateKey(certificate);
    // Construction keeps the spec named by the certificate. Only signing discovers that no key
    // lies there, tries AT_SIGNATURE and keeps that spec, which the second `keySpec()` check
    // shows.
    EXPECT_EQ(privateKey.keySpec(), AT_KEYEXCHANGE);
    const std::string content(5000, 'x');
    std::istringstream in(content);
    std::stringstream out;
    ASSERT_TRUE(privateKey.sign(in, out, 0, crypto::ICertificate::Der, {}));
    EXPECT_EQ(privateKey.keySpec(), AT_SIGNATURE);
    // All 5000 bytes have to come back, so the failed first attempt must not cost any content or
    // leave bytes of its own in `out`.
    EXPECT_TRUE(opensslVerify(out.str(), content, false) == content);
}

// Counts the call through `context` and leaves the password buffer untouched. The context must
// point to an int that lives as long as the callback is registered.
DWORD cancelPrompt(const STANDIN_PROMPT_INFO *, LPSTR, DWORD, void *context)
{
    ++*static_cast<int *>(context);
    return ERROR_CANCELLED;
}

// Gives the password with which the tests lock their containers. `snprintf` keeps within `size`
// and terminates the text.
DWORD answerPrompt(const STANDIN_PROMPT_INFO *, LPSTR password, DWORD size, void *context)
{
    ++*static_cast<int *>(context);
    std::snprintf(password, size, "%s", "secret");
    return ERROR_SUCCESS;
}

// A Signal-COM provider asks its container's password itself, through its own prompt.
TEST_F(PrivateKeyTest, ACancelledPasswordPromptIsTheUsersCancellationWithoutARetry)
{
    const std::string signalCom = "Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider";
    installProvider(signalCom, 80);
    const std::string der = containerWithCertificate(
        utf8ToWide(signalCom), L"locked", 80, "gost2012_256", "0x0808", "secret");
    auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    certificate->linkToContainer(Provider(80, utf8ToWide(signalCom), boost::none), L"locked");

    int asked = 0;
    StandInSetPasswordPrompt(cancelPrompt, &asked);
    {
        // Constructed outside the try block: with this provider the locked container opens without
        // an error, and the cancellation surfaces in `sign`.
        PrivateKey privateKey(certificate);
        std::istringstream in("data");
        std::stringstream out;
        try {
            privateKey.sign(in, out, 0, crypto::ICertificate::Der, {});
            FAIL() << "no error";
        } catch (const plugin::exception::ApplicationException &error) {
            EXPECT_EQ(error.code().value(), 20003);
        }
        // A retry would have moved the spec to AT_SIGNATURE, as in the test of that spec. It stays
        // at AT_KEYEXCHANGE, so a cancellation is not treated as a missing key and the user is not
        // asked again for another spec.
        EXPECT_EQ(privateKey.keySpec(), AT_KEYEXCHANGE);
    }
    // Only a lower bound, because the provider may prompt more than once in one operation.
    EXPECT_GE(asked, 1);
    asked = 0;
    StandInSetPasswordPrompt(answerPrompt, &asked);
    PrivateKey privateKey(certificate);
    std::istringstream in("data");
    std::stringstream out;
    EXPECT_TRUE(privateKey.sign(in, out, 0, crypto::ICertificate::Der, {}));
    EXPECT_GE(asked, 1);
    // The registered context points at the local `asked`, so the callback is removed before that
    // variable goes out of scope.
    StandInSetPasswordPrompt(nullptr, nullptr);
}

// Other providers' containers are asked for in this program's own dialog; a process where
// nobody can answer it ends as the user's cancellation, without the provider's prompt.
TEST_F(PrivateKeyTest, ALockedContainerWithoutAPersonIsCancelledAtOpening)
{
    const std::string der = containerWithCertificate(
        utf8ToWide(kCp2012), L"locked", 80, "gost2012_256", "0x0808", "secret");
    auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
    certificate->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none), L"locked");
    int asked = 0;
    // This callback would supply the right password. If the provider's own prompt were used,
    // opening would succeed, `code` would stay 0 and the check for 20003 would fail.
    StandInSetPasswordPrompt(answerPrompt, &asked);
    // The dialog is asked for from a worker while this (GUI) thread runs the event loop.
    int code = 0;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            PrivateKey privateKey(certificate);
        } catch (const plugin::exception::ApplicationException &error) {
            code = error.code().value();
        }
        done = true;
    });
    // Each pass handles events for at most about 10 ms and then looks at `done` again. Joining at
    // once would block this thread, and the worker's request for the dialog would go unserved.
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    worker.join();
    // `code` is a plain int, but it is read after `join`, which makes the worker's write visible
    // here.
    EXPECT_EQ(code, 20003);
    EXPECT_EQ(asked, 0);
    StandInSetPasswordPrompt(nullptr, nullptr);
}

// Checking a signature uses the certificate's public key alone: a certificate without any
// container, and one whose container is locked, verify openssl's signatures without a
// password being asked (the dialog would answer the cancellation 20003 here).
TEST_F(PrivateKeyTest, CertificateHashesVerifyWithoutOpeningAnyKey)
{
    const auto key = (work() / "container-key.pem").string();
    const std::string lockedDer = containerWithCertificate(
        utf8ToWide(kCp2012), L"locked", 80, "gost2012_256", "0x0808", "secret");
    auto locked = boost::make_shared<Certificate>(lockedDer, crypto::ICertificate::Der);
    ASSERT_TRUE(locked->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none), L"locked"));
    const auto lockedKey = (work() / "locked-key.pem").string();
    // `containerWithCertificate` leaves the key it made in `container-key.pem`. The new name keeps
    // it as the locked container's key, next to the loose one.
    std::rename(key.c_str(), lockedKey.c_str());

    const auto looseKey = (work() / "loose-key.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", looseKey});
    const std::string looseDer = openssl({"req", "-new", "-x509", "-key", looseKey, "-subj",
                                          "/CN=Loose", "-days", "3", "-md_gost12_256",
                                          "-outform", "DER"});
    auto loose = boost::make_shared<Certificate>(looseDer, crypto::ICertificate::Der);
    ASSERT_FALSE(loose->container());

    int asked = 0;
    // A prompt would be counted and also cancelled, so opening the locked key could not pass
    // unnoticed.
    StandInSetPasswordPrompt(cancelPrompt, &asked);
    const std::pair<boost::shared_ptr<Certificate>, std::string> cases[] = {
        {loose, looseKey}, {locked, lockedKey}};
    for (const auto &c : cases) {
        Hash hash(c.first, "1.2.643.7.1.1.2.2");
        std::istringstream in(std::string(5000, 'v'));
        const std::string digest = hash.create(in);
        // Called for the path it returns; openssl then writes the signature into that file.
        const auto signature = writeFile("openssl.sig", {});
        openssl({"pkeyutl", "-sign", "-inkey", c.second, "-in", writeFile("digest.bin", digest),
                 "-out", signature});
        // openssl and the CryptoAPI order the signature bytes in opposite ways, so the bytes are
        // reversed before `verify` gets them.
        std::string bytes = testing::reversed(readFile(signature));
        EXPECT_TRUE(hash.verify(bytes)) << c.second;
        // One flipped bit has to make the signature invalid. The three checks use the same Hash,
        // so verifying must not use up the digest. An absent signature gives false and not an
        // exception.
        bytes[5] ^= 0x40;
        EXPECT_FALSE(hash.verify(bytes)) << c.second;
        EXPECT_FALSE(hash.verify({})) << c.second;
    }
    EXPECT_EQ(asked, 0);
    StandInSetPasswordPrompt(nullptr, nullptr);
}

// Only signing opens the key; the digest of the verify context is carried into the key's
// context and signed there.
TEST_F(PrivateKeyTest, OnlySigningOpensTheCertificatesKey)
{
    const auto certificate = keyed(L"signer");
    Hash hash(certificate, "1.2.643.7.1.1.2.2");
    std::istringstream in("document");
    // `create` has to come first, as `sign` works on the digest it leaves in the hash.
    const std::string digest = hash.create(in);
    EXPECT_EQ(digest.size(), 32u);
    const std::string signature = hash.sign();
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(hash.verify(signature));
    // The signature is of the digest made in the verify context.
    const std::string result = openssl({"pkeyutl", "-verify", "-inkey",
                                        (work() / "container-key.pem").string(), "-in",
                                        writeFile("digest.bin", digest), "-sigfile",
                                        writeFile("sig.bin", testing::reversed(signature))});
    EXPECT_NE(result.find("Signature Verified Successfully"), std::string::npos) << result;
}

TEST_F(PrivateKeyTest, CertificateHashesSignAndVerifyWithTheContainerKey)
{
    const auto certificate = keyed(L"hasher");
    Hash hash(certificate, "1.2.643.7.1.1.2.2");
    std::istringstream in("document");
    hash.create(in);
    const std::string signature = hash.sign();
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(hash.verify(signature));
    std::string wrong = signature;
    wrong[10] ^= 0x01;
    EXPECT_FALSE(hash.verify(wrong));

    EXPECT_TRUE(certificate->privateKey());
    // Repeated calls have to give an equal result, so the certificate hands out one key and does
    // not open another each time.
    EXPECT_EQ(certificate->privateKey(), certificate->privateKey());
    EXPECT_TRUE(tools::privateKey(certificate));
}

TEST_F(PrivateKeyTest, OutOfDescriptorsTheKeyIsNotReportedMissing)
{
    if (plugin::testing::sanitizersNeedDescriptors()) {
        GTEST_SKIP() << "the sanitizers cannot check a process without descriptors";
    }
    // Made before the descriptors run out, because creating the container and running openssl need
    // some.
    const auto certificate = keyed(L"crowded");
    int code = 0;
    std::string category;
    {
        // Lives only in this block: the descriptors are given back before the results are checked
        // and before the key is asked for again.
        plugin::testing::DescriptorsExhausted exhausted;
        try {
            tools::privateKey(certificate);
        } catch (const plugin::exception::Exception &error) {
            code = error.code().value();
            category = error.code().category().name();
        }
    }
    // The cause has to reach the caller as a system error. Reported as a missing key, a passing
    // shortage would look like a lost container. If nothing were thrown, `code` would stay 0 and
    // fail here.
    EXPECT_EQ(code, static_cast<int>(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_EQ(category, "System");
    // With descriptors back the same key is there.
    EXPECT_TRUE(tools::privateKey(certificate));
}

} // namespace
} // namespace orvalen::plugin::wincrypt
