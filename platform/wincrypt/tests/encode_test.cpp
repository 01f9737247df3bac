/*
 * Checks CryptEncodeObject by comparing its bytes with DER that OpenSSL makes from the same
 * values, and then CryptDecodeObject by turning such bytes back into structures. Expected bytes
 * come from the openssl command through the test class, from the OpenSSL library called in
 * process, or, for very short results, from literals. The helpers at the top run the
 * size-then-data protocol and build blobs that point into the caller's strings, so those strings
 * have to outlive the call. The tests go from scalars and strings to names, extensions and
 * enrolment attributes, and end with decoding and its errors.
 */
#include "fixture.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

namespace orvalen::plugin::wincrypt::testing {

namespace {

constexpr DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

/// The encoding of a structure by size-then-data; checks that the size query is exact.
std::string encode(LPCSTR type, const void *structure)
{
    DWORD size = 0;
    // A failed size query becomes text such as "error 2", which cannot equal any expected DER, so
    // the comparison in the test fails and prints the code.
    if (!CryptEncodeObject(encoding, type, structure, nullptr, &size)) {
        return "error " + std::to_string(GetLastError());
    }
    std::string out(size, '\0');
    // With a size of zero, size - 1 would wrap to the largest DWORD and claim a huge buffer.
    if (size > 0) {
        // One byte too few must fail and still report the full need. For the INTEGER 02 01 05 the
        // call is offered 2 bytes and has to set small back to 3.
        DWORD small = size - 1;
        EXPECT_FALSE(CryptEncodeObject(
            encoding, type, structure, reinterpret_cast<BYTE *>(&out[0]), &small));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(small, size);
    }
    EXPECT_TRUE(
        CryptEncodeObject(encoding, type, structure, reinterpret_cast<BYTE *>(&out[0]), &size));
    // out still has the length from the first query, so this fails if the writing call reports
    // another count than the sizing call did.
    EXPECT_EQ(size, out.size());
    return out;
}

// Answers 0 when the structure can be encoded and the error code otherwise. It makes just the size
// query, so a test using it expects bad input to be refused before a buffer is offered.
DWORD encodeError(LPCSTR type, const void *structure)
{
    DWORD size = 0;
    return CryptEncodeObject(encoding, type, structure, nullptr, &size) ? 0 : GetLastError();
}

/// A decoded structure in a buffer of exactly the size asked for.
std::vector<BYTE> decode(LPCSTR type, const std::string &der)
{
    DWORD size = 0;
    const auto *data = reinterpret_cast<const BYTE *>(der.data());
    EXPECT_TRUE(
        CryptDecodeObject(encoding, type, data, static_cast<DWORD>(der.size()), 0, nullptr, &size))
        << std::hex << GetLastError();
    // The decoded structure lies at the start of this buffer and its pointers lead into the same
    // buffer. Returning or move-assigning the vector keeps the storage and so the pointers; a copy
    // would still point into the old one.
    std::vector<BYTE> buffer(size);
    EXPECT_TRUE(CryptDecodeObject(
        encoding, type, data, static_cast<DWORD>(der.size()), 0, buffer.data(), &size));
    return buffer;
}

/// What `openssl asn1parse -genstr` writes for a value.
class EncodeTest : public StandInTest
{
protected:
    // Shares one output file, generated.der, with generatedConf; each call reads the result back
    // before it returns, so the next call may overwrite it.
    std::string generated(const std::string &value)
    {
        const auto out = (work() / "generated.der").string();
        openssl({"asn1parse", "-genstr", value, "-noout", "-out", out});
        return readFile(out);
    }

    // Takes a whole configuration for nested values: the asn1 key names the outer type, and each
    // SEQUENCE names the section that lists its fields in order.
    std::string generatedConf(const std::string &conf)
    {
        const auto file = writeFile("gen.cnf", conf);
        const auto out = (work() / "generated.der").string();
        openssl({"asn1parse", "-genconf", file, "-noout", "-out", out});
        return readFile(out);
    }
};

/// The DER value of an extension as OpenSSL's configuration syntax makes it.
std::string opensslExtension(int nid, const char *value)
{
    X509V3_CTX context;
    // The extension is built from its text alone: the context has no issuer, subject, request or
    // CRL, and the next call marks it as having no configuration database.
    X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&context);
    X509_EXTENSION *extension =
        X509V3_EXT_conf_nid(nullptr, &context, nid, const_cast<char *>(value));
    EXPECT_NE(extension, nullptr) << value;
    // EXPECT_NE does not leave the function, so null has to be caught here before the extension is
    // read.
    if (extension == nullptr) {
        return {};
    }
    // This data still belongs to the extension, so the bytes are copied into result before the
    // extension is freed.
    const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(extension);
    std::string result(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
    X509_EXTENSION_free(extension);
    return result;
}

// The length counts bytes, not characters: with a four-byte wchar_t, three letters give 12. The
// blob borrows the text, so a temporary string must not be passed if the blob is used in a later
// statement.
CERT_RDN_VALUE_BLOB wideValue(const std::wstring &text)
{
    return {static_cast<DWORD>(text.size() * sizeof(wchar_t)),
            reinterpret_cast<BYTE *>(const_cast<wchar_t *>(text.data()))};
}

// Passes the bytes as they are, one per char, which suits the ASCII string types and raw octets.
// The text is borrowed here too.
CERT_RDN_VALUE_BLOB narrowValue(const std::string &text)
{
    return {static_cast<DWORD>(text.size()),
            reinterpret_cast<BYTE *>(const_cast<char *>(text.data()))};
}

// A FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 seconds lie between that and
// 1970. For 0 seconds this gives 116444736000000000 ticks, or 0x019DB1DED53E8000, split into low
// 0xD53E8000 and high 0x019DB1DE.
FILETIME fileTime(long long seconds)
{
    const auto ticks = static_cast<std::uint64_t>(seconds + 11644473600ll) * 10000000ull;
    return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

} // namespace

TEST_F(EncodeTest, ScalarsMatchOpenssl)
{
    // The values sit where the length of a DER integer changes. 127 fits one byte, 128 needs a
    // leading zero to stay positive (02 02 00 80), and -129 is the first negative number that
    // takes two bytes (02 02 FF 7F).
    for (const std::int32_t value : {0, 1, -5, 127, 128, 255, -129, 2147483647}) {
        EXPECT_EQ(encode(X509_INTEGER, &value), generated("INTEGER:" + std::to_string(value)))
            << value;
    }
    const std::wstring text = L"Подпись ГОСТ";
    // The value goes in as wide characters even for a UTF-8 type, so the encoder has to convert
    // it; the expected side gives the same text in UTF-8.
    CERT_NAME_VALUE utf8{CERT_RDN_UTF8_STRING, wideValue(text)};
    EXPECT_EQ(encode(X509_ANY_STRING, &utf8), generated("FORMAT:UTF8,UTF8:Подпись ГОСТ"));
    const std::string bytes("\x0A\x0B", 2);
    // Octets are not text: the two bytes must come out unchanged behind tag 04 and length 02.
    CERT_NAME_VALUE octets{CERT_RDN_OCTET_STRING, narrowValue(bytes)};
    EXPECT_EQ(encode(X509_ANY_STRING, &octets), std::string("\x04\x02\x0A\x0B", 4));
    EXPECT_EQ(encode(X509_ANY_STRING, &octets), generated("FORMAT:HEX,OCTETSTRING:0A0B"));
    const std::wstring name = L"Имя";
    // A BMPString holds two bytes per character, high byte first, so these three letters become 1E
    // 06 04 18 04 3C 04 4F, whatever the width of wchar_t.
    CERT_NAME_VALUE bmp{CERT_RDN_BMP_STRING, wideValue(name)};
    EXPECT_EQ(encode(X509_NAME_VALUE, &bmp), generated("FORMAT:UTF8,BMPSTRING:Имя"));

    // X.509 writes years 1950 to 2049 as UTCTime with a two-digit year and later ones as
    // GeneralizedTime with four digits. The dates here cover both forms.
    const FILETIME early = fileTime(1577934245); // 2020-01-02T03:04:05Z
    EXPECT_EQ(encode(X509_CHOICE_OF_TIME, &early), generated("UTCTIME:200102030405Z"));
    // The year 70 in a UTCTime is read as 1970, since two-digit years from 50 up belong to the
    // 1900s.
    const FILETIME epoch = fileTime(0);
    EXPECT_EQ(encode(X509_CHOICE_OF_TIME, &epoch), generated("UTCTIME:700101000000Z"));
    const FILETIME late = fileTime(2556143999 + 1); // 2051-01-01T00:00:00Z
    EXPECT_EQ(encode(X509_CHOICE_OF_TIME, &late), generated("GENTIME:20510101000000Z"));
}

TEST_F(EncodeTest, StringsAreCheckedAgainstTheirType)
{
    struct Case
    {
        DWORD type;
        std::string text;
        // The code that encodeError should answer; 0 means the text is accepted.
        DWORD error;
    };

    // Each type is tried with text inside and outside its alphabet. NumericString takes digits and
    // the space but no hyphen, PrintableString has no @ while IA5String does, and the bytes D0 98
    // lie above the seven-bit range of IA5String.
    const Case cases[] = {
        {CERT_RDN_NUMERIC_STRING, "123 456", 0},
        {CERT_RDN_NUMERIC_STRING, "123-456", CRYPT_E_INVALID_NUMERIC_STRING},
        {CERT_RDN_PRINTABLE_STRING, "RU", 0},
        {CERT_RDN_PRINTABLE_STRING, "R@", CRYPT_E_INVALID_PRINTABLE_STRING},
        {CERT_RDN_IA5_STRING, "user@example.org", 0},
        {CERT_RDN_IA5_STRING, "\xD0\x98", CRYPT_E_INVALID_IA5_STRING},
    };
    for (const auto &item : cases) {
        CERT_NAME_VALUE value{item.type, narrowValue(item.text)};
        EXPECT_EQ(encodeError(X509_NAME_VALUE, &value), item.error) << item.text;
    }
    // A structure type can be a small number in place of an OID string. No encoder is expected for
    // 9999, so the type itself is refused and the second argument is just a pointer that is not
    // null.
    EXPECT_EQ(encodeError(reinterpret_cast<LPCSTR>(9999), &cases[0]), ERROR_FILE_NOT_FOUND);
}

TEST_F(EncodeTest, NameMatchesOpenssl)
{
    const std::wstring common = L"Иванов Иван";
    const std::string country = "RU";
    const std::string snils = "12345678901";
    const std::string mail = "ivanov@example.org";
    CERT_RDN_ATTR attributes[] = {
        {const_cast<char *>("2.5.4.3"), CERT_RDN_UTF8_STRING, wideValue(common)},
        {const_cast<char *>("2.5.4.6"), CERT_RDN_PRINTABLE_STRING, narrowValue(country)},
        {const_cast<char *>("1.2.643.100.3"), CERT_RDN_NUMERIC_STRING, narrowValue(snils)},
        {const_cast<char *>("1.2.840.113549.1.9.1"), CERT_RDN_IA5_STRING, narrowValue(mail)},
    };
    // Each attribute gets its own RDN, so the name is a sequence of four one-element sets and
    // their order has to be kept.
    CERT_RDN rdns[] = {
        {1, &attributes[0]}, {1, &attributes[1]}, {1, &attributes[2]}, {1, &attributes[3]}};
    CERT_NAME_INFO info{4, rdns};

    X509_NAME *name = X509_NAME_new();
    const std::string commonUtf8 = "Иванов Иван";
    auto add = [&](const char *oid, int type, const std::string &value) {
        // Position -1 appends the entry and set 0 starts a new RDN for it, which matches the
        // one-attribute RDNs above. The calls below must therefore follow the order of the array.
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name,
                                             oid,
                                             type,
                                             reinterpret_cast<const unsigned char *>(value.data()),
                                             static_cast<int>(value.size()),
                                             -1,
                                             0),
                  1);
    };
    add("2.5.4.3", V_ASN1_UTF8STRING, commonUtf8);
    add("2.5.4.6", V_ASN1_PRINTABLESTRING, country);
    add("1.2.643.100.3", V_ASN1_NUMERICSTRING, snils);
    add("1.2.840.113549.1.9.1", V_ASN1_IA5STRING, mail);
    unsigned char *der = nullptr;
    // With der null on entry, OpenSSL allocates the output itself, so it has to be released with
    // OPENSSL_free after the copy.
    const int length = i2d_X509_NAME(name, &der);
    const std::string expected(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    X509_NAME_free(name);
    EXPECT_EQ(hex(encode(WINCRYPT_X509_NAME, &info)), hex(expected));

    CERT_NAME_INFO empty{0, nullptr};
    // The length 2 is given because a literal read as a C string would end at the zero byte and
    // leave just 30.
    EXPECT_EQ(encode(WINCRYPT_X509_NAME, &empty), std::string("\x30\x00", 2));
}

TEST_F(EncodeTest, ExtensionValuesMatchOpenssl)
{
    // Key usage: trailing zero bits are not encoded.
    struct Usage
    {
        // Bit 0 of the key usage is the top bit of the first byte, so digitalSignature is 0x80,
        // encipherOnly is 0x01, and decipherOnly, bit 8, is the top bit of the second byte.
        BYTE bytes[2];
        const char *opensslText;
    };

    const Usage usages[] = {
        {{0x80, 0x00}, "digitalSignature"},
        {{0xF0, 0x00}, "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"},
        {{0x01, 0x80}, "encipherOnly,decipherOnly"},
    };
    for (const auto &usage : usages) {
        // The blob offers 12 bits, two bytes with four unused, and the encoder has to cut it down
        // to the last set bit. 80 00 becomes 03 02 07 80, while 01 80 keeps both bytes as 03 03 07
        // 01 80.
        CRYPT_BIT_BLOB blob{2, const_cast<BYTE *>(usage.bytes), 4};
        EXPECT_EQ(hex(encode(X509_KEY_USAGE, &blob)),
                  hex(opensslExtension(NID_key_usage, usage.opensslText)));
    }
    const BYTE none[2] = {0, 0};
    CRYPT_BIT_BLOB zero{2, const_cast<BYTE *>(none), 4};
    // With no bit set nothing remains but the count of unused bits, which is 0.
    EXPECT_EQ(encode(X509_KEY_USAGE, &zero), std::string("\x03\x01\x00", 3));

    char serverAuth[] = "1.3.6.1.5.5.7.3.2";
    char email[] = "1.3.6.1.5.5.7.3.4";
    LPSTR usageOids[] = {serverAuth, email};
    CERT_ENHKEY_USAGE enhanced{2, usageOids};
    EXPECT_EQ(encode(X509_ENHANCED_KEY_USAGE, &enhanced),
              opensslExtension(NID_ext_key_usage, "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4"));

    CERT_POLICY_INFO policies[] = {{const_cast<char *>("1.2.643.100.113.1"), 0, nullptr},
                                   {const_cast<char *>("1.2.643.100.113.2"), 0, nullptr}};
    // The policies have no qualifiers, so each one is a SEQUENCE that holds just its OID, as
    // sections p1 and p2 describe below.
    CERT_POLICIES_INFO policyInfo{2, policies};
    EXPECT_EQ(encode(X509_CERT_POLICIES, &policyInfo),
              generatedConf("asn1=SEQUENCE:policies\n[policies]\np1=SEQUENCE:p1\np2=SEQUENCE:p2\n"
                            "[p1]\nid=OID:1.2.643.100.113.1\n[p2]\nid=OID:1.2.643.100.113.2\n"));

    // Two DNS names and a user principal name as an other name.
    const std::wstring upn = L"user@example.org";
    CERT_NAME_VALUE upnValue{CERT_RDN_UTF8_STRING, wideValue(upn)};
    // The value of an other name is itself DER, so the principal name is encoded first and its
    // bytes are put in as they are. upnDer has to live until the last use of entries.
    const std::string upnDer = encode(X509_ANY_STRING, &upnValue);
    CERT_OTHER_NAME other{const_cast<char *>("1.3.6.1.4.1.311.20.2.3"),
                          {static_cast<DWORD>(upnDer.size()),
                           reinterpret_cast<BYTE *>(const_cast<char *>(upnDer.data()))}};
    std::wstring first = L"a.example.org";
    std::wstring second = L"b.example.org";
    CERT_ALT_NAME_ENTRY entries[3];
    // The choice tells the encoder which member of the entry's union is valid, so both have to be
    // set together.
    entries[0].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    entries[0].pwszDNSName = &first[0];
    entries[1].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    entries[1].pwszDNSName = &second[0];
    entries[2].dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
    entries[2].pOtherName = &other;
    CERT_ALT_NAME_INFO alternative{3, entries};
    EXPECT_EQ(hex(encode(X509_ALTERNATE_NAME, &alternative)),
              hex(opensslExtension(NID_subject_alt_name,
                                   "DNS:a.example.org,DNS:b.example.org,"
                                   "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.org")));
    std::wstring cyrillic = L"пример.рф";
    // Only the first entry changes, so the refusal comes from this name: a DNS name is an
    // IA5String and cannot hold Cyrillic letters.
    entries[0].pwszDNSName = &cyrillic[0];
    EXPECT_EQ(encodeError(X509_ALTERNATE_NAME, &alternative), CRYPT_E_INVALID_IA5_STRING);

    const std::string keyId("\x01\x02\x03\x04", 4);
    // The raw bytes of the identifier get wrapped in an OCTET STRING: 04 04 01 02 03 04.
    CRYPT_DATA_BLOB identifier{4, reinterpret_cast<BYTE *>(const_cast<char *>(keyId.data()))};
    EXPECT_EQ(encode(szOID_SUBJECT_KEY_IDENTIFIER, &identifier),
              opensslExtension(NID_subject_key_identifier, "01:02:03:04"));

    // The list of extensions, the critical flag written only when set.
    const std::string usageDer = encode(X509_KEY_USAGE, &zero);
    const std::string enhancedDer = encode(X509_ENHANCED_KEY_USAGE, &enhanced);
    // Each value is an already encoded extension body, carried as bytes in an OCTET STRING.
    // usageDer is the empty key usage 03 01 00 from above.
    CERT_EXTENSION extensions[] = {
        {const_cast<char *>("2.5.29.15"),
         TRUE,
         {static_cast<DWORD>(usageDer.size()),
          reinterpret_cast<BYTE *>(const_cast<char *>(usageDer.data()))}},
        {const_cast<char *>("2.5.29.37"),
         FALSE,
         {static_cast<DWORD>(enhancedDer.size()),
          reinterpret_cast<BYTE *>(const_cast<char *>(enhancedDer.data()))}},
    };
    CERT_EXTENSIONS list{2, extensions};
    STACK_OF(X509_EXTENSION) *stack = sk_X509_EXTENSION_new_null();
    ASN1_OCTET_STRING *usageValue = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(usageValue,
                          reinterpret_cast<const unsigned char *>(usageDer.data()),
                          static_cast<int>(usageDer.size()));
    // The argument 1 makes the extension critical, like TRUE in the list above. OpenSSL copies
    // usageValue, so it is freed separately below.
    X509_EXTENSION *keyUsage = X509_EXTENSION_create_by_NID(nullptr, NID_key_usage, 1, usageValue);
    sk_X509_EXTENSION_push(stack, keyUsage);
    sk_X509_EXTENSION_push(
        stack,
        X509V3_EXT_conf_nid(
            nullptr, nullptr, NID_ext_key_usage, "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4"));
    unsigned char *der = nullptr;
    const int length = i2d_X509_EXTENSIONS(stack, &der);
    const std::string expected(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    ASN1_OCTET_STRING_free(usageValue);
    // The stack took over both pushed extensions, so this frees them together with the stack.
    sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
    EXPECT_EQ(hex(encode(szOID_RSA_certExtensions, &list)), hex(expected));
}

TEST_F(EncodeTest, EnrolmentAttributesMatchOpenssl)
{
    std::wstring provider = L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
    // AT_KEYEXCHANGE has the value 1, hence INTEGER:1 below. The empty signature is the BIT STRING
    // 03 01 00, which the configuration makes from one zero octet retagged as universal type 3.
    CRYPT_CSP_PROVIDER csp{AT_KEYEXCHANGE, &provider[0], {0, nullptr, 0}};
    EXPECT_EQ(
        encode(szOID_ENROLLMENT_CSP_PROVIDER, &csp),
        generatedConf("asn1=SEQUENCE:csp\n[csp]\nspec=INTEGER:1\n"
                      "name=BMPSTRING:Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider\n"
                      "signature=IMPLICIT:3U,FORMAT:HEX,OCTETSTRING:00\n"));
    std::wstring name = L"ValidityPeriod";
    std::wstring value = L"Years";
    CRYPT_ENROLLMENT_NAME_VALUE_PAIR pair{&name[0], &value[0]};
    EXPECT_EQ(encode(szOID_ENROLLMENT_NAME_VALUE_PAIR, &pair),
              generatedConf("asn1=SEQUENCE:pair\n[pair]\nname=BMPSTRING:ValidityPeriod\n"
                            "value=BMPSTRING:Years\n"));
}

TEST_F(EncodeTest, DecodingGivesTheValuesBack)
{
    const BYTE usageBytes[2] = {0xF0, 0x80};
    // Nine bits are in use and the last of them is set, so encoding trims nothing and the same
    // bytes and unused count must come back.
    CRYPT_BIT_BLOB usage{2, const_cast<BYTE *>(usageBytes), 7};
    const std::string usageDer = encode(X509_KEY_USAGE, &usage);
    auto buffer = decode(X509_KEY_USAGE, usageDer);
    const auto *bits = reinterpret_cast<const CRYPT_BIT_BLOB *>(buffer.data());
    ASSERT_EQ(bits->cbData, 2u);
    EXPECT_EQ(bits->pbData[0], 0xF0);
    EXPECT_EQ(bits->pbData[1], 0x80);
    EXPECT_EQ(bits->cUnusedBits, 7u);
    // The bits have to lie inside the returned buffer, so that the one vector owns all that the
    // structure points to.
    EXPECT_GE(bits->pbData, buffer.data());
    EXPECT_LT(bits->pbData, buffer.data() + buffer.size());

    const std::wstring text = L"Средство подписи";
    CERT_NAME_VALUE utf8{CERT_RDN_UTF8_STRING, wideValue(text)};
    // The assignment releases the previous buffer, so bits must not be used from here on.
    buffer = decode(X509_NAME_VALUE, encode(X509_NAME_VALUE, &utf8));
    const auto *value = reinterpret_cast<const CERT_NAME_VALUE *>(buffer.data());
    EXPECT_EQ(value->dwValueType, CERT_RDN_UTF8_STRING);
    // cbData counts bytes, so it is divided by the size of wchar_t to get the number of
    // characters.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(value->Value.pbData),
                           value->Value.cbData / sizeof(wchar_t)),
              text);

    const std::int32_t number = 5;
    const std::string five = encode(X509_INTEGER, &number);
    const std::string first = encode(X509_ANY_STRING, &utf8);
    CRYPT_DER_BLOB items[] = {{static_cast<DWORD>(five.size()),
                               reinterpret_cast<BYTE *>(const_cast<char *>(five.data()))},
                              {static_cast<DWORD>(first.size()),
                               reinterpret_cast<BYTE *>(const_cast<char *>(first.data()))}};
    CRYPT_SEQUENCE_OF_ANY sequence{2, items};
    const std::string sequenceDer = encode(X509_SEQUENCE_OF_ANY, &sequence);
    // One length byte is enough below 128. The integer takes 3 bytes and the string 33 (31 bytes
    // of UTF-8 and a two-byte header), which gives 36, or 0x24.
    EXPECT_EQ(sequenceDer,
              "\x30" + std::string(1, static_cast<char>(five.size() + first.size())) + five
                  + first);
    buffer = decode(X509_SEQUENCE_OF_ANY, sequenceDer);
    const auto *decoded = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY *>(buffer.data());
    ASSERT_EQ(decoded->cValue, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(decoded->rgValue[0].pbData),
                          decoded->rgValue[0].cbData),
              five);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(decoded->rgValue[1].pbData),
                          decoded->rgValue[1].cbData),
              first);

    // A short buffer, a wrong tag and a cut element.
    DWORD size = 3;
    BYTE small[3];
    // Three bytes cannot hold even the CRYPT_BIT_BLOB itself, so the call must fail with
    // ERROR_MORE_DATA.
    EXPECT_FALSE(CryptDecodeObject(encoding,
                                   X509_KEY_USAGE,
                                   reinterpret_cast<const BYTE *>(usageDer.data()),
                                   static_cast<DWORD>(usageDer.size()),
                                   0,
                                   small,
                                   &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    size = 0;
    // The input is an INTEGER, tag 02, where a BIT STRING, tag 03, is expected. The error has to
    // come from the size query already.
    EXPECT_FALSE(CryptDecodeObject(encoding,
                                   X509_KEY_USAGE,
                                   reinterpret_cast<const BYTE *>(five.data()),
                                   static_cast<DWORD>(five.size()),
                                   0,
                                   nullptr,
                                   &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    // The header still promises 36 bytes of content, but two fewer are passed, so the last element
    // runs past the end of the input.
    EXPECT_FALSE(CryptDecodeObject(encoding,
                                   X509_SEQUENCE_OF_ANY,
                                   reinterpret_cast<const BYTE *>(sequenceDer.data()),
                                   static_cast<DWORD>(sequenceDer.size() - 2),
                                   0,
                                   nullptr,
                                   &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_CORRUPT);
}

} // namespace orvalen::plugin::wincrypt::testing
