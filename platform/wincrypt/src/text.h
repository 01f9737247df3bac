#pragma once

#include <string>

namespace orvalen::plugin::wincrypt::standin {

/// Windows-1251 bytes to UTF-8.
std::string cp1251ToUtf8(const std::string &text);

/// UTF-8 to Windows-1251; characters the code page lacks raise ApiError(code).
std::string utf8ToCp1251(const std::string &text, unsigned code);

/// UTF-8 to Windows-1251, dropping characters the code page lacks.
std::string utf8ToCp1251Lossy(const std::string &text);

std::string wideToUtf8(const std::wstring &text);

std::wstring utf8ToWide(const std::string &text);

/// Case folding for names compared without regard to case (UTF-8 in and out).
std::string foldCase(const std::string &text);

std::string toHex(const std::string &bytes);

} // namespace orvalen::plugin::wincrypt::standin
