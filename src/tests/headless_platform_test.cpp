/*
 * Checks what chooseHeadlessPlatform() does to the environment. With no display named and no
 * platform asked for, it has to choose "offscreen" and set the marker; otherwise the platform
 * stays as it was and an inherited marker is removed. Each case runs inside an Environment object,
 * which gives it a known start and undoes its changes.
 */
#include "src/headless_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace orvalen::plugin {
namespace {

const char *const variables[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ORVALEN_HEADLESS"};

/// Sets the four variables for one case and puts the process's own back afterwards.
class Environment final
{
public:
    explicit Environment(const std::map<std::string, std::string> &values)
    {
        // The value is copied before unsetenv(), which may invalidate the pointer. A variable that
        // was not set gets no entry in the map; an empty one is kept as empty.
        for (const char *name : variables) {
            if (const char *value = std::getenv(name)) {
                saved[name] = value;
            }
            ::unsetenv(name);
        }
        for (const auto &[name, value] : values) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    ~Environment()
    {
        // Clears first, because the call under test may have set variables that have no saved
        // value to overwrite them.
        for (const char *name : variables) {
            ::unsetenv(name);
        }
        for (const auto &[name, value] : saved) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

private:
    std::map<std::string, std::string> saved;
};

std::string get(const char *name)
{
    const char *value = std::getenv(name);
    // Keeps an unset variable apart from an empty one.
    return value ? value : "<unset>";
}

TEST(HeadlessPlatform, OnlyItsOwnOffscreenChoiceIsMarked)
{
    struct Case
    {
        const char *name;
        std::map<std::string, std::string> environment;
        const char *platform;
        const char *marker;
    };
    const Case cases[] = {
        {"no display", {}, "offscreen", "1"},
        {"empty display", {{"DISPLAY", ""}}, "offscreen", "1"},
        {"X display", {{"DISPLAY", ":0"}}, "<unset>", "<unset>"},
        {"Wayland display", {{"WAYLAND_DISPLAY", "wayland-0"}}, "<unset>", "<unset>"},
        {"offscreen asked for", {{"QT_QPA_PLATFORM", "offscreen"}}, "offscreen", "<unset>"},
        {"inherited marker with a display",
         {{"DISPLAY", ":0"}, {"ORVALEN_HEADLESS", "1"}},
         "<unset>",
         "<unset>"},
        {"inherited marker with an asked platform",
         {{"QT_QPA_PLATFORM", "offscreen"}, {"ORVALEN_HEADLESS", "1"}},
         "offscreen",
         "<unset>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Environment environment(c.environment);
        chooseHeadlessPlatform();
        EXPECT_EQ(get("QT_QPA_PLATFORM"), c.platform);
        EXPECT_EQ(get("ORVALEN_HEADLESS"), c.marker);
    }
}

} // namespace
} // namespace orvalen::plugin
