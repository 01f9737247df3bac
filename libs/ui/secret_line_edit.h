#pragma once

#include <QClipboard>
#include <QLineEdit>

class QKeyEvent;
class QMouseEvent;

namespace orvalen::plugin::ui {

/// The input field of a secret: a password-mode line edit whose characters leave no copy
/// behind. `wipe()` overwrites the field's own text buffer in place, then overwrites its undo
/// history, before anything is released; the destructor wipes too. Pasting reads the clipboard
/// itself (on X, another program's selection over a connection of its own, so that no
/// toolkit keeps a copy) and overwrites the text it received; a paste that outgrows the
/// field's buffers moves the text into larger ones first and overwrites the old. The input
/// method is told no text; nothing is dropped in, nothing is completed, nothing is copied
/// out.
class SecretLineEdit final : public QLineEdit
{
public:
    explicit SecretLineEdit(QWidget *parent = nullptr);
    ~SecretLineEdit() override;

    SecretLineEdit(const SecretLineEdit &) = delete;
    SecretLineEdit &operator=(const SecretLineEdit &) = delete;

    /// Overwrites every character the field holds or held and leaves it empty; its
    /// text-changed signal then reports the empty text.
    void wipe();

    using QLineEdit::inputMethodQuery;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    /// Inserts the clipboard's text at the cursor and overwrites the received copy.
    void pasteFrom(QClipboard::Mode mode);
    /// Gives the text and the undo history room for `added` more characters, so that
    /// inserting them moves neither to a new buffer that leaves the old one behind.
    void makeRoomFor(int added);
    /// Gives the field an empty text with room for a long entry, so that typing never moves
    /// the characters to a new buffer and leaves the old one behind.
    void startEmpty();
    /// Fills the undo history with harmless entries over every entry a secret may have left.
    void overwriteHistory(int entries);

    // An upper bound of the undo entries recorded since the field was last emptied.
    int historyBound = 0;
    // The length of the text at the last change.
    int lastLength = 0;
    // A lower bound of the entries the undo history holds without moving to a new buffer.
    int historyRoom = 0;
    bool overwriting = false;
};

} // namespace orvalen::plugin::ui
