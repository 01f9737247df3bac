#pragma once

#include <string>
#include <tuple>

namespace orvalen::plugin::format {

/// What kind of descriptor or message a record is, and of which product version: type "core"
/// for the host, "module" for a module, "message" for a wire message.
struct Format
{
    std::string type;
    std::string version;
    /// The edition ("orvalen.plugin" or "civora.plugin") in the host configuration, "plugin"
    /// in module metadata and in the core descriptor.
    std::string category;
};

inline bool operator==(const Format &a, const Format &b)
{
    return std::tie(a.type, a.version, a.category) == std::tie(b.type, b.version, b.category);
}

inline bool operator!=(const Format &a, const Format &b)
{
    return !(a == b);
}

/// Keys "type" and "version" mandatory, "category" optional.
template <class Io>
void jsonIo(Io &io, Format &format);

} // namespace orvalen::plugin::format
