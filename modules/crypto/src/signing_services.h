#pragma once

#include "ui/show_visualization_dialog.h"

namespace orvalen::plugin::module::internal {

/// What the signing dialog borrows from this module: `sign` reads the request the dialog
/// rewrote (chosen certificate and provider), signs it and answers the reply in the form of
/// its flag; `hash` is the digest of a document with the certificate's digest algorithm.
ui::VisualizationServices signingServices();

} // namespace orvalen::plugin::module::internal
