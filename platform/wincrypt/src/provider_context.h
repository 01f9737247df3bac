#pragma once

#include "key_container.h"
#include "provider_list.h"

#include <boost/optional.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// What a provider handle stands for: one installed provider and, unless it is a verify
/// context, one key container; the password given for it and the keys it unlocked.
class ProviderContext final
{
public:
    ProviderContext(ProviderEntry provider, boost::optional<KeyContainer> container, DWORD flags);

    ~ProviderContext();

    ProviderContext(const ProviderContext &) = delete;
    ProviderContext &operator=(const ProviderContext &) = delete;

    const ProviderEntry &provider() const { return provider_; }

    bool isSilent() const { return silent_; }

    /// The container; NTE_BAD_KEYSET for a verify context.
    const KeyContainer &container() const;

    bool hasContainer() const { return container_.has_value(); }

    /// The private key of a spec, unlocked with the password given for this context or
    /// asked through the prompt (NTE_SILENT_CONTEXT in a silent context, ERROR_CANCELLED when
    /// the prompt is cancelled or missing, SCARD_W_WRONG_CHV for a wrong password).
    std::shared_ptr<KeyMaterial> privateKey(DWORD keySpec);

    /// NTE_BAD_PUBLIC_KEY unless the container's key of a spec is `expected`: its public key,
    /// and its private key too wherever that opens without asking anybody (a protected one
    /// is checked against its public key when a password unlocks it).
    void requireKey(DWORD keySpec, const KeyMaterial &expected);

    /// Checks a password against the container's keys and keeps it for this context
    /// (PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN); a container without keys keeps it as the
    /// password of its first key.
    void setPassword(const std::string &password);

    /// Whether the container is protected and no accepted password is known for this context.
    bool passwordNeeded();

    /// Generates or imports a key into the container, encrypted with the container's
    /// password (the existing one, the one given, or one asked for a container without keys).
    void storeKey(DWORD keySpec, const KeyMaterial &key);

    /// The parameter set of the next generated GOST key (PP_KEY_PARAMSET_OID).
    std::string paramSet() const;

    void setParamSet(const std::string &oid);

    /// Enumeration positions of CryptGetProvParam. A container walk lists the folder once,
    /// at its first step, and goes through that list: a container made meanwhile is not
    /// seen, one removed meanwhile is still named (opening it then fails).
    std::vector<std::string> containerNames;
    bool containerNamesFresh = false; ///< listed by a size query that no step has used yet
    std::size_t containerCursor = 0;
    std::size_t algorithmCursor = 0;
    std::size_t algorithmExCursor = 0;

    /// Guards the members above and the state below for calls from several threads;
    /// recursive, so that a caller holding it may call the operations above.
    std::recursive_mutex mutex;

private:
    /// The password for the container's protected keys; asked when not known yet.
    std::string unlockPassword(DWORD keySpec);

    ProviderEntry provider_;
    boost::optional<KeyContainer> container_;
    bool silent_;
    boost::optional<std::string> password_;
    std::string paramSet_;
    DWORD failedAttempts_ = 0;
    std::map<DWORD, std::shared_ptr<KeyMaterial>> unlocked_;
};

} // namespace orvalen::plugin::wincrypt::standin
