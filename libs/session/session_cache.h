#pragma once

#include "shared/secret.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <map>
#include <string>
#include <string_view>

namespace orvalen::plugin {

/// The remembered secrets of one session (token PINs, container passwords), keyed by a
/// 32-bit hash of the secured object's category and identity.
///
/// The map's presence is the session's cache switch: present (even empty) means secrets are
/// remembered and the token modules keep their lists; absent means nothing is remembered,
/// looked up, saved or loaded. When `persistent` is set, every change is saved to the cache
/// file, in a form only the current user can open. Every secret is held as a `Secret`, so its
/// bytes are overwritten when it is erased, replaced, dropped by the switch or the capacity,
/// or destroyed with the cache; saving and loading wipe their buffers too. No lock: its
/// users never run at once (request handling waits while the PIN dialog uses it).
class SessionCache final
{
public:
    using Secrets = std::map<unsigned int, Secret>;

    /// A cache with the switch on, an empty map, capacity 1024 and persistent off; `file` is
    /// where a persistent cache is saved and loaded.
    explicit SessionCache(boost::filesystem::path file);

    SessionCache(const SessionCache &) = delete;
    SessionCache &operator=(const SessionCache &) = delete;

    /// The key of a secret: MurmurHash3-mixed bytes of `category`, then of `id`.
    static unsigned int key(std::string_view category, std::string_view id);

    /// The hash of one text that `key` combines (0 for an empty text).
    static unsigned int hash(std::string_view text);

    /// On: a present, empty map (every remembered secret is forgotten). Off: no map.
    /// Nothing is loaded or saved.
    void setEnabled(bool on);

    /// Whether the cache switch is on.
    bool enabled() const { return secrets.has_value(); }

    /// Remembers `secret` for the object, dropping the entries with the smallest keys first
    /// while the map is full. A capacity of 0 or below, other than -1 (no limit), remembers
    /// nothing. Saves when persistent.
    void put(std::string_view category, std::string_view id, std::string_view secret);

    /// Forgets the object's secret, if any. Saves when persistent.
    void erase(std::string_view category, std::string_view id);

    /// A copy of the remembered secret of the object; none when the switch is off or nothing
    /// is kept.
    boost::optional<Secret> find(std::string_view category, std::string_view id) const;

    /// Replaces the cache file with the protected map. Every failure is ignored.
    void save() const;

    /// When persistent and on, reads the cache file into the map. A file that is missing,
    /// cannot be opened, is not ours or does not read back leaves the map unchanged.
    void load();

    /// Present when the cache switch is on.
    boost::optional<Secrets> secrets;
    /// The most entries kept; -1 means no limit.
    int capacity = 1024;
    /// Whether the map is saved after each change and loaded at start.
    bool persistent = false;

    /// The cache file.
    const boost::filesystem::path &file() const { return cacheFile; }

private:
    boost::filesystem::path cacheFile;
};

} // namespace orvalen::plugin
