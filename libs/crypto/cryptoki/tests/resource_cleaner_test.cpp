/*
 * Checks that the cleaner runs its action when it leaves scope, accepts a null action, and keeps
 * failures of the action inside its destructor. The captured log shows which exits are reported.
 */
#include "crypto/cryptoki/resource_cleaner.h"

#include "testing/severity_log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace orvalen::plugin;
using orvalen::plugin::testing::SeverityLog;

TEST(ResourceCleaner, RunsItsActionOnNormalExitAndAllowsNone)
{
    SeverityLog logs;
    int runs = 0;
    {
        cryptoki::ResourceCleaner cleaner([&runs] { ++runs; });
    }
    {
        cryptoki::ResourceCleaner empty(nullptr);
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(logs.text(), "");
}

TEST(ResourceCleaner, DuringUnwindingLogsBeforeItRunsTheAction)
{
    SeverityLog logs;
    std::string seenBeforeAction;
    try {
        // The action copies the log as it stands when called, which proves that the warning was
        // written first.
        cryptoki::ResourceCleaner cleaner([&] { seenBeforeAction = logs.text(); });
        throw std::runtime_error("boom");
    } catch (const std::runtime_error &) {}
    EXPECT_EQ(seenBeforeAction, "warning: ~ResourceCleaner() stack unwinding\n");
}

TEST(ResourceCleaner, ActionFailuresAreLoggedAndSwallowed)
{
    SeverityLog logs;
    EXPECT_NO_THROW({ cryptoki::ResourceCleaner c([] { throw std::logic_error("gone"); }); });
    // An int is not a std::exception, so the log line has no text to add.
    EXPECT_NO_THROW({ cryptoki::ResourceCleaner c([] { throw 42; }); });
    EXPECT_EQ(logs.text(),
              "warning: ~ResourceCleaner() action throwing: gone\n"
              "warning: ~ResourceCleaner() action throwing\n");
}
