/*
 * Each case copies prebuilt fixture libraries into a fresh temporary folder and drives the loader,
 * or a whole session, over it. The stages build on each other: finding libraries by their
 * interface id, reading their descriptors into entries keyed by type, loading what a configuration
 * needs, attaching the modules and tearing them down. Captured log lines serve as evidence beside
 * the entries themselves, so the wording of the messages is part of what is pinned. A log capture
 * has to exist before the step whose lines it should hold.
 */
#include "session/module_loader.h"

#include "log_capture.h"
#include "session/ihandler.h"
#include "session/isystem.h"
#include "session/module.h"
#include "session/session.h"
#include "shared/config.h"
#include "shared/message.h"
#include "testing/child_process.h"

#include <QPluginLoader>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using orvalen::plugin::testing::LogCapture;
namespace fs = boost::filesystem;

namespace {

const fs::path fixtures = SESSION_FIXTURES_DIR;

fs::path fixture(const std::string &name)
{
    // CMake-style library naming is assumed: "fixture_bad" becomes libfixture_bad.so in the
    // fixtures folder.
    return fixtures / ("lib" + name + ".so");
}

/// A modules folder made of copies of the fixture libraries.
class ModuleTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The percent signs are replaced by random hex digits, so cases that run at the same time
        // do not share a folder. The scanned tree is a subfolder of the root, which leaves room
        // beside it for files the loader must not see, such as "elsewhere" and ".cache".
        root = fs::temp_directory_path() / fs::unique_path("modules-%%%%-%%%%");
        tree = root / "modules";
        fs::create_directories(tree);
    }

    // Removal deletes symbolic links themselves and does not descend through them, so the looping
    // link of the full tree does no harm here.
    void TearDown() override { fs::remove_all(root); }

    void put(const std::string &fixtureName, const fs::path &target)
    {
        // Copying does not create folders, so the parent is made first. The copy throws if the
        // target already exists, which means a target name can be used once per tree.
        fs::create_directories((tree / target).parent_path());
        fs::copy_file(fixture(fixtureName), tree / target);
    }

    void write(const fs::path &target, const std::string &text)
    {
        fs::create_directories((tree / target).parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the loader scans the folder.
        std::ofstream(tree / target) << text;
    }

    // The full fixture tree of the loader's cases.
    void buildFullTree()
    {
        put("fixture_crypto", "libcrypto.so");
        put("fixture_crypto_new", "sub/libcrypto.so");
        put("fixture_system", "libsystem.so");
        // The zeta copy is made before the alpha one, so an order taken from creation time would
        // differ from the order by name that the cases expect.
        put("fixture_dup_zeta", "zeta/libdup.so");
        put("fixture_dup_alpha", "alpha/libdup.so");
        put("fixture_foreign", "libforeign.so");
        put("fixture_plain", "libplain.so");
        put("fixture_needs_foo", "libneedsfoo.so");
        put("fixture_disabled_foo", "libdisabledfoo.so");
        put("fixture_chain_b", "libchainb.so");
        put("fixture_chain_c", "libchainc.so");
        put("fixture_bad", "libbad.so");
        write("libfake.so", "not a library at all\n");
        write("notes.txt", "notes\n");
        // a linked folder and a linked file, neither followed
        fs::create_directories(root / "elsewhere");
        // The library lies outside the scanned tree and can be reached only through the two links
        // made next. If it shows up among the entries, a link was followed.
        fs::copy_file(fixture("fixture_linked"), root / "elsewhere" / "liblinked.so");
        fs::create_directory_symlink(root / "elsewhere", tree / "link");
        fs::create_symlink(root / "elsewhere" / "liblinked.so", tree / "liblinkfile.so");
        // a link back to the tree itself would loop for ever if followed
        fs::create_directory_symlink(tree, tree / "sub" / "loop");
    }

    std::string path(const fs::path &relative) const { return (tree / relative).string(); }

    fs::path root;
    fs::path tree;
};

// Makes the configuration that asks for modules: one dependency for each given type, with an empty
// third field. That field is the state, and "disabled" there takes a dependency out of the
// required ones.
boost::shared_ptr<format::Config> hostConfig(const std::vector<std::string> &dependencies)
{
    auto config = boost::make_shared<format::Config>();
    config->type = "core";
    config->format = {"core", "1.3.12.0", "plugin"};
    for (const auto &type : dependencies) {
        config->dependencies.insert({type, "0.0.0.0", ""});
    }
    return config;
}

} // namespace

TEST(ModuleLoaderTables, StatesAndMask)
{
    EXPECT_EQ(ModuleLoader::stateText(ModuleLoader::State::None), "");
    EXPECT_EQ(ModuleLoader::stateText(ModuleLoader::State::Loaded), "loaded");
    EXPECT_EQ(ModuleLoader::stateText(ModuleLoader::State::LoadFailed), "load failed");
    EXPECT_EQ(ModuleLoader::stateText(ModuleLoader::State::NotFound), "not found");
    EXPECT_EQ(ModuleLoader::stateText(ModuleLoader::State::Conflict),
              "conflict [ not found dependencies ]");
    EXPECT_EQ(ModuleLoader::stateText(ModuleLoader::State::Disabled), "disabled");
}

TEST(ModuleLoaderTables, DependencyTypesSkipDisabled)
{
    // An empty configuration pointer is accepted and yields no types.
    EXPECT_TRUE(ModuleLoader::dependencyTypes({}).empty());
    auto config = hostConfig({"crypto", "nmh"});
    config->dependencies.insert({"rutoken", "0.0.0.0", "disabled"});
    EXPECT_EQ(ModuleLoader::dependencyTypes(config), (std::set<std::string>{"crypto", "nmh"}));
}

TEST_F(ModuleTree, FindsLibrariesOfTheIidInNameOrderWithoutFollowingLinks)
{
    buildFullTree();
    LogCapture log;
    const auto found = ModuleLoader::findEntries("plugin", tree);
    // The vectors are compared element by element, so the order counts: the folder's own files by
    // name, then alpha, sub and zeta. libbad.so belongs here because finding looks at the
    // interface id only; its descriptor fails later, when it is read.
    const std::vector<std::string> expected = {
        path("libbad.so"),
        path("libchainb.so"),
        path("libchainc.so"),
        path("libcrypto.so"),
        path("libdisabledfoo.so"),
        path("libneedsfoo.so"),
        path("libsystem.so"),
        path("alpha/libdup.so"),
        path("sub/libcrypto.so"),
        path("zeta/libdup.so"),
    };
    EXPECT_EQ(found, expected);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "find entries in: \"" + tree.string() + "\" by iid: plugin");
    for (const auto &each : expected) {
        EXPECT_TRUE(log.contains("found entry: " + each)) << each;
    }
    // One heading line plus one line for each of the ten entries makes eleven, so a library that
    // is passed over leaves no line at all.
    EXPECT_EQ(lines.size(), expected.size() + 1);
    for (const char *absent : {"foreign", "plain", "fake", "linked", "notes", "loop"}) {
        EXPECT_TRUE(log.matching(absent).empty()) << absent;
    }
}

TEST_F(ModuleTree, MissingOrEmptyFolderGivesNoEntries)
{
    // SetUp leaves the tree empty, which covers the empty folder; the next line covers a folder
    // that was never created. Neither may throw.
    EXPECT_TRUE(ModuleLoader(std::string("plugin"), tree).entries().empty());
    EXPECT_TRUE(ModuleLoader(std::string("plugin"), root / "absent").entries().empty());
}

TEST_F(ModuleTree, ReadsDescriptorsAndResolvesDuplicatesAndConflicts)
{
    buildFullTree();
    LogCapture log;
    ModuleLoader loader(std::string("plugin"), tree);
    const auto &entries = loader.entries();

    std::vector<std::string> types;
    for (const auto &[type, entry] : entries) {
        types.push_back(type);
        EXPECT_EQ(entry.config->type, type);
        EXPECT_EQ(entry.module, nullptr);
    }
    // Ten libraries were found; the one with the bad descriptor and the second files of crypto and
    // dup drop out, which leaves seven. The conflicted types stay in the map although the log
    // speaks of removing them.
    EXPECT_EQ(types,
              (std::vector<std::string>{
                  "chainb", "chainc", "crypto", "disabledfoo", "dup", "needsfoo", "system"}));

    // the first file of a type wins: the folder's own files before its subfolders, and the
    // subfolders by name
    EXPECT_EQ(entries.at("crypto").config->format.version, "1.3.12.0");
    EXPECT_EQ(entries.at("crypto").loader->fileName().toStdString(), path("libcrypto.so"));
    EXPECT_TRUE(log.contains("ignore module: crypto version: 2.0.0.0 as dublicate of: 1.3.12.0"));
    EXPECT_EQ(entries.at("dup").config->format.version, "alpha");
    EXPECT_TRUE(log.contains("ignore module: dup version: zeta as dublicate of: alpha"));
    EXPECT_TRUE(log.contains("read module: crypto, version: 1.3.12.0"));

    // a descriptor that does not bind is logged and skipped
    const auto bad = log.matching("read module from entry: libbad.so failed: ");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_NE(bad.front().find("mandatory field doesn't exist"), std::string::npos) << bad.front();

    // a missing dependency, and a chain of modules that depend on conflicted ones
    EXPECT_TRUE(log.contains("remove module: needsfoo as conflicted, missed dependencies: foo"));
    // No file offers foo, so needsfoo falls first, then chainb, which needs it, then chainc, which
    // needs chainb. One pass in type order would not be enough, since chainb comes before needsfoo
    // and would still find it present.
    EXPECT_TRUE(log.contains("remove module: chainb as conflicted, missed dependencies: needsfoo"));
    EXPECT_TRUE(log.contains("remove module: chainc as conflicted, missed dependencies: chainb"));
    for (const char *type : {"needsfoo", "chainb", "chainc"}) {
        // A conflicted entry keeps its descriptor, with the reason in its state, but has no
        // library loader. Code that walks the entries has to check the loader before using it.
        EXPECT_EQ(entries.at(type).loader, nullptr) << type;
        EXPECT_EQ(entries.at(type).config->state, "conflict [ not found dependencies ]") << type;
    }
    // a disabled dependency is not required
    EXPECT_NE(entries.at("disabledfoo").loader, nullptr);
    // The state already reads "loaded" after mere reading, while the library itself is not loaded
    // yet, as the loop below shows. Only isLoaded() tells about the library.
    EXPECT_EQ(entries.at("disabledfoo").config->state, "loaded");
    EXPECT_TRUE(log.matching("remove module: disabledfoo").empty());
    EXPECT_TRUE(log.matching("remove module: crypto").empty());
    // nothing is loaded by reading
    for (const auto &[type, entry] : entries) {
        if (entry.loader) {
            EXPECT_FALSE(entry.loader->isLoaded()) << type;
        }
    }
}

TEST_F(ModuleTree, LoadsWhatTheConfigurationNeedsAndReportsTheRest)
{
    buildFullTree();
    LogCapture log;
    ModuleLoader loader(std::string("plugin"), tree);
    // The request mixes the outcomes: crypto and disabledfoo can be loaded, rutoken has no file,
    // and needsfoo and chainc were found in conflict. dup is left out on purpose, to show that a
    // usable module nobody needs stays unloaded.
    loader.load(hostConfig({"crypto", "disabledfoo", "needsfoo", "rutoken", "chainc"}));
    const auto &entries = loader.entries();

    EXPECT_TRUE(log.contains("load module: crypto, state: loaded"));
    EXPECT_TRUE(log.contains("load module: disabledfoo, state: loaded"));
    // needed by disabledfoo, one level deep
    EXPECT_TRUE(log.contains("load module: system, state: loaded"));
    EXPECT_TRUE(log.contains("load module: rutoken, state: not found"));
    EXPECT_TRUE(log.contains("load module: needsfoo, state: not found"));
    EXPECT_TRUE(log.contains("load module: chainc, state: not found"));
    // chainc's own dependency is needed too, and reported as not found
    EXPECT_TRUE(log.contains("load module: chainb, state: not found"));
    EXPECT_TRUE(log.matching("load module: dup").empty());
    // the configuration's own type is loaded only when a file offers it
    EXPECT_TRUE(log.matching("load module: core").empty());

    EXPECT_TRUE(entries.at("crypto").loader->isLoaded());
    EXPECT_TRUE(entries.at("system").loader->isLoaded());
    EXPECT_FALSE(entries.at("dup").loader->isLoaded());
    EXPECT_EQ(entries.at("crypto").config->state, "loaded");
    // The log reports a conflicted module as "not found", yet its descriptor keeps the more exact
    // conflict text; loading does not overwrite it.
    EXPECT_EQ(entries.at("needsfoo").config->state, "conflict [ not found dependencies ]");
}

TEST_F(ModuleTree, ALibraryThatWillNotLoadIsLoadFailed)
{
    put("fixture_unloadable", "libunloadable.so");
    LogCapture log;
    ModuleLoader loader(std::string("plugin"), tree);
    // Qt reads a plug-in's metadata without loading the library, so the entry exists even though
    // the load below must fail.
    ASSERT_EQ(loader.entries().count("unloadable"), 1u);
    loader.load(hostConfig({"unloadable"}));
    EXPECT_TRUE(log.contains("load module: unloadable, state: load failed"));
    EXPECT_EQ(loader.entries().at("unloadable").config->state, "load failed");
    // The entry keeps its loader after the failure, unlike a conflicted one, so it can still be
    // asked.
    EXPECT_FALSE(loader.entries().at("unloadable").loader->isLoaded());
}

TEST_F(ModuleTree, AttachedModulesAnswerTheirInterfacesInTypeOrder)
{
    buildFullTree();
    // The cache file path lies beside the modules folder, outside the scanned tree.
    auto session = boost::make_shared<Session>(std::string("plugin"), tree, root / ".cache");
    session->loader().load(hostConfig({"system", "crypto", "disabledfoo", "dup"}));
    // The capture starts after the libraries are loaded, so the start and ready lines checked
    // below must come from attaching.
    LogCapture log;
    session->attachModules();

    const auto modules = session->modules();
    std::vector<std::string> types;
    for (auto *module : modules) {
        types.push_back(module->config()->type);
        EXPECT_EQ(module->sessionReference().lock(), session);
        EXPECT_EQ(module->self(), static_cast<QObject *>(module));
    }
    // The configuration named system first; the modules still come in type order, and the finish
    // lines at teardown follow the same order.
    EXPECT_EQ(types, (std::vector<std::string>{"crypto", "disabledfoo", "dup", "system"}));
    for (const auto &type : types) {
        EXPECT_TRUE(log.contains(type + " start")) << type;
        EXPECT_TRUE(log.contains(type + " ready")) << type;
    }

    module::Module *crypto = modules.front();
    auto *handler = qobject_cast<module::IHandler *>(crypto->self());
    ASSERT_NE(handler, nullptr);
    // The cast through Qt's interface mechanism and the module's own accessor must give the same
    // pointer, since callers may take either way.
    EXPECT_EQ(handler, crypto->handler());
    EXPECT_EQ(qobject_cast<module::ISystem *>(crypto->self()), crypto->system());
    EXPECT_EQ(crypto->token(), nullptr);
    EXPECT_EQ(crypto->protocol(), nullptr);
    EXPECT_EQ(handler->type(), "crypto");
    ASSERT_TRUE(crypto->descriptor());
    EXPECT_EQ(crypto->descriptor()->type, "crypto");

    auto request = boost::make_shared<format::Message>();
    request->module.type = "crypto";
    request->method.type = "echo";
    request->method.data = "ping";
    EXPECT_TRUE(handler->handle(request));
    EXPECT_EQ(request->method.result, "ping");
    // The same request is used again with only the method changed, so the exception can come from
    // nothing but the unknown method name.
    request->method.type = "nothing";
    EXPECT_THROW(handler->handle(request), exception::ApplicationException);

    // Teardown ends the modules and unloads their libraries, so the raw pointers taken above must
    // not be used from here on.
    session->teardown();
    EXPECT_TRUE(session->modules().empty());
    const auto finished = log.matching(" finish");
    EXPECT_EQ(finished,
              (std::vector<std::string>{
                  "crypto finish", "disabledfoo finish", "dup finish", "system finish"}));
    for (const auto &[type, entry] : session->loader().entries()) {
        if (entry.loader) {
            EXPECT_FALSE(entry.loader->isLoaded()) << type;
        }
    }
    // A repeated teardown has to pass quietly, with the modules already gone.
    session->teardown();
}

TEST_F(ModuleTree, DestroyingTheLoaderUnloadsInTypeOrderAndTheProcessEndsCleanly)
{
    buildFullTree();
    // The case runs in a child process because the end of the process is part of what is tested: a
    // crash while libraries unload or at exit shows up as a non-zero exit code instead of stopping
    // the test run.
    const auto result = orvalen::plugin::testing::runInChild([&] {
        auto session = boost::make_shared<Session>(std::string("plugin"), tree, root / ".cache");
        session->loader().load(hostConfig({"system", "crypto", "dup"}));
        session->attachModules();
        // No teardown is called. The modules hold only weak references to the session, so dropping
        // this pointer destroys it, and the destructor has to do the unloading.
        session.reset();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    // the default log sink writes to the console
    const std::string log = result.output + result.errors;
    const auto crypto = log.find("crypto finish");
    const auto dup = log.find("dup finish");
    const auto system = log.find("system finish");
    // The positions are checked before they are compared, because npos is the largest value and a
    // missing "system finish" would otherwise satisfy the last comparison.
    ASSERT_NE(crypto, std::string::npos) << log;
    ASSERT_NE(dup, std::string::npos) << log;
    ASSERT_NE(system, std::string::npos) << log;
    EXPECT_LT(crypto, dup);
    EXPECT_LT(dup, system);
}
