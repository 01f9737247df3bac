#pragma once

#include "shared/export.h"

namespace orvalen::plugin::cryptoki {

/// Hands the XML creators and the XAdES-T time stamping to the token signature factory,
/// which then serves "xmldsig". Call once while setting up the back end.
PLUGIN_EXPORT void registerXmlSignatures();

} // namespace orvalen::plugin::cryptoki
