#pragma once

#include <set>
#include <string>
#include <tuple>

namespace orvalen::plugin::crypto::format {

/// The signing request, as far as the crypto core reads it.
struct Signature
{
    /// One signed attribute asked for by the page (JSON "name", "type", "value").
    struct Attribute
    {
        std::string name;  ///< an attribute OID or alias
        std::string type;  ///< a value type name or alias
        std::string value; ///< the value text
    };

    /// The time-stamp setting (JSON "tsaUrl", "require").
    struct Timestamp
    {
        std::string tsaUrl;
        std::string require;

        /// `require` read as a boolean ("true", "TRUE" or "1").
        bool required() const;
    };

    std::string provider;           ///< UTF-8 provider or token model name; may be empty
    std::string type;               ///< "attached", "detached", "xmldsig", ...
    std::set<Attribute> attributes; ///< ordered by name, type, value
    Timestamp timestamp;
};

/// JSON: "name" and "type" required, "value" optional.
template <class Io>
void jsonIo(Io &io, Signature::Attribute &attribute);

/// JSON: "tsaUrl" then "require", both optional.
template <class Io>
void jsonIo(Io &io, Signature::Timestamp &timestamp);

inline bool operator<(const Signature::Attribute &a, const Signature::Attribute &b)
{
    return std::tie(a.name, a.type, a.value) < std::tie(b.name, b.type, b.value);
}

} // namespace orvalen::plugin::crypto::format
