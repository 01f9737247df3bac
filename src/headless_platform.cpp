/*
 * Decides from three environment variables whether Qt runs offscreen, and records that decision in
 * the environment.
 */
#include "headless_platform.h"

#include "ui/person_available.h"

#include <cstdlib>

namespace orvalen::plugin {

void chooseHeadlessPlatform()
{
    const auto isSet = [](const char *name) {
        const char *value = std::getenv(name);
        // A variable set to an empty string counts as unset.
        return value && *value;
    };
    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY") && !isSet("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv(ui::headlessVariable, "1", 1);
    } else {
        ::unsetenv(ui::headlessVariable);
    }
}

} // namespace orvalen::plugin
