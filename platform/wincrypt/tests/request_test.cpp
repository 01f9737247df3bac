/*
 * Builds a certificate request through the CryptoAPI calls and has the openssl tool verify its
 * signature and print its content. One test body runs for two GOST key sizes and RSA. It generates
 * a key, encodes the subject and extensions piece by piece, gathers them in a CERT_REQUEST_INFO,
 * signs that and searches the printed text. The structures hold pointers into local strings and
 * buffers, so these must stay alive and unchanged until the last signing call.
 */
#include "fixture.h"

#include <vector>

namespace orvalen::plugin::wincrypt::testing {

namespace {

constexpr DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// One row per key kind. The provider type and key kind set up the provider, while the signature
// OID and its parameters go into the request's algorithm identifier and must fit that key.
struct RequestCase
{
    const char *name;
    DWORD type;
    DWORD key;
    const char *signatureOid;
    std::string signatureParameters;
};

// The GOST rows leave the algorithm parameters out, while RSA carries a DER NULL, the bytes 05 00.
// The explicit length 2 keeps the zero byte; without it the string would end after 05.
const RequestCase requestCases[] = {
    {"Gost256", 80, STANDIN_KEY_GOST2012_256, "1.2.643.7.1.1.3.2", {}},
    {"Gost512", 81, STANDIN_KEY_GOST2012_512, "1.2.643.7.1.1.3.3", {}},
    {"Rsa", 24, STANDIN_KEY_RSA, "1.2.840.113549.1.1.11", std::string("\x05\x00", 2)},
};

// Encodes in two calls, the first with a null buffer for the size and the second to fill a string
// of that size. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::string encode(LPCSTR type, const void *structure)
{
    DWORD size = 0;
    EXPECT_TRUE(CryptEncodeObject(encoding, type, structure, nullptr, &size))
        << std::hex << GetLastError();
    std::string out(size, '\0');
    EXPECT_TRUE(
        CryptEncodeObject(encoding, type, structure, reinterpret_cast<BYTE *>(&out[0]), &size));
    return out;
}

// Copies nothing: the blob points into the given string, so a temporary must not be passed where
// the blob is used later. The cast is there because the blob type has no const pointer; the blobs
// made here are meant as input only.
CRYPTOAPI_BLOB blobOf(const std::string &bytes)
{
    return {static_cast<DWORD>(bytes.size()),
            reinterpret_cast<BYTE *>(const_cast<char *>(bytes.data()))};
}

class RequestTest
    : public StandInTest
    , public ::testing::WithParamInterface<RequestCase>
{};

} // namespace

// GoogleTest puts the returned name into the test name, so each row's name must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Keys,
                         RequestTest,
                         ::testing::ValuesIn(requestCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(RequestTest, SignedRequestVerifiesWithOpenssl)
{
    const RequestCase &item = GetParam();
    const std::string providerName = std::string(item.name) + " Provider";
    installProvider(providerName, item.type, item.key);
    // Widens character by character, which is right only because these provider names are plain
    // ASCII.
    const std::wstring provider(providerName.begin(), providerName.end());
    const HCRYPTPROV context =
        acquire(provider, L"request", item.type, CRYPT_NEWKEYSET | CRYPT_SILENT);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(context, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key))
        << std::hex << GetLastError();
    // Closes only the handle. The key stays in the container, and later calls reach it through the
    // context and AT_KEYEXCHANGE.
    CryptDestroyKey(key);

    // Subject: a UTF-8 common name, a printable country, a numeric SNILS.
    const std::wstring common = L"Петров Пётр";
    const std::string country = "RU";
    const std::string snils = "12345678901";
    // A CERT_RDN_UTF8_STRING value is given as wide characters, with its length in bytes: 11
    // characters make 44 bytes where wchar_t has 4. The other two are plain single-byte strings,
    // so "RU" has length 2.
    CERT_RDN_ATTR attributes[] = {
        {const_cast<char *>("2.5.4.3"),
         CERT_RDN_UTF8_STRING,
         {static_cast<DWORD>(common.size() * sizeof(wchar_t)),
          reinterpret_cast<BYTE *>(const_cast<wchar_t *>(common.data()))}},
        {const_cast<char *>("2.5.4.6"), CERT_RDN_PRINTABLE_STRING, blobOf(country)},
        {const_cast<char *>("1.2.643.100.3"), CERT_RDN_NUMERIC_STRING, blobOf(snils)},
    };
    // Each attribute gets an RDN of its own. Put together in one RDN, they would be printed joined
    // by "+" and the subject check below would not match.
    CERT_RDN rdns[] = {{1, &attributes[0]}, {1, &attributes[1]}, {1, &attributes[2]}};
    CERT_NAME_INFO name{3, rdns};
    const std::string subject = encode(WINCRYPT_X509_NAME, &name);

    DWORD size = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(context, AT_KEYEXCHANGE, encoding, nullptr, &size));
    // Holds the structure and also the data its pointers lead to, so it is sized by the call and
    // not by sizeof, and it has to outlive the signing.
    std::vector<BYTE> publicKey(size);
    ASSERT_TRUE(CryptExportPublicKeyInfo(context,
                                         AT_KEYEXCHANGE,
                                         encoding,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(publicKey.data()),
                                         &size));

    // Extensions: key usage (critical), extended key usage, a DNS name.
    const BYTE usageBytes[2] = {CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_NON_REPUDIATION_KEY_USAGE,
                                0};
    // Two bytes with 4 unused bits, so 12 bits count. Only the top two of the first byte are set:
    // 0x80 | 0x40 = 0xC0.
    CRYPT_BIT_BLOB usage{2, const_cast<BYTE *>(usageBytes), 4};
    const std::string usageDer = encode(X509_KEY_USAGE, &usage);
    char clientAuth[] = "1.3.6.1.5.5.7.3.2";
    LPSTR usageOids[] = {clientAuth};
    CERT_ENHKEY_USAGE enhanced{1, usageOids};
    const std::string enhancedDer = encode(X509_ENHANCED_KEY_USAGE, &enhanced);
    std::wstring dns = L"host.example.org";
    CERT_ALT_NAME_ENTRY entry;
    // The choice tells the encoder which member of the union to read, so it must agree with the
    // member set next.
    entry.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    entry.pwszDNSName = &dns[0];
    CERT_ALT_NAME_INFO alternative{1, &entry};
    const std::string alternativeDer = encode(X509_ALTERNATE_NAME, &alternative);
    CERT_EXTENSION extensions[] = {
        {const_cast<char *>("2.5.29.15"), TRUE, blobOf(usageDer)},
        {const_cast<char *>("2.5.29.37"), FALSE, blobOf(enhancedDer)},
        {const_cast<char *>("2.5.29.17"), FALSE, blobOf(alternativeDer)},
    };
    CERT_EXTENSIONS list{3, extensions};
    const std::string extensionsDer = encode(WINCRYPT_X509_EXTENSIONS, &list);

    std::wstring pairName = L"ValidityPeriod";
    std::wstring pairValue = L"Years";
    CRYPT_ENROLLMENT_NAME_VALUE_PAIR pair{&pairName[0], &pairValue[0]};
    const std::string pairDer = encode(szOID_ENROLLMENT_NAME_VALUE_PAIR, &pair);
    CRYPT_ATTR_BLOB pairBlob = blobOf(pairDer);
    // The extensions are not a field of the request itself. The encoded list travels as the value
    // of one attribute, next to the name and value pair.
    CRYPT_ATTR_BLOB extensionsBlob = blobOf(extensionsDer);
    CRYPT_ATTRIBUTE requestAttributes[] = {
        {const_cast<char *>(szOID_ENROLLMENT_NAME_VALUE_PAIR), 1, &pairBlob},
        {const_cast<char *>(szOID_RSA_certExtensions), 1, &extensionsBlob},
    };
    CERT_REQUEST_INFO info{};
    info.dwVersion = 0;
    info.Subject = blobOf(subject);
    // Copies the structure but not what it points to; the key bits are still read from publicKey.
    info.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(publicKey.data());
    info.cAttribute = 2;
    info.rgAttribute = requestAttributes;
    CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char *>(item.signatureOid),
                                         blobOf(item.signatureParameters)};

    size = 0;
    ASSERT_TRUE(CryptSignAndEncodeCertificate(context,
                                              AT_KEYEXCHANGE,
                                              X509_ASN_ENCODING,
                                              X509_CERT_REQUEST_TO_BE_SIGNED,
                                              &info,
                                              &algorithm,
                                              nullptr,
                                              nullptr,
                                              &size))
        << std::hex << GetLastError();
    std::string request(size, '\0');
    ASSERT_TRUE(CryptSignAndEncodeCertificate(context,
                                              AT_KEYEXCHANGE,
                                              X509_ASN_ENCODING,
                                              X509_CERT_REQUEST_TO_BE_SIGNED,
                                              &info,
                                              &algorithm,
                                              nullptr,
                                              reinterpret_cast<BYTE *>(&request[0]),
                                              &size));
    // The size announced by the first call must be exact, or the file would end in leftover zero
    // bytes.
    EXPECT_EQ(size, request.size());

    const auto file = writeFile("request.der", request);
    // -verify checks the signature with the public key inside the request, so it also shows that
    // the exported key belongs to the signing one. The utf8 name option keeps the Cyrillic name
    // readable instead of escaped, as the search below needs.
    const std::string text = openssl({"req",
                                      "-verify",
                                      "-inform",
                                      "DER",
                                      "-in",
                                      file,
                                      "-noout",
                                      "-text",
                                      "-nameopt",
                                      "utf8,sep_comma_plus_space"});
    EXPECT_NE(text.find("CN=Петров Пётр, C=RU, SNILS=12345678901"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Non Repudiation"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Client Authentication"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:host.example.org"), std::string::npos) << text;
    // The OID of the name and value pair attribute, looked for in its dotted form.
    EXPECT_NE(text.find("1.3.6.1.4.1.311.13.2.1"), std::string::npos) << text;

    // The wrong key spec fails when the key is used.
    size = 0;
    // Same request and algorithm as before, with only the key spec changed. The container has no
    // signature key, and the call fails already when it is asked for the size alone.
    EXPECT_FALSE(CryptSignAndEncodeCertificate(context,
                                               AT_SIGNATURE,
                                               X509_ASN_ENCODING,
                                               X509_CERT_REQUEST_TO_BE_SIGNED,
                                               &info,
                                               &algorithm,
                                               nullptr,
                                               nullptr,
                                               &size));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    CryptReleaseContext(context, 0);
}

} // namespace orvalen::plugin::wincrypt::testing
