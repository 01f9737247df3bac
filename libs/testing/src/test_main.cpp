// The main of every test executable: the UTF-8 global locale (so case folding knows
// Cyrillic), a private temporary home, and the Qt application object the code under test
// expects.
#include "testing/temporary_home.h"

#ifdef PLUGIN_TEST_GUI
#include <QApplication>
#else
#include <QCoreApplication>
#endif

#ifdef PLUGIN_TEST_FONTS
#include "ui/fonts.h"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <locale>

int main(int argc, char **argv)
{
    std::locale::global(std::locale("C.UTF-8"));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Widgets go to the offscreen platform, unless a test run on a display of its own (a
    // virtual X server) names another one.
    const char *platform = std::getenv("ORVALEN_TEST_QPA");
    ::setenv("QT_QPA_PLATFORM", platform && *platform ? platform : "offscreen", 1);
    orvalen::plugin::testing::TemporaryHome home;
#ifdef PLUGIN_TEST_GUI
    QApplication application(argc, argv);
#else
    QCoreApplication application(argc, argv);
#endif
#ifdef PLUGIN_TEST_FONTS
    orvalen::plugin::ui::ensureFonts();
#endif
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
