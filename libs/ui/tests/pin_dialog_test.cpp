/*
 * Exercises PinDialog directly on the test's own thread, with a FakeHandle that judges each secret
 * and records it in attempts(). A test first picks the edition, then makes a TestSession and a
 * handle, and builds the dialog last, because the constructor already tries the secret found in
 * the session's cache. What follows depends on that try: an accepted secret leaves an empty
 * dialog, while a missing or refused one leaves a window whose widgets PinWidgets looks up. The
 * portal edition's checks sit in a disabled test that a second test runs through passesAlone.
 */
#include "ui/pin_dialog.h"
#include "ui/remembered_secrets.h"

#include "dialog_testing.h"

#include <QFrame>
#include <QIcon>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::ui;
using namespace orvalen::plugin::ui::fixtures;

namespace {

// The handle only observes the session and does not keep it alive, so the TestSession passed in
// has to outlive each use of the handle that needs the cache.
std::shared_ptr<FakeHandle> handleIn(TestSession &session)
{
    auto handle = std::make_shared<FakeHandle>();
    handle->owner = session.session;
    return handle;
}

} // namespace

TEST(PinDialog, OwnEditionWindow)
{
    useOwnEdition();
    TestSession session;
    const auto handle = handleIn(session);
    PinDialog dialog(handle);
    const PinWidgets w(&dialog);
    // An ASSERT, because the checks below dereference these pointers; a widget that was not found
    // must end the test here.
    ASSERT_TRUE(w.edit && w.clear && w.remember && w.ok && w.cancel && w.error && w.prompt);

    // Hint, minimum and maximum are all the same, which makes the window a fixed size that a user
    // cannot drag.
    EXPECT_EQ(dialog.sizeHint(), QSize(515, 225));
    EXPECT_EQ(dialog.minimumSize(), QSize(515, 225));
    EXPECT_EQ(dialog.maximumSize(), QSize(515, 225));
    EXPECT_EQ(dialog.windowTitle(), "OrvalenPlugin");
    EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(dialog.font().family(), "Segoe UI");
    EXPECT_EQ(dialog.font().pointSize(), 14);
    EXPECT_FALSE(dialog.windowIcon().isNull());

    EXPECT_EQ(w.prompt->text().toStdWString(), handle->prompt());
    EXPECT_EQ(w.remember->text(), QString::fromUtf8("Запомнить"));
    EXPECT_EQ(w.remember->property("qss").toString(), "passwordCheckBox");
    EXPECT_FALSE(w.remember->isChecked());
    EXPECT_EQ(w.edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w.edit->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_EQ(w.edit->property("qss").toString(), "passwordLineEdit");
    EXPECT_EQ(w.edit->minimumWidth(), 490);
    EXPECT_EQ(w.edit->maximumWidth(), 490);
    EXPECT_EQ(w.clear->parent(), w.edit);
    EXPECT_TRUE(w.clear->isHidden());
    // The button lies inside the 490 wide field: it starts at 455 and is 30 wide, so it ends at
    // 485 and leaves 5 to the right edge.
    EXPECT_EQ(w.clear->geometry(), QRect(455, 0, 30, 30));
    EXPECT_FALSE(w.clear->icon().isNull());
    EXPECT_EQ(w.clear->property("qss").toString(), "clearButton");
    EXPECT_EQ(w.error->property("qss").toString(), "h4Label");
    EXPECT_TRUE(w.error->isHidden());
    EXPECT_EQ(w.ok->property("qss").toString(), "defaultButton");
    EXPECT_EQ(w.cancel->property("qss").toString(), "cancelButton");
    EXPECT_TRUE(w.ok->isEnabled());
    EXPECT_NE(dialog.findChild<QFrame *>("navFrame"), nullptr);
    // This frame belongs to the portal edition's layout, where the test further down requires it.
    EXPECT_EQ(dialog.findChild<QFrame *>("passwordFrame"), nullptr);
    EXPECT_TRUE(handle->attempts().empty());
}

TEST(PinDialog, AcceptedRememberedSecretBuildsNoWindow)
{
    useOwnEdition();
    TestSession session;
    const auto handle = handleIn(session);
    // Has to come before the dialog is built, since the constructor is what reads the cache.
    session.cache().put(handle->categoryText, handle->idText, "1234");
    PinDialog dialog(handle);
    EXPECT_EQ(handle->status(), 0);
    EXPECT_EQ(dialog.findChild<QLineEdit *>(), nullptr);
    EXPECT_TRUE(dialog.children().isEmpty());
    // nothing to update or check in an empty dialog
    dialog.updateLayout();
    dialog.onOkButtonClick();
    // Still one attempt, the constructor's own: pressing OK on the empty dialog must not send the
    // secret a second time.
    EXPECT_EQ(handle->attempts(), std::vector<std::string>{"1234"});
}

TEST(PinDialog, RejectedRememberedSecretIsForgottenAtOnceAndTheWindowAsks)
{
    useOwnEdition();
    TestSession session;
    const auto handle = handleIn(session);
    session.cache().put(handle->categoryText, handle->idText, "0000");
    {
        PinDialog dialog(handle);
        EXPECT_NE(dialog.findChild<QLineEdit *>(), nullptr);
        // Checked while the dialog is still open, so the secret has to leave the cache on the
        // refusal itself and not when the prompt ends.
        EXPECT_FALSE(session.cache().find(handle->categoryText, handle->idText));
        EXPECT_EQ(handle->attempts(), std::vector<std::string>{"0000"});
    }
    // Never tried again by a later prompt.
    PinDialog again(handle);
    EXPECT_EQ(handle->attempts(), std::vector<std::string>{"0000"});
}

TEST(PinDialog, RememberedSecretStaysWhenTheBackEndFails)
{
    useOwnEdition();
    TestSession session;
    const auto handle = handleIn(session);
    handle->throwOnLogin = true;
    session.cache().put(handle->categoryText, handle->idText, "1234");
    // A thrown error says nothing about whether the secret is right, so only a real refusal may
    // remove it from the cache. The function is called without a dialog to see the exception
    // directly.
    EXPECT_THROW(loginWithRememberedSecret(*handle), BackEndGone);
    EXPECT_EQ(session.cache().find(handle->categoryText, handle->idText), std::string("1234"));
}

TEST(PinDialog, TypingShowsTheClearButtonAndItEmptiesTheField)
{
    useOwnEdition();
    TestSession session;
    PinDialog dialog(handleIn(session));
    const PinWidgets w(&dialog);
    w.edit->setText("12");
    EXPECT_FALSE(w.clear->isHidden());
    // Disabled by hand so that the last check proves something: OK can be enabled again only if
    // clearing the field does it.
    w.ok->setEnabled(false);
    w.clear->click();
    EXPECT_TRUE(w.edit->text().isEmpty());
    EXPECT_TRUE(w.clear->isHidden());
    EXPECT_TRUE(w.ok->isEnabled());
}

// The DISABLED_ prefix keeps GoogleTest from running this in an ordinary run, where the other
// tests use the own edition. PortalEdition below starts it by its full name.
TEST(PortalEditionAlone, DISABLED_PinDialogWindowAndItsErrorState)
{
    writeEdition("civora.plugin");
    TestSession session;
    const auto handle = handleIn(session);
    PinDialog dialog(handle);
    const PinWidgets w(&dialog);
    ASSERT_TRUE(w.edit && w.clear && w.remember && w.ok && w.cancel && w.error && w.prompt);
    EXPECT_EQ(dialog.sizeHint(), QSize(500, 315));
    EXPECT_EQ(dialog.size(), QSize(500, 315));
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Циворплагин"));
    // named only by the first layout update, which finds no error line
    EXPECT_EQ(w.edit->property("qss").toString(), "passwordLineEdit");
    EXPECT_EQ(w.error->property("qss").toString(), "errorLabel");
    EXPECT_EQ(w.clear->geometry(), QRect(374, 17, 24, 24));
    EXPECT_TRUE(w.clear->icon().isNull());
    const auto *passwordFrame = dialog.findChild<QFrame *>("passwordFrame");
    ASSERT_NE(passwordFrame, nullptr);
    EXPECT_EQ(w.edit->parent(), passwordFrame);
    EXPECT_EQ(w.prompt->parent(), passwordFrame);

    // the first error line makes the dialog 20 higher for good
    w.edit->setText("0000");
    w.ok->click();
    // The height was 315, and the first error line adds 20, giving 335. The second wrong entry
    // below must leave it at 335 and not add 20 again.
    EXPECT_EQ(dialog.height(), 335);
    EXPECT_EQ(w.clear->property("qss").toString(), "clearButtonWrong");
    EXPECT_EQ(w.errorShown(), QString::fromUtf8("<html>Неверный ПИН</html>"));
    // an error line leaves the field's name alone
    EXPECT_EQ(w.edit->property("qss").toString(), "passwordLineEdit");
    w.edit->setText("1111");
    w.ok->click();
    EXPECT_EQ(dialog.height(), 335);
    // the portal edition keeps the remember box enabled even when the secret is locked
    handle->lockAfter = 1;
    dialog.updateLayout();
    EXPECT_TRUE(w.remember->isEnabled());
    // Two wrong entries already exceed the limit of one set above, so the layout update finds the
    // secret locked and disables the field without a further attempt.
    EXPECT_FALSE(w.edit->isEnabled());
}

TEST(PortalEdition, PinDialogWindowAndItsErrorState)
{
    EXPECT_TRUE(passesAlone("PortalEditionAlone.DISABLED_PinDialogWindowAndItsErrorState"));
}

TEST(PinDialog, OkRunsTheCheckWithAnIndicatorOverTheContent)
{
    useOwnEdition();
    TestSession session;
    const auto handle = handleIn(session);
    PinDialog dialog(handle);
    const PinWidgets w(&dialog);
    w.edit->setText("0000");
    QElapsedTimer clock;
    clock.start();
    w.ok->click();
    // The click returns only after the check is over, so the clock measures the whole of it. The
    // lower bound of 300 ms holds even though the fake handle has nothing slow to do.
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(handle->attempts(), std::vector<std::string>{"0000"});
    // the indicator of a failed check is hidden and stays with the content
    const auto indicators = dialog.findChildren<QWidget *>(QString(), Qt::FindChildrenRecursively);
    int hidden = 0;
    for (QWidget *widget : indicators) {
        if (widget->property("qss").toString() == "progressWrapper") {
            EXPECT_TRUE(widget->isHidden());
            // One widget lies between the indicator and the dialog, namely the content it covers.
            EXPECT_EQ(widget->parentWidget()->parentWidget(), &dialog);
            ++hidden;
        }
    }
    // Without this count the loop would also pass when no indicator was found at all.
    EXPECT_EQ(hidden, 1);
}
