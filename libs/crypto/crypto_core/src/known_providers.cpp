/*
 * Builds a constant table that describes cryptographic providers: how each is identified, its
 * display name, and which algorithms and certificate OIDs go with it. The set functions hold lists
 * that several rows share, entry packs one row's values into an IProvider::Info, and
 * knownProviders assembles the rows. The sets and the table are function-local statics, so each is
 * built once, on first use, and stays unchanged afterwards. Building the table calls the set
 * functions itself, so callers need no setup.
 */
#include "crypto/crypto_core/known_providers.h"

namespace orvalen::plugin::crypto {

namespace {

using Strings = std::set<std::string>;

// GOST R 34.10-2001 certificates.
const Strings &setA()
{
    // Used by entries 1 and 2. The five OIDs under 2.2.35 and 2.2.36 are also in setB, so finding
    // one of them does not settle which set applies; 1.2.643.2.2.19 does.
    static const Strings oids{
        "1.2.643.2.2.19",
        "1.2.643.2.2.3",
        "1.2.643.2.2.9",
        "1.2.643.2.2.35.1",
        "1.2.643.2.2.35.2",
        "1.2.643.2.2.35.3",
        "1.2.643.2.2.36.0",
        "1.2.643.2.2.36.1",
    };
    return oids;
}

// GOST R 34.10-2012 (256 bits) certificates.
const Strings &setB()
{
    // Used by entries 5, 7 and 9. The first three OIDs are in neither setA nor setC; the last five
    // repeat setA, so a change to one of those concerns both lists.
    static const Strings oids{
        "1.2.643.7.1.1.1.1",
        "1.2.643.7.1.1.3.2",
        "1.2.643.7.1.1.2.2",
        "1.2.643.2.2.35.1",
        "1.2.643.2.2.35.2",
        "1.2.643.2.2.35.3",
        "1.2.643.2.2.36.0",
        "1.2.643.2.2.36.1",
    };
    return oids;
}

// GOST R 34.10-2012 (512 bits) certificates.
const Strings &setC()
{
    // Used by entries 6, 8 and 10. Nothing here is shared with setA or setB, so a single member is
    // enough to tell this set from them.
    static const Strings oids{
        "1.2.643.7.1.1.1.2",
        "1.2.643.7.1.1.3.3",
        "1.2.643.7.1.1.2.3",
        "1.2.643.7.1.2.1.2.1",
        "1.2.643.7.1.2.1.2.2",
        "1.2.643.7.1.2.1.2.3",
        "1.2.643.7.1.2.1.1.1",
        "1.2.643.7.1.2.1.1.2",
        "1.2.643.7.1.2.1.1.3",
        "1.2.643.7.1.2.1.1.4",
    };
    return oids;
}

// The RSA algorithms of the token vendors' CryptoAPI providers.
const Strings &setR()
{
    // Entries 12 and 14 pass this as algorithms and leave oids empty. OIDs and plain names sit
    // side by side, and std::string compares exactly, so SHA-256 here does not equal the sha256
    // listed in entries 11 and 15.
    static const Strings names{
        "1.2.840.113549.1.1.1",
        "1.2.840.113549.2.2",
        "1.2.840.113549.2.4",
        "1.2.840.113549.2.5",
        "1.2.840.113549.3.2",
        "1.2.840.113549.3.4",
        "1.2.840.113549.3.7",
        "1.3.14.3.2.26",
        "1.3.14.3.2.7",
        "3DES TWO KEY",
        "AES 128",
        "AES 192",
        "AES 256",
        "HMAC",
        "MAC",
        "SHA-256",
        "SHA-384",
        "SHA-512",
        "SSL3 SHAMD5",
    };
    return names;
}

// Arguments are matched by position alone. The three leading ints are neighbours, as are the two
// Strings sets, so a swapped pair still compiles and yields a wrong row. In entry 2, 75 is the
// type, 4 the vendor and 0 the hardware value. The last two parameters default to empty strings;
// entries 2, 7 and 8 are the ones that fill them.
IProvider::Info entry(int type,
                      int vendor,
                      int hardware,
                      std::wstring name,
                      std::string displayName,
                      std::string family,
                      std::set<std::wstring> aliases,
                      Strings algorithms,
                      Strings oids,
                      std::string typeName = {},
                      std::string alternativeName = {})
{
    // A field added to IProvider::Info keeps its default in every row until it is also set here.
    IProvider::Info info;
    info.type = type;
    info.vendor = vendor;
    info.hardware = hardware;
    info.name = std::move(name);
    info.typeName = std::move(typeName);
    info.alternativeName = std::move(alternativeName);
    info.displayName = std::move(displayName);
    info.family = std::move(family);
    info.aliases = std::move(aliases);
    // The sets came in by value, so this moves the row's own copy and leaves a shared static such
    // as setR() intact.
    info.algorithms = std::move(algorithms);
    info.oids = std::move(oids);
    return info;
}

// Rows share these display names, for example entries 2, 7 and 8, so they cannot serve as unique
// keys. The Cyrillic ones are narrow literals, whose bytes depend on the compiler's character set
// settings.
const char *const kQuarnet = "Quarnet CSP 4.4";
const char *const kCryptoPro = "\"КриптоПро CSP\" версия 5.0";
const char *const kCryptoCom = "Крипто-КОМ 3.4";
const char *const kRutoken = "Рутокен ЭЦП 2.0";
const char *const kJaCarta = "\"Криптотокен 2 ЭП\" в составе изделия JaCarta-2 ГОСТ";

} // namespace

const std::vector<IProvider::Info> &knownProviders()
{
    // Type alone does not pick out a row: 75 stands in entries 2 and 3, 80 in 7 and 9, 81 in 8 and
    // 10. Aliases repeat as well. The pair of type and vendor differs in each row, as do name and
    // family, which is worth keeping when a row is added. Entries 11, 13 and 15 combine hardware 1
    // with type 0. Rows with empty oids, such as 3 and 4, cannot be matched through that field.
    static const std::vector<IProvider::Info> table{
        // 1
        entry(2,
              3,
              0,
              L"Tessarin Cryptographic Service Provider",
              kQuarnet,
              "qr1",
              {L"Quarnet"},
              {"1.2.643.2.2.19",
               "1.2.643.2.2.21",
               "1.2.643.2.2.9",
               "1.2.643.2.2.98",
               "1.2.643.7.1.1.2.2",
               "1.2.643.7.1.1.2.3",
               "GOST 28147-89 MAC"},
              setA()),
        // 2
        entry(75,
              4,
              0,
              L"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider",
              kCryptoPro,
              "cp1",
              {L"КриптоПро"},
              {"1.2.643.2.2.21",
               "1.2.643.2.2.9",
               "1.2.643.2.2.19",
               "1.2.643.2.2.98",
               "DH 34.10-2001",
               "HMAC GOST 28147-89"},
              setA(),
              "GOST R 34.10-2001 Signature with Diffie-Hellman Key Exchange",
              "Crypto-Pro GOST R 34.10-2001 KC1 CSP"),
        // 3
        entry(75,
              5,
              0,
              L"Signal-COM CPGOST Cryptographic Provider",
              kCryptoCom,
              "sk1",
              {L"Signal-COM"},
              {},
              {}),
        // 4
        entry(129,
              5,
              0,
              L"Signal-COM ECGOST Cryptographic Provider",
              kCryptoCom,
              "sk2",
              {L"Signal-COM"},
              {},
              {}),
        // 5
        entry(77,
              3,
              0,
              L"Tessarin GOST 2012/512 Cryptographic Service Provider",
              kQuarnet,
              "qr2",
              {L"Quarnet"},
              {"1.2.643.2.2.21",
               "1.2.643.2.2.9",
               "1.2.643.7.1.1.1.1",
               "1.2.643.7.1.1.2.2",
               "1.2.643.7.1.1.2.3",
               "1.2.643.7.1.1.6.1",
               "GOST 28147-89 MAC"},
              setB()),
        // 6
        entry(78,
              3,
              0,
              L"Tessarin GOST 2012/1024 Cryptographic Service Provider",
              kQuarnet,
              "qr3",
              {L"Quarnet"},
              {"1.2.643.2.2.21",
               "1.2.643.2.2.9",
               "1.2.643.7.1.1.1.2",
               "1.2.643.7.1.1.2.2",
               "1.2.643.7.1.1.2.3",
               "DH 34.10-2012 512",
               "GOST 28147-89 MAC"},
              setC()),
        // 7
        entry(80,
              4,
              0,
              L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
              kCryptoPro,
              "cp2",
              {L"КриптоПро"},
              {"1.2.643.2.2.21",
               "1.2.643.7.1.1.2.2",
               "1.2.643.7.1.1.1.1",
               "1.2.643.7.1.1.6.1",
               "DH 34.10-2012 256",
               "HMAC GOST 28147-89"},
              setB(),
              "GOST R 34.10-2012 (256) Signature with Diffie-Hellman Key Exchange",
              "Crypto-Pro GOST R 34.10-2012 KC1 CSP"),
        // 8
        entry(81,
              4,
              0,
              L"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider",
              kCryptoPro,
              "cp3",
              {L"КриптоПро"},
              {"1.2.643.2.2.21",
               "1.2.643.7.1.1.2.3",
               "1.2.643.7.1.1.1.2",
               "DH 34.10-2012 512",
               "1.2.643.7.1.1.6.2",
               "HMAC GOST 28147-89"},
              setC(),
              "GOST R 34.10-2012 (512) Signature with Diffie-Hellman Key Exchange",
              "Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP"),
        // 9
        entry(80,
              5,
              0,
              L"Signal-COM GOST R 34.10-2012 (256) Cryptographic Provider",
              kCryptoCom,
              "sk3",
              {L"Signal-COM"},
              {"1.2.643.2.2.21", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.6.1"},
              setB()),
        // 10
        entry(81,
              5,
              0,
              L"Signal-COM GOST R 34.10-2012 (512) Cryptographic Provider",
              kCryptoCom,
              "sk4",
              {L"Signal-COM", L"Крипто-КОМ"},
              {"1.2.643.2.2.21", "1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"},
              setC()),
        // 11
        entry(0,
              0,
              1,
              L"Rutoken ECP",
              kRutoken,
              "rt1",
              {L"ruToken", L"Рутокен ЭЦП 2.0", L"Rutoken ECP"},
              {"1.2.643.2.2.3",
               "1.2.643.2.2.9",
               "1.2.643.7.1.1.2.2",
               "1.2.643.7.1.1.2.3",
               "1.2.643.7.1.1.3.3",
               "sha256"},
              {}),
        // 12
        entry(1, 0, 0, L"Aktiv ruToken CSP v1.0", kRutoken, "rt2", {L"Рутокен"}, setR(), {}),
        // 13
        entry(0,
              1,
              1,
              L"JaCarta GOST 2.0",
              kJaCarta,
              "ja1",
              {L"JaCarta GOST", L"JaCarta GOST 2.0"},
              {"1.2.643.2.2.3", "1.2.643.2.2.9", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.3"},
              {}),
        // 14
        entry(1, 1, 0, L"Athena ASECard Crypto CSP", kJaCarta, "ja2", {L"JaCarta"}, setR(), {}),
        // 15
        entry(0,
              2,
              1,
              L"ESMARTToken GOST",
              "ESMART Token ГОСТ на базе отечественной микросхемы MIK51SC72DV6",
              "es1",
              {L"ESmart", L"ESMARTToken GOST"},
              {"1.2.643.2.2.3", "1.2.643.2.2.9", "1.2.643.7.1.1.2.2", "sha256"},
              {}),
    };
    // The reference stays valid until static objects are destroyed at exit. The row comments count
    // from one, so entry 7 is table[6].
    return table;
}

} // namespace orvalen::plugin::crypto
