#include "ui/x_selection_reader.h"

#include "ui/secret_line_edit.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace orvalen::plugin::ui {
namespace {

// The text the selection owner of the test's driver offers in the clipboard and the primary
// selection, as hexadecimal UTF-8: empty where its owner refuses text or does not answer.
constexpr char pastedVariable[] = "ORVALEN_TEST_PASTED";

/// Empty when both are the same, else where they part: a long text is not shown whole.
std::string difference(const QString &got, const QString &wanted)
{
    if (got == wanted) {
        return {};
    }
    int same = 0;
    while (same < got.size() && same < wanted.size() && got[same] == wanted[same]) {
        ++same;
    }
    return "got " + std::to_string(got.size()) + " UTF-16 units, wanted "
           + std::to_string(wanted.size()) + "; they part at " + std::to_string(same) + ": got "
           + got.mid(same, 4).toUtf8().toHex(' ').toStdString() + ", wanted "
           + wanted.mid(same, 4).toUtf8().toHex(' ').toStdString();
}

// Run by x_selection_test.py on a virtual display where another program owns the clipboard
// and the primary selection.
TEST(XSelectionOnTheDisplay, DISABLED_PastesWhatAnotherProgramOffers)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const char *const pasted = std::getenv(pastedVariable);
    ASSERT_NE(pasted, nullptr);
    const QString expected = QString::fromUtf8(QByteArray::fromHex(pasted));

    const XSelectionReader reader;
    EXPECT_EQ(difference(reader.read(XSelection::Clipboard), expected), "");
    EXPECT_EQ(difference(reader.read(XSelection::Primary), expected), "");

    // The field inserts it after what was typed, by each way a person pastes.
    const QString typed = QStringLiteral("ab");

    const struct
    {
        const char *name;
        void (*paste)(QWidget *);
    } ways[] = {
        {"Ctrl+V", [](QWidget *field) { QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier); }},
        {"Shift+Insert",
         [](QWidget *field) { QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier); }},
        {"middle click", [](QWidget *field) { QTest::mouseClick(field, Qt::MiddleButton); }},
    };

    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        SecretLineEdit field;
        QTest::keyClicks(&field, typed);
        way.paste(&field);
        EXPECT_EQ(difference(field.text(), typed + expected), "");
    }
    std::printf("pasted %d characters\n", static_cast<int>(expected.size()));
}

} // namespace
} // namespace orvalen::plugin::ui
