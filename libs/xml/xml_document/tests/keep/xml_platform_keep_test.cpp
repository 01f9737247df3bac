// Whether the XML libraries stay set up between their users: a program of its own, whose
// process has set them up for no one before a test's child does.
#include "testing/child_process.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_platform_guard.h"

#include <gtest/gtest.h>
#include <xercesc/util/PlatformUtils.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace orvalen::plugin;

namespace {

bool librariesSetUp()
{
    return xercesc::XMLPlatformUtils::fgTransService != nullptr;
}

bool parses()
{
    const std::string text = R"(<a xmlns:p="urn:p"><p:b/></a>)";
    const xml::XmlDocument document(text.data(), static_cast<unsigned>(text.size()));
    return document.selectElement(L"//p:b").has_value();
}

} // namespace

TEST(XmlPlatformKeep, WithoutTheRequestTheLastUserEndsTheLibraries)
{
    const auto result = orvalen::plugin::testing::runInChild([] {
        if (librariesSetUp()) {
            return 1;
        }
        {
            const xml::XmlPlatformGuard guard;
            if (!librariesSetUp() || !parses()) {
                return 2;
            }
        }
        return librariesSetUp() ? 3 : 0;
    });
    EXPECT_EQ(result.exitCode, 0) << orvalen::plugin::testing::describe(result);
}

TEST(XmlPlatformKeep, AskedToKeepTheFirstUserSetsThemUpAndTheyStay)
{
    const auto result = orvalen::plugin::testing::runInChild([] {
        xml::XmlPlatformGuard::keepFromFirstUse();
        // Asking sets up nothing.
        if (librariesSetUp()) {
            return 1;
        }
        {
            const xml::XmlPlatformGuard first;
            if (!parses()) {
                return 2;
            }
        }
        if (!librariesSetUp()) {
            return 3;
        }
        // Users on several threads, one after another and at once, find them ready.
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&failures] {
                for (int i = 0; i < 10; ++i) {
                    failures += parses() ? 0 : 1;
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        xml::XmlPlatformGuard::keepFromFirstUse();
        if (failures != 0 || !librariesSetUp()) {
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << orvalen::plugin::testing::describe(result);
}
