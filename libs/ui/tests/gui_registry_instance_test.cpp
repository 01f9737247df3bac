#include "shared/path_registry.h"
#include "testing/child_process.h"
#include "ui/gui_registry.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

using namespace orvalen::plugin;
using namespace orvalen::plugin::ui;

namespace {

void writeUserConfig(const std::string &formatMember)
{
    const auto file = PathRegistry::userConfigFile();
    boost::filesystem::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc)
        << R"({"type":"core","state":"running",)" << formatMember << "}";
}

std::string format(const std::string &category)
{
    return R"("format":{"type":"core","version":"1.3.12.0","category":")" + category + "\"}";
}

} // namespace

// The registry is built once per process, so each case runs in a child of its own.
TEST(GuiRegistryInstance, MissingConfigurationFailsAndALaterCallSucceeds)
{
    const auto result = orvalen::plugin::testing::runInChild([] {
        boost::filesystem::remove(PathRegistry::userConfigFile());
        if (boost::filesystem::exists(PathRegistry::defaultConfigFile())) {
            std::cout << "a shipped configuration lies beside the test";
            return 2;
        }
        try {
            GuiRegistry::instance();
            std::cout << "no failure";
            return 3;
        } catch (const std::runtime_error &e) {
            if (std::string(e.what()).find("Не удалось прочитать файл конфигурации")
                == std::string::npos) {
                std::cout << "wrong text: " << e.what();
                return 4;
            }
        }
        writeUserConfig(format("civora.plugin"));
        const GuiRegistry &registry = GuiRegistry::instance();
        if (registry.impl().name() != "civora.plugin" || !isCivoraEdition()
            || &GuiRegistry::instance() != &registry
            || registry.resourcePath("loader.gif") != ":/civora_plugin/loader.gif") {
            std::cout << "wrong edition: " << registry.impl().name();
            return 5;
        }
        // the choice is made once: a changed file is not noticed
        writeUserConfig(format("orvalen.plugin"));
        return isCivoraEdition() ? 0 : 6;
    });
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(GuiRegistryInstance, EditionTableThroughTheUserConfiguration)
{
    struct Case
    {
        std::string formatMember;
        bool civora;
    };

    const Case cases[] = {
        {format("civora.plugin"), true},
        {format("orvalen.plugin"), false},
        {format("Civora.Plugin"), false},
        {format(""), false},
        {R"("format":{"type":"core","version":"1.3.12.0"})", false},
    };
    for (const auto &c : cases) {
        const auto result = orvalen::plugin::testing::runInChild([&] {
            writeUserConfig(c.formatMember);
            std::cout << GuiRegistry::instance().impl().name();
            return isCivoraEdition() == c.civora ? 0 : 1;
        });
        EXPECT_EQ(result.exitCode, 0) << c.formatMember << " -> " << result.output;
    }
}
