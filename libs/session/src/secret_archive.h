#pragma once

#include "session/session_cache.h"
#include "shared/secret.h"

#include <string_view>

namespace orvalen::plugin {

/// The remembered secrets as Boost's binary archive (flags no_header and no_tracking) writes
/// a `std::map<unsigned int, std::string>`: the form of the cache file, before its
/// protection. Every buffer that holds the bytes is wiped when let go; the archive is built
/// in place, without copies left behind by a growing buffer. Throws the archive's
/// exceptions.
Secret writeSecrets(const SessionCache::Secrets &secrets);

/// Reads what `writeSecrets` wrote (or Boost wrote for such a map); throws the archive's
/// exceptions, having wiped whatever it had read.
SessionCache::Secrets readSecrets(std::string_view archive);

} // namespace orvalen::plugin
