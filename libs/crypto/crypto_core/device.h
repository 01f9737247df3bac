#pragma once

#include "crypto/crypto_core/forward.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <set>
#include <string>
#include <tuple>

namespace orvalen::plugin::cryptoki {

/// One present token, as the token module that enumerated it describes it. The texts are
/// UTF-8, without trailing blanks and NULs.
struct Device
{
    const module::IToken *token = nullptr;
    unsigned long slot = 0;
    std::string label;
    std::string serial;
    std::string model;
    std::string alias;
    std::string id; ///< model, one blank, serial
    std::string hardwareVersion;
    std::string firmwareVersion;

    /// Whether `name` (UTF-8) equals the id, serial, label, model or alias ignoring case
    /// (both lower-cased as wide text under the global locale, so Cyrillic folds as Latin
    /// does); an empty name matches when `emptyMatches`. A name that is not well-formed
    /// UTF-8 matches nothing. Defined with the token walk (libs/crypto/cryptoki).
    bool matches(boost::string_view name, bool emptyMatches) const;
};

/// Devices by id, then slot.
struct DeviceLess
{
    bool operator()(const boost::shared_ptr<Device> &a, const boost::shared_ptr<Device> &b) const
    {
        if (!a || !b) {
            return !a && b;
        }
        return std::tie(a->id, a->slot) < std::tie(b->id, b->slot);
    }
};

using DeviceSet = std::set<boost::shared_ptr<Device>, DeviceLess>;

} // namespace orvalen::plugin::cryptoki
