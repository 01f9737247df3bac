#include "crypto/crypto_core/device.h"

#include "shared/encoding.h"

#include <locale>

namespace orvalen::plugin::cryptoki {

namespace {

/// UTF-8 text decoded and lower-cased under the global locale, which folds Cyrillic too.
std::wstring folded(boost::string_view text)
{
    std::wstring wide = utf8ToWide(text);
    const auto &facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
    facet.tolower(&wide[0], &wide[0] + wide.size());
    return wide;
}

} // namespace

bool Device::matches(boost::string_view name, bool emptyMatches) const
{
    if (name.empty() && emptyMatches) {
        return true;
    }
    const std::wstring wanted = folded(name);
    for (const std::string *field : {&id, &serial, &label, &model, &alias}) {
        if (folded(*field) == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace orvalen::plugin::cryptoki
