/*
 * Checks how the client record is built from raw values, read from the running Linux process and
 * written as JSON, and how kernel release text becomes four numbers. Fixed inputs pin the
 * formatting rules, while the clientInfo and osVersion checks depend on the machine. The
 * environment test changes variables of the whole process, so nothing else may read them
 * meanwhile.
 */
#include "crypto/crypto_core/user_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include <unistd.h>

using namespace orvalen::plugin::crypto::tools;
using orvalen::plugin::crypto::ClientInfo;

TEST(ClientInfo, DomainPrefixesTheUserAndSuffixesTheMachine)
{
    const struct
    {
        const char *domain;
        const char *user;
        const char *machine;
    } cases[] = {
        {"CORP", "CORP\\ivan", "PC1.corp"},
        {"(none)", "ivan", "PC1"},
        {"", "ivan", "PC1"},
        {"Dom.Local", "Dom.Local\\ivan", "PC1.dom.local"},
    };

    for (const auto &c : cases) {
        const ClientInfo info = makeClientInfo(c.domain, "ivan", "PC1", "plugin");
        EXPECT_EQ(info.user, c.user) << c.domain;
        EXPECT_EQ(info.machine, c.machine) << c.domain;
        EXPECT_EQ(info.domain, c.domain);
        EXPECT_EQ(info.process, "plugin");
    }
}

TEST(ClientInfo, OnLinuxTheUserHostAndProgramAreRead)
{
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer getenv
    // returned.
    const std::string savedUser = std::getenv("USER") ? std::getenv("USER") : "";
    ::setenv("USER", "иван", 1);
    ::setenv("USERDOMAIN", "CORP", 1);
    const ClientInfo info = clientInfo();
    // Zeroed and filled up to one byte less, so a truncated host name still ends in a null.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(info.user, "иван");
    // USERDOMAIN is set above to show that it has no effect here.
    EXPECT_EQ(info.domain, "");
    EXPECT_EQ(info.machine, host);
    // Ties the test to its executable's file name; renaming the test program breaks it.
    EXPECT_EQ(info.process, "crypto_core_tests");

    ::unsetenv("USER");
    ::setenv("LOGNAME", "petr", 1);
    EXPECT_EQ(clientInfo().user, "petr");
    ::unsetenv("LOGNAME");
    // With both variables gone, the name has to come from the password database.
    EXPECT_FALSE(clientInfo().user.empty());
    ::unsetenv("USERDOMAIN");
    ::setenv("USER", savedUser.c_str(), 1);
}

TEST(ClientInfo, UserAgentRecordIsCompactJsonInKeyOrder)
{
    std::ostringstream out;
    writeUserAgent(out, makeClientInfo("CORP", "i\"v\\an", "PC1", "plugin"));
    EXPECT_EQ(out.str(), R"({"user":"CORP\\i\"v\\an","pc":"PC1.corp","process":"plugin"})");
}

TEST(OsVersion, ReleaseTextsBecomeFourNumbers)
{
    EXPECT_EQ(dottedVersion("6.1.0-13-amd64"), "6.1.0.13");
    EXPECT_EQ(dottedVersion("5.10.0"), "5.10.0.0");
    // Numbers after the fourth are dropped, not joined to it.
    EXPECT_EQ(dottedVersion("6.5.7-1-2-3"), "6.5.7.1");
    EXPECT_EQ(dottedVersion("rolling"), "0.0.0.0");
    EXPECT_EQ(dottedVersion(""), "0.0.0.0");
    const std::string version = osVersion();
    EXPECT_NE(version, "0.0.0.0");
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3);
}
