/*
 * Pins the constant tables of the crypto vocabulary and the lookups built on them. Alias text is
 * first normalised and then searched in the alias table, so the tests cover the stored keys, the
 * normalisation alone and the full lookup, including text that has no row. The other tests check
 * OID syntax, version names, the store, algorithm and GOST sets, and the tables that translate
 * between names and numbers. Table sizes are exact, so adding or removing a row means updating the
 * count here as well.
 */
#include "crypto/crypto_core/vocabulary.h"

#include "shared/encoding.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto;

TEST(AliasTable, HasItsRowsWithNormalisedKeys)
{
    const auto &table = aliasTable();
    EXPECT_EQ(table.size(), 77u);
    for (const auto &row : table) {
        // Lookup strips both characters from the text it is given, so a key that kept one could
        // never be found.
        EXPECT_EQ(row.first.find_first_of("-_"), std::string::npos) << row.first;
    }
    EXPECT_EQ(table.at("kpp"), "1.2.643.3.61.502710.1.7");
    EXPECT_EQ(table.at("gost2012256tc26d"), "1.2.643.7.1.2.1.1.4");
    EXPECT_EQ(table.at("gost2001cryptoproxchb"), "1.2.643.2.2.36.1");
    EXPECT_EQ(table.at("uriexcc14nnoc"), "http://www.w3.org/2001/10/xml-exc-c14n#");
    EXPECT_EQ(table.at("urienvelope"), "http://www.w3.org/2000/09/xmldsig#enveloped-signature");
    EXPECT_EQ(table.at("smev2"), "wssecurity");
    EXPECT_EQ(table.at("jacarta se 2 гост"), "JaCarta GOST 2.0");
    EXPECT_EQ(table.at("authattributedocumentdescription"), "1.3.6.1.4.1.311.88.2.2");
}

TEST(CryptoVocabulary, ResolvesAliasesIgnoringCaseDashesAndUnderscores)
{
    // Spaces survive normalisation, which is why the two spellings of the certificate authority
    // are separate cases. "GOST2012_256-TC26-A" is searched as "gost2012256tc26a".
    const std::map<std::string, std::string> cases{
        {"EmailAddress", "1.2.840.113549.1.9.1"},
        {"Title", "2.5.4.12"},
        {"CN", "2.5.4.3"},
        {"cn", "2.5.4.3"},
        {"C_N", "2.5.4.3"},
        {"Sha-256", "sha256"},
        {"GOST2012_256-TC26-A", "1.2.643.7.1.2.1.1.1"},
        {"Certificate Authority", "ca"},
        {"CertificateAuthority", "ca"},
        {"authAttributeSigningTime", "1.2.840.113549.1.9.5"},
        {"URISmevTransform", "urn://smev-gov-ru/xmldsig/transform"},
        {"2.5.4.3", "2.5.4.3"},
        {"unknownName", "unknownName"},
    };
    for (const auto &[input, expected] : cases) {
        EXPECT_EQ(CryptoVocabulary(input), expected) << input;
    }
}

TEST(CryptoVocabulary, ReportsWhetherTheAnswerChanged)
{
    // Starts as true so that the first check proves the call writes false and does not merely
    // leave the flag alone.
    bool changed = true;
    EXPECT_EQ(CryptoVocabulary("unknownName", &changed), "unknownName");
    EXPECT_FALSE(changed);
    EXPECT_EQ(CryptoVocabulary("SHA256", &changed), "sha256");
    EXPECT_TRUE(changed);
    // The flag compares answer with input, so text that is already canonical reports no change.
    EXPECT_EQ(CryptoVocabulary("sha256", &changed), "sha256");
    EXPECT_FALSE(changed);
}

TEST(CryptoVocabulary, CyrillicKeysMatchInAnyCaseInUtf8AndWindows1251)
{
    EXPECT_EQ(CryptoVocabulary("рутокен эцп 2.0"), "Rutoken ECP");
    EXPECT_EQ(CryptoVocabulary("Рутокен ЭЦП 3.0"), "Rutoken ECP 3.0");
    // These bytes are not well-formed UTF-8, so they are decoded as Windows-1251. Matching
    // capitals also needs a global locale that can lower-case Cyrillic.
    EXPECT_EQ(CryptoVocabulary(utf8ToCp1251("РУТОКЕН ЭЦП 2.0")), "Rutoken ECP");
    EXPECT_EQ(CryptoVocabulary("JaCarta SE 2 ГОСТ"), "JaCarta GOST 2.0");
    // Unknown Cyrillic text comes back exactly as given, in its own encoding.
    const std::string cp1251 = utf8ToCp1251("Личное");
    EXPECT_EQ(CryptoVocabulary(cp1251), cp1251);
    EXPECT_EQ(CryptoVocabulary("Личное"), "Личное");
}

TEST(NormalizeAlias, AsciiAndCyrillic)
{
    EXPECT_EQ(normalizeAlias("Gost-2001_CryptoPro-A"), "gost2001cryptoproa");
    EXPECT_EQ(normalizeAlias("Certificate Authority"), "certificate authority");
    // Only dashes and underscores go; the full stop of the version number stays, as the space does
    // above.
    EXPECT_EQ(normalizeAlias("Рутокен-ЭЦП_2.0"), "рутокенэцп2.0");
    EXPECT_EQ(normalizeAlias(""), "");
}

TEST(IsOid, DottedTextOnly)
{
    // The first arc may have several digits, each from 0 to 2, so "10.5" and "012.3" pass while
    // "3.1" fails. The check is on form, not on valid arc values.
    for (const char *yes : {"1.2.643.2.2.9", "1", "10.5", "2.5.4.17.2", "0.0", "012.3"}) {
        EXPECT_TRUE(isOid(yes)) << yes;
    }
    for (const char *no : {"3.1", "1.2.", "1..2", "", ".1", "1.a", "cn", "1.2 ", "1,2"}) {
        EXPECT_FALSE(isOid(no)) << no;
    }
}

TEST(VersionName, TableOrDecimal)
{
    // X.509 encodes versions from zero, so the name is one higher than the number.
    EXPECT_EQ(versionName(0), "v1");
    EXPECT_EQ(versionName(1), "v2");
    EXPECT_EQ(versionName(2), "v3");
    EXPECT_EQ(versionName(7), "7");
    EXPECT_EQ(versionName(-1), "-1");
}

TEST(VocabularyTables, SizesAndRows)
{
    EXPECT_EQ(preferredCspNames.size(), 3u);
    EXPECT_EQ(preferredCspNames.count("Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider"),
              1u);
    EXPECT_EQ(systemStoreNames.size(), 8u);
    EXPECT_EQ(storeDisplayNames.size(), 8u);
    // Together with the equal sizes above, finding each name here proves that both tables have the
    // same keys.
    for (const auto &name : systemStoreNames) {
        EXPECT_EQ(storeDisplayNames.count(name), 1u) << name;
    }
    EXPECT_EQ(storeDisplayNames.at("ca").systemName, "CertificateAuthority");
    EXPECT_EQ(storeDisplayNames.at("authroot").description, "сторонних центров сертификации (ЦС)");
    EXPECT_EQ(storeDisplayNames.at("trustedpeople").description,
              "непосредственно доверенных лиц и ресурсов");

    EXPECT_EQ(gostDigestOids,
              (std::set<std::string>{"1.2.643.2.2.9", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.3"}));
    EXPECT_EQ(gostSignatureOids.count("1.2.643.7.1.1.3.3"), 1u);
    EXPECT_EQ(gostKeyOids.count("1.2.643.2.2.19"), 1u);
    EXPECT_EQ(gostSignatureOids.size() + gostKeyOids.size(), 6u);
    EXPECT_EQ(signatureTypes, (std::set<std::string>{"xmldsig", "attached", "detached"}));

    EXPECT_EQ(algorithmIds.size(), 22u);
    EXPECT_EQ(algorithmIds.at(0xA400), "1.2.840.113549.1.1.1");
    EXPECT_EQ(algorithmIds.at(0x2E36), "1.3.6.1.4.1.5849.1.6.2");
    EXPECT_EQ(algorithmIds.at(0x2E23), "1.2.643.2.2.19");
}

TEST(TwoWayTables, AnswerBothWays)
{
    EXPECT_EQ(keyUsageNames.size(), 9u);
    // The ninth usage bit falls in the second byte of the X.509 bit string, which is the high byte
    // here: 0x80 shifted by eight bits gives 0x8000.
    EXPECT_EQ(keyUsageNames.number("decipheronly"), 0x8000u);
    EXPECT_EQ(keyUsageNames.number("keyagreement"), 0x08u);
    EXPECT_EQ(keyUsageNames.name(0x40), std::string("nonrepudiation"));
    // Unlike the alias lookup, this table matches names exactly, so mixed case finds nothing.
    EXPECT_FALSE(keyUsageNames.number("DigitalSignature"));
    EXPECT_EQ(keyUsageNames.rows().begin()->first, "crlsign");

    EXPECT_EQ(signedAttributeTypes.size(), 5u);
    EXPECT_EQ(signedAttributeTypes.number("generalizedtime"), 24u);
    EXPECT_EQ(signedAttributeTypes.name(12), std::string("utf8string"));
    // Tag 3 is the ASN.1 BIT STRING, which is not among the five value types; an unknown number
    // gives an empty optional.
    EXPECT_FALSE(signedAttributeTypes.name(3));

    EXPECT_EQ(x509Versions.size(), 3u);
    EXPECT_EQ(x509Versions.number("v3"), 2u);
}

TEST(NameFields, EighteenKeysWithoutValues)
{
    EXPECT_EQ(tools::nameFields.size(), 18u);
    EXPECT_EQ(tools::nameFields.count(L"2.5.4.17.2"), 1u);
    // Keys match whole, so the shorter OID is absent although a longer one begins with it.
    EXPECT_EQ(tools::nameFields.count(L"2.5.4.17"), 0u);
    EXPECT_EQ(tools::nameFields.count(L"1.2.643.3.61.502710.1.7"), 1u);
    for (const auto &field : tools::nameFields) {
        // A key being present says nothing about a value; code that reads a field has to test the
        // value itself.
        EXPECT_FALSE(field.second);
    }
}
