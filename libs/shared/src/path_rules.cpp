/*
 * Works out where the program keeps its data, modules and temporary files, and prepares the
 * folders that must be writable. The location rules compute paths from their arguments alone,
 * while the folder checks and chooseDataDir consult or change the file system.
 * PathRegistry::dataDir first computes the preferred and fallback folders, then passes both to
 * chooseDataDir. No state is kept between calls.
 */
#include "shared/path_rules.h"

#include "folders/private_folder.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::path_rules {

namespace fs = boost::filesystem;

namespace {

// The elements of a path, without the "." that Boost gives for a trailing separator.
std::vector<fs::path> elementsOf(const fs::path &path)
{
    std::vector<fs::path> elements(path.begin(), path.end());
    const std::string &text = path.native();
    // Makes "/a/b/" and "/a/b" give the same elements, so a trailing separator does not affect
    // isInside.
    if (elements.size() > 1 && !text.empty() && text.back() == '/' && elements.back() == ".") {
        elements.pop_back();
    }
    return elements;
}

// Creates `folder` with its missing parents (mode 0700); true when this process may then
// write into it.
bool makeFolderWithParents(const fs::path &folder)
{
    if (folder.empty()) {
        return false;
    }

    struct stat info
    {};

    if (::stat(folder.c_str(), &info) != 0) {
        // Only a missing folder is worth creating; for other errors, such as a denied search,
        // creation is not tried.
        if (errno != ENOENT) {
            return false;
        }
        const fs::path parent = folder.parent_path();
        // Parents are made first, and each must itself be writable, so an existing read-only
        // parent ends the attempt. Comparing parent with folder stops the recursion at a path that
        // is its own parent.
        if (!parent.empty() && parent != folder && !makeFolderWithParents(parent)) {
            return false;
        }
        // Another process may create the folder after the first stat, so EEXIST is accepted. The
        // second stat then checks what is really there, and fails for a dangling link.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (::stat(folder.c_str(), &info) != 0) {
            return false;
        }
    }
    return S_ISDIR(info.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

} // namespace

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

fs::path dataDirName(const fs::path &programLocation)
{
    const std::string executable = programLocation.filename().string();
    if (startsWith(executable, "orvalen")) {
        return "./OrvalenPluginData";
    }
    if (startsWith(executable, "civora")) {
        return "./CivoraPluginData";
    }
    // Other programs use the name of the folder they stand in: /opt/tools/run gives "tools".
    return programLocation.parent_path().filename();
}

// Compares whole elements, so /a/bc is not inside /a/b. Equal paths count as inside, and ".." is
// not resolved.
bool isInside(const fs::path &inner, const fs::path &outer)
{
    const std::vector<fs::path> outerElements = elementsOf(outer);
    const std::vector<fs::path> innerElements = elementsOf(inner);
    if (outerElements.empty() || outerElements.size() > innerElements.size()) {
        return false;
    }
    for (size_t i = 0; i < outerElements.size(); ++i) {
        if (outerElements[i].native() != innerElements[i].native()) {
            return false;
        }
    }
    return true;
}

bool isPerUserInstall(const fs::path &programLocation, const fs::path &userAppDataDir)
{
    return isInside(programLocation.parent_path(), userAppDataDir)
           || startsWith(programLocation.filename().string(), "plugin");
}

fs::path dataDir(const fs::path &programLocation,
                 const fs::path &userAppDataDir,
                 const fs::path &commonAppDataDir)
{
    if (isPerUserInstall(programLocation, userAppDataDir)) {
        // The folder goes beside the program's own: /u/app/bin/orvalen gives
        // /u/app/bin/.././OrvalenPluginData, with the dots left in the path.
        return programLocation.parent_path() / ".." / dataDirName(programLocation);
    }
    return commonAppDataDir / dataDirName(programLocation);
}

fs::path fallbackDataDir(const fs::path &programLocation, const fs::path &userAppDataDir)
{
    if (userAppDataDir.empty()) {
        return {};
    }
    const bool civora = startsWith(programLocation.filename().string(), "civora");
    return userAppDataDir / (civora ? "civora-plugin" : "orvalen-plugin");
}

fs::path modulesDir(const fs::path &thisDir, bool modulesFolderExists)
{
    return modulesFolderExists ? thisDir / "./modules" : thisDir;
}

// Without a readable shipped line there is nothing to refresh from, so the answer is no. Otherwise
// a missing user line or any difference asks for a refresh, as with "v2" shipped and "v1" in use.
bool styleNeedsRefresh(const boost::optional<std::string> &defaultFirstLine,
                       const boost::optional<std::string> &userFirstLine)
{
    if (!defaultFirstLine) {
        return false;
    }
    return !userFirstLine || *userFirstLine != *defaultFirstLine;
}

// A relative cache folder is ignored and the home folder is tried instead. An empty result means
// neither is absolute, and PathRegistry::tempDir raises an error on it.
fs::path tempDirLocation(const std::string &cacheHome, const std::string &home)
{
    if (!cacheHome.empty() && cacheHome.front() == '/') {
        return fs::path(cacheHome) / "orvalen-plugin" / "tmp";
    }
    if (!home.empty() && home.front() == '/') {
        return fs::path(home) / ".cache" / "orvalen-plugin" / "tmp";
    }
    return {};
}

bool isPrivateFolder(const fs::path &folder, uid_t uid)
{
    struct stat info
    {};

    // lstat does not follow links, so a link to a private folder is refused. Mode 0750 fails
    // because 0750 & 077 leaves 050, while 0700 leaves 0.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid
           && (info.st_mode & 077) == 0;
}

// Creation comes first so that the state check sees the finished folder; an existing one passes
// the first step whatever its mode.
bool makeWritableFolder(const fs::path &folder)
{
    // Data that others could replace is not used: the folder itself must be private too.
    return makeFolderWithParents(folder)
           && folders::folderState(folder.string()) == folders::FolderState::Private;
}

fs::path chooseDataDir(const fs::path &computed, const fs::path &fallback)
{
    if (makeWritableFolder(computed)) {
        return computed;
    }
    if (makeWritableFolder(fallback)) {
        return fallback;
    }
    // Neither folder is writable here, but a private one can still be read, so it is accepted with
    // the computed folder preferred. An empty result makes PathRegistry::dataDir raise an error.
    for (const fs::path &folder : {computed, fallback}) {
        if (!folder.empty()
            && folders::folderState(folder.string()) == folders::FolderState::Private) {
            return folder;
        }
    }
    return {};
}

} // namespace orvalen::plugin::path_rules
