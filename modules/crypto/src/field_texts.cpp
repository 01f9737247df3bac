/*
 * Flattens a record's JSON object into a map from field name to text and tests such maps against
 * patterns. patternNames() gives the set that can limit fieldTexts() to the fields a filter asks
 * about. The three matching functions share matchAll() and differ only in the rule applied to each
 * pair of text and pattern.
 */
#include "field_texts.h"

#include "crypto/crypto_core/case_folding.h"
#include "shared/encoding.h"
#include "shared/json_binding.h"

#include <boost/regex.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>

namespace orvalen::plugin::module::internal {

std::string jsonValueText(const rapidjson::Value &value)
{
    if (value.IsString()) {
        return std::string(value.GetString(), value.GetStringLength());
    }
    if (value.IsNumber()) {
        // The value is brought to 64 bits first and then cut to its low 32: 2.9 gives "2", and
        // 4294967297 gives "1".
        const long long number = value.IsInt64() ? value.GetInt64()
                                 : value.IsUint64()
                                     ? static_cast<long long>(value.GetUint64())
                                     : static_cast<long long>(value.GetDouble());
        return std::to_string(static_cast<std::int32_t>(number));
    }
    if (value.IsBool()) {
        return value.GetBool() ? "1" : "0";
    }
    if (value.IsObject()) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }
    if (value.IsArray()) {
        std::string text;
        // The separator follows the last element too, and nested arrays add their own: [1,true]
        // gives "1;1;" and [[1,2],3] gives "1;2;;3;".
        for (const auto &element : value.GetArray()) {
            text += jsonValueText(element);
            text += ';';
        }
        return text;
    }
    return {};
}

// The text is taken by value because parsing in place overwrites it and leaves the document's
// strings pointing into it. The texts are copied out before both go away. JSON that is not an
// object gives an empty map.
FieldMap fieldTexts(std::string json, const std::set<std::string> &names)
{
    rapidjson::Document document;
    json::detail::parseInSitu(json.data(), json.size(), document);
    FieldMap texts;
    if (!document.IsObject()) {
        return texts;
    }
    for (const auto &member : document.GetObject()) {
        std::string name(member.name.GetString(), member.name.GetStringLength());
        if (names.empty() || names.count(name) != 0) {
            // When a member name occurs twice, the first value is kept.
            texts.try_emplace(std::move(name), jsonValueText(member.value));
        }
    }
    return texts;
}

std::set<std::string> patternNames(const FieldMap &patterns)
{
    std::set<std::string> names;
    for (const auto &entry : patterns) {
        names.insert(entry.first);
    }
    return names;
}

namespace {

using Rule = std::function<bool(const std::wstring &text, const std::wstring &pattern)>;

// Every pattern has to pass, so an empty pattern map accepts any record. A field that is missing
// fails even against an empty pattern, because the rule is not reached.
bool matchAll(const FieldMap &texts, const FieldMap &patterns, const Rule &passes)
{
    for (const auto &[name, pattern] : patterns) {
        const auto found = texts.find(name);
        if (found == texts.end()) {
            return false;
        }
        if (!passes(utf8ToWide(found->second), utf8ToWide(pattern))) {
            return false;
        }
    }
    return true;
}

bool search(const std::wstring &text, const std::wstring &pattern)
{
    // A pattern too costly to match raises the library's complexity error instead of hanging.
    const boost::wregex expression(pattern, boost::regex::ECMAScript | boost::regex::icase);
    // A match anywhere in the text is enough: "van" finds "Ivan". A malformed pattern throws
    // boost::regex_error from the constructor above.
    return boost::regex_search(text, expression);
}

} // namespace

bool matchesCertificateFields(const FieldMap &texts, const FieldMap &patterns)
{
    // The plain comparison lets a literal value with special characters match itself: as an
    // expression, "A (B)" finds "A B" but not "A (B)".
    return matchAll(texts, patterns, [](const std::wstring &text, const std::wstring &pattern) {
        return text == pattern || search(text, pattern);
    });
}

bool matchesTokenFields(const FieldMap &texts, const FieldMap &patterns)
{
    return matchAll(texts, patterns, [](const std::wstring &text, const std::wstring &pattern) {
        return pattern.empty() || search(text, pattern);
    });
}

bool matchesProviderFields(const FieldMap &texts, const FieldMap &patterns)
{
    // The pattern is no expression here, so a "." stands only for itself.
    return matchAll(texts, patterns, [](const std::wstring &text, const std::wstring &pattern) {
        return pattern.empty()
               || crypto::detail::lowerCase(text).find(crypto::detail::lowerCase(pattern))
                      != std::wstring::npos;
    });
}

} // namespace orvalen::plugin::module::internal
