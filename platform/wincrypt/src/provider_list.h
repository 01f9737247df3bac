#pragma once

#include "key_material.h"

#include <boost/optional.hpp>

#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// One algorithm a provider offers, as PP_ENUMALGS reports it.
struct ProviderAlgorithm
{
    ALG_ID id = 0;
    DWORD bits = 0;
    std::string name; ///< at most 19 characters
};

/// One installed provider.
struct ProviderEntry
{
    std::string name; ///< UTF-8
    DWORD type = 0;
    DWORD version = 0;
    KeyAlgorithm keyAlgorithm = KeyAlgorithm::None;
    std::vector<ProviderAlgorithm> algorithms;
    std::string storage; ///< the folder of its containers under containers/

    bool offers(ALG_ID id) const;
};

/// The installed-provider list: an INI file under the root folder, one section per provider
/// in enumeration order. It is read afresh by every call that needs it, so that the admin
/// command's changes reach running processes.
class ProviderList final
{
public:
    static std::vector<ProviderEntry> load();

    static void save(const std::vector<ProviderEntry> &entries);

    /// The provider of that name (without regard to case; the KC1 names of the known
    /// providers and their standard names stand for each other) and, when `type` is not 0,
    /// of that type. NTE_KEYSET_NOT_DEF when no provider has the name, NTE_PROV_TYPE_NO_MATCH
    /// when its type differs, NTE_PROV_TYPE_NOT_DEF when no name is given and no provider
    /// has the type.
    static ProviderEntry find(const std::string &utf8Name, DWORD type);

    /// The algorithms a provider of that key algorithm offers when its entry lists none.
    static std::vector<ProviderAlgorithm> defaultAlgorithms(KeyAlgorithm algorithm);

    /// "id:bits:name;..." as the admin command and the list file write it.
    static std::vector<ProviderAlgorithm> parseAlgorithms(const std::string &text);

    static std::string formatAlgorithms(const std::vector<ProviderAlgorithm> &algorithms);

    /// The storage folder name of a provider without one: derived from its name.
    static std::string defaultStorage(const std::string &utf8Name);

    /// Whether two provider names stand for the same provider.
    static bool sameName(const std::string &a, const std::string &b);
};

} // namespace orvalen::plugin::wincrypt::standin
