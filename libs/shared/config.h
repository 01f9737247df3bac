#pragma once

#include "shared/format.h"

#include <set>
#include <string>
#include <tuple>

namespace orvalen::plugin::format {

/// The descriptor of a module, and the host's run configuration. Records are passed between
/// parts as `boost::shared_ptr<Config>`.
struct Config
{
    /// A module type that the described party needs. Entries are ordered by type, then version;
    /// state takes no part in the order, so entries equal in both are one.
    struct Dependency
    {
        std::string type;
        std::string version;
        /// "disabled" marks a dependency that is not required.
        std::string state;
    };

    /// A request method of a module, for listing; data and result hold example JSON texts.
    /// Ordered by type, description, data, result.
    struct Method
    {
        std::string type;
        std::string description;
        std::string data;
        std::string result;
    };

    /// The cryptographic providers installed on the machine, as the host last saw them.
    struct Provider
    {
        /// Ordered by family, then description.
        struct Installed
        {
            std::string family;
            std::string description;
        };

        std::string family;
        std::set<Installed> installed;
    };

    std::string type;
    std::string description;
    std::string state;
    Format format;
    std::set<Dependency> dependencies;
    std::set<Method> methods;
    Provider provider;
};

inline bool operator<(const Config::Dependency &a, const Config::Dependency &b)
{
    return std::tie(a.type, a.version) < std::tie(b.type, b.version);
}

inline bool operator<(const Config::Method &a, const Config::Method &b)
{
    return std::tie(a.type, a.description, a.data, a.result)
           < std::tie(b.type, b.description, b.data, b.result);
}

inline bool operator<(const Config::Provider::Installed &a, const Config::Provider::Installed &b)
{
    return std::tie(a.family, a.description) < std::tie(b.family, b.description);
}

/// Providers are equal when neither orders before the other: family first, then the installed
/// sets element by element.
inline bool operator<(const Config::Provider &a, const Config::Provider &b)
{
    return std::tie(a.family, a.installed) < std::tie(b.family, b.installed);
}

inline bool operator==(const Config::Provider &a, const Config::Provider &b)
{
    return !(a < b) && !(b < a);
}

inline bool operator!=(const Config::Provider &a, const Config::Provider &b)
{
    return !(a == b);
}

/// The host's own descriptor, the same in every deliverable: type "core", format
/// {"core", the product version, "plugin"}, the six module types as dependencies.
/// Not to be used while static objects are being initialised.
extern const Config coreDescriptor;

template <class Io>
void jsonIo(Io &io, Config &config);

template <class Io>
void jsonIo(Io &io, Config::Dependency &dependency);

template <class Io>
void jsonIo(Io &io, Config::Method &method);

template <class Io>
void jsonIo(Io &io, Config::Provider &provider);

template <class Io>
void jsonIo(Io &io, Config::Provider::Installed &installed);

} // namespace orvalen::plugin::format
