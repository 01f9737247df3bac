#include "ui/fonts.h"

#include <QFont>
#include <QFontInfo>

#include <gtest/gtest.h>

namespace orvalen::plugin {
namespace {

// The host registers the dialogs' fonts from the resources linked into it.
TEST(HostFonts, SixRegisteredAndTheStyleSheetNamesResolve)
{
    EXPECT_EQ(ui::registerFonts(), 6);
    EXPECT_EQ(QFontInfo(QFont("Segoe UI")).family(), "Open Sans");
    const QFontInfo mono{QFont("RobotoMono-Regular")};
    EXPECT_EQ(mono.family(), "DejaVu Sans Mono");
    EXPECT_TRUE(mono.fixedPitch());
}

} // namespace
} // namespace orvalen::plugin
