#pragma once

// Screenshots of shown widgets for people to look at: written to the build tree's
// "test-artefacts/screenshots" folder as <edition>-<dialog>-<state>.png. Header-only, so
// that only tests that take screenshots need Qt Widgets.

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <map>
#include <string>

#ifndef PLUGIN_SCREENSHOT_DIR
#define PLUGIN_SCREENSHOT_DIR "test-artefacts/screenshots"
#endif

namespace orvalen::plugin::testing {

/// What a screenshot shows, for telling a drawn dialog from an empty or broken one.
struct ScreenshotFacts
{
    QString file;        ///< where it was written; empty when writing failed
    QSize size;          ///< the picture's size in pixels
    int colours = 0;     ///< distinct colours
    double unlike = 0.0; ///< share of pixels other than the commonest colour
};

/// The style sheet text of a resource or file; empty when it cannot be read.
inline QString readStyleSheet(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

/// Counts colours and the share of pixels unlike the commonest one.
inline void measure(const QImage &image, ScreenshotFacts &facts)
{
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < pixels.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(pixels.constScanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            ++counts[line[x]];
        }
    }
    int commonest = 0;
    for (const auto &entry : counts) {
        commonest = std::max(commonest, entry.second);
    }
    const double total = static_cast<double>(pixels.width()) * pixels.height();
    facts.size = pixels.size();
    facts.colours = static_cast<int>(counts.size());
    facts.unlike = total > 0 ? (total - commonest) / total : 0.0;
}

/// Shows `widget` with the edition's style sheet (when given and the widget has none),
/// lets it lay out and paint, grabs it and writes the picture.
inline ScreenshotFacts saveScreenshot(QWidget &widget,
                                      const QString &edition,
                                      const QString &dialog,
                                      const QString &state,
                                      const QString &styleSheet = QString())
{
    if (!styleSheet.isEmpty() && widget.styleSheet().isEmpty()) {
        widget.setStyleSheet(styleSheet);
    }
    if (!widget.isVisible()) {
        widget.show();
    }
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
    }
    const QImage image = widget.grab().toImage();
    ScreenshotFacts facts;
    measure(image, facts);
    const QString folder = QStringLiteral(PLUGIN_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString file = folder + QLatin1Char('/') + edition + QLatin1Char('-') + dialog
                         + QLatin1Char('-') + state + QStringLiteral(".png");
    if (image.save(file, "PNG")) {
        facts.file = file;
    }
    return facts;
}

/// Every text the widget tree shows: labels, buttons, line edits, text edits and the
/// window title, joined by line feeds.
inline QString shownTexts(const QWidget &widget)
{
    QStringList texts{widget.windowTitle()};
    for (const auto *label : widget.findChildren<QLabel *>()) {
        texts << label->text();
    }
    for (const auto *button : widget.findChildren<QAbstractButton *>()) {
        texts << button->text();
    }
    for (const auto *edit : widget.findChildren<QLineEdit *>()) {
        texts << edit->text() << edit->placeholderText();
    }
    for (const auto *edit : widget.findChildren<QTextEdit *>()) {
        texts << edit->toPlainText();
    }
    // Break chances (zero-width spaces) put into long words are not seen.
    return texts.join(QLatin1Char('\n')).remove(QChar(0x200B));
}

} // namespace orvalen::plugin::testing
