/*
 * Works out where the data folder lies and carries out the file access below it. The root is
 * determined anew on each call, so a changed setting takes effect with the next one; that setting,
 * guarded by a mutex, is the only shared state. A caller's name is checked and joined to its
 * folder by `child`. Reads check the folder, open the file without following a link and then judge
 * the open descriptor, while writes make the folder first and replace the file by a rename.
 */
#include "root_folder.h"

#include "api_error.h"
#include "folders/private_folder.h"

#include <boost/filesystem/operations.hpp>
#include <boost/locale/encoding_utf.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::standin {

namespace {

std::mutex settingMutex; // guards setting
std::string setting;

// The converted text is thrown away; only the check matters. `stop` makes the conversion throw at
// a bad sequence instead of skipping it.
bool isValidUtf8(const std::string &text)
{
    try {
        boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::stop);
        return true;
    } catch (const boost::locale::conv::conversion_error &) {
        return false;
    }
}

// The part of `folder` below the root ("." for the root itself); empty when it lies outside.
fs::path belowRoot(const fs::path &root, const fs::path &folder)
{
    // A comparison of text alone, with no links resolved. For the root /r, /r/containers/x gives
    // "containers/x", /r gives "." and /other gives "../other", which its first component rules
    // out.
    const fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        return {};
    }
    return relative;
}

// `child` compares resolved paths, so a root that is itself reached through a link must be
// resolved too, or nothing would seem to lie inside it. The weak form accepts a root that does not
// exist yet.
fs::path resolvedRoot()
{
    const fs::path root = RootFolder::path();
    boost::system::error_code error;
    const fs::path canonical = fs::weakly_canonical(root, error);
    return error ? root.lexically_normal() : canonical;
}

} // namespace

// The first source that is not empty wins; a variable set to an empty text counts as unset.
// Nothing is created or checked here.
fs::path RootFolder::path()
{
    {
        std::lock_guard<std::mutex> lock(settingMutex);
        if (!setting.empty()) {
            return fs::path(setting);
        }
    }
    if (const char *value = std::getenv(STANDIN_ROOT_VARIABLE); value != nullptr && *value) {
        return fs::path(value);
    }
    fs::path data;
    if (const char *value = std::getenv("XDG_DATA_HOME"); value != nullptr && *value) {
        data = value;
    } else if (const char *home = std::getenv("HOME"); home != nullptr && *home) {
        data = fs::path(home) / ".local" / "share";
    } else {
        fail(ERROR_FILE_NOT_FOUND);
    }
    return data / "orvalen-wincrypt";
}

void RootFolder::setPath(const std::string &path)
{
    std::lock_guard<std::mutex> lock(settingMutex);
    setting = path;
}

fs::path RootFolder::providerList()
{
    return path() / "providers.ini";
}

// Lengths are in bytes, so 200 allows only 100 Cyrillic letters. ".." is refused anywhere in the
// name, even in "a..b".
void RootFolder::validateName(const std::string &utf8Name, DWORD code)
{
    if (utf8Name.empty() || utf8Name.size() > 200 || utf8Name == "."
        || utf8Name.find("..") != std::string::npos || !isValidUtf8(utf8Name)) {
        fail(code);
    }
    // Unsigned, because the bytes of a multi-byte UTF-8 character would be negative as signed
    // chars and fall below 0x20.
    for (unsigned char c : utf8Name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') {
            fail(code);
        }
    }
}

// Unlike `validateName` this allows slashes and dots, since the text is no path component. Spaces
// at either end are refused because the INI parser trims values, and the name would read back
// changed.
void RootFolder::validateText(const std::string &utf8Text, DWORD code)
{
    if (utf8Text.empty() || utf8Text.size() > 200 || !isValidUtf8(utf8Text)
        || utf8Text.front() == ' ' || utf8Text.back() == ' ') {
        fail(code);
    }
    for (unsigned char c : utf8Text) {
        if (c < 0x20 || c == 0x7F) {
            fail(code);
        }
    }
}

// Links are resolved only for the comparison; the path returned is the plain one, so the later
// open still meets a link as a link.
fs::path RootFolder::child(const fs::path &base, const std::string &utf8Name, DWORD code)
{
    validateName(utf8Name, code);
    // A base that is not private is refused as such, before its links are resolved.
    checkFolder(base);
    const fs::path result = base / utf8Name;
    boost::system::error_code error;
    fs::path resolved = fs::weakly_canonical(result, error);
    if (error) {
        resolved = result.lexically_normal();
    }
    const fs::path root = resolvedRoot();
    // Compared component by component: the root /a/b accepts /a/b/c but not /a/bc, which a
    // comparison of string prefixes would let through.
    const auto mismatch = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (mismatch.first != root.end()) {
        fail(code);
    }
    return result;
}

void RootFolder::checkFolder(const fs::path &folder)
{
    const fs::path root = path();
    const fs::path relative = belowRoot(root, folder);
    if (!relative.empty()
        && !folders::usable(folders::chainState(root.string(), relative.string()))) {
        fail(ERROR_ACCESS_DENIED);
    }
}

// Below the root the work goes to `makeChain`, which must report every level private. Elsewhere
// the function calls itself for the parent until it meets an existing folder, since `mkdir` makes
// one level only.
void RootFolder::makeFolder(const fs::path &folder)
{
    const fs::path root = path();
    if (const fs::path relative = belowRoot(root, folder); !relative.empty()) {
        if (folders::makeChain(root.string(), relative.string()) != folders::FolderState::Private) {
            fail(ERROR_ACCESS_DENIED);
        }
        return;
    }
    if (fs::is_directory(folder)) {
        return;
    }
    if (folder.has_parent_path()) {
        makeFolder(folder.parent_path());
    }
    // EEXIST is accepted because another process may have made the folder since the test above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(ERROR_ACCESS_DENIED);
    }
}

void RootFolder::writeFile(const fs::path &file, const std::string &bytes)
{
    makeFolder(file.parent_path());
    std::random_device random;
    // The temporary file lies in the target's own folder, because a rename is atomic only within
    // one file system.
    const fs::path temporary =
        file.parent_path() / ("." + file.filename().string() + "." + std::to_string(random()));
    // O_EXCL fails if anything, even a link, already has that name, and the mode applies from
    // creation on, so the content is never readable by others under a wider one.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(ERROR_ACCESS_DENIED);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        // `write` may take fewer bytes than offered: after 100 of 250 the next call starts at
        // offset 100.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ::close(fd);
            ::unlink(temporary.c_str());
            fail(ERROR_WRITE_FAULT);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        fail(ERROR_WRITE_FAULT);
    }
}

namespace {

/// A descriptor closed when it goes out of scope.
class OpenFile final
{
public:
    // Takes ownership of the descriptor; -1 from a failed open is allowed. No system call is made
    // here, so `errno` from the open is still valid afterwards.
    explicit OpenFile(int fd)
        : fd_(fd)
    {}

    // A copy would close the same descriptor twice.
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    ~OpenFile()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const { return fd_; }

private:
    int fd_;
};

void logRefused(const fs::path &file, const char *reason)
{
    std::fprintf(stderr, "wincrypt stand-in: file %s refused: %s\n", file.c_str(), reason);
}

/// The file opened for reading, never through a symbolic link and never waiting for a
/// writer (a FIFO opens at once and is refused by `readOpened`); -1 with errno set.
int openForReading(const fs::path &file)
{
    // O_NOFOLLOW guards only the last component of the path, so the folders above it are checked
    // separately.
    RootFolder::checkFolder(file.parent_path());
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // Out of descriptors the file may well be there: that is no missing file.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        fail(ERROR_TOO_MANY_OPEN_FILES);
    }
    return fd;
}

/// The content of an open regular file of at most `limit` bytes. Anything else (a FIFO, a
/// device, a folder, a file too large or growing past the limit while it is read) is
/// refused before a byte of it is read beyond the limit.
std::string readOpened(const OpenFile &opened, const fs::path &file, std::size_t limit)
{
    struct stat status
    {};

    // Asks the descriptor, not the path, so the file judged is the one read even if the name is
    // replaced meanwhile.
    if (::fstat(opened.get(), &status) != 0) {
        fail(ERROR_READ_FAULT);
    }
    if (!S_ISREG(status.st_mode)) {
        logRefused(file, "not a regular file");
        fail(ERROR_BAD_FILE_TYPE);
    }
    if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > limit) {
        logRefused(file, "larger than a file of its kind");
        fail(ERROR_FILE_TOO_LARGE);
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = ::read(opened.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(ERROR_READ_FAULT);
        }
        if (n == 0) {
            break;
        }
        // `bytes` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 100 and
        // 90 bytes held, a block of 20 is more than the 10 left and is refused before it is
        // appended.
        if (static_cast<std::size_t>(n) > limit - bytes.size()) {
            logRefused(file, "larger than a file of its kind");
            fail(ERROR_FILE_TOO_LARGE);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

} // namespace

std::string RootFolder::readFile(const fs::path &file, std::size_t limit)
{
    const OpenFile opened(openForReading(file));
    if (opened.get() < 0) {
        // ELOOP is what O_NOFOLLOW reports for a symbolic link. Other failures, a lack of
        // permission included, count as not found here; `readPresentFile` tells them apart.
        fail(errno == ELOOP ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    }
    return readOpened(opened, file, limit);
}

boost::optional<std::string> RootFolder::readPresentFile(const fs::path &file, std::size_t limit)
{
    const OpenFile opened(openForReading(file));
    if (opened.get() < 0) {
        // ENOTDIR means that a parent is no folder, so the file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) {
            return boost::none;
        }
        fail(errno == ELOOP || errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                                 : ERROR_READ_FAULT);
    }
    return readOpened(opened, file, limit);
}

void RootFolder::failWhenOutOfDescriptors(const boost::system::error_code &error)
{
    if (error == boost::system::errc::too_many_files_open
        || error == boost::system::errc::too_many_files_open_in_system) {
        fail(ERROR_TOO_MANY_OPEN_FILES);
    }
}

std::vector<std::string> RootFolder::subFolders(const fs::path &folder)
{
    checkFolder(folder);
    std::vector<std::string> names;
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->status().type() == fs::directory_file) {
            names.push_back(it->path().filename().string());
        }
    }
    // Without this a shortage of descriptors would look like an empty folder.
    failWhenOutOfDescriptors(error);
    // The system lists entries in no particular order; sorting makes enumeration repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace orvalen::plugin::wincrypt::standin
