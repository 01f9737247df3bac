#pragma once

#include <QProxyStyle>

namespace orvalen::plugin::ui {

/// The style of dialog button boxes: buttons without icons. Only the hint
/// `QStyle::SH_DialogButtonBox_ButtonsHaveIcons` changes (it answers 0); every other hint
/// comes from the application's style.
class DialogButtonsStyle final : public QProxyStyle
{
    Q_OBJECT

public:
    DialogButtonsStyle() = default;

    int styleHint(StyleHint hint,
                  const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};

} // namespace orvalen::plugin::ui
