/*
 * Checks the certificate context calls, using the openssl command line as an independent
 * reference. For each test the fixture makes a new GOST key and a self-signed certificate, keeps
 * the PEM file for questions to openssl and gives the DER bytes to the API. The tests then read
 * fields, names, extensions and properties from that one context and compare them with openssl's
 * output or with fixed values. TearDown frees the context.
 */
#include "fixture.h"

#include <ctime>
#include <sstream>

namespace orvalen::plugin::wincrypt::testing {

namespace {

// Strips line breaks from the end only, so "ab\r\n" becomes "ab" while breaks inside the text
// stay.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// mbrtowc decodes by the current C locale, so Cyrillic text needs a UTF-8 locale to be in effect.
std::wstring fromUtf8(const std::string &text)
{
    std::wstring result;
    std::mbstate_t state{};
    const char *p = text.c_str();
    wchar_t c;
    // The loop stops at a zero result and at the two error results, invalid (-1) and incomplete
    // (-2), which are the largest size_t values. Whatever was decoded up to there is returned.
    for (std::size_t n; (n = std::mbrtowc(&c, p, text.c_str() + text.size() - p, &state)) > 0
                        && n < static_cast<std::size_t>(-2);
         p += n) {
        result.push_back(c);
    }
    return result;
}

// FILETIME counts 100-nanosecond ticks from 1601, ten million to the second, and 11644473600
// seconds lie between 1601 and 1970. For example, 116444736000000000 ticks give 11644473600
// seconds and so the result 0, the start of Unix time.
long long fileTimeSeconds(const FILETIME &time)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<long long>(ticks / 10000000ULL) - 11644473600LL;
}

// Takes the text after the equals sign, as in "notBefore=Jan  2 03:04:05 2030 GMT". A space in the
// format matches any run of spaces, so a padded day parses too. timegm reads the fields as UTC,
// where mktime would apply the local time zone.
long long opensslDate(const std::string &line)
{
    std::tm parts{};
    const std::string value = line.substr(line.find('=') + 1);
    strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &parts);
    return static_cast<long long>(timegm(&parts));
}

class CertificateTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        keyFile_ = (work() / "key.pem").string();
        openssl(
            {"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", keyFile_});
        pemFile_ = (work() / "certificate.pem").string();
        // The subject is chosen for the name tests: Cyrillic text, embedded quotes and the SNILS
        // attribute. The first significant byte of the serial, 0xAB, has its top bit set, so DER
        // must put a zero octet before it. The two usage extensions are read back in
        // ExtensionsAndUsages.
        openssl({"req",
                 "-new",
                 "-x509",
                 "-key",
                 keyFile_,
                 "-subj",
                 "/CN=Иванов Иван/O=ООО \"Ромашка\"/C=RU/SNILS=12345678901",
                 "-utf8",
                 "-days",
                 "30",
                 "-set_serial",
                 "0x00ABCDEF0102",
                 "-md_gost12_256",
                 "-addext",
                 "keyUsage=critical,digitalSignature,nonRepudiation",
                 "-addext",
                 "extendedKeyUsage=clientAuth,emailProtection",
                 "-out",
                 pemFile_});
        derFile_ = (work() / "certificate.der").string();
        openssl({"x509", "-in", pemFile_, "-outform", "DER", "-out", derFile_});
        der_ = readFile(derFile_);
        context_ = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                reinterpret_cast<const BYTE *>(der_.data()),
                                                static_cast<DWORD>(der_.size()));
        // The assertion is fatal because the tests dereference the context without checking it
        // again.
        ASSERT_NE(context_, nullptr) << std::hex << GetLastError();
    }

    void TearDown() override
    {
        // The context is freed before the base fixture is taken down, the reverse of the order in
        // SetUp.
        CertFreeCertificateContext(context_);
        StandInTest::TearDown();
    }

    // Uses the two-call pattern: a null buffer asks for the length, which includes the terminating
    // null, and the second call must report the same count. The terminator is then removed so that
    // the result compares equal to an ordinary wide string.
    std::wstring nameText(const CERT_NAME_BLOB &name, DWORD type)
    {
        const DWORD count = CertNameToStrW(X509_ASN_ENCODING, &name, type, nullptr, 0);
        std::wstring text(count, L'\0');
        EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &name, type, &text[0], count), count);
        EXPECT_EQ(text.back(), L'\0');
        text.pop_back();
        return text;
    }

    std::string keyFile_;
    std::string pemFile_;
    std::string derFile_;
    std::string der_;
    // Null until SetUp has created the context.
    PCCERT_CONTEXT context_ = nullptr;
};

TEST_F(CertificateTest, FieldsMatchOpenssl)
{
    const CERT_INFO &info = *context_->pCertInfo;
    // The context must hold exactly the bytes it was made from, not a re-encoded form.
    EXPECT_EQ(
        std::string(reinterpret_cast<char *>(context_->pbCertEncoded), context_->cbCertEncoded),
        der_);
    // Versions are counted from zero, so 2 means X.509 v3.
    EXPECT_EQ(info.dwVersion, 2u);

    const std::string serial = trimmed(openssl({"x509", "-in", pemFile_, "-noout", "-serial"}));
    std::string reversedSerial(reinterpret_cast<char *>(info.SerialNumber.pbData),
                               info.SerialNumber.cbData);
    // CryptoAPI stores integers with the lowest byte first. The stored bytes 02 01 EF CD AB 00
    // become 00 AB CD EF 01 02, the order openssl prints.
    std::reverse(reversedSerial.begin(), reversedSerial.end());
    // CryptoAPI keeps the DER content, so the sign octet before 0xAB stays; openssl prints
    // the magnitude.
    ASSERT_EQ(reversedSerial.substr(0, 1), std::string(1, '\0'));
    std::string upper = hex(reversedSerial.substr(1));
    // openssl prints the serial in capitals, so the hex text is raised to match.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ("serial=" + upper, serial);
    EXPECT_EQ(info.SerialNumber.pbData[0], 0x02);

    // Both sides are reduced to Unix seconds, so the two date formats need not match.
    EXPECT_EQ(fileTimeSeconds(info.NotBefore),
              opensslDate(openssl({"x509", "-in", pemFile_, "-noout", "-startdate"})));
    EXPECT_EQ(fileTimeSeconds(info.NotAfter),
              opensslDate(openssl({"x509", "-in", pemFile_, "-noout", "-enddate"})));

    // The first identifier names the signature scheme and the second the type of the public key.
    // The openssl text below confirms that the certificate really uses that signature.
    EXPECT_STREQ(info.SignatureAlgorithm.pszObjId, "1.2.643.7.1.1.3.2");
    EXPECT_STREQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
    const std::string text = openssl({"x509", "-in", pemFile_, "-noout", "-text"});
    EXPECT_NE(text.find("GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)"), std::string::npos);

    // The key bytes are those of the certificate's public key as openssl writes it.
    const std::string publicDer = openssl({"x509", "-in", pemFile_, "-noout", "-pubkey"});
    // Despite the variable's name the text is PEM. A second openssl call turns it into the DER
    // form needed for the byte comparison.
    const auto publicPem = writeFile("public.pem", publicDer);
    const auto publicBin = (work() / "public.der").string();
    openssl({"pkey", "-pubin", "-in", publicPem, "-outform", "DER", "-out", publicBin});
    const std::string spki = readFile(publicBin);
    const std::string key(reinterpret_cast<char *>(info.SubjectPublicKeyInfo.PublicKey.pbData),
                          info.SubjectPublicKeyInfo.PublicKey.cbData);
    // The key bits come last in a DER public key structure, so its tail must equal the bytes from
    // the context. The algorithm header before them is not part of PublicKey.
    EXPECT_EQ(spki.substr(spki.size() - key.size()), key);

    const std::string fingerprint =
        trimmed(openssl({"x509", "-in", pemFile_, "-noout", "-fingerprint", "-sha1"}));
    BYTE thumbprint[20];
    DWORD size = sizeof thumbprint;
    ASSERT_TRUE(CryptHashCertificate(
        0, CALG_SHA1, 0, context_->pbCertEncoded, context_->cbCertEncoded, thumbprint, &size));
    std::string colons;
    for (BYTE byte : thumbprint) {
        // Room for two hex digits, the colon and the terminating null.
        char part[4];
        std::snprintf(part, sizeof part, "%02X:", byte);
        colons += part;
    }
    // openssl puts no colon after the last byte.
    colons.pop_back();
    // The text before the equals sign is compared as well, so the test depends on how the
    // installed openssl spells the digest name.
    EXPECT_EQ("sha1 Fingerprint=" + colons, fingerprint);
    BYTE property[20];
    size = sizeof property;
    // The hash property must agree with the hash computed directly from the encoded bytes.
    ASSERT_TRUE(
        CertGetCertificateContextProperty(context_, CERT_SHA1_HASH_PROP_ID, property, &size));
    EXPECT_EQ(std::memcmp(property, thumbprint, 20), 0);
}

TEST_F(CertificateTest, NamesInTheFormTheCallersRead)
{
    const std::string expected = trimmed(openssl({"x509",
                                                  "-in",
                                                  pemFile_,
                                                  "-noout",
                                                  "-subject",
                                                  "-nameopt",
                                                  "utf8,sep_semi_plus_space,oid"}));
    // The flags are 2 for identifiers, 0x40000000 for semicolons and 0x10000000 for no quoting,
    // together 0x50000002. The assertion below pins that number.
    const DWORD form =
        CERT_OID_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
    ASSERT_EQ(form, 0x50000002u);
    const std::wstring subject = nameText(context_->pCertInfo->Subject, form);
    EXPECT_EQ(subject, fromUtf8(expected.substr(std::string("subject=").size())));
    // The fixed text also guards the comparison above, which relies on fromUtf8 having decoded the
    // whole openssl line.
    EXPECT_EQ(subject,
              L"2.5.4.3=Иванов Иван; 2.5.4.10=ООО \"Ромашка\"; 2.5.4.6=RU; "
              L"1.2.643.100.3=12345678901");
    // The certificate is self-signed, so issuer and subject are the same name.
    EXPECT_EQ(nameText(context_->pCertInfo->Issuer, form), subject);
    // Without the no-quoting flag, a value that contains quotes is wrapped in quotes and each
    // inner quote is doubled.
    EXPECT_EQ(nameText(context_->pCertInfo->Subject, CERT_X500_NAME_STR),
              L"CN=Иванов Иван, O=\"ООО \"\"Ромашка\"\"\", C=RU, SNILS=12345678901");

    // A short buffer gets as much as fits, terminated.
    wchar_t small[5];
    // The returned 5 counts the terminator: four characters, "2.5.", and the null.
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &context_->pCertInfo->Subject, form, small, 5), 5u);
    EXPECT_STREQ(small, L"2.5.");

    // The attribute is chosen by a narrow identifier string even in the wide call. The parameter
    // is a non-const void pointer, hence the cast.
    const DWORD count = CertGetNameStringW(
        context_, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>("2.5.4.3"), nullptr, 0);
    std::wstring common(count, L'\0');
    ASSERT_EQ(
        CertGetNameStringW(
            context_, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>("2.5.4.3"), &common[0], count),
        count);
    EXPECT_STREQ(common.c_str(), L"Иванов Иван");
    // The issuer lacks this attribute. The result is an empty string, whose length is 1 because
    // the terminator counts.
    EXPECT_EQ(CertGetNameStringW(context_,
                                 CERT_NAME_ATTR_TYPE,
                                 CERT_NAME_ISSUER_FLAG,
                                 const_cast<char *>("2.5.4.42"),
                                 nullptr,
                                 0),
              1u);
}

TEST_F(CertificateTest, ExtensionsAndUsages)
{
    const CERT_INFO &info = *context_->pCertInfo;
    const CERT_EXTENSION *usage =
        CertFindExtension(szOID_KEY_USAGE, info.cExtension, info.rgExtension);
    ASSERT_NE(usage, nullptr);
    EXPECT_TRUE(usage->fCritical);
    // BIT STRING with digitalSignature and nonRepudiation: 03 02 06 C0.
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(usage->Value.pbData), usage->Value.cbData)),
              "030206c0");
    // An extension the certificate lacks gives a null pointer.
    EXPECT_EQ(CertFindExtension(szOID_PRIVATEKEY_USAGE_PERIOD, info.cExtension, info.rgExtension),
              nullptr);

    DWORD size = 0;
    // The size covers the structure together with the pointer array and the strings it refers to,
    // so one buffer holds them all.
    ASSERT_TRUE(CertGetEnhancedKeyUsage(context_, 0, nullptr, &size));
    std::vector<BYTE> buffer(size);
    auto *usages = reinterpret_cast<CERT_ENHKEY_USAGE *>(buffer.data());
    // One byte too few is the closest failing case. It goes in a separate variable, so size keeps
    // the full need for the call that must succeed.
    DWORD shortSize = size - 1;
    EXPECT_FALSE(CertGetEnhancedKeyUsage(context_, 0, usages, &shortSize));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    ASSERT_TRUE(CertGetEnhancedKeyUsage(context_, 0, usages, &size));
    ASSERT_EQ(usages->cUsageIdentifier, 2u);
    // The order follows the extension: clientAuth first, then emailProtection.
    EXPECT_STREQ(usages->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.2");
    EXPECT_STREQ(usages->rgpszUsageIdentifier[1], "1.3.6.1.5.5.7.3.4");
}

TEST_F(CertificateTest, PropertiesFollowTheContextAndItsDuplicates)
{
    PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(context_);
    // A duplicate is the same pointer with one more reference, not a copy, so it needs its own
    // free.
    EXPECT_EQ(duplicate, context_);

    std::wstring friendly = L"Подпись";
    // The size is in bytes and includes the terminator: 7 letters and the null make 8 characters,
    // or 32 bytes where wchar_t takes 4.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((friendly.size() + 1) * sizeof(wchar_t)),
                         reinterpret_cast<BYTE *>(&friendly[0])};
    ASSERT_TRUE(CertSetCertificateContextProperty(context_, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    DWORD size = 0;
    // Set through one pointer and read through the other, the property must belong to the shared
    // context.
    ASSERT_TRUE(
        CertGetCertificateContextProperty(duplicate, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
    EXPECT_EQ(size, blob.cbData);
    std::wstring read(size / sizeof(wchar_t), L'\0');
    ASSERT_TRUE(
        CertGetCertificateContextProperty(duplicate, CERT_FRIENDLY_NAME_PROP_ID, &read[0], &size));
    EXPECT_STREQ(read.c_str(), L"Подпись");

    std::wstring container = L"signer", provider = L"GOST 2012 Provider";
    // The initialisers are container, provider, type 80, no flags, no parameters (a zero count and
    // a null array) and the key spec. The names are mutable strings because the structure takes
    // non-const pointers.
    CRYPT_KEY_PROV_INFO keyInfo{&container[0], &provider[0], 80, 0, 0, nullptr, AT_KEYEXCHANGE};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(context_, CERT_KEY_PROV_INFO_PROP_ID, 0, &keyInfo));
    ASSERT_TRUE(
        CertGetCertificateContextProperty(context_, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(
        context_, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    // The structure is read in place, so the buffer must outlive this pointer.
    const auto *stored = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(buffer.data());
    EXPECT_STREQ(stored->pwszContainerName, L"signer");
    EXPECT_STREQ(stored->pwszProvName, L"GOST 2012 Provider");
    EXPECT_EQ(stored->dwProvType, 80u);
    EXPECT_EQ(stored->dwKeySpec, AT_KEYEXCHANGE);

    EXPECT_FALSE(CertGetCertificateContextProperty(context_, 99, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // Gives back the reference taken by the duplicate call. The one from SetUp is left for
    // TearDown.
    EXPECT_TRUE(CertFreeCertificateContext(duplicate));
    // The first reference still holds the context.
    EXPECT_EQ(context_->pCertInfo->dwVersion, 2u);
}

TEST_F(CertificateTest, BadBytesAreRefused)
{
    // The cases cover no bytes at all, text whose first byte is not the SEQUENCE tag 0x30, a
    // well-formed SEQUENCE that holds just the integer 1, and a certificate cut in half, whose
    // outer length promises more bytes than follow.
    const struct
    {
        std::string bytes;
        DWORD error;
    } cases[] = {
        {"", CRYPT_E_ASN1_EOD},
        {"not a certificate", CRYPT_E_ASN1_BADTAG},
        {std::string("\x30\x03\x02\x01\x01", 5), CRYPT_E_ASN1_CORRUPT},
        {der_.substr(0, der_.size() / 2), CRYPT_E_ASN1_CORRUPT},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING,
                                               reinterpret_cast<const BYTE *>(c.bytes.data()),
                                               static_cast<DWORD>(c.bytes.size())),
                  nullptr);
        EXPECT_EQ(GetLastError(), c.error) << c.bytes.size();
    }
    // A structure on the stack that the API did not hand out must be refused by its address, not
    // freed.
    CERT_CONTEXT forged{};
    EXPECT_FALSE(CertFreeCertificateContext(&forged));
    EXPECT_EQ(GetLastError(), E_INVALIDARG);
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing
