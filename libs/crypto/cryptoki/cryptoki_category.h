#pragma once

#include <system_error>

namespace orvalen::plugin::cryptoki {

/// The PKCS#11 error category ("Cryptoki"): a Russian text per error code,
/// "unknown cryptoki error" for the others. One instance per deliverable.
const std::error_category &cryptokiCategory();

/// The PKCS#11 name of an error code ("ckr_pin_locked", ...), or null when the code has none.
const char *cryptokiErrorName(int code) noexcept;

} // namespace orvalen::plugin::cryptoki
