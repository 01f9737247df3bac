#pragma once

#include <memory>

namespace orvalen::plugin::ui {

class AuthHandle;

/// Asks for the secret of `handle` in the PIN dialog on the GUI thread and waits; the
/// remembered secret is tried first, without a window. Returns the handle's status after an
/// accepted dialog, which is 0. Raises CryptoException 30052 when the dialog ended while the
/// secret is locked, 30053 when the attempts are used up, ApplicationException 20003 when the
/// user cancelled (or nobody can answer) and the handle's own exception unchanged when it
/// failed. Not on the GUI thread.
int showPinDialog(const std::shared_ptr<AuthHandle> &handle);

} // namespace orvalen::plugin::ui
