#include "ui/secret_line_edit.h"

#include "ui/x_selection_reader.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QSignalBlocker>

#include <algorithm>

namespace orvalen::plugin::ui {

namespace {

// Room for an entry typed key by key: a longer one moves to a bigger buffer as it grows.
constexpr int typingRoom = 256;
// What the undo history is overwritten with.
constexpr char16_t filler = u'*';

/// Overwrites the characters of the buffer that `text` shares, over its whole capacity: the
/// owner of the buffer (a line edit's own text) sees zeros. Static texts are left alone.
void overwriteBuffer(const QString &text) noexcept
{
    const int room = text.capacity();
    if (room <= 0) {
        return;
    }
    volatile char16_t *characters =
        reinterpret_cast<volatile char16_t *>(const_cast<QChar *>(text.constData()));
    for (int i = 0; i < room; ++i) {
        characters[i] = 0;
    }
}

/// The text to paste from the clipboard of `mode`. Another program's X selection is read over
/// a connection of the field's own, whose every buffer is overwritten; the returned string is
/// then the caller's alone. Text the process itself owns, and any clipboard elsewhere than on
/// X, comes through Qt's clipboard.
QString clipboardText(QClipboard::Mode mode)
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const bool own =
        mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !own) {
        return XSelectionReader().read(mode == QClipboard::Selection ? XSelection::Primary
                                                                     : XSelection::Clipboard);
    }
    const QMimeData *data = clipboard->mimeData(mode);
    if (data == nullptr || !data->hasText()) {
        return {};
    }
    return data->text();
}

} // namespace

SecretLineEdit::SecretLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
    setEchoMode(QLineEdit::Password);
    setAcceptDrops(false);
    setDragEnabled(false);
    setCompleter(nullptr);
    {
        // The history's buffer grows once, here, and not while a secret is typed.
        const QSignalBlocker quiet(this);
        overwriteHistory(typingRoom);
        historyRoom = typingRoom;
        startEmpty();
    }
    connect(this, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!overwriting) {
            // A change records at most one entry for each character removed or inserted,
            // a selection and two separators.
            historyBound += lastLength + text.size() + 4;
        }
        lastLength = text.size();
    });
}

SecretLineEdit::~SecretLineEdit()
{
    // Whoever listens may be gone already.
    const QSignalBlocker quiet(this);
    wipe();
}

void SecretLineEdit::wipe()
{
    // Emptying an empty field changes nothing anyone sees, whatever its history holds.
    const bool hadText = !text().isEmpty();
    {
        const QSignalBlocker quiet(this);
        overwriting = true;
        overwriteBuffer(text());
        const int entries = historyBound;
        startEmpty();
        overwriteHistory(entries);
        historyRoom = std::max(historyRoom, entries);
        overwriteBuffer(text());
        overwriting = false;
        if (!hadText) {
            startEmpty();
        }
    }
    historyBound = 0;
    lastLength = 0;
    if (hadText) {
        // The listeners learn of the emptied field once, now.
        startEmpty();
    }
}

void SecretLineEdit::startEmpty()
{
    QString room;
    room.reserve(typingRoom);
    // An empty text is taken as it is, its buffer included; this copy goes at once.
    setText(room);
}

void SecretLineEdit::makeRoomFor(int added)
{
    const int length = text().size() - selectionLength() + added;
    // What the text-changed handler will count for the insertion.
    const int entries = historyBound + text().size() + length + 4;
    if (length <= text().capacity() && entries <= historyRoom) {
        return;
    }
    const int start = selectionStart();
    const int selected = selectionLength();
    const int cursor = cursorPosition();
    QString moved;
    moved.reserve(length + typingRoom);
    moved.append(text());
    {
        // The text stays as it was: nobody is told of the steps.
        const QSignalBlocker quiet(this);
        overwriting = true;
        overwriteBuffer(text());
        startEmpty();
        // Writes over every entry the history may hold and grows it to its new size, so
        // that only harmless entries are left in any buffer it leaves.
        overwriteHistory(entries);
        historyRoom = std::max(historyRoom, entries);
        overwriteBuffer(text());
        // The field takes the new buffer as it is.
        setText(moved);
        overwriting = false;
    }
    if (selected > 0) {
        setSelection(start, selected);
    } else {
        setCursorPosition(cursor);
    }
}

void SecretLineEdit::overwriteHistory(int entries)
{
    // Each inserted or removed character records one entry, written over the oldest.
    int written = 0;
    while (written < entries) {
        const int room = maxLength() - text().size();
        if (room > 0) {
            const int count = std::min(room, entries - written);
            insert(QString(count, QChar(filler)));
            written += count;
        } else {
            written += text().size() + 1;
            selectAll();
            del();
        }
    }
}

QVariant SecretLineEdit::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
    case Qt::ImTextBeforeCursor:
    case Qt::ImTextAfterCursor:
        // An input method keeps what it is told; a secret is told to none.
        return QVariant(QString());
    default:
        return QLineEdit::inputMethodQuery(query);
    }
}

void SecretLineEdit::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Paste)) {
        pasteFrom(QClipboard::Clipboard);
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void SecretLineEdit::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
        deselect();
        pasteFrom(QClipboard::Selection);
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void SecretLineEdit::pasteFrom(QClipboard::Mode mode)
{
    if (isReadOnly()) {
        return;
    }
    QString pasted = clipboardText(mode);
    if (pasted.isEmpty()) {
        return;
    }
    makeRoomFor(pasted.size());
    insert(pasted);
    // A copy of our own: nobody else reads it. Text the process itself put on the clipboard
    // is shared with the clipboard, which keeps its own.
    if (pasted.isDetached()) {
        overwriteBuffer(pasted);
    }
}

} // namespace orvalen::plugin::ui
