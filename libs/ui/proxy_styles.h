#pragma once

#include <QProxyStyle>

namespace orvalen::plugin::ui {

/// The certificate menu's style: no Alt-key navigation, the application style otherwise.
class MenuStyle final : public QProxyStyle
{
public:
    int styleHint(StyleHint hint,
                  const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override
    {
        return hint == SH_MenuBar_AltKeyNavigation
                   ? 0
                   : QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

/// The style of a message box's buttons: no icons on them.
class DialogButtonsStyle final : public QProxyStyle
{
public:
    int styleHint(StyleHint hint,
                  const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override
    {
        return hint == SH_DialogButtonBox_ButtonsHaveIcons
                   ? 0
                   : QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace orvalen::plugin::ui
