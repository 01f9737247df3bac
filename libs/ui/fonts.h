#pragma once

namespace orvalen::plugin::ui {

/// Registers the six fonts the style sheets name (from the ":/font/" resources) and the
/// substitutes for the two family names no free font carries: "Open Sans" for "Segoe UI",
/// "DejaVu Sans Mono" for "RobotoMono-Regular". Returns how many fonts were registered;
/// each one that fails is logged.
int registerFonts();

} // namespace orvalen::plugin::ui
