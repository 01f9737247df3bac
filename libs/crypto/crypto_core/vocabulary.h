#pragma once

#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/two_way_table.h"

#include <boost/utility/string_view.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace orvalen::plugin::crypto {

/// The canonical text of a name a web page may use (X.500 short names, GOST parameter sets,
/// digests, XML transforms, key usages, token models, stores, value types, signed-attribute
/// names); any other text comes back unchanged. `changed`, when given, tells whether the
/// answer differs from `text`. Never throws.
std::string CryptoVocabulary(boost::string_view text, bool *changed = nullptr);

/// The key under which the alias table is searched: "-" and "_" dropped, letters in lower
/// case. Non-ASCII text is decoded first (UTF-8 when it is well-formed UTF-8, Windows-1251
/// otherwise), lower-cased under the global locale and answered as UTF-8.
std::string normalizeAlias(boost::string_view text);

/// Whether the whole text is dotted OID text: a first arc of the digits 0, 1 and 2, then any
/// number of groups of a dot and decimal digits.
bool isOid(boost::string_view text);

/// The "v1", "v2", "v3" name of an X.509 version number; any other number as decimal text.
std::string versionName(int version);

/// The alias table: normalised key to canonical text, in key order.
const std::map<std::string, std::string> &aliasTable();

/// The CryptoAPI provider names preferred when a certificate's provider is searched.
extern const std::set<std::string> preferredCspNames;

/// The keys of the eight system certificate stores.
extern const std::set<std::string> systemStoreNames;

/// A system store key with the CryptoAPI system store name and the Russian description.
struct StoreDisplayName
{
    std::string systemName;
    std::string description;
};

extern const std::map<std::string, StoreDisplayName> storeDisplayNames;

extern const std::set<std::string> gostDigestOids;
extern const std::set<std::string> gostSignatureOids;
extern const std::set<std::string> gostKeyOids;
extern const std::set<std::string> signatureTypes;

/// Key-usage names and their bits in `ICertificate::keyUsage()` (the CryptoAPI bits).
extern const TwoWayTable keyUsageNames;

/// Value type names of signed attributes and their ASN.1 universal tags.
extern const TwoWayTable signedAttributeTypes;

/// X.509 version names and numbers.
extern const TwoWayTable x509Versions;

/// CryptoAPI algorithm identifiers and their OIDs.
extern const std::map<std::uint32_t, std::string> algorithmIds;

namespace tools {

/// The name-field template: eighteen wide OID keys, each without a value.
extern const NameFields nameFields;

} // namespace tools

} // namespace orvalen::plugin::crypto
