#include "ui/text_wrap_label.h"

#include <QTextDocument>

namespace orvalen::plugin::ui {

TextWrapLabel::TextWrapLabel(QWidget *parent)
    : QLabel(parent)
{
    setWordWrap(true);
}

TextWrapLabel::~TextWrapLabel() = default;

void TextWrapLabel::setWrappedText(const QString &text)
{
    original = text;
    // Rich text (the two-line owner) keeps its markup; plain text gets break chances.
    if (Qt::mightBeRichText(text)) {
        setText(text);
        return;
    }
    QString wrapped;
    wrapped.reserve(text.size() * 2);
    for (const QChar character : text) {
        wrapped += character;
        wrapped += QChar(0x200B);
    }
    setText(wrapped);
}

} // namespace orvalen::plugin::ui
