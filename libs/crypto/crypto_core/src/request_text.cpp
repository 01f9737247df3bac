/*
 * Shortens text in place at its first NUL, for single strings and for the records and containers
 * that hold them.
 */
#include "request_text.h"

namespace orvalen::plugin::crypto::format::detail {

void cutAtNul(std::string &text)
{
    const auto nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
}

void cutAtNul(FileInfo &document)
{
    cutAtNul(document.id);
    cutAtNul(document.name);
    cutAtNul(document.path);
    cutAtNul(document.content);
    cutAtNul(document.contentEncoding);
    cutAtNul(document.contentFormat);
}

void cutAtNul(std::set<std::string> &texts)
{
    // Set elements are const, so the shortened copies go into a new set. Texts that differ only
    // after the NUL merge into one element.
    std::set<std::string> cut;
    for (std::string text : texts) {
        cutAtNul(text);
        cut.insert(std::move(text));
    }
    texts = std::move(cut);
}

void cutAtNul(std::map<std::string, std::string> &texts)
{
    for (auto &entry : texts) {
        // Only the values are cut; the map's keys stay as they were.
        cutAtNul(entry.second);
    }
}

} // namespace orvalen::plugin::crypto::format::detail
