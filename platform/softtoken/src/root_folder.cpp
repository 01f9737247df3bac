/*
 * Finds the softtoken's root folder and does the file work below it: listing slots and objects,
 * reading, replacing and removing files, and locking between processes. The root is worked out
 * from the environment on each call and not cached. Before touching a path, the file functions
 * check that the folders from the root down to it are private, and they avoid following links at
 * the last step. Listings accept only strictly formed names, so stray and temporary files are
 * ignored.
 */
#include "root_folder.h"

#include "folders/private_folder.h"
#include "softtoken/softtoken.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::softtoken {

namespace {

// Allows one spelling per slot number: "0" and "12" pass, "012" does not, since `slotFolder` would
// turn 12 back into a different folder name. Six digits at most also keep `std::stoul` from
// overflowing.
bool isDecimal(const std::string &name)
{
    return !name.empty() && name.size() <= 6
           && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })
           && (name.size() == 1 || name[0] != '0');
}

// Reads all names before returning, so callers can delete entries while looping over them. A
// folder that cannot be opened looks the same as an empty one. The order is by text, which puts
// "10" before "2".
std::vector<std::string> entries(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool isRegularFile(const std::string &path)
{
    struct stat info
    {};

    // `lstat` examines the name itself, so a link to a regular file does not count as one.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string &path)
{
    struct stat info
    {};

    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The part of `path` below the root: empty for the root itself; false when outside it.
bool belowRoot(const std::string &path, std::string &relative)
{
    const std::string root = RootFolder::path();
    if (path == root) {
        relative.clear();
        return true;
    }
    // The character after the prefix must be a slash. With the root "/d/soft", "/d/soft/slots" is
    // below it and gives "slots", while "/d/software" shares the prefix but lies outside.
    if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0
        && path[root.size()] == '/') {
        relative = path.substr(root.size() + 1);
        return true;
    }
    return false;
}

// Whether a folder may be read or written: outside the root always; at or below the root
// when the root and every level down to it are private (or missing).
bool trusted(const std::string &folder)
{
    std::string relative;
    return !belowRoot(folder, relative)
           || folders::usable(folders::chainState(RootFolder::path(), relative));
}

std::string parentOf(const std::string &file)
{
    const auto slash = file.find_last_of('/');
    // A bare file name belongs to the current folder.
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

} // namespace

std::string RootFolder::path()
{
    // An empty variable counts as unset, so the lookup goes on to the user's data folder.
    if (const char *root = std::getenv(SOFTTOKEN_ROOT_VARIABLE); root != nullptr && *root != 0) {
        return root;
    }
    std::string data;
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require; otherwise the
    // root would depend on the current folder.
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        data = xdg;
    } else {
        const char *home = std::getenv("HOME");
        if (home == nullptr || *home != '/') {
            const passwd *user = ::getpwuid(::getuid());
            home = user != nullptr ? user->pw_dir : "/tmp";
        }
        data = std::string(home) + "/.local/share";
    }
    return data + "/orvalen-softtoken";
}

// An empty result means the root and its "slots" level are usable; otherwise it is the name of the
// state that stands in the way.
std::string RootFolder::refusal()
{
    const folders::FolderState state = folders::chainState(path(), "slots");
    return folders::usable(state) ? std::string() : folders::stateName(state);
}

std::string RootFolder::slotFolder(unsigned long slot)
{
    return path() + "/slots/" + std::to_string(slot);
}

std::vector<unsigned long> RootFolder::slots()
{
    std::vector<unsigned long> result;
    const std::string base = path() + "/slots";
    if (!trusted(base)) {
        return result;
    }
    for (const auto &name : entries(base)) {
        // A slot counts only once its token.conf exists, so a folder still without one is not
        // reported as a token.
        if (isDecimal(name)
            && folders::folderState(base + "/" + name) == folders::FolderState::Private
            && isRegularFile(base + "/" + name + "/token.conf")) {
            result.push_back(std::stoul(name));
        }
    }
    // Sorts by number, because the names came in text order.
    std::sort(result.begin(), result.end());
    return result;
}

bool RootFolder::isObjectName(const std::string &name)
{
    return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::vector<std::string> RootFolder::objectNames(unsigned long slot)
{
    std::vector<std::string> result;
    const std::string folder = slotFolder(slot) + "/objects";
    if (!trusted(folder)) {
        return result;
    }
    for (const auto &name : entries(folder)) {
        // 16 hexadecimal digits and ".obj" make 20 characters. A temporary file left by
        // `writeFile`, such as one ending in ".obj.tmp123", is longer and is skipped.
        if (name.size() == 20 && name.compare(16, 4, ".obj") == 0
            && isObjectName(name.substr(0, 16)) && isRegularFile(folder + "/" + name)) {
            result.push_back(name.substr(0, 16));
        }
    }
    return result;
}

std::string RootFolder::objectPath(unsigned long slot, const std::string &name)
{
    return slotFolder(slot) + "/objects/" + name + ".obj";
}

bool RootFolder::makeFolder(const std::string &folder)
{
    if (std::string relative; belowRoot(folder, relative)) {
        // A missing folder is good enough for the checks elsewhere, but here the chain must really
        // exist and be private in the end.
        return folders::makeChain(path(), relative) == folders::FolderState::Private;
    }
    std::string partial;
    std::size_t position = 0;
    while (position != std::string::npos) {
        // Cuts the path at each slash in turn. For "/a/b" the search from index 1 finds the slash
        // at 2 and makes "/a"; the next search finds none, so `substr` yields the whole path and
        // the loop ends.
        position = folder.find('/', position + 1);
        partial = folder.substr(0, position);
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // EEXIST was accepted for every level, even if the name belongs to a file, so the last one is
    // checked to be a real folder.
    return isFolder(folder);
}

// Replaces the file as a whole: the bytes go to a temporary file beside it, which is then renamed
// over the old one. The process number keeps two processes apart, but writers of the same file
// within one process must take turns.
bool RootFolder::writeFile(const std::string &file, const std::string &bytes)
{
    if (!trusted(parentOf(file))) {
        return false;
    }
    const std::string temporary = file + ".tmp" + std::to_string(::getpid());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    std::size_t written = 0;
    // `write` may take only part of the data: if it accepts 8192 of 10000 bytes, the next round
    // offers the remaining 1808. An interrupted call is simply repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Renaming within one folder swaps the name in a single step, so a reader opens either the old
    // content or the complete new one. The data is synced beforehand so that the new name does not
    // point at content still unwritten after a crash.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool RootFolder::readFile(const std::string &file, std::string &bytes)
{
    if (!trusted(parentOf(file))) {
        return false;
    }
    // O_NOFOLLOW covers only the last part of the path, which is why the folders above are checked
    // separately.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    const bool read = readDescriptor(fd, bytes);
    ::close(fd);
    return read;
}

// Reads from the descriptor's current position to the end and leaves closing to the caller. On
// failure `bytes` may hold the part read so far.
bool RootFolder::readDescriptor(int fd, std::string &bytes)
{
    bytes.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

bool RootFolder::removeFile(const std::string &file)
{
    return trusted(parentOf(file)) && ::unlink(file.c_str()) == 0;
}

bool RootFolder::removeTree(const std::string &folder)
{
    // Never through a link, nor in a folder that others could have filled.
    if (!trusted(folder) || !isFolder(folder)) {
        return false;
    }
    for (const auto &name : entries(folder)) {
        const std::string child = folder + "/" + name;
        // A link to a folder is not a folder here, so the link itself is unlinked and its target
        // stays untouched.
        if (isFolder(child)) {
            removeTree(child);
        } else {
            ::unlink(child.c_str());
        }
    }
    // Failures on single entries are not reported where they happen; whatever remains makes
    // `rmdir` fail, and that gives the result.
    return ::rmdir(folder.c_str()) == 0;
}

FileLock::FileLock(const std::string &file)
    : descriptor_(trusted(parentOf(file))
                      ? ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                      : -1)
{
    if (descriptor_ >= 0) {
        // Waits until the lock is free, starting again after a signal. `flock` belongs to the open
        // descriptor, so a second FileLock on the same file blocks even within one process;
        // nesting them would wait forever.
        while (::flock(descriptor_, LOCK_EX) != 0 && errno == EINTR) {}
    }
}

FileLock::~FileLock()
{
    // The lock file itself stays in place. If it were deleted, a waiting process and a newcomer
    // could each hold a lock on a different file of the same name.
    if (descriptor_ >= 0) {
        ::flock(descriptor_, LOCK_UN);
        ::close(descriptor_);
    }
}

} // namespace orvalen::plugin::softtoken
