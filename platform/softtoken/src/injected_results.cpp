/*
 * Looks up the result set for a named library function in a text file with one rule a line. The
 * file is read afresh on each call of take, which splits it at newlines and has parse turn each
 * line into a Line; the first usable rule that fits library, function and slot wins. A rule may
 * carry a count of uses, kept in the file itself, so take writes the file back when such a rule is
 * used. Lines that cannot be parsed are reported by number and otherwise skipped.
 */
#include "injected_results.h"

#include "locked_file.h"

#include <cerrno>
#include <cstdlib>

namespace orvalen::plugin::softtoken {

namespace {

/// A larger file is read only this far.
constexpr std::size_t fileLimit = 1 << 20;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

/// The whitespace-separated words of a line, with where each begins.
std::vector<std::pair<std::size_t, std::string>> words(const std::string &text)
{
    std::vector<std::pair<std::size_t, std::string>> result;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isBlank(text[at])) {
            ++at;
        }
        const std::size_t begin = at;
        while (at < text.size() && !isBlank(text[at])) {
            ++at;
        }
        if (at > begin) {
            result.emplace_back(begin, text.substr(begin, at - begin));
        }
    }
    return result;
}

/// An unsigned number in C form (0x… hexadecimal, else decimal); leading zeros are decimal.
bool number(const std::string &text, int base, unsigned long &value)
{
    // strtoul would accept a sign and turn -1 into the largest value, so signs are refused first.
    // Base 0 is not passed on to it either, as it would read 010 as octal 8; here that is 10.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (base == 0) {
        base = hex ? 16 : 10;
    }
    errno = 0;
    char *end = nullptr;
    value = std::strtoul(text.c_str(), &end, base);
    // A nonzero errno catches overflow, and end must reach the terminator, so 12x fails.
    return errno == 0 && end != nullptr && *end == '\0' && end != text.c_str();
}

} // namespace

// Takes library, function and result, then an optional count and an optional slot, in that order:
// "* C_Login 0xA0 2 slot=1" gives result 160, calls 2 and slot 1. Blank and # lines return true
// with empty set.
bool InjectedResults::parse(const std::string &text, Line &line)
{
    line = Line();
    const auto parts = words(text);
    if (parts.empty() || parts[0].second[0] == '#') {
        line.empty = true;
        return true;
    }
    if (parts.size() < 3 || parts.size() > 5 || parts[1].second.rfind("C_", 0) != 0) {
        return false;
    }
    unsigned long result = 0;
    if (!number(parts[2].second, 0, result)) {
        return false;
    }
    line.library = parts[0].second;
    line.function = parts[1].second;
    line.result = result;
    static const std::string slotPrefix = "slot=";
    for (std::size_t i = 3; i < parts.size(); ++i) {
        const std::string &word = parts[i].second;
        if (word.rfind(slotPrefix, 0) == 0) {
            const std::string digits = word.substr(slotPrefix.size());
            if (line.forSlot || digits.find_first_not_of("0123456789") != std::string::npos
                || !number(digits, 10, line.slot)) {
                return false;
            }
            line.forSlot = true;
            continue;
        }
        if (line.counted || line.forSlot
            || word.find_first_not_of("0123456789") != std::string::npos
            || !number(word, 10, line.calls)) {
            return false;
        }
        line.counted = true;
        // Kept so that take can replace just these digits.
        line.countAt = parts[i].first;
        line.countLength = word.size();
    }
    return true;
}

InjectedResults::Match InjectedResults::take(const std::string &path,
                                             const std::string &library,
                                             const char *function,
                                             const unsigned long *slot)
{
    Match match;
    LockedFile file(path, LockedFile::Mode::ReadWrite);
    // A file that cannot be opened for writing is still read. Counted rules are then passed over,
    // as their count could not go down, while uncounted ones work.
    bool writable = file.isOpen();
    LockedFile readOnly(writable ? std::string() : path, LockedFile::Mode::Read);
    LockedFile &source = writable ? file : readOnly;
    std::string text;
    if (!source.isOpen() || !source.read(text, fileLimit)) {
        return match;
    }
    std::size_t begin = 0;
    unsigned long number = 0;
    // The loop runs on after a match so that ignored also lists bad lines further down.
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        ++number;
        Line line;
        if (!parse(text.substr(begin, end - begin), line)) {
            match.ignored.push_back(number);
        } else if (!match.found && !line.empty && (line.library == "*" || line.library == library)
                   && line.function == function && (!line.counted || line.calls > 0)
                   && (!line.forSlot || (slot != nullptr && *slot == line.slot))) {
            if (!line.counted) {
                match.found = true;
                match.result = line.result;
            } else if (writable) {
                // The count shrinks by one; the rest of the file stays as it was.
                const std::size_t at = begin + line.countAt;
                const std::string changed = text.substr(0, at) + std::to_string(line.calls - 1)
                                            + text.substr(at + line.countLength);
                if (file.writeAt(changed, 0) && file.truncate(static_cast<long>(changed.size()))) {
                    match.found = true;
                    match.result = line.result;
                    // From 10 to 9 the text gets one character shorter, so end moves back by one
                    // to stay at the end of this line. The new count never has more digits than
                    // the old, so the difference cannot wrap.
                    end -= text.size() - changed.size();
                    text = changed;
                } else {
                    writable = false;
                }
            }
        }
        begin = end + 1;
    }
    return match;
}

} // namespace orvalen::plugin::softtoken
