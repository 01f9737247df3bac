#pragma once

#include "listings.h"

#include <rapidjson/document.h>

#include <set>
#include <string>

namespace orvalen::plugin::module::internal {

/// The text of one JSON value: strings as they are, numbers as 32-bit decimals, booleans as
/// "1"/"0", objects as compact JSON, arrays as each element's text followed by ";", null "".
std::string jsonValueText(const rapidjson::Value &value);

/// The members of a record's JSON object text with their texts; only `names` when not empty.
FieldMap fieldTexts(std::string json, const std::set<std::string> &names);

/// The names of the patterns.
std::set<std::string> patternNames(const FieldMap &patterns);

/// Exact text, else a case-insensitive regular-expression search.
bool matchesCertificateFields(const FieldMap &texts, const FieldMap &patterns);

/// An empty pattern, else a case-insensitive regular-expression search.
bool matchesTokenFields(const FieldMap &texts, const FieldMap &patterns);

/// An empty pattern, else a case-insensitive substring.
bool matchesProviderFields(const FieldMap &texts, const FieldMap &patterns);

} // namespace orvalen::plugin::module::internal
