/*
 * Checks the module base class on its own, without a plug-in or a session: what its accessors
 * answer when nothing is overridden, and the log lines that mark its life. Those lines are made
 * from the descriptor's type.
 */
#include "session/module.h"

#include "log_capture.h"
#include "shared/config.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

using namespace orvalen::plugin;
using orvalen::plugin::testing::LogCapture;

namespace {

// Only the type is filled in, since it is all these cases read back.
boost::shared_ptr<format::Config> descriptorOf(const std::string &type)
{
    auto config = boost::make_shared<format::Config>();
    config->type = type;
    return config;
}

} // namespace

TEST(Module, BareModuleAnswersItselfAndNothingElse)
{
    module::Module module(descriptorOf("bare"));
    EXPECT_EQ(module.self(), &module);
    EXPECT_EQ(module.crypto(), nullptr);
    EXPECT_EQ(module.nmh(), nullptr);
    EXPECT_EQ(module.system(), nullptr);
    EXPECT_EQ(module.protocol(), nullptr);
    EXPECT_EQ(module.handler(), nullptr);
    EXPECT_EQ(module.token(), nullptr);
    EXPECT_FALSE(module.descriptor());
    EXPECT_TRUE(module.sessionReference().expired());
    EXPECT_EQ(module.config()->type, "bare");
    EXPECT_EQ(module.parent(), nullptr);
}

TEST(Module, StageTexts)
{
    module::Module module(descriptorOf("system"));
    EXPECT_EQ(module.stageText(0), "system start");
    EXPECT_EQ(module.stageText(1), "system ready");
    EXPECT_EQ(module.stageText(2), "system finish");
}

TEST(Module, LogsStartReadyFinish)
{
    LogCapture log;
    {
        module::Module module(descriptorOf("crypto"));
        // An empty session reference is enough for the ready line. The block then destroys the
        // module before the lines are read, so what its destructor logs is included.
        module.setSession({});
    }
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"crypto start", "crypto ready", "crypto finish"}));
}

TEST(Module, RefusesAnEmptyDescriptor)
{
    EXPECT_THROW(module::Module(boost::shared_ptr<format::Config>()), std::invalid_argument);
}
