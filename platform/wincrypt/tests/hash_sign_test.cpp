#include "fixture.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>

namespace orvalen::plugin::wincrypt::testing {

namespace {

struct ProviderCase
{
    const char *name;
    DWORD type;
    DWORD key;
    ALG_ID hash;
    const char *opensslDigest;
};

// The columns of a row must stay consistent: SignTest installs a provider for key, signs a digest
// made with hash, and openssl verifies that raw digest against the exported public key.
const ProviderCase providerCases[] = {
    {"GOST 2001 Provider", 75, STANDIN_KEY_GOST2001, CALG_GR3411, "md_gost94"},
    {"GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256, CALG_GR3411_2012_256, "md_gost12_256"},
    {"GOST 2012 Strong Provider",
     81,
     STANDIN_KEY_GOST2012_512,
     CALG_GR3411_2012_512,
     "md_gost12_512"},
    {"RSA Provider", 24, STANDIN_KEY_RSA, CALG_SHA_256, "sha256"},
};

std::wstring wide(const char *text)
{
    return std::wstring(text, text + std::strlen(text));
}

class HashTest : public StandInTest
{
protected:
    // Reads the value last, because a hash whose value was read accepts no more data. For 10000
    // bytes the updates take 5000 each; for an odd size the second takes the extra byte.
    static std::string digest(HCRYPTPROV context, ALG_ID algorithm, const std::string &data)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(context, algorithm, 0, 0, &hash)) << std::hex << GetLastError();
        // Fed in two pieces, so that the digest runs over several updates.
        const auto half = data.size() / 2;
        EXPECT_TRUE(CryptHashData(
            hash, reinterpret_cast<const BYTE *>(data.data()), static_cast<DWORD>(half), 0));
        EXPECT_TRUE(CryptHashData(hash,
                                  reinterpret_cast<const BYTE *>(data.data()) + half,
                                  static_cast<DWORD>(data.size() - half),
                                  0));
        DWORD size = 0;
        EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
        std::string value(size, '\0');
        EXPECT_TRUE(
            CryptGetHashParam(hash, HP_HASHVAL, reinterpret_cast<BYTE *>(&value[0]), &size, 0));
        CryptDestroyHash(hash);
        return value;
    }
};

TEST_F(HashTest, DigestsEqualOpensslDgst)
{
    installProvider("GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256);
    const HCRYPTPROV context = acquire(L"GOST 2012 Provider", L"", 80, CRYPT_VERIFYCONTEXT);
    std::string data;
    for (int i = 0; i < 10000; ++i) {
        // 7 and 256 share no factor, so every run of 256 bytes holds each byte value once; for i =
        // 37 the product 259 is stored as 3.
        data.push_back(static_cast<char>(i * 7));
    }
    const auto file = writeFile("data.bin", data);
    const std::pair<ALG_ID, const char *> cases[] = {
        {CALG_GR3411, "-md_gost94"},
        {CALG_GR3411_2012_256, "-md_gost12_256"},
        {CALG_GR3411_2012_512, "-md_gost12_512"},
        {CALG_SHA1, "-sha1"},
        {CALG_SHA_256, "-sha256"},
    };
    for (const auto &c : cases) {
        // With -r the output starts with the hexadecimal digest followed by a space, so the text
        // up to the first space is the digest.
        const std::string expected = openssl({"dgst", c.second, "-r", file});
        EXPECT_EQ(hex(digest(context, c.first, data)), expected.substr(0, expected.find(' ')))
            << c.second;
    }
    HCRYPTHASH hash = 0;
    EXPECT_FALSE(CryptCreateHash(context, CALG_AES_256, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    CryptReleaseContext(context, 0);
}

TEST_F(HashTest, HashAlgorithmsAreThoseOfTheProvider)
{
    // The structure is filled directly because installProvider always passes a null algorithm
    // list. The list here holds one entry, so CALG_SHA1, which works under a provider without a
    // list, has to be refused.
    STANDIN_PROVIDER_INFO info{"Narrow Provider",
                               80,
                               0x0500,
                               STANDIN_KEY_GOST2012_256,
                               "0x8021:256:GR 34.11-2012 256",
                               nullptr};
    ASSERT_TRUE(StandInInstallProvider(&info));
    const HCRYPTPROV context = acquire(L"Narrow Provider", L"", 80, CRYPT_VERIFYCONTEXT);
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(context, CALG_GR3411_2012_256, 0, 0, &hash));
    CryptDestroyHash(hash);
    EXPECT_FALSE(CryptCreateHash(context, CALG_SHA1, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    CryptReleaseContext(context, 0);

    // The lookup takes no context: the 512-bit hash is found although the narrow provider does not
    // offer it.
    const auto *oid =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>("1.2.643.7.1.1.2.3"), 0);
    ASSERT_NE(oid, nullptr);
    EXPECT_EQ(oid->Algid, CALG_GR3411_2012_512);
    EXPECT_EQ(oid->dwGroupId, CRYPT_HASH_ALG_OID_GROUP_ID);
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>("1.2.3"), 0), nullptr);
}

TEST_F(HashTest, FinishedHashRefusesMoreData)
{
    installProvider("GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256);
    const HCRYPTPROV context = acquire(L"GOST 2012 Provider", L"", 80, CRYPT_VERIFYCONTEXT);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(context, CALG_SHA1, 0, 0, &hash));
    BYTE value[20];
    // One byte less than a SHA-1 value. The failed call must report the needed 20 in size and
    // leave the hash usable, since the next call passes the same variable and reads the value.
    DWORD size = 19;
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 20u);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0));
    // No data was fed, so this is the well-known SHA-1 digest of the empty message.
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(value), 20)),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const BYTE more = 1;
    // The value has been read, which finishes the hash, so even one more byte must be refused.
    EXPECT_FALSE(CryptHashData(hash, &more, 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    CryptDestroyHash(hash);
    CryptReleaseContext(context, 0);
}

class SignTest
    : public StandInTest
    , public ::testing::WithParamInterface<ProviderCase>
{};

TEST_P(SignTest, ReversedSignatureVerifiesWithOpenssl)
{
    const ProviderCase &c = GetParam();
    installProvider(c.name, c.type, c.key);
    // acquire without CRYPT_NEWKEYSET opens an existing container, so the container is created
    // with its key first.
    makeContainer(wide(c.name), L"signer", c.type);
    const HCRYPTPROV context = acquire(wide(c.name), L"signer", c.type, CRYPT_SILENT);

    const std::string data = "document to be signed";
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(context, c.hash, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(
        hash, reinterpret_cast<const BYTE *>(data.data()), static_cast<DWORD>(data.size()), 0));
    DWORD size = 0;
    ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size))
        << std::hex << GetLastError();
    std::string signature(size, '\0');
    // A buffer one byte short must fail, report the full size and leave the hash able to sign, as
    // the next call uses the same handle.
    DWORD shortSize = size - 1;
    EXPECT_FALSE(CryptSignHashA(
        hash, AT_KEYEXCHANGE, nullptr, 0, reinterpret_cast<BYTE *>(&signature[0]), &shortSize));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, size);
    ASSERT_TRUE(CryptSignHashA(
        hash, AT_KEYEXCHANGE, nullptr, 0, reinterpret_cast<BYTE *>(&signature[0]), &size));
    EXPECT_EQ(size, signature.size());

    DWORD digestSize = 0;
    // openssl gets this digest instead of the document, because pkeyutl verifies a digest and does
    // not hash its input here.
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &digestSize, 0));
    std::string digest(digestSize, '\0');
    ASSERT_TRUE(
        CryptGetHashParam(hash, HP_HASHVAL, reinterpret_cast<BYTE *>(&digest[0]), &digestSize, 0));

    // CryptoAPI returns signatures in the reverse byte order of what openssl expects, so 01 02 03
    // becomes 03 02 01.
    std::string standard(signature.rbegin(), signature.rend());
    const auto publicKey = publicKeyPem(context, AT_KEYEXCHANGE);
    std::vector<std::string> arguments = {"pkeyutl",
                                          "-verify",
                                          "-pubin",
                                          "-inkey",
                                          publicKey,
                                          "-in",
                                          writeFile("digest.bin", digest),
                                          "-sigfile",
                                          writeFile("signature.bin", standard)};
    // An RSA signature of this kind wraps the digest together with its algorithm identifier, so
    // pkeyutl must be told which hash was used.
    if (c.key == STANDIN_KEY_RSA) {
        arguments.insert(arguments.end(), {"-pkeyopt", "digest:sha256"});
    }
    EXPECT_NE(openssl(arguments).find("Signature Verified Successfully"), std::string::npos);

    // The stand-in's own check, through an imported public key, and against a changed digest.
    DWORD infoSize = 0;
    ASSERT_TRUE(
        CryptExportPublicKeyInfo(context, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &infoSize));
    std::vector<BYTE> info(infoSize);
    auto *publicInfo = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
    DWORD shortInfo = infoSize - 1;
    EXPECT_FALSE(CryptExportPublicKeyInfo(
        context, AT_KEYEXCHANGE, X509_ASN_ENCODING, publicInfo, &shortInfo));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    ASSERT_TRUE(CryptExportPublicKeyInfo(
        context, AT_KEYEXCHANGE, X509_ASN_ENCODING, publicInfo, &infoSize));
    // The verifier opens no container, so the check can rest only on the imported public key.
    const HCRYPTPROV verifier = acquire(wide(c.name), L"", c.type, CRYPT_VERIFYCONTEXT);
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(verifier, X509_ASN_ENCODING, publicInfo, &imported));
    HCRYPTHASH check = 0;
    ASSERT_TRUE(CryptCreateHash(verifier, c.hash, 0, 0, &check));
    ASSERT_TRUE(CryptHashData(
        check, reinterpret_cast<const BYTE *>(data.data()), static_cast<DWORD>(data.size()), 0));
    // The signature is passed unreversed here, as CryptVerifySignatureA expects the bytes the way
    // CryptSignHashA wrote them.
    EXPECT_TRUE(CryptVerifySignatureA(
        check, reinterpret_cast<const BYTE *>(signature.data()), size, imported, nullptr, 0))
        << std::hex << GetLastError();
    CryptDestroyHash(check);

    ASSERT_TRUE(CryptCreateHash(verifier, c.hash, 0, 0, &check));
    ASSERT_TRUE(CryptHashData(check, reinterpret_cast<const BYTE *>("changed"), 7, 0));
    EXPECT_FALSE(CryptVerifySignatureA(
        check, reinterpret_cast<const BYTE *>(signature.data()), size, imported, nullptr, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
    CryptDestroyHash(check);

    CryptDestroyKey(imported);
    CryptDestroyHash(hash);
    CryptReleaseContext(verifier, 0);
    CryptReleaseContext(context, 0);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SignTest, ::testing::ValuesIn(providerCases));

} // namespace
} // namespace orvalen::plugin::wincrypt::testing

namespace orvalen::plugin::wincrypt::testing {

namespace {

using KeyGenerationTest = StandInTest;

TEST_F(KeyGenerationTest, ParameterSetOfTheContextReachesTheKey)
{
    installProvider("GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256);
    installProvider("GOST 2012 Strong Provider", 81, STANDIN_KEY_GOST2012_512);

    // The first row gives the 256-bit GOST 2012 provider a parameter set that openssl names after
    // GOST 2001; such a set is accepted for that key too.
    const struct
    {
        const wchar_t *provider;
        DWORD type;
        const char *paramSet;
        const char *expected; // the parameter set of the exported key, as openssl names it
    } cases[] = {
        {L"GOST 2012 Provider",
         80,
         "1.2.643.2.2.36.0",
         "id-GostR3410-2001-CryptoPro-XchA-ParamSet"},
        {L"GOST 2012 Provider",
         80,
         "1.2.643.7.1.2.1.1.2",
         "GOST R 34.10-2012 (256 bit) ParamSet B"},
        {L"GOST 2012 Strong Provider",
         81,
         "1.2.643.7.1.2.1.2.2",
         "GOST R 34.10-2012 (512 bit) ParamSet B"},
    };

    int index = 0;
    for (const auto &c : cases) {
        const std::wstring container = L"paramset-" + std::to_wstring(index++);
        const HCRYPTPROV context =
            acquire(c.provider, container, c.type, CRYPT_NEWKEYSET | CRYPT_SILENT);
        // Must come before CryptGenKey, which creates the key with the parameter set chosen in the
        // context.
        ASSERT_TRUE(CryptSetProvParam(
            context, PP_KEY_PARAMSET_OID, reinterpret_cast<const BYTE *>(c.paramSet), 0));
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(context, AT_KEYEXCHANGE, 0, &key)) << std::hex << GetLastError();
        const std::string dump =
            openssl({"asn1parse", "-in", publicKeyPem(context, AT_KEYEXCHANGE)});
        // The colon before and the line break after make the whole name match, so a longer name
        // that merely contains it does not count.
        EXPECT_NE(dump.find(std::string(":") + c.expected + "\n"), std::string::npos)
            << c.paramSet << "\n"
            << dump;
        DWORD bits = 0, size = sizeof bits;
        ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE *>(&bits), &size, 0));
        // The length reported is that of the public key, a point with two coordinates: 2 x 256 =
        // 512 bits for type 80 and 2 x 512 = 1024 for type 81.
        EXPECT_EQ(bits, c.type == 81 ? 1024u : 512u);
        CryptDestroyKey(key);
        CryptReleaseContext(context, 0);
    }
}

TEST_F(KeyGenerationTest, ParameterSetsOfAnotherAlgorithmAreRefused)
{
    installProvider("GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256);
    installProvider("GOST 2012 Strong Provider", 81, STANDIN_KEY_GOST2012_512);
    installProvider("GOST 2001 Provider", 75, STANDIN_KEY_GOST2001);
    // Three kinds of refusal: an unknown object identifier, a text that is none, and sets
    // belonging to another key algorithm. The third row offers a 512-bit set to the 256-bit
    // provider, the last one a GOST 2012 set to the GOST 2001 provider.
    const struct
    {
        const wchar_t *provider;
        DWORD type;
        const char *paramSet;
    } cases[] = {
        {L"GOST 2012 Provider", 80, "1.2.3.4"},
        {L"GOST 2012 Provider", 80, "not an oid"},
        {L"GOST 2012 Provider", 80, "1.2.643.7.1.2.1.2.1"},
        {L"GOST 2012 Strong Provider", 81, "1.2.643.2.2.36.0"},
        {L"GOST 2001 Provider", 75, "1.2.643.7.1.2.1.1.1"},
    };
    int index = 0;
    for (const auto &c : cases) {
        // Each case needs its own name, because CRYPT_NEWKEYSET fails on a container that exists.
        const std::wstring container = L"refused-" + std::to_wstring(index++);
        const HCRYPTPROV context =
            acquire(c.provider, container, c.type, CRYPT_NEWKEYSET | CRYPT_SILENT);
        EXPECT_FALSE(CryptSetProvParam(
            context, PP_KEY_PARAMSET_OID, reinterpret_cast<const BYTE *>(c.paramSet), 0))
            << c.paramSet;
        EXPECT_EQ(GetLastError(), NTE_BAD_DATA) << c.paramSet;
        CryptReleaseContext(context, 0);
    }
}

TEST_F(KeyGenerationTest, RsaKeyLengthComesFromTheFlags)
{
    installProvider("RSA Provider", 24, STANDIN_KEY_RSA);
    const HCRYPTPROV context = acquire(L"RSA Provider", L"rsa", 24, CRYPT_NEWKEYSET | CRYPT_SILENT);
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length in bits: 1024 << 16 is 0x04000000, and
    // CRYPT_EXPORTABLE lies in the lower half.
    ASSERT_TRUE(CryptGenKey(context, CALG_RSA_SIGN, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    DWORD value = 0, size = sizeof value;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE *>(&value), &size, 0));
    EXPECT_EQ(value, 1024u);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE *>(&value), &size, 0));
    EXPECT_EQ(value, CALG_RSA_SIGN);
    CryptDestroyKey(key);
    HCRYPTKEY signature = 0;
    // A key generated as CALG_RSA_SIGN lands in the signature slot, so it is found as
    // AT_SIGNATURE.
    EXPECT_TRUE(CryptGetUserKey(context, AT_SIGNATURE, &signature));
    CryptDestroyKey(signature);
    // A provider for RSA keys must refuse a GOST key algorithm.
    EXPECT_FALSE(CryptGenKey(context, CALG_GR3410_12_256, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    CryptReleaseContext(context, 0);
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing
