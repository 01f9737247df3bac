#pragma once

#include <QDialog>
#include <QString>

namespace orvalen::plugin {

/// The About box: the product's picture, its name and the About text, and a Close button.
/// Escape closes it.
class AboutDialog final : public QDialog
{
    Q_OBJECT

public:
    struct Params
    {
        QString title;      ///< window title and first line of the text
        QString iconPath;   ///< window icon, 32×32
        QString text;       ///< rich text below the title
        QString pixmapPath; ///< picture, 64×64
    };

    explicit AboutDialog(const Params &params);
    ~AboutDialog() override;

protected:
    bool event(QEvent *event) override;
};

} // namespace orvalen::plugin
