#pragma once

namespace orvalen::plugin::ui {

/// The environment variable by which the host says that it chose the offscreen platform
/// itself because there is no display: "1" means nobody can answer a dialog.
inline constexpr const char *headlessVariable = "ORVALEN_HEADLESS";

/// Whether a dialog can reach a person: false when the host runs offscreen by its own choice
/// (`headlessVariable` is "1") or when the process has no widget application. A dialog that
/// needs a person then ends at once as cancelled instead of waiting for nobody. An offscreen
/// platform chosen explicitly (QT_QPA_PLATFORM, as tests do) runs dialogs normally.
bool personAvailable();

/// Whether this process can make widgets at all (it has a QApplication).
bool widgetsAvailable();

} // namespace orvalen::plugin::ui
