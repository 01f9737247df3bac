#include "src/font_config_exit.h"

#include <fontconfig/fontconfig.h>

namespace orvalen::plugin {

FontConfigExit::~FontConfigExit()
{
    // Qt releases the current configuration at exit; an empty one costs nothing to release.
    // fontconfig takes a reference of the configuration it makes current, so ours goes.
    if (FcConfig *empty = FcConfigCreate()) {
        FcConfigSetCurrent(empty);
        FcConfigDestroy(empty);
    }
}

} // namespace orvalen::plugin
