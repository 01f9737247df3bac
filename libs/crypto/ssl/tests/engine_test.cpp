/*
 * Checks loading, sharing and releasing of the GOST engine, using one digest as proof that the
 * engine really works. The digest made through the library must equal both the answer of the
 * openssl program and a fixed value. The failure case cannot run beside the other tests in one
 * process, so the last test starts this same binary again with a changed environment and a filter
 * that picks the probe.
 */
#include "crypto/ssl/engine.h"

#include "crypto/ssl/ssl_exception.h"
#include "crypto/ssl/tools.h"
#include "fixtures.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace orvalen::plugin::ssl {
namespace {

using testing::ssl::hex;

constexpr const char *kStreebog256 = "1.2.643.7.1.1.2.2";

TEST(SslEngine, LoadsTwiceWithGostDigestsInside)
{
    const std::string message = "012345678901234567890123456789012345678901234567890123456789012";
    // With -r the program prints the digest first, so the first 64 characters are the 32 digest
    // bytes in hex.
    const auto reference = testing::ssl::openssl({"dgst", "-md_gost12_256", "-r"}, message);
    ASSERT_EQ(reference.exitCode, 0) << reference.errors;
    // The handle dies at the end of each round, so round two loads the engine again after a
    // release.
    for (int round = 0; round < 2; ++round) {
        ENGINE engine;
        ASSERT_NE(engine.handle, nullptr);
        const std::string digest = impl::makeHash(impl::makeHashContext(kStreebog256), message);
        EXPECT_EQ(hex(digest), reference.output.substr(0, 64));
        EXPECT_EQ(hex(digest), "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
    }
}

TEST(SslEngine, HandlesThatLiveTogetherShareOneEngine)
{
    ENGINE first;
    {
        ENGINE second;
        EXPECT_EQ(first.handle, second.handle);
    }
    // The first handle still has its engine after the second let go.
    EXPECT_NO_THROW(impl::makeHash(impl::makeHashContext(kStreebog256), "x"));
}

// Run in a fresh process by the test below, where no GOST engine was ever loaded.
TEST(SslEngine, LoadFailureProbe)
{
    // In an ordinary run the variable is unset and the probe skips.
    if (std::getenv("SSL_ENGINE_PROBE") == nullptr) {
        GTEST_SKIP() << "run by MissingGostEngineFailsWith50003";
    }
    try {
        ENGINE engine;
        FAIL() << "the engine loaded";
    } catch (const exception::SslException &error) {
        EXPECT_EQ(error.code().value(), 50003);
    }
    // Nothing is left loaded: a later load with the engine present works.
    unsetenv("OPENSSL_ENGINES");
}

TEST(SslEngine, MissingGostEngineFailsWith50003)
{
    // The link is resolved here because inside env it would point to env itself.
    const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
    const auto result = testing::runProgram("/usr/bin/env",
                                            {"OPENSSL_ENGINES=/nonexistent-engines",
                                             "SSL_ENGINE_PROBE=1",
                                             self,
                                             "--gtest_filter=SslEngine.LoadFailureProbe"});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    // A skipped probe also exits with 0, so the count of passed tests shows that it really ran.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

} // namespace
} // namespace orvalen::plugin::ssl
