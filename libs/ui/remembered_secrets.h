#pragma once

#include "shared/secret.h"

#include <boost/optional.hpp>

#include <string_view>

namespace orvalen::plugin::ui {

class AuthHandle;

/// The secrets remembered for secured objects, kept in the `SessionCache` of the session
/// that `handle.session()` names, under the key of the handle's category and id. With an
/// expired session or remembering switched off, nothing is found, stored or removed.
/// GUI thread only (the PIN dialog); the cache itself saves a persistent map protected.

/// The secret remembered for the object of `handle`, if any.
boost::optional<Secret> rememberedSecret(AuthHandle &handle);

/// Remembers `secret` for the object of `handle`.
void rememberSecret(AuthHandle &handle, std::string_view secret);

/// Forgets any secret remembered for the object of `handle`.
void forgetSecret(AuthHandle &handle);

/// Logs in with the secret remembered for the object, when there is one; true when the
/// handle accepted it. A rejected secret is forgotten at once, so it is never tried again
/// (its attempt counts against the object like a typed one). Raises what the handle's
/// `login` raises and then keeps the secret, as a cancelled or unanswered prompt does.
bool loginWithRememberedSecret(AuthHandle &handle);

} // namespace orvalen::plugin::ui
