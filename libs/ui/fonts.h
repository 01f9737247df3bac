#pragma once

namespace orvalen::plugin::ui {

/// Registers the six fonts the style sheets name (from the ":/font/" resources) and the
/// substitutes for the two family names no free font carries: "Open Sans" for "Segoe UI",
/// "DejaVu Sans Mono" for "RobotoMono-Regular". Returns how many fonts were registered;
/// each one that fails is logged.
int registerFonts();

/// Registers the fonts (`registerFonts`) at the first call in a process that can make
/// widgets, and does nothing later or without a widget application. Every dialog calls it
/// before it builds its widgets, so that a host pays for the fonts only once it shows one.
/// GUI thread.
void ensureFonts();

} // namespace orvalen::plugin::ui
