/*
 * Checks a session's identity and lifetime: one shared instance per binary, a separate one inside
 * a module library, and the order in which teardown releases things. The module tests build their
 * own host over a temporary folder, call the loader's `load` and then `attachModules`, and only
 * then look at `modules()`. The host lives in an inner block, so it is gone before its folder is
 * removed.
 */
#include "session/session.h"

#include "log_capture.h"
#include "session/itoken.h"
#include "session/module.h"
#include "shared/config.h"

#include <QLibrary>
#include <QPluginLoader>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

TEST(Session, InstanceIsOneObjectAcrossThreadsWithTheCacheOn)
{
    // The async policy forces real threads, so the two calls may race to create the instance;
    // `get` waits for both results.
    auto first = std::async(std::launch::async, [] { return Session::instance(); });
    auto second = std::async(std::launch::async, [] { return Session::instance(); });
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, Session::instance());
    ASSERT_TRUE(a->cache().secrets);
    EXPECT_TRUE(a->cache().secrets->empty());
    EXPECT_EQ(a->cache().capacity, 1024);
    EXPECT_FALSE(a->cache().persistent);
    EXPECT_FALSE(a->style());
    // The instance is shared by the whole test binary, so these checks hold only while other tests
    // leave it without a style, modules or secrets. That is why they create hosts of their own.
    EXPECT_TRUE(a->modules().empty());
}

TEST(Session, AModuleLibraryHasItsOwnSessionAndReachesTheHostsThroughItsReference)
{
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("own-%%%%-%%%%");
    fs::create_directories(folder);
    fs::copy_file(fs::path(SESSION_FIXTURES_DIR) / "libfixture_crypto.so", folder / "libcrypto.so");
    {
        auto host = boost::make_shared<Session>(
            format::coreDescriptor.format.category, folder, folder / ".cache");
        auto config = boost::make_shared<format::Config>(format::coreDescriptor);
        host->loader().load(config);
        host->attachModules();
        ASSERT_EQ(host->modules().size(), 1u);
        module::Module *crypto = host->modules().front();
        // The module's reference is weak and has to be locked; it leads to the host, not to the
        // session inside the library.
        EXPECT_EQ(crypto->sessionReference().lock(), host);

        QLibrary library(QString::fromStdString((folder / "libcrypto.so").string()));
        // The function hands back a bare address, which is enough here: it is only compared and
        // never dereferenced.
        auto ownSession = reinterpret_cast<const void *(*)()>(library.resolve("fixtureOwnSession"));
        ASSERT_NE(ownSession, nullptr) << library.errorString().toStdString();
        const void *own = ownSession();
        EXPECT_NE(own, nullptr);
        // A repeated call must give the same address, which shows one lasting session in the
        // library and not a new one for each call.
        EXPECT_EQ(own, ownSession());
        EXPECT_NE(own, host.get());
        EXPECT_NE(own, Session::instance().get());
        host->teardown();
    }
    fs::remove_all(folder);
}

TEST(Session, TeardownDropsCachesThenDeletesModulesThenUnloads)
{
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("down-%%%%-%%%%");
    fs::create_directories(folder);
    fs::copy_file(fs::path(SESSION_FIXTURES_DIR) / "libfixture_token.so", folder / "libtoken.so");
    fs::copy_file(fs::path(SESSION_FIXTURES_DIR) / "libfixture_system.so", folder / "libsystem.so");
    {
        auto host = boost::make_shared<Session>("plugin", folder, folder / ".cache");
        auto config = boost::make_shared<format::Config>();
        config->type = "core";
        config->dependencies = {{"system", "0.0.0.0", ""}, {"token", "0.0.0.0", ""}};
        host->loader().load(config);
        host->attachModules();
        ASSERT_EQ(host->modules().size(), 2u);
        module::Module *token = host->modules().back();
        ASSERT_NE(token->token(), nullptr);
        // The cast works by the interface's Qt identifier, so it also proves that host and library
        // agree on it across the library boundary.
        EXPECT_EQ(qobject_cast<module::IToken *>(token->self()), token->token());
        EXPECT_EQ(token->token()->session().lock(), host);
        // Puts an entry in the cache, so that finding it empty after teardown means something.
        host->cache().put("category_token", "Rutoken ECP 1", "12345678");

        // Capturing starts after loading and attaching, so the exact comparison below sees
        // teardown's lines alone.
        orvalen::plugin::testing::LogCapture log;
        // The modules are deleted here, so `token` must not be used past this call.
        host->teardown();
        EXPECT_TRUE(host->cache().secrets->empty());
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"token cache enabled: false, reset: false",
                                            "system finish",
                                            "token finish"}));
        // The loader keeps its entries after teardown; each must have its library unloaded and its
        // module pointer cleared.
        for (const auto &[type, entry] : host->loader().entries()) {
            EXPECT_FALSE(entry.loader->isLoaded()) << type;
            EXPECT_EQ(entry.module, nullptr) << type;
        }
    }
    fs::remove_all(folder);
}
