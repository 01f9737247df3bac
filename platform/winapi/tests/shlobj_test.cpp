/*
 * Tests how SHGetFolderPathW turns Windows folder numbers into folders chosen by XDG_DATA_HOME,
 * ORVALEN_WINCRYPT_ROOT or the home folder. The tests set these variables through a
 * ScopedEnvironment, which must outlive the calls to query, since its destructor restores the old
 * values. query returns both the result code and the text left in the buffer, so a failure can be
 * checked for an emptied buffer too.
 */
#include "winapi/shlobj.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment final
{
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

    ~ScopedEnvironment()
    {
        for (const auto &[name, value] : saved_) {
            // A variable that was unset has to be unset again: an empty value is a different state
            // to code that only tests for null.
            if (value.first) {
                ::setenv(name.c_str(), value.second.c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    void set(const std::string &name, const char *value)
    {
        // Only the first set of a name saves the old value. A later one, as in the loops below,
        // would save the test's own value instead.
        if (!saved_.count(name)) {
            const char *old = std::getenv(name.c_str());
            saved_[name] = {old != nullptr, old ? old : ""};
        }
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

struct Query
{
    std::int32_t result;
    std::wstring path;
};

Query query(int csidl)
{
    // Starting from text makes an untouched buffer visible: a failing call that wrote nothing
    // would return "garbage", not an empty path.
    wchar_t buffer[MAX_PATH] = L"garbage";
    const std::int32_t result =
        SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_DEFAULT, buffer);
    return {result, buffer};
}

fs::path home()
{
    return fs::path(std::getenv("HOME"));
}

} // namespace

TEST(ShellFolders, ApplicationDataFoldersAreTheXdgDataHomeAndAreCreated)
{
    ScopedEnvironment environment;
    // A folder name outside ASCII also checks the conversion to wide characters.
    const fs::path data = home() / "Данные" / "share";
    environment.set("XDG_DATA_HOME", data.c_str());
    for (int csidl : {CSIDL_APPDATA, CSIDL_COMMON_APPDATA}) {
        const Query answer = query(csidl);
        ASSERT_EQ(answer.result, S_OK) << csidl;
        EXPECT_EQ(answer.path, data.wstring()) << csidl;
    }

    struct stat info
    {};

    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(ShellFolders, MissingOrRelativeXdgDataHomeFallsBackToTheHomeFolder)
{
    ScopedEnvironment environment;
    const std::wstring expected = (home() / ".local/share").wstring();
    for (const char *value : {static_cast<const char *>(nullptr), "", "relative/share"}) {
        environment.set("XDG_DATA_HOME", value);
        const Query answer = query(CSIDL_APPDATA);
        ASSERT_EQ(answer.result, S_OK) << (value ? value : "<unset>");
        EXPECT_EQ(answer.path, expected);
    }
}

TEST(ShellFolders, SystemFolderIsTheCryptoApiRoot)
{
    ScopedEnvironment environment;
    const fs::path data = home() / "xdg";
    environment.set("XDG_DATA_HOME", data.c_str());
    environment.set("ORVALEN_WINCRYPT_ROOT", nullptr);
    EXPECT_EQ(query(CSIDL_SYSTEM).path, (data / "orvalen-wincrypt").wstring());

    const fs::path root = home() / "crypto-root";
    // The slash added here must not show up in the answer.
    environment.set("ORVALEN_WINCRYPT_ROOT", (root.string() + "/").c_str());
    const Query answer = query(CSIDL_SYSTEM);
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.path, root.wstring());
    EXPECT_TRUE(fs::is_directory(root));
}

TEST(ShellFolders, FailuresLeaveAnEmptyText)
{
    ScopedEnvironment environment;
    const fs::path file = home() / "plain-file";
    std::ofstream(file.string()) << "x";
    // With its slash this path has MAX_PATH + 1 characters, one more than the buffer holds even
    // without the terminating zero.
    const std::string tooLong = "/" + std::string(MAX_PATH, 'a');
    const std::string notUtf8 = (home() / "bad\xff").string();
    // The first value lies below a plain file, where no folder can be created; the third has the
    // byte 0xFF, which never occurs in UTF-8.
    for (const std::string &value : {(file / "below").string(), tooLong, notUtf8}) {
        environment.set("XDG_DATA_HOME", value.c_str());
        const Query answer = query(CSIDL_APPDATA);
        EXPECT_EQ(answer.result, E_FAIL) << value.substr(0, 60);
        EXPECT_TRUE(answer.path.empty());
    }
}

TEST(ShellFolders, UnknownFolderOrNoBufferIsAnInvalidArgument)
{
    EXPECT_EQ(query(0x0005).result, E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);
}
