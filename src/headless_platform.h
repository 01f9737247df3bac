#pragma once

namespace orvalen::plugin {

/// Without a display the host still runs (CI, a headless browser): on the offscreen
/// platform, chosen here before the application object exists. Only that own choice sets
/// the headless marker (`ui::headlessVariable`), by which the dialogs learn that nobody can
/// answer them; a marker inherited from elsewhere is removed.
void chooseHeadlessPlatform();

} // namespace orvalen::plugin
