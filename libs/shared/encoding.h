#pragma once

#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvalen::plugin {

/// The guess `detectEncoding` makes about a byte buffer. Callers compare against the
/// numbers, so the values are fixed.
enum TextEncoding : int {
    Binary = 0,   ///< holds a NUL byte and looks like no UTF-16 text
    EightBit = 1, ///< no NUL byte, not well-formed UTF-8 (Windows-1251 text, say)
    Ascii = 2,    ///< well-formed UTF-8 without a byte above 0x7F (also the empty buffer)
    Utf8 = 4,     ///< well-formed UTF-8 with at least one multi-byte sequence
    Utf16Le = 6,
    Utf16Be = 8,
};

/// Guesses how a buffer is encoded.
int detectEncoding(const unsigned char *data, std::size_t size);

// Conversions between UTF-8, wide text and Windows-1251. None raises: ill-formed input and
// characters without a form in the target are dropped.
std::wstring utf8ToWide(boost::string_view text);
std::string wideToUtf8(std::wstring_view text);
std::string cp1251ToUtf8(boost::string_view bytes);
std::wstring cp1251ToWide(boost::string_view bytes);
std::string utf8ToCp1251(boost::string_view text);
std::string wideToCp1251(std::wstring_view text);

/// Whether the bytes are well-formed UTF-8: no stray or missing continuation bytes, no
/// overlong forms, no surrogates, nothing above U+10FFFF. Names that must be compared as
/// given use it, since the conversions above drop what they cannot read.
bool isWellFormedUtf8(boost::string_view text);

/// The length of the well-formed UTF-8 sequence that `text` begins with (1 for an ASCII byte);
/// 0 when it begins with an ill-formed one, and `illFormed` is then the length of its maximal
/// ill-formed part (at least 1): the bytes that one U+FFFD stands for. `text` is not empty.
std::size_t utf8SequenceLength(std::string_view text, std::size_t &illFormed);

/// Replaces each ill-formed UTF-8 sequence of `text` (as `isWellFormedUtf8` judges them) by
/// U+FFFD, one for each maximal ill-formed part; true when anything was replaced. Text that
/// is well-formed is only read.
bool makeWellFormedUtf8(std::string &text);

} // namespace orvalen::plugin
