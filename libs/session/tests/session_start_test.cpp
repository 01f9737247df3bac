/*
 * Runs a host session's start against real module libraries and checks what it loads, which style
 * it holds and what the protocol module was asked to send. Each test copies the fixture libraries
 * it needs into a fresh folder, builds the session over that folder, then calls `init` with a
 * configuration and a predicate. Sent messages are read back from the loaded library itself, so
 * they must be fetched before the session is torn down.
 */
#include "session/iprotocol.h"
#include "session/module.h"
#include "session/session.h"
#include "session/style_message.h"
#include "shared/base64.h"
#include "shared/config.h"
#include "shared/exception.h"
#include "shared/file_info.h"
#include "shared/file_info_json.h"
#include "shared/json_binding.h"
#include "shared/path_registry.h"

#include <QLibrary>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

// Holds bytes outside ASCII and line feeds, so a text conversion anywhere between the file and the
// message would show in the comparisons.
const std::string styleText = "QWidget { color: #123456; }\n/* \xD0\xB6 */\n";

using SentList = const std::vector<std::string> *(*)();

/// A host session over a module folder of its own holding the given fixture libraries, and a
/// user style file with known bytes.
class SessionStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / fs::unique_path("start-%%%%-%%%%");
        fs::create_directories(folder);
        // The stream is a temporary: it closes at the end of this statement, so the bytes are in
        // the file before a session reads it.
        std::ofstream(PathRegistry::userStyleFile().string(), std::ios::binary) << styleText;
    }

    void TearDown() override
    {
        // The session is null when a test stopped before `makeSession`. Teardown comes before the
        // folder is removed because the modules are loaded from libraries in it.
        if (session) {
            session->teardown();
            session.reset();
        }
        fs::remove_all(folder);
    }

    void addModule(const std::string &fixture)
    {
        // Drops the fixture prefix, so "aproto" copies libfixture_aproto.so to libaproto.so, the
        // name `sentBy` opens later.
        fs::copy_file(fs::path(SESSION_FIXTURES_DIR) / ("libfixture_" + fixture + ".so"),
                      folder / ("lib" + fixture + ".so"));
    }

    void makeSession()
    {
        session = boost::make_shared<Session>(
            format::coreDescriptor.format.category, folder, folder / ".cache");
    }

    /// What the protocol fixture of that type has been asked to send.
    std::vector<std::string> sentBy(const std::string &type) const
    {
        // Opening the path the session loaded from reaches the same library image, and so the list
        // its module filled. The list is returned as a copy; a symbol that does not resolve gives
        // an empty one.
        QLibrary library(QString::fromStdString((folder / ("lib" + type + ".so")).string()));
        const auto sent = reinterpret_cast<SentList>(library.resolve("fixtureSent"));
        return sent ? *sent() : std::vector<std::string>{};
    }

    static boost::shared_ptr<format::Config> configWith(std::vector<std::string> types)
    {
        auto config = boost::make_shared<format::Config>(format::coreDescriptor);
        // The copied descriptor brings its own dependencies; clearing them leaves exactly the
        // types the test names.
        config->dependencies.clear();
        for (const auto &type : types) {
            config->dependencies.insert({type, "0.0.0.0", ""});
        }
        return config;
    }

    // The predicate the tests hand to `init`; a null configuration counts as having no
    // dependencies.
    static bool hasDependencies(const boost::shared_ptr<format::Config> &config)
    {
        return config && !config->dependencies.empty();
    }

    fs::path folder;
    boost::shared_ptr<Session> session;
};

} // namespace

TEST_F(SessionStart, AConfigurationWithoutDependenciesLoadsNothing)
{
    // The library is in the folder but not in the configuration, so the empty module list below
    // cannot come from an empty folder.
    addModule("aproto");
    makeSession();
    EXPECT_FALSE(session->init(configWith({}), hasDependencies));
    EXPECT_TRUE(session->modules().empty());
    EXPECT_FALSE(session->style());
    EXPECT_EQ(session->protocol(), nullptr);
}

TEST_F(SessionStart, WithoutAProtocolTheStyleIsSetButNothingSent)
{
    addModule("system");
    makeSession();
    // False here does not mean nothing happened: the module is loaded and the style is set, but
    // there is no protocol to send through.
    EXPECT_FALSE(session->init(configWith({"system"}), hasDependencies));
    ASSERT_EQ(session->modules().size(), 1u);
    ASSERT_TRUE(session->style());
    EXPECT_EQ(FileInfo::readAll(*session->style()), styleText);
}

TEST_F(SessionStart, TheStyleMessageCarriesTheStyleFileAndTheVersion)
{
    addModule("aproto");
    makeSession();
    ASSERT_TRUE(session->init(configWith({"aproto"}), hasDependencies));
    const auto sent = sentBy("aproto");
    ASSERT_EQ(sent.size(), 1u);

    format::Message message;
    format::from_json(sent.front(), message);
    EXPECT_EQ(message.module.type, "system");
    EXPECT_EQ(message.method.type, "style");
    EXPECT_EQ(message.id, "");
    EXPECT_EQ(message.meta.format.version, executableVersion());
    // Pins the version literally, so this line has to change whenever the executable's version
    // does.
    EXPECT_EQ(executableVersion(), "1.3.12.0");
    ASSERT_EQ(message.meta.routes.size(), 1u);
    EXPECT_EQ(message.meta.routes.begin()->node, "");
    FileInfo result;
    // The payload is nested: the message's result is itself a file info document, whose content is
    // base64 of the style bytes.
    json::from_json(message.method.result, result);
    EXPECT_EQ(result.contentEncoding, "base64");
    EXPECT_EQ(result.path, "");
    EXPECT_EQ(base64::decode(result.content), styleText);
}

TEST_F(SessionStart, TheProtocolIsTheFirstByModuleType)
{
    // Copied in reverse order, so that "aproto" coming first cannot be owed to the order in which
    // the files were created.
    addModule("zproto");
    addModule("aproto");
    makeSession();
    ASSERT_TRUE(session->init(configWith({"aproto", "zproto"}), hasDependencies));
    EXPECT_EQ(sentBy("aproto").size(), 1u);
    EXPECT_TRUE(sentBy("zproto").empty());
    auto *first = session->modules().front();
    EXPECT_EQ(session->protocol(), first->protocol());
}

TEST_F(SessionStart, StyleDocumentsAreChecked)
{
    makeSession();
    auto missing = boost::make_shared<FileInfo>();
    missing->path = (folder / "no-such.css").string();
    try {
        session->init(missing);
        FAIL() << "a missing style file was accepted";
    } catch (const exception::ApplicationException &e) {
        EXPECT_EQ(e.code().value(), 20009);
    }

    auto pathless = boost::make_shared<FileInfo>();
    // The content is valid base64, which leaves the absent path as the only reason for the
    // rejection.
    pathless->content = base64::encode("QWidget {}");
    pathless->contentEncoding = "base64";
    try {
        session->init(pathless);
        FAIL() << "a style with content and no path was accepted";
    } catch (const exception::ApplicationException &e) {
        EXPECT_EQ(e.code().value(), 20007);
    }
    // Neither rejected document may leave a style behind in the session.
    EXPECT_FALSE(session->style());
}
