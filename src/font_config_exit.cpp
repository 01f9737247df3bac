#include "src/font_config_exit.h"

#include <fontconfig/fontconfig.h>

namespace orvalen::plugin {

FontConfigExit::~FontConfigExit()
{
    if (FcConfig *empty = FcConfigCreate()) {
        // Made current, the configuration is fontconfig's; one it refuses is ours to free.
        if (!FcConfigSetCurrent(empty)) {
            FcConfigDestroy(empty);
            return;
        }
        FcConfigDestroy(empty);
    }
}

} // namespace orvalen::plugin
