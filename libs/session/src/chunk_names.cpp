/*
 * Checks and takes apart chunk file names of the form number.count.key, such as 3.7.data, and the
 * texts they are built from.
 */
#include "chunk_names.h"

#include <algorithm>
#include <cstddef>

namespace orvalen::plugin::detail {

namespace {

/// Chunk numbers and counts are at most this many digits.
constexpr std::size_t maxNumberDigits = 9;

} // namespace

bool isPlainNumber(const std::string &text)
{
    // Nine digits keep the value at 999999999 or below, so callers may convert it to unsigned long
    // without overflow.
    return !text.empty() && text.size() <= maxNumberDigits && (text.size() == 1 || text[0] != '0')
           && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isPlainName(const std::string &name)
{
    // The explicit length 4 puts the NUL into the searched set; without it the literal would end
    // there.
    return !name.empty() && name != "." && name != ".." && name.size() <= 255
           && name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

unsigned long chunkNumber(const std::string &name)
{
    unsigned long number = 0;
    for (std::size_t i = 0;
         i < name.size() && i < maxNumberDigits && name[i] >= '0' && name[i] <= '9';
         ++i) {
        number = number * 10 + static_cast<unsigned long>(name[i] - '0');
    }
    return number;
}

std::string groupKey(const boost::filesystem::path &file)
{
    const std::string extension = file.extension().string();
    return extension.empty() ? std::string() : extension.substr(1);
}

} // namespace orvalen::plugin::detail
