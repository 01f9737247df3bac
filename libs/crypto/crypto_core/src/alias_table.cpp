/*
 * Supplies a fixed word list: one function hands out a map from a normalised spelling to a
 * canonical value, which may be an OID, a URI, a store or token name, or a plain keyword. The map
 * is built on the first call and is read-only afterwards, so callers share it by reference without
 * copying or locking. Nothing here normalises: "GOST-2001-CryptoPro-A" must arrive as
 * "gost2001cryptoproa" to give 1.2.643.2.2.35.1. Several spellings may lead to one value, so the
 * table cannot be read backwards without ambiguity.
 */
#include "crypto/crypto_core/vocabulary.h"

namespace orvalen::plugin::crypto {

// Keys are in normalised form: lower case, without "-" and "_". The Cyrillic keys are
// UTF-8; "certificate authority" keeps its blank.
const std::map<std::string, std::string> &aliasTable()
{
    // A local static is initialised on first use and by one thread only, while others wait, so
    // even code running during static initialisation may call this. Digests, key usages and ASN.1
    // types map to themselves: such a row does not change the word but makes it a known one, so
    // "SHA-256", normalised to "sha256", is found and answers "sha256". A new row needs its key in
    // normalised form already, since a key "SHA-1" would not equal the looked-up "sha1". A key
    // listed twice raises no error: the map keeps one of the two rows.
    static const std::map<std::string, std::string> table{
        // X.500 attributes
        {"ou", "2.5.4.11"},
        {"t", "2.5.4.12"},
        {"title", "2.5.4.12"},
        {"sn", "2.5.4.4"},
        {"g", "2.5.4.42"},
        {"gn", "2.5.4.42"},
        {"e", "1.2.840.113549.1.9.1"},
        {"emailaddress", "1.2.840.113549.1.9.1"},
        {"un", "1.2.840.113549.1.9.2"},
        {"cn", "2.5.4.3"},
        {"o", "2.5.4.10"},
        {"street", "2.5.4.9"},
        {"st", "2.5.4.8"},
        {"l", "2.5.4.7"},
        {"c", "2.5.4.6"},
        {"snils", "1.2.643.100.3"},
        {"inn", "1.2.643.3.131.1.1"},
        {"innle", "1.2.643.100.4"},
        {"ogrn", "1.2.643.100.1"},
        {"ogrnip", "1.2.643.100.5"},
        {"kpp", "1.2.643.3.61.502710.1.7"},
        // GOST parameter sets
        {"gost2001cryptoproa", "1.2.643.2.2.35.1"},
        {"gost2001cryptoprob", "1.2.643.2.2.35.2"},
        {"gost2001cryptoproc", "1.2.643.2.2.35.3"},
        {"gost2001cryptoproxcha", "1.2.643.2.2.36.0"},
        {"gost2001cryptoproxchb", "1.2.643.2.2.36.1"},
        {"gost2012256cryptoproa", "1.2.643.2.2.35.1"},
        {"gost2012256cryptoprob", "1.2.643.2.2.35.2"},
        {"gost2012256cryptoproc", "1.2.643.2.2.35.3"},
        {"gost2012256cryptoproxcha", "1.2.643.2.2.36.0"},
        {"gost2012256cryptoproxchb", "1.2.643.2.2.36.1"},
        {"gost2012256tc26a", "1.2.643.7.1.2.1.1.1"},
        {"gost2012256tc26b", "1.2.643.7.1.2.1.1.2"},
        {"gost2012256tc26c", "1.2.643.7.1.2.1.1.3"},
        {"gost2012256tc26d", "1.2.643.7.1.2.1.1.4"},
        {"gost2012512tc26a", "1.2.643.7.1.2.1.2.1"},
        {"gost2012512tc26b", "1.2.643.7.1.2.1.2.2"},
        {"gost2012512tc26c", "1.2.643.7.1.2.1.2.3"},
        // Digests
        {"md4", "md4"},
        {"md5", "md5"},
        {"sha1", "sha1"},
        {"sha224", "sha224"},
        {"sha256", "sha256"},
        {"sha384", "sha384"},
        {"sha512", "sha512"},
        // XML signature transforms and types
        {"urismevtransform", "urn://smev-gov-ru/xmldsig/transform"},
        {"uriexcc14nnoc", "http://www.w3.org/2001/10/xml-exc-c14n#"},
        {"urienvelope", "http://www.w3.org/2000/09/xmldsig#enveloped-signature"},
        {"smev2", "wssecurity"},
        {"smev3", "detached"},
        // Key usages
        {"digitalsignature", "digitalsignature"},
        {"nonrepudiation", "nonrepudiation"},
        {"keyencipherment", "keyencipherment"},
        {"dataencipherment", "dataencipherment"},
        {"keyagreement", "keyagreement"},
        {"keycertsign", "keycertsign"},
        {"crlsign", "crlsign"},
        {"encipheronly", "encipheronly"},
        {"decipheronly", "decipheronly"},
        // Token models
        {"рутокен эцп 2.0", "Rutoken ECP"},
        {"рутокен эцп 3.0", "Rutoken ECP 3.0"},
        {"jacarta se 2 гост", "JaCarta GOST 2.0"},
        {"esmart token gost", "ESMARTToken GOST"},
        // Identification kinds and stores
        {"personal", "personal"},
        {"remotecert", "remotecert"},
        {"remotepassport", "remotepassport"},
        {"remotesystem", "remotesystem"},
        {"certificateauthority", "ca"},
        {"certificate authority", "ca"},
        // ASN.1 value types
        {"utf8string", "utf8string"},
        {"octetstring", "octetstring"},
        {"integer", "integer"},
        {"utctime", "utctime"},
        {"generalizedtime", "generalizedtime"},
        // Signed-attribute names
        {"authattributesigningtime", "1.2.840.113549.1.9.5"},
        {"authattributedocumentname", "1.3.6.1.4.1.311.88.2.1"},
        {"authattributedocumentdescription", "1.3.6.1.4.1.311.88.2.2"},
    };
    // The map is const, so operator[] is not available; a lookup goes through find() or count(),
    // or through at(), which throws for an unlisted word.
    return table;
}

} // namespace orvalen::plugin::crypto
