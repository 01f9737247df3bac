#pragma once

namespace orvalen::plugin::cryptoki {

/// Registers the token back end and the session's token modules with this deliverable's
/// crypto core: token providers and devices, and the view of the session's token modules.
/// Called once at start-up by every deliverable that serves tokens.
void registerBackEnd();

} // namespace orvalen::plugin::cryptoki
