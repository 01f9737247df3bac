/*
 * A label that can wrap inside words: it shows the text with a zero-width space after each
 * character and keeps the unaltered text in original.
 */
#include "ui/text_wrap_label.h"

#include <QTextDocument>

namespace orvalen::plugin::ui {

TextWrapLabel::TextWrapLabel(QWidget *parent)
    : QLabel(parent)
{
    // The inserted spaces only permit a break; without word wrap the text would stay on one line.
    setWordWrap(true);
}

TextWrapLabel::~TextWrapLabel() = default;

namespace {

QString withBreakChances(const QString &text)
{
    QString wrapped;
    wrapped.reserve(text.size() * 2);
    for (const QChar character : text) {
        wrapped += character;
        wrapped += QChar(0x200B);
    }
    return wrapped;
}

} // namespace

void TextWrapLabel::setWrappedText(const QString &text)
{
    original = text;
    setTextFormat(Qt::PlainText);
    setText(withBreakChances(text));
}

void TextWrapLabel::setWrappedLines(const QStringList &lines)
{
    if (lines.size() < 2) {
        setWrappedText(lines.isEmpty() ? QString() : lines.first());
        return;
    }
    original = lines.join(QLatin1Char('\n'));
    // The markup is the label's own; every line of text in it is escaped.
    QString html;
    // Break chances go in before escaping, so that an entity such as &lt; is not split. The last
    // line gets no bottom margin.
    for (int i = 0; i < lines.size(); ++i) {
        html += (i + 1 < lines.size() ? QStringLiteral("<div style='margin-bottom: 4px;'>")
                                      : QStringLiteral("<div>"))
                + withBreakChances(lines[i]).toHtmlEscaped() + QStringLiteral("</div>");
    }
    setTextFormat(Qt::RichText);
    setText(html);
}

} // namespace orvalen::plugin::ui
