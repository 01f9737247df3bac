/*
 * Turns off icons in dialog button boxes by answering that one hint before the proxied style is
 * asked; other hints are forwarded with their arguments unchanged.
 */
#include "src/dialog_buttons_style.h"

namespace orvalen::plugin::ui {

int DialogButtonsStyle::styleHint(StyleHint hint,
                                  const QStyleOption *option,
                                  const QWidget *widget,
                                  QStyleHintReturn *returnData) const
{
    if (hint == QStyle::SH_DialogButtonBox_ButtonsHaveIcons) {
        return 0;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

} // namespace orvalen::plugin::ui
