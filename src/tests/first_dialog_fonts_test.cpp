#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <string>

// The host registers its fonts when its first dialog is made, not at its start: each kind of
// dialog, shown first in a process of its own, finds them registered.
TEST(FirstDialogFonts, EachKindOfDialogShownFirstHasTheFonts)
{
    for (const char *dialog : {"dialog", "agent", "about"}) {
        const auto result = orvalen::plugin::testing::runProgram(FIRST_DIALOG_HELPER, {dialog});
        EXPECT_EQ(result.exitCode, 0) << dialog << '\n'
                                      << orvalen::plugin::testing::describe(result);
        EXPECT_EQ(result.output, "registered\n") << dialog;
    }
}
