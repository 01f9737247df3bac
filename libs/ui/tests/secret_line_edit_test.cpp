/*
 * Checks that a secret's characters are overwritten in memory, first on a bare SecretLineEdit and
 * then through a whole PinDialog. The method rests on QString sharing its buffer between copies: a
 * test copies the field's text, lets the field drop it, and then looks through the copy at what
 * became of the buffer. The copy must therefore be taken before the wipe and never be changed,
 * since a change would detach it. Entries come in by keys, by setText and by the clipboard,
 * because each way fills the field differently.
 */
#include "ui/secret_line_edit.h"

#include "dialog_testing.h"
#include "ui/pin_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace orvalen::plugin;
using namespace orvalen::plugin::ui;
using namespace orvalen::plugin::ui::fixtures;

namespace {

const QString typed = QStringLiteral("s3cr3t-entry-9");

/// Whether every character of `text` (a copy that shares a field's own buffer) is zero: the
/// field overwrote its buffer in place, before it let it go.
bool overwritten(const QString &text)
{
    for (const QChar character : text) {
        if (character != QChar(0)) {
            return false;
        }
    }
    // An empty copy has no characters to fail the loop, so without this it would count as
    // overwritten and prove nothing.
    return !text.isEmpty();
}

void paste(QWidget *field)
{
    // Sends a real Ctrl+V key event and does not call paste(), so the text takes the path a user's
    // shortcut takes. The assertion guards against a platform where that key is not the paste
    // shortcut.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("v"));
    ASSERT_TRUE(press.matches(QKeySequence::Paste));
    QApplication::sendEvent(field, &press);
}

std::shared_ptr<FakeHandle> handleIn(const TestSession &session)
{
    auto handle = std::make_shared<FakeHandle>();
    handle->owner = session.session;
    return handle;
}

/// A PIN dialog for a fake object, in a session of its own, and its widgets.
struct Prompt
{
    // Members are initialised in the order they are declared: the handle needs the session, the
    // dialog needs the handle, and the widget lookup needs the finished dialog. Moving a
    // declaration breaks this.
    Prompt()
        : handle(handleIn(session))
        , dialog(handle)
        , w(&dialog)
    {}

    TestSession session;
    std::shared_ptr<FakeHandle> handle;
    PinDialog dialog;
    const PinWidgets w;
};

struct Entry
{
    const char *name;
    std::function<void(QLineEdit &)> enter;
};

// Ways to bring a text into a field, each ending with one that starts with `typed`. The setText
// case appends a character to get a buffer of its own; passing `typed` itself would share the
// constant's buffer with the field, and the wipe would then hit the constant.
const Entry entries[] = {
    {"typed key by key", [](QLineEdit &field) { QTest::keyClicks(&field, typed); }},
    {"set as a whole", [](QLineEdit &field) { field.setText(QString(typed).append(QChar('!'))); }},
    {"pasted",
     [](QLineEdit &field) {
         QGuiApplication::clipboard()->setText(typed);
         paste(&field);
     }},
    {"typed over a selection",
     [](QLineEdit &field) {
         QTest::keyClicks(&field, QStringLiteral("first"));
         field.selectAll();
         QTest::keyClicks(&field, typed);
     }},
};

} // namespace

TEST(PinDialog, SecretFieldOverwritesItsOwnCharactersAndForgetsItsHistory)
{
    for (const Entry &entry : entries) {
        SCOPED_TRACE(entry.name);
        SecretLineEdit field;
        entry.enter(field);
        ASSERT_TRUE(field.text().startsWith(typed));
        // Shares the field's buffer and does not duplicate it, so zeros seen here later were
        // written by the field in place.
        const QString shared = field.text();
        field.wipe();
        EXPECT_TRUE(overwritten(shared));
        EXPECT_TRUE(field.text().isEmpty());
        // Nothing left to undo into.
        field.undo();
        EXPECT_TRUE(field.text().isEmpty());
        EXPECT_FALSE(field.isUndoAvailable());
    }
}

TEST(PinDialog, SecretFieldIsOverwrittenWhenDestroyed)
{
    auto field = std::make_unique<SecretLineEdit>();
    QTest::keyClicks(field.get(), typed);
    const QString shared = field->text();
    // No wipe() is called beforehand, so the overwriting has to come from the destructor. The copy
    // keeps the buffer itself alive for the check.
    field.reset();
    EXPECT_TRUE(overwritten(shared));
}

TEST(PinDialog, SecretFieldTellsTheInputMethodNoText)
{
    SecretLineEdit field;
    QTest::keyClicks(&field, typed);
    // These are the queries through which an input method could read the text around the cursor or
    // the selection; an invalid answer also converts to an empty string.
    for (const Qt::InputMethodQuery query : {Qt::ImSurroundingText,
                                             Qt::ImCurrentSelection,
                                             Qt::ImTextBeforeCursor,
                                             Qt::ImTextAfterCursor}) {
        EXPECT_TRUE(field.inputMethodQuery(query).toString().isEmpty()) << query;
    }
    EXPECT_EQ(field.echoMode(), QLineEdit::Password);
    EXPECT_FALSE(field.acceptDrops());
    EXPECT_EQ(field.completer(), nullptr);
}

TEST(PinDialog, TheEntryIsOverwrittenWhateverTheCheckSays)
{
    useOwnEdition();

    // One accepted and one refused entry, as the two could take different ways through the dialog.
    // The status is checked as well, to prove that the intended way was taken.
    const struct
    {
        const char *name;
        std::string entry;
        int status;
    } cases[] = {{"accepted", "1234", 0}, {"refused", "0000", 2}};

    for (const auto &check : cases) {
        SCOPED_TRACE(check.name);
        Prompt prompt;
        const PinWidgets &w = prompt.w;
        QTest::keyClicks(w.edit, QString::fromStdString(check.entry));
        const QString shared = w.edit->text();
        w.ok->click();
        EXPECT_EQ(prompt.handle->status(), check.status);
        EXPECT_TRUE(overwritten(shared));
        EXPECT_TRUE(w.edit->text().isEmpty());
    }
}

TEST(PinDialog, ATenThousandCharacterPasteIsCheckedWholeAndOverwritten)
{
    useOwnEdition();
    Prompt prompt;
    const PinWidgets &w = prompt.w;
    QString pasted;
    for (int i = 0; i < 10000; ++i) {
        // The digits run 0 to 9 over and over, so the text is plain ASCII and a cut or shifted
        // copy differs from the original. QLineEdit's default limit of 32767 characters leaves
        // room for all of it.
        pasted.append(QChar(u'0' + i % 10));
    }
    QGuiApplication::clipboard()->setText(pasted);
    paste(w.edit);
    ASSERT_EQ(w.edit->text(), pasted);
    const QString shared = w.edit->text();
    w.ok->click();
    EXPECT_EQ(prompt.handle->attempts(), std::vector<std::string>{pasted.toStdString()});
    EXPECT_TRUE(overwritten(shared));
    EXPECT_TRUE(w.edit->text().isEmpty());
    // A refused entry that was not empty leaves OK usable, unlike the refused empty entry in the
    // last test.
    EXPECT_TRUE(w.ok->isEnabled());
    // The clipboard belongs to the whole application, so it is emptied to leave nothing for later
    // tests.
    QGuiApplication::clipboard()->clear();
}

TEST(PinDialog, APasteLongerThanTheFieldsRoomMovesTheTypedTextAndOverwritesItsOldBuffer)
{
    SecretLineEdit field;
    QTest::keyClicks(&field, typed);
    // Shares the field's buffer: sees what becomes of it.
    const QString before = field.text();
    const QString pasted(1000, QChar(u'ж'));
    QGuiApplication::clipboard()->setText(pasted);
    field.setCursorPosition(4);
    paste(&field);
    // The longer text needs a new buffer, and the old one must be zeroed when it is left, not only
    // when the field is wiped.
    EXPECT_TRUE(overwritten(before));
    // The cursor stood after 4 of the 14 typed characters, so the result is "s3cr", the 1000
    // pasted ones, then "3t-entry-9", with the cursor at 1004.
    EXPECT_EQ(field.text(), typed.left(4) + pasted + typed.mid(4));
    EXPECT_EQ(field.cursorPosition(), 4 + pasted.size());
    // Over a selection (two typed characters and all but two pasted ones), the paste takes
    // the selection's place.
    field.setSelection(2, pasted.size());
    paste(&field);
    // The selection covers positions 2 to 1001: "cr" and 998 pasted characters. What stays is
    // "s3", the new 1000, the last 2 of the old paste and the 10 typed at the end, 1014 in all as
    // before.
    EXPECT_EQ(field.text(), typed.left(2) + pasted + pasted.left(2) + typed.mid(4));
    const QString shared = field.text();
    field.wipe();
    EXPECT_TRUE(overwritten(shared));
    QGuiApplication::clipboard()->clear();
}

TEST(PinDialog, AnEntryErasedWithBackspaceIsAnEmptyOneAndOkStaysDisabled)
{
    useOwnEdition();
    Prompt prompt;
    const PinWidgets &w = prompt.w;
    QTest::keyClicks(w.edit, typed);
    for (int i = 0; i < typed.size(); ++i) {
        QTest::keyClick(w.edit, Qt::Key_Backspace);
    }
    ASSERT_TRUE(w.edit->text().isEmpty());
    w.ok->click();
    // OK is enabled in a new dialog even with nothing typed, so this click does send an empty
    // secret. None of the erased characters may turn up in it.
    EXPECT_EQ(prompt.handle->attempts(), std::vector<std::string>{""});
    // Emptying an empty field changes nothing: OK waits for the next entry.
    EXPECT_FALSE(w.ok->isEnabled());
    w.edit->undo();
    EXPECT_TRUE(w.edit->text().isEmpty());
}
