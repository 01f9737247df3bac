#pragma once

#include <string>

namespace orvalen::plugin::crypto::detail {

/// Lower-cases every character under the global locale (C.UTF-8 folds Cyrillic too).
std::wstring lowerCase(std::wstring text);

/// Upper-cases every character under the global locale.
std::wstring upperCase(std::wstring text);

/// Windows-1251 text decoded and lower-cased.
std::wstring lowerCp1251(const std::string &text);

/// UTF-8 text decoded and lower-cased.
std::wstring lowerUtf8(const std::string &text);

/// Text of unknown origin decoded: UTF-8 when it is well-formed UTF-8 with multi-byte
/// characters (pages send UTF-8), Windows-1251 otherwise (CryptoAPI names, certificate texts).
std::wstring decodeName(const std::string &text);

/// Whether the shorter text occurs in the longer (an empty text occurs in every text).
bool containsEither(const std::wstring &a, const std::wstring &b);

} // namespace orvalen::plugin::crypto::detail
