#pragma once

namespace orvalen::plugin {

/// The text by which the extension recognises the host: the result of the System module's
/// handshake method and of the transport's first message.
inline constexpr const char *handshakeText = "7Qe2Lx9vKp4Rz8Wm";

} // namespace orvalen::plugin
