/*
 * Checks how a plugin configuration is read from JSON, written back and kept on disk. The JSON
 * tests compare whole texts, so field order, defaults and error wording are all part of what they
 * fix. The file tests work in a folder of their own and check after a failed save or copy that the
 * old content is intact and no extra entry remains. To make writes fail on demand, some run the
 * operation in a child process with a small file size limit.
 */
#include "shared/config.h"

#include "shared/config_file.h"
#include "shared/json_binding.h"
#include "testing/child_process.h"

#include <QFile>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace orvalen::plugin;
using format::Config;

namespace {

namespace fs = boost::filesystem;

// Builds the expected compact text, in which only the category varies. Both the built-in
// descriptor and the shipped resources are compared with it, so a change to a dependency or the
// version must be made here too.
std::string shippedCompact(const std::string &category)
{
    return R"({"type":"core","format":{"type":"core","version":"1.3.12.0","category":")" + category
           + R"("},"dependencies":[{"type":"crypto","state":"","version":"0.0.0.0"},)"
             R"({"type":"esmart","state":"","version":"0.0.0.0"},)"
             R"({"type":"jacarta","state":"","version":"0.0.0.0"},)"
             R"({"type":"nmh","state":"","version":"0.0.0.0"},)"
             R"({"type":"rutoken","state":"","version":"0.0.0.0"},)"
             R"({"type":"system","state":"","version":"0.0.0.0"}],"methods":[],"state":"running",)"
             R"("provider":{"family":"","installed":[]},)"
             R"("description":"provides core functionality for plugin"})";
}

std::string readFile(const fs::path &path)
{
    // A file that cannot be opened reads as an empty string, which still differs from the
    // non-empty texts the tests expect.
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path &path, const std::string &text)
{
    // Opening truncates the file, and the temporary stream closes at the end of the statement, so
    // the text can be read back at once.
    std::ofstream(path.string(), std::ios::binary) << text;
}

std::string readError(const std::string &text)
{
    try {
        json::from_json<Config>(text);
    } catch (const json::Error &error) {
        return error.what();
    }
    // Returned when the text is accepted, so that a missing error shows up as a mismatch.
    // Exceptions other than json::Error pass through to the test.
    return "<no error>";
}

class ConfigFiles : public ::testing::Test
{
protected:
    ConfigFiles()
        : dir_(fs::temp_directory_path() / fs::unique_path("config-%%%%-%%%%"))
    {
        // Each test gets a fresh folder, since GoogleTest builds a new fixture object for every
        // test.
        fs::create_directories(dir_);
    }

    ~ConfigFiles() override
    {
        // The overload with an error code is used because a destructor must not throw.
        boost::system::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    /// Every entry of the folder, to see that no temporary file is left behind.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no fixed order, so the names are sorted before they are compared
        // with a list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// Holds just the mandatory fields: the type, and within the format its type and version. Leaving
// out one of them is an error, as the table of malformed descriptors shows.
const std::string minimal = R"({"type":"m","format":{"type":"module","version":"1"}})";

} // namespace

TEST(ConfigJson, CoreDescriptorGolden)
{
    EXPECT_EQ(json::to_json(format::coreDescriptor), shippedCompact("plugin"));
}

TEST(ConfigJson, ShippedConfigurationsReadAndWriteBackCompactly)
{
    for (const std::string edition : {"orvalen", "civora"}) {
        // The resources are compiled in through Qt, hence the ":/" prefix. Their layout may differ
        // from the compact form, as only the parsed and rewritten text is compared.
        QFile resource(QString::fromStdString(":/" + edition + "_plugin/config.json"));
        ASSERT_TRUE(resource.open(QIODevice::ReadOnly)) << edition;
        const QByteArray text = resource.readAll();
        // The view does not own the bytes; text keeps them alive during the parse.
        const Config config = json::from_json<Config>(std::string_view(text.data(), text.size()));
        EXPECT_TRUE(config.methods.empty());
        EXPECT_EQ(config.provider, Config::Provider{});
        EXPECT_EQ(json::to_json(config), shippedCompact(edition + ".plugin"));
    }
}

TEST(ConfigJson, DependenciesCollapseIgnoringStateAndMethodsSortOnEveryField)
{
    // The first two crypto entries differ only in state, so they count as one and the first, with
    // an empty state, is kept. The third has another version and stays. Four dependencies thus
    // become three, ordered by type and then version. The two equal "b" methods and the two equal
    // "2" providers collapse in the same way, while entries that differ in result or description
    // stay apart.
    const Config config = json::from_json<Config>(
        R"({"type":"m","format":{"type":"module","version":"1"},
            "dependencies":[{"type":"crypto","version":"0.0.0.0"},
                            {"type":"crypto","version":"0.0.0.0","state":"disabled"},
                            {"type":"crypto","version":"0.0.0.1","state":"disabled"},
                            {"type":"a"}],
            "methods":[{"type":"b","result":"r"},{"type":"a","result":"2","data":"d"},
                       {"type":"a","result":"1","data":"d"},{"type":"b","result":"r"}],
            "provider":{"installed":[{"family":"2"},{"family":"1","description":"z"},
                                     {"family":"1","description":"a"},{"family":"2"}]}})");
    EXPECT_EQ(
        json::to_json(config),
        R"({"type":"m","format":{"type":"module","version":"1","category":""},)"
        R"("dependencies":[{"type":"a","state":"","version":""},)"
        R"({"type":"crypto","state":"","version":"0.0.0.0"},)"
        R"({"type":"crypto","state":"disabled","version":"0.0.0.1"}],)"
        R"("methods":[{"type":"a","result":"1","data":"d","description":""},)"
        R"({"type":"a","result":"2","data":"d","description":""},)"
        R"({"type":"b","result":"r","data":"","description":""}],"state":"",)"
        R"("provider":{"family":"","installed":[{"family":"1","description":"a"},)"
        R"({"family":"1","description":"z"},{"family":"2","description":""}]},"description":""})");
}

TEST(ConfigJson, ByteOrderMarkIsSkipped)
{
    // The three bytes are the UTF-8 form of U+FEFF, which a JSON parser would otherwise meet
    // before the opening brace.
    EXPECT_EQ(json::from_json<Config>("\xEF\xBB\xBF" + minimal).type, "m");
}

TEST(ConfigJson, MalformedDescriptorsAreRefusedWithTheirTexts)
{
    // Each level adds its field name in front of the inner error, so the text reads as a path from
    // the outermost field. Elements of a list add no index. A format given as a string is reported
    // through its first field, "type", because that is where the extraction fails.
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"format":{"type":"c","version":"1"}})",
         R"(error reading field "type": mandatory field doesn't exist)"},
        {R"({"type":"m"})", R"(error reading field "format": mandatory field doesn't exist)"},
        {R"({"type":"m","format":"core"})",
         R"(error reading field "format": error reading field "type": unable to extract field "type": parent json type must be object)"},
        {R"({"type":"m","format":{"version":"1"}})",
         R"(error reading field "format": error reading field "type": mandatory field doesn't exist)"},
        {R"({"type":"m","format":{"type":"c"}})",
         R"(error reading field "format": error reading field "version": mandatory field doesn't exist)"},
        {R"({"type":"m","format":{"type":"c","version":1}})",
         R"(error reading field "format": error reading field "version": value is not std::string)"},
        {R"({"type":"m","format":{"type":"c","version":"1"},"dependencies":[{"version":"1"}]})",
         R"(error reading field "dependencies": error reading field "type": mandatory field doesn't exist)"},
        {R"({"type":"m","format":{"type":"c","version":"1"},"dependencies":{}})",
         R"(error reading field "dependencies": value can't be deserialized into std::set-like container!)"},
        {R"({"type":"m","format":{"type":"c","version":"1"},"methods":[{"type":"a","data":"{}"}]})",
         R"(error reading field "methods": error reading field "result": mandatory field doesn't exist)"},
        {R"({"type":"m","format":{"type":"c","version":"1"},"description":null})",
         R"(error reading field "description": non nullable field is null)"},
        {R"({"type":"m","format":{"type":"c","version":"1"},"provider":{"installed":[{"family":0}]}})",
         R"(error reading field "provider": error reading field "installed": error reading field "family": value is not std::string)"},
        {R"({"type":"m",)", "JSON parse error: 'Missing a name for object member.' (offset: 12)"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(readError(c.text), c.error) << c.text;
    }
    // A method needs a type and a result; data and description may be left out and then read as
    // empty strings.
    const Config config = json::from_json<Config>(
        R"({"type":"m","format":{"type":"c","version":"1"},"methods":[{"type":"a","result":"r"}]})");
    EXPECT_EQ(config.methods.begin()->data, "");
    EXPECT_EQ(config.methods.begin()->description, "");
}

TEST_F(ConfigFiles, LoadOfAMissingFileGivesNothingAndCreatesNothing)
{
    // A missing file is a normal outcome that gives an empty result, unlike a malformed one, which
    // throws.
    EXPECT_FALSE(format::loadConfig(dir_ / "config.json"));
    EXPECT_TRUE(entries().empty());
}

TEST_F(ConfigFiles, LoadReadsTheFileAndPropagatesItsErrors)
{
    writeFile(dir_ / "config.json", "\xEF\xBB\xBF" + minimal);
    // Passes the path as a wide string, a second form of argument that must reach the same file.
    const auto config = format::loadConfig(std::wstring(L"") + (dir_ / "config.json").wstring());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->format.type, "module");

    writeFile(dir_ / "bad.json", R"({"type":"m"})");
    // EXPECT_THROW sees only the type of an exception, so the inner handler checks the text and
    // throws it on.
    EXPECT_THROW(
        {
            try {
                format::loadConfig(dir_ / "bad.json");
            } catch (const json::Error &error) {
                EXPECT_STREQ(error.what(),
                             R"(error reading field "format": mandatory field doesn't exist)");
                throw;
            }
        },
        json::Error);
}

TEST_F(ConfigFiles, SaveWritesCompactTextAndRefusesEmptyArguments)
{
    const auto config = boost::make_shared<Config>(format::coreDescriptor);
    // An empty path and a null configuration are both refused with false before anything is
    // created.
    EXPECT_FALSE(format::saveConfig(config, fs::path()));
    EXPECT_FALSE(format::saveConfig(boost::shared_ptr<Config>(), dir_ / "config.json"));
    EXPECT_TRUE(entries().empty());

    // The old content is longer than the new text, so a save that wrote over it without truncating
    // would leave a tail of "x" behind.
    writeFile(dir_ / "config.json", std::string(10000, 'x'));
    ASSERT_TRUE(format::saveConfig(config, dir_ / "config.json"));
    EXPECT_EQ(readFile(dir_ / "config.json"), shippedCompact("plugin"));
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFiles, FailedSaveLeavesTheExistingFileIntact)
{
    const fs::path target = dir_ / "config.json";
    writeFile(target, minimal);
    auto config = boost::make_shared<Config>(format::coreDescriptor);
    // 65536 characters, far above the 4096 bytes that the child may write to a file.
    config->description = std::string(64 * 1024, 'd');

    // In a child limited to 4 KiB files, the write of the long description fails.
    const auto child = orvalen::plugin::testing::runInChild([&] {
        // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write fails with an error that saveConfig can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return format::saveConfig(config, target) ? 1 : 0;
    });
    // Exit code 0 means that the save returned false, as it should here; 1 would mean that it
    // claimed success.
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(readFile(target), minimal);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});

    // A target that is a folder cannot be replaced.
    fs::create_directory(dir_ / "folder");
    EXPECT_FALSE(format::saveConfig(config, dir_ / "folder"));
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(ConfigFiles, CopyPlacesResourceAndFileBytes)
{
    const fs::path target = dir_ / "config.json.user";
    writeFile(target, std::string(10000, 'x'));
    // The source may be a Qt resource or a file on disk. Both kinds replace a longer old file, so
    // leftover bytes would show.
    ASSERT_TRUE(format::copyFile(":/orvalen_plugin/config.json", target));
    QFile resource(":/orvalen_plugin/config.json");
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    EXPECT_EQ(readFile(target), resource.readAll().toStdString());

    std::string binary(200000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        // Since 7 is odd, the values run through all 256 bytes before they repeat. Zeros and line
        // breaks are among them, so a copy that treats the data as text would be noticed.
        binary[i] = static_cast<char>(i * 7);
    }
    writeFile(dir_ / "source.bin", binary);
    ASSERT_TRUE(format::copyFile(dir_ / "source.bin", target));
    EXPECT_EQ(readFile(target), binary);
    EXPECT_EQ(entries(), (std::vector<std::string>{"config.json.user", "source.bin"}));
}

TEST_F(ConfigFiles, CopyFromAnUnreadableSourceLeavesTheDestinationIntact)
{
    const fs::path target = dir_ / "config.json.user";
    writeFile(target, minimal);
    EXPECT_FALSE(format::copyFile(":/orvalen_plugin/missing.json", target));
    EXPECT_FALSE(format::copyFile(dir_ / "missing.json", target));
    // A folder is a source that exists but has no bytes to copy, unlike the two missing names
    // above.
    fs::create_directory(dir_ / "folder");
    EXPECT_FALSE(format::copyFile(dir_ / "folder", target));
    EXPECT_EQ(readFile(target), minimal);

    // Nothing is created when the destination did not exist.
    EXPECT_FALSE(format::copyFile(dir_ / "missing.json", dir_ / "new.json"));
    EXPECT_FALSE(fs::exists(dir_ / "new.json"));
}

TEST_F(ConfigFiles, FailedCopyLeavesTheDestinationIntact)
{
    const fs::path target = dir_ / "config.json.user";
    writeFile(target, minimal);
    // As in the failed save, the source is 64 KiB and the child may write only 4 KiB, so the
    // failure comes after copying has begun and not on opening.
    writeFile(dir_ / "big.bin", std::string(64 * 1024, 'b'));
    const auto child = orvalen::plugin::testing::runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return format::copyFile(dir_ / "big.bin", target) ? 1 : 0;
    });
    // The closure turns a refused copy into 0, so this checks that the failure was reported and
    // not just that the old file survived.
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(readFile(target), minimal);
    EXPECT_EQ(entries(), (std::vector<std::string>{"big.bin", "config.json.user"}));
}

// A text small enough to wait in a write buffer fails only when it is flushed: the save and the
// copy still see it and leave the earlier file as it was, with no temporary file beside it.
TEST_F(ConfigFiles, AWriteThatFailsOnlyAtTheFlushLeavesTheExistingFileIntact)
{
    const fs::path target = dir_ / "config.json.user";
    auto config = boost::make_shared<Config>(format::coreDescriptor);
    // 3000 characters are more than either limit below, yet few enough to fit in a common
    // 4096-byte buffer.
    config->description = std::string(3000, 'd');
    writeFile(dir_ / "small.bin", std::string(3000, 's'));
    // With room for 1 or 1024 bytes, the system can accept the start of the data and refuse the
    // rest, so a partial write must count as a failure too. Both limits are tried with the save
    // and the copy, four runs in all.
    for (const rlim_t size : {rlim_t{1}, rlim_t{1024}}) {
        for (const bool save : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (save ? " save" : " copy"));
            // Written again for each run, by the parent, which has no limit, so that one run
            // cannot hide damage done by another.
            writeFile(target, minimal);
            const auto child = orvalen::plugin::testing::runInChild([&] {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{size, size};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                const bool done = save ? format::saveConfig(config, target)
                                       : format::copyFile(dir_ / "small.bin", target);
                return done ? 1 : 0;
            });
            EXPECT_EQ(child.exitCode, 0);
            EXPECT_EQ(readFile(target), minimal);
            EXPECT_EQ(entries(), (std::vector<std::string>{"config.json.user", "small.bin"}));
        }
    }
}

// An entry under the name that is no regular file is neither waited for nor replaced.
TEST_F(ConfigFiles, AFifoUnderTheNameIsRefusedAndLeftAlone)
{
    const fs::path fifo = dir_ / "config.json.user";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain
    // open would hang the test. Loading throws instead of giving an empty result, which keeps this
    // case apart from a missing file.
    EXPECT_THROW(format::loadConfig(fifo), std::system_error);
    // Putting a new file in place by renaming would succeed on a FIFO and remove it, so the save
    // and the copy have to look at the kind of entry first.
    EXPECT_FALSE(format::saveConfig(boost::make_shared<Config>(format::coreDescriptor), fifo));
    EXPECT_FALSE(format::copyFile(":/orvalen_plugin/config.json", fifo));

    struct stat info
    {};

    // lstat reads the entry itself without opening it or following a link, so it shows whether the
    // FIFO is still there.
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}
