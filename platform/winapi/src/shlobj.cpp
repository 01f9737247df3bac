/*
 * Provides SHGetFolderPathW on a POSIX system: it maps a folder number to a path in the user's
 * data folder, creates that folder when it is missing and hands it back as wide text. Environment
 * variables come first, and the password entry of the effective user is the last resort for the
 * home folder. The helpers return an empty string when they have no answer, which the exported
 * function turns into E_FAIL.
 */
#include "winapi/shlobj.h"

#include <boost/locale/encoding_utf.hpp>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : std::string();
}

std::string homeFolder()
{
    std::string home = environment("HOME");
    if (!home.empty()) {
        return home;
    }
    if (const passwd *entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) {
        return entry->pw_dir;
    }
    return {};
}

// The XDG base-directory rule: a relative $XDG_DATA_HOME is invalid and ignored.
std::string userDataFolder()
{
    const std::string configured = environment("XDG_DATA_HOME");
    if (!configured.empty() && configured.front() == '/') {
        return configured;
    }
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.local/share";
}

std::string folderOf(int csidl)
{
    switch (csidl) {
    case CSIDL_APPDATA:
    case CSIDL_COMMON_APPDATA:
        return userDataFolder();
    case CSIDL_SYSTEM: {
        const std::string configured = environment("ORVALEN_WINCRYPT_ROOT");
        // A relative value is passed over, as the folder would otherwise depend on the working
        // directory.
        if (!configured.empty() && configured.front() == '/') {
            return configured;
        }
        const std::string data = userDataFolder();
        return data.empty() ? std::string() : data + "/orvalen-wincrypt";
    }
    default:
        return {};
    }
}

// Creates `folder` and its missing parents, each with mode 0700; true when it is a folder.
bool makeFolder(const std::string &folder)
{
    struct stat info
    {};

    if (::stat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    if (errno != ENOENT) {
        return false;
    }
    const auto slash = folder.find_last_of('/');
    // "/a/b/c" asks for "/a/b" first, then "/a"; the test for slash > 0 ends the recursion below
    // the root.
    if (slash != std::string::npos && slash > 0 && !makeFolder(folder.substr(0, slash))) {
        return false;
    }
    // EEXIST is no failure, since another process may have made the folder after the stat above;
    // the last stat then tells whether it is a folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool knownFolder(int csidl)
{
    return csidl == CSIDL_APPDATA || csidl == CSIDL_COMMON_APPDATA || csidl == CSIDL_SYSTEM;
}

} // namespace

// No size is passed, so `path` must have room for MAX_PATH wide characters.
extern "C" std::int32_t SHGetFolderPathW(void *, int csidl, void *, std::uint32_t, wchar_t *path)
{
    if (!path || !knownFolder(csidl)) {
        return E_INVALIDARG;
    }
    path[0] = L'\0';
    try {
        std::string folder = folderOf(csidl);
        // With "/a/b/" the parent found by makeFolder would be "/a/b" itself; a lone "/" is kept.
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        if (folder.empty() || !makeFolder(folder)) {
            return E_FAIL;
        }
        const std::wstring wide =
            boost::locale::conv::utf_to_utf<wchar_t>(folder, boost::locale::conv::stop);
        // The size leaves out the terminator, so a text of exactly MAX_PATH characters would need
        // one more place.
        if (wide.size() >= MAX_PATH) {
            return E_FAIL;
        }
        std::wmemcpy(path, wide.c_str(), wide.size() + 1);
        return S_OK;
    } catch (...) {
        // Not UTF-8, or out of memory: the folder cannot be given as wide text.
        return E_FAIL;
    }
}
