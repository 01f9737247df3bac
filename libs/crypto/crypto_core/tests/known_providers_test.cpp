/*
 * Pins the contents of two fixed tables, the known providers and the algorithm suites, entry by
 * entry. Both are read by position, so inserting, dropping or moving an entry fails here even when
 * the entry itself is right. The first test walks all provider rows against parallel lists of
 * expected fields, the second spot-checks texts, aliases and shared OID or algorithm sets on
 * chosen rows, and the third does the same for the suites.
 */
#include "crypto/crypto_core/known_providers.h"

#include <gtest/gtest.h>

using namespace orvalen::plugin::crypto;

TEST(KnownProviders, FifteenEntriesInSearchOrder)
{
    const auto &table = knownProviders();
    // A wrong size has to stop the test at once, because the loop below takes its bound from the
    // table and uses it to index the parallel lists.
    ASSERT_EQ(table.size(), 15u);
    const std::vector<std::wstring> names{
        L"Tessarin Cryptographic Service Provider",
        L"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider",
        L"Signal-COM CPGOST Cryptographic Provider",
        L"Signal-COM ECGOST Cryptographic Provider",
        L"Tessarin GOST 2012/512 Cryptographic Service Provider",
        L"Tessarin GOST 2012/1024 Cryptographic Service Provider",
        L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
        L"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider",
        L"Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider",
        L"Signal-COM GOST R 34.10-2012 (512) Cryptographic Provider",
        L"Rutoken ECP",
        L"Aktiv ruToken CSP v1.0",
        L"JaCarta GOST 2.0",
        L"Athena ASECard Crypto CSP",
        L"ESMARTToken GOST",
    };
    // Types repeat, so a type alone does not identify a row: 80 belongs to both the seventh and
    // the ninth name. The value 0 stands exactly at the three rows that the loop expects to be
    // hardware.
    const std::vector<int> types{2, 75, 75, 129, 77, 78, 80, 81, 80, 81, 0, 1, 0, 1, 0};
    const std::vector<int> vendors{3, 4, 5, 5, 3, 3, 4, 4, 5, 5, 0, 0, 1, 1, 2};
    const std::vector<std::string> families{"qr1",
                                            "cp1",
                                            "sk1",
                                            "sk2",
                                            "qr2",
                                            "qr3",
                                            "cp2",
                                            "cp3",
                                            "sk3",
                                            "sk4",
                                            "rt1",
                                            "rt2",
                                            "ja1",
                                            "ja2",
                                            "es1"};
    for (size_t i = 0; i < table.size(); ++i) {
        // The streamed label is i + 1, so a mismatch at table[6] is reported as row 7.
        EXPECT_EQ(table[i].name, names[i]) << i + 1;
        EXPECT_EQ(table[i].type, types[i]) << i + 1;
        EXPECT_EQ(table[i].vendor, vendors[i]) << i + 1;
        EXPECT_EQ(table[i].family, families[i]) << i + 1;
        const bool token = i == 10 || i == 12 || i == 14;
        EXPECT_EQ(table[i].hardware, token ? 1 : 0) << i + 1;
        // These are the three rows with vendor 4. Only they carry a type name and an alternative
        // name, and both texts must be empty in the other twelve.
        const bool named = i == 1 || i == 6 || i == 7;
        EXPECT_EQ(table[i].typeName.empty(), !named) << i + 1;
        EXPECT_EQ(table[i].alternativeName.empty(), !named) << i + 1;
    }
}

TEST(KnownProviders, TextsAliasesAndSets)
{
    const auto &table = knownProviders();
    EXPECT_EQ(table[1].displayName, "\"КриптоПро CSP\" версия 5.0");
    EXPECT_EQ(table[1].aliases, (std::set<std::wstring>{L"КриптоПро"}));
    EXPECT_EQ(table[7].typeName,
              "GOST R 34.10-2012 (512) Signature with Diffie-Hellman Key Exchange");
    EXPECT_EQ(table[7].alternativeName, "Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP");
    EXPECT_EQ(table[9].aliases, (std::set<std::wstring>{L"Signal-COM", L"Крипто-КОМ"}));
    EXPECT_EQ(table[10].aliases,
              (std::set<std::wstring>{L"ruToken", L"Рутокен ЭЦП 2.0", L"Rutoken ECP"}));
    EXPECT_EQ(table[12].displayName, "\"Криптотокен 2 ЭП\" в составе изделия JaCarta-2 ГОСТ");
    EXPECT_EQ(table[14].displayName,
              "ESMART Token ГОСТ на базе отечественной микросхемы MIK51SC72DV6");

    // OID sets A, B and C and the RSA names.
    EXPECT_EQ(table[0].oids.size(), 8u);
    // The size pins one row and the equality carries it over to the other: rows 0 and 1 both have
    // 8 OIDs, rows 4 and 6 also 8, and rows 5 and 9 both have 10.
    EXPECT_EQ(table[0].oids, table[1].oids);
    EXPECT_EQ(table[4].oids.size(), 8u);
    EXPECT_EQ(table[4].oids.count("1.2.643.7.1.1.3.2"), 1u);
    EXPECT_EQ(table[4].oids, table[6].oids);
    EXPECT_EQ(table[5].oids.size(), 10u);
    EXPECT_EQ(table[5].oids, table[9].oids);
    EXPECT_TRUE(table[2].oids.empty());
    EXPECT_TRUE(table[2].algorithms.empty());
    EXPECT_TRUE(table[10].oids.empty());
    EXPECT_EQ(table[11].algorithms.size(), 19u);
    EXPECT_EQ(table[11].algorithms, table[13].algorithms);
    EXPECT_EQ(table[11].algorithms.count("SSL3 SHAMD5"), 1u);
    EXPECT_EQ(table[0].algorithms.count("GOST 28147-89 MAC"), 1u);
    EXPECT_EQ(table[7].algorithms.count("1.2.643.7.1.1.6.2"), 1u);
    EXPECT_EQ(table[10].algorithms.size(), 6u);
    EXPECT_EQ(table[14].algorithms.size(), 4u);
}

TEST(AlgorithmSuites, FourSuitesInSearchOrder)
{
    const auto &suites = algorithmSuites();
    ASSERT_EQ(suites.size(), 4u);
    // Each suite is recognised at its position by one or two of its OIDs together with its number
    // of parameter sets: 3, 9, 5 and none.
    EXPECT_EQ(suites[0].publicKeyAlgorithm, "1.2.643.7.1.1.1.2");
    EXPECT_EQ(suites[0].paramSets.size(), 3u);
    EXPECT_EQ(suites[1].signatureAlgorithm, "1.2.643.7.1.1.3.2");
    EXPECT_EQ(suites[1].paramSets.size(), 9u);
    EXPECT_EQ(suites[2].digestAlgorithm, "1.2.643.2.2.9");
    EXPECT_EQ(suites[2].paramSets.size(), 5u);
    EXPECT_EQ(suites[3].signatureAlgorithm, "1.2.840.113549.1.1.5");
    EXPECT_EQ(suites[3].digestAlgorithm, "1.2.840.113549.1.1.1");
    EXPECT_TRUE(suites[3].paramSets.empty());
}
