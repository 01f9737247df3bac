/*
 * Checks how the process-wide registry takes its edition from the user configuration file, and
 * what happens while that file is absent. The enabled tests do no checking of their own: each
 * hands the name of a disabled test to passesAlone and expects success. The disabled tests write
 * the configuration first and call GuiRegistry::instance() afterwards. The edition table travels
 * through two environment variables, which have to be set before passesAlone is called.
 */
#include "dialog_testing.h"
#include "shared/path_registry.h"
#include "ui/gui_registry.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace orvalen::plugin;
using namespace orvalen::plugin::ui;
using orvalen::plugin::ui::fixtures::passesAlone;

namespace {

void writeUserConfig(const std::string &formatMember)
{
    const auto file = PathRegistry::userConfigFile();
    boost::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // caller goes on to build the registry.
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc)
        << R"({"type":"core","state":"running",)" << formatMember << "}";
}

// How the edition table hands a case to the process that runs it.
constexpr const char *formatMemberVariable = "UI_TEST_FORMAT_MEMBER";
constexpr const char *expectedEditionVariable = "UI_TEST_EXPECTED_EDITION";

std::string formatMember(const std::string &category)
{
    return R"("format":{"type":"core","version":"1.3.12.0","category":")" + category + "\"}";
}

} // namespace

// The registry is built once per process, and other tests of this executable build it: each
// case runs as a test of its own in a fresh process of this executable, which reads its case
// from the environment.
TEST(GuiRegistryInstanceAlone, DISABLED_MissingConfigurationFailsAndALaterCallSucceeds)
{
    // Removing a file that does not exist is no error, so this also works in a fresh directory.
    boost::filesystem::remove(PathRegistry::userConfigFile());
    ASSERT_FALSE(boost::filesystem::exists(PathRegistry::defaultConfigFile()))
        << "a shipped configuration lies beside the test";
    try {
        GuiRegistry::instance();
        // FAIL returns from the test body, so the steps below run only after the expected
        // exception.
        FAIL() << "no failure";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("Не удалось прочитать файл конфигурации"),
                  std::string::npos)
            << e.what();
    }
    // The failed call must not be remembered: the next one reads the new file and succeeds in the
    // same process.
    writeUserConfig(formatMember("civora.plugin"));
    const GuiRegistry &registry = GuiRegistry::instance();
    EXPECT_EQ(registry.impl().name(), "civora.plugin");
    EXPECT_TRUE(isCivoraEdition());
    EXPECT_EQ(&GuiRegistry::instance(), &registry);
    EXPECT_EQ(registry.resourcePath("loader.gif"), ":/civora_plugin/loader.gif");
    // the choice is made once: a changed file is not noticed
    writeUserConfig(formatMember("orvalen.plugin"));
    EXPECT_TRUE(isCivoraEdition());
}

TEST(GuiRegistryInstance, MissingConfigurationFailsAndALaterCallSucceeds)
{
    EXPECT_TRUE(passesAlone(
        "GuiRegistryInstanceAlone.DISABLED_MissingConfigurationFailsAndALaterCallSucceeds"));
}

TEST(GuiRegistryInstanceAlone, DISABLED_EditionFromTheUserConfiguration)
{
    const char *member = std::getenv(formatMemberVariable);
    const char *expected = std::getenv(expectedEditionVariable);
    // Stops a run without the two variables before a null pointer reaches a std::string.
    ASSERT_TRUE(member && expected);
    writeUserConfig(member);
    EXPECT_EQ(GuiRegistry::instance().impl().name(), expected);
    EXPECT_EQ(isCivoraEdition(), std::string(expected) == "civora.plugin");
}

TEST(GuiRegistryInstance, EditionTableThroughTheUserConfiguration)
{
    struct Case
    {
        std::string formatMember;
        const char *edition;
    };

    // Only the exact spelling selects civora.plugin; other letter case, an empty category and a
    // missing member end at orvalen.plugin.
    const Case cases[] = {
        {formatMember("civora.plugin"), "civora.plugin"},
        {formatMember("orvalen.plugin"), "orvalen.plugin"},
        {formatMember("Civora.Plugin"), "orvalen.plugin"},
        {formatMember(""), "orvalen.plugin"},
        {R"("format":{"type":"core","version":"1.3.12.0"})", "orvalen.plugin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.formatMember);
        ::setenv(formatMemberVariable, c.formatMember.c_str(), 1);
        ::setenv(expectedEditionVariable, c.edition, 1);
        EXPECT_TRUE(
            passesAlone("GuiRegistryInstanceAlone.DISABLED_EditionFromTheUserConfiguration"));
    }
    ::unsetenv(formatMemberVariable);
    ::unsetenv(expectedEditionVariable);
}
