/*
 * Checks hashing, signing and key identifiers of the CryptoAPI back end against openssl as an
 * independent second opinion. A hash is built from a provider and an algorithm, takes its data
 * through create, and can then sign the result with a key of the provider's container. Tests that
 * sign therefore make the container first, bind a provider to it and export its public key for
 * openssl. The rest pin down which error type and code each failure gives, and at which step it
 * appears.
 */
#include "crypto/wincrypt/hash.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "fixture.h"
#include "testing/streams.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvalen::plugin::wincrypt {
namespace {

using crypto::exception::CryptoException;
using crypto::exception::SystemException;
using testing::hex;

// Error codes are held as a signed int, while constants such as NTE_BAD_ALGID have the top bit
// set. The cast makes both sides unsigned, so they compare equal.
DWORD codeOf(const std::system_error &error)
{
    return static_cast<DWORD>(error.code().value());
}

class HashTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        installProvider("GOST Provider", 80);
        installProvider("RSA Provider", 24, STANDIN_KEY_RSA);
    }

    // googletest builds these members before it calls SetUp, so constructing a Provider must work
    // while nothing is installed yet. With no container name they suit hashing but have no key to
    // sign with.
    const Provider gost{80, L"GOST Provider", boost::none};
    const Provider rsa{24, L"RSA Provider", boost::none};
};

/// A text of `size` bytes that does not repeat with the piece size.
std::string sample(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes, so all 4096-byte pieces would be alike. The slowly
        // growing i / 251 breaks that: byte 0 is 0, while byte 4096 is 0 + 16 = 16, so a piece
        // read twice or out of order changes the digest.
        text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return text;
}

TEST_F(HashTest, DigestsEqualThoseOfOpenSslForEveryAlgorithmAndPieceBoundary)
{
    const std::pair<const char *, const char *> algorithms[] = {
        {"1.3.14.3.2.26", "-sha1"},
        {"2.16.840.1.101.3.4.2.1", "-sha256"},
        {"1.2.643.2.2.9", "-md_gost94"},
        {"1.2.643.7.1.1.2.2", "-md_gost12_256"},
        {"1.2.643.7.1.1.2.3", "-md_gost12_512"},
    };
    // The sizes lie just below, at and just above 4096, and 12289 is three such pieces and one
    // byte more.
    for (const std::size_t size : {0, 1, 4095, 4096, 4097, 12289}) {
        const std::string data = sample(size);
        const auto file = writeFile("data.bin", data);
        for (const auto &algorithm : algorithms) {
            // create consumes the stream, so each algorithm gets a fresh one over the same data.
            std::istringstream in(data);
            const std::string digest = Hash(gost, algorithm.first).create(in);
            const std::string expected = openssl({"dgst", algorithm.second, "-r", file});
            // With -r openssl prints the digest, a space and then the file name, so the text up to
            // the first space is the digest.
            EXPECT_EQ(hex(digest), expected.substr(0, expected.find(' ')))
                << algorithm.first << " of " << size << " bytes";
        }
    }
}

TEST_F(HashTest, AnEmptyStreamGivesTheDigestOfNothing)
{
    std::istringstream empty;
    EXPECT_EQ(hex(Hash(rsa, "1.3.14.3.2.26").create(empty)),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    std::istringstream broken("data");
    // A stream that has already failed before the first read counts as empty and still gives a
    // digest of 20 bytes. A failure partway through is treated differently, as the last test
    // shows.
    broken.setstate(std::ios::failbit);
    EXPECT_EQ(Hash(rsa, CALG_SHA1).create(broken).size(), 20u);
}

TEST_F(HashTest, UnknownOrEmptyAlgorithmsAreRefusedBeforeAnyDataIsRead)
{
    for (const char *unknown : {"1.2.3", ""}) {
        try {
            // The constructor itself must throw; no stream is ever made here.
            Hash(gost, unknown);
            FAIL() << "no error";
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30008) << unknown;
        }
    }
    // A key algorithm is known to CryptoAPI but is no digest.
    try {
        Hash(gost, "1.2.643.7.1.1.1.1");
        FAIL() << "no error";
    } catch (const SystemException &error) {
        EXPECT_EQ(codeOf(error), NTE_BAD_ALGID);
    }
    // A digest the provider does not offer.
    try {
        Hash(rsa, "1.2.643.7.1.1.2.2");
        FAIL() << "no error";
    } catch (const SystemException &error) {
        EXPECT_EQ(codeOf(error), NTE_BAD_ALGID);
    }
}

TEST_F(HashTest, AProviderWithoutAContextIsNotFound)
{
    // Building the Provider succeeds even for a name that was never installed. The error comes
    // only when a Hash needs a context from it.
    const Provider missing(80, L"Missing Provider", boost::none);
    try {
        Hash(missing, "1.2.643.7.1.1.2.2");
        FAIL() << "no error";
    } catch (const CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30004);
    }
}

TEST_F(HashTest, ASignatureOfTheBoundContainerVerifiesWithOpenSsl)
{
    makeContainer(L"GOST Provider", L"signer", 80);
    const Provider bound(80, L"GOST Provider", std::wstring(L"signer"));
    Hash hash(bound, "1.2.643.7.1.1.2.2");
    std::istringstream in(sample(5000));
    const std::string digest = hash.create(in);
    // sign takes no data: it signs what create has hashed in this same object, so create has to
    // run first.
    const std::string signature = hash.sign();
    // A 256-bit GOST key gives two numbers of 32 bytes each, 64 in all.
    ASSERT_EQ(signature.size(), 64u);
    const auto key = publicKeyPem(L"GOST Provider", L"signer", 80, AT_KEYEXCHANGE);
    // pkeyutl checks the signature over the digest, not over the document. CryptoAPI gives GOST
    // signatures in the opposite byte order to the one openssl expects, so the bytes are reversed
    // before they are written.
    const std::string result = openssl({"pkeyutl",
                                        "-verify",
                                        "-pubin",
                                        "-inkey",
                                        key,
                                        "-in",
                                        writeFile("digest.bin", digest),
                                        "-sigfile",
                                        writeFile("signature.bin", testing::reversed(signature))});
    EXPECT_NE(result.find("Signature Verified Successfully"), std::string::npos) << result;
}

TEST_F(HashTest, AContainerWithOnlyASignatureKeySignsWithIt)
{
    makeContainer(L"GOST Provider", L"signature-only", 80, AT_SIGNATURE);
    const Provider bound(80, L"GOST Provider", std::wstring(L"signature-only"));
    Hash hash(bound, "1.2.643.7.1.1.2.2");
    std::istringstream in("document");
    const std::string digest = hash.create(in);
    // The container has no exchange key, so asking for that slot directly fails. The same object
    // then signs through sign, which shows both the fallback to the signature key and that a
    // failed attempt leaves the hash usable.
    EXPECT_THROW(hash.signImpl(AT_KEYEXCHANGE), SystemException);
    const std::string signature = hash.sign();
    ASSERT_EQ(signature.size(), 64u);
    // The public key must come from the signature slot too, the only one filled in this container.
    const auto key = publicKeyPem(L"GOST Provider", L"signature-only", 80, AT_SIGNATURE);
    const std::string result = openssl({"pkeyutl",
                                        "-verify",
                                        "-pubin",
                                        "-inkey",
                                        key,
                                        "-in",
                                        writeFile("digest.bin", digest),
                                        "-sigfile",
                                        writeFile("signature.bin", testing::reversed(signature))});
    EXPECT_NE(result.find("Signature Verified Successfully"), std::string::npos) << result;
}

TEST_F(HashTest, WithoutAnyKeyTheFailureOfTheExchangeKeyIsRaised)
{
    Hash hash(gost, "1.2.643.7.1.1.2.2");
    std::istringstream in("document");
    hash.create(in);
    ::SetLastError(0);
    // The last error was set to zero just before, so a code left over from earlier calls can't
    // make the check below pass.
    try {
        hash.sign();
        FAIL() << "no error";
    } catch (const SystemException &error) {
        // A verify context holds no container at all.
        EXPECT_NE(codeOf(error), 0u);
    }
}

TEST_F(HashTest, AHashWithoutACertificateHasNoPublicKeyToVerifyWith)
{
    Hash hash(gost, "1.2.643.7.1.1.2.2");
    std::istringstream in("document");
    hash.create(in);
    try {
        hash.verify("signature");
        FAIL() << "no error";
    } catch (const CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30002);
    }
}

TEST_F(HashTest, TheKeyIdentifierIsTheSha1OfTheKeyBits)
{
    // Without a key there is nothing to hash, and the identifier is an empty string, not an error.
    EXPECT_EQ(keyIdentifier(gost, nullptr), "");
    makeContainer(L"GOST Provider", L"identified", 80);
    ::HCRYPTPROV context = 0;
    ASSERT_TRUE(CryptAcquireContextW(&context, L"identified", L"GOST Provider", 80, CRYPT_SILENT));
    // The buffer holds the structure together with the data it points to. It stays valid after the
    // context is released, but must live as long as the key pointer below is used.
    const AlignedBytes info = CryptExportPublicKeyInfoEx(context, AT_KEYEXCHANGE);
    CryptReleaseContext(context);
    const auto *key = reinterpret_cast<const CERT_PUBLIC_KEY_INFO *>(info.data());
    // Only the content of the bit string is hashed, without the algorithm, the DER header or the
    // count of unused bits.
    const std::string bits(reinterpret_cast<const char *>(key->PublicKey.pbData),
                           key->PublicKey.cbData);
    const std::string expected = openssl({"dgst", "-sha1", "-r", writeFile("bits.bin", bits)});
    const std::string identifier = keyIdentifier(gost, key);
    EXPECT_EQ(identifier.size(), 20u);
    EXPECT_EQ(hex(identifier), expected.substr(0, expected.find(' ')));
}

TEST_F(HashTest, ProvidersHandOutHashesOfTheirOwnContext)
{
    const auto hash = gost.hash(nullptr, "1.2.643.7.1.1.2.3");
    ASSERT_TRUE(hash);
    std::istringstream in("abc");
    // 64 bytes is the 512-bit digest, so the hash that was handed out uses the algorithm asked
    // for.
    EXPECT_EQ(hash->create(in).size(), 64u);
}

TEST_F(HashTest, AReadFailureInTheMiddleIsAnErrorNotTheDigestOfWhatWasRead)
{
    orvalen::plugin::testing::PatternBuffer failing(64 * 1024, 8 * 1024);
    std::istream in(&failing);
    // The data read before the failure must not come back as a valid-looking digest, so create has
    // to throw the stream's own failure type.
    EXPECT_THROW(Hash(gost, "1.2.643.7.1.1.2.2").create(in), std::ios_base::failure);
}

} // namespace
} // namespace orvalen::plugin::wincrypt
