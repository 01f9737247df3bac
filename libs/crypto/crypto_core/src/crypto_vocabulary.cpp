/*
 * Reduces the many spellings of a cryptographic name to one key, looks that key up in an alias
 * table and falls back to the text it was given. The other helpers test for OID syntax and name
 * X.509 versions.
 */
#include "crypto/crypto_core/case_folding.h"
#include "crypto/crypto_core/vocabulary.h"
#include "shared/encoding.h"

#include <boost/regex.hpp>

namespace orvalen::plugin::crypto {

namespace {

bool isAscii(boost::string_view text)
{
    for (const char c : text) {
        // Plain char may be signed, so without the cast bytes from 0x80 up could compare as
        // negative and pass as ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string normalizeAlias(boost::string_view text)
{
    // ASCII text skips the wide-string round trip; SHA_256 and sha-256 both give sha256.
    if (isAscii(text)) {
        std::string key;
        key.reserve(text.size());
        for (const char c : text) {
            if (c == '-' || c == '_') {
                continue;
            }
            key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return key;
    }
    std::wstring key = detail::lowerCase(detail::decodeName(std::string(text.data(), text.size())));
    key.erase(
        std::remove_if(key.begin(), key.end(), [](wchar_t c) { return c == L'-' || c == L'_'; }),
        key.end());
    return wideToUtf8(key);
}

std::string CryptoVocabulary(boost::string_view text, bool *changed)
{
    // Copied before the try so that the handler can still return it when the lookup throws.
    std::string input(text.data(), text.size());
    try {
        const auto &table = aliasTable();
        const auto found = table.find(normalizeAlias(text));
        std::string answer = found == table.end() ? input : found->second;
        if (changed) {
            *changed = answer != input;
        }
        return answer;
    } catch (...) {
        if (changed) {
            *changed = false;
        }
        return input;
    }
}

bool isOid(boost::string_view text)
{
    static const boost::regex expression("^([012]+)(\\.\\d+)*$", boost::regex::icase);
    return boost::regex_match(text.begin(), text.end(), expression);
}

std::string versionName(int version)
{
    // A negative version would wrap in the cast, -1 to 4294967295, so it goes straight to decimal
    // text.
    if (version >= 0) {
        if (const auto name = x509Versions.name(static_cast<std::uint32_t>(version))) {
            return *name;
        }
    }
    return std::to_string(version);
}

} // namespace orvalen::plugin::crypto
