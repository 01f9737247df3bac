#pragma once

#include <QLabel>
#include <QStringList>

namespace orvalen::plugin::ui {

/// A word-wrapped label whose text also breaks inside a word longer than the line.
class TextWrapLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit TextWrapLabel(QWidget *parent = nullptr);
    ~TextWrapLabel() override;

    /// Shows plain `text` (never read as markup) with a zero-width space after every
    /// character, so that a line can end anywhere; `fullText` gives it back as set.
    void setWrappedText(const QString &text);

    /// The same for plain lines: one line as above, two or more as blocks of their own.
    void setWrappedLines(const QStringList &lines);

    const QString &fullText() const { return original; }

private:
    QString original;
};

} // namespace orvalen::plugin::ui
