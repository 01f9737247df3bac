#include "xml/xml_document/xml_platform_guard.h"

#include "testing/child_process.h"
#include "xml/xml_document/xml_document.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace orvalen::plugin;
namespace plugin = orvalen::plugin;

namespace {

bool parsesAndQueries()
{
    const std::string text = R"(<a xmlns:p="urn:p"><p:b/></a>)";
    const xml::XmlDocument document(text.data(), static_cast<unsigned>(text.size()));
    return document.selectElement(L"//p:b").has_value();
}

} // namespace

// Run in a child process: the libraries' process-wide state is what is under test.
TEST(XmlPlatformGuard, SeveralUsersOnSeveralThreads)
{
    const auto result = plugin::testing::runInChild([] {
        std::atomic<int> failures{0};
        {
            const xml::XmlPlatformGuard outer;
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&failures] {
                    for (int i = 0; i < 20; ++i) {
                        const xml::XmlPlatformGuard inner;
                        failures += parsesAndQueries() ? 0 : 1;
                    }
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
        }
        // The last guard terminated the libraries; a new user initialises them again, and a
        // document keeps them alive by itself.
        failures += parsesAndQueries() ? 0 : 1;
        {
            const xml::XmlPlatformGuard again;
            failures += parsesAndQueries() ? 0 : 1;
        }
        return failures.load();
    });
    EXPECT_EQ(result.exitCode, 0) << result.errors;
}
