#include "shared/atomic_file.h"

#include "shared/src/regular_file.h"
#include "shared/src/sibling_name.h"

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kBufferSize = 1 << 16;
constexpr int kAttempts = 100;

[[noreturn]] void fail(const char *call, const fs::path &path, int error = errno)
{
    throw std::system_error(
        error, std::generic_category(), std::string(call) + " " + path.string());
}

/// `mode` less what would let anyone read the file who may not read the document: the bits
/// the document lacks and, for a file of another group than the document's, the group bits
/// the document does not give to others too.
mode_t readableNoFurther(mode_t mode, const DocumentAccess &document, gid_t group)
{
    mode &= document.mode & 0777;
    if (group != document.group) {
        mode &= ~(S_IRWXG & ~((document.mode & S_IRWXO) << 3));
    }
    return mode;
}

fs::path folderOf(const fs::path &target)
{
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

/// The name through which an open file can be linked into a folder.
std::string descriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

/// Whether `open` answered that the file system (or the kernel) makes no unnamed files.
bool refusesUnnamedFiles(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

AtomicFileOptions withMode(mode_t mode)
{
    AtomicFileOptions options;
    options.mode = mode;
    return options;
}

} // namespace

AtomicFile::AtomicFile(fs::path target, mode_t mode)
    : AtomicFile(std::move(target), withMode(mode))
{}

AtomicFile::AtomicFile(fs::path target, const AtomicFileOptions &options)
    : target_(std::move(target))
    , keepReplacedAttributes_(options.keepReplacedAttributes)
    , document_(options.document)
{
    // An unnamed file is given its name through /proc; without it, it could never get one.
    if (options.unnamed && ::access("/proc/self/fd", X_OK) == 0) {
        const fs::path folder = folderOf(target_);
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, options.mode);
        if (fd_ >= 0) {
            return;
        }
        if (!refusesUnnamedFiles(errno)) {
            fail("open", folder);
        }
    }
    createNamed(options.mode);
}

void AtomicFile::createNamed(mode_t mode)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        temporary_ = detail::siblingName(target_, ".tmp");
        fd_ =
            ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            return;
        }
        if (errno != EEXIST) {
            fail("open", temporary_);
        }
    }
    fail("open", temporary_, EEXIST);
}

AtomicFile::AtomicFile(AtomicFile &&other) noexcept
    : target_(std::move(other.target_))
    , temporary_(std::move(other.temporary_))
    , fd_(std::exchange(other.fd_, -1))
    , keepReplacedAttributes_(other.keepReplacedAttributes_)
    , document_(other.document_)
    , finished_(other.finished_)
{
    other.temporary_.clear();
}

AtomicFile::~AtomicFile()
{
    close();
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

void AtomicFile::close()
{
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

void AtomicFile::write(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", temporary_.empty() ? target_ : temporary_);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void AtomicFile::writeAll(std::istream &input)
{
    std::vector<char> buffer(kBufferSize);
    while (input) {
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        write(buffer.data(), static_cast<std::size_t>(input.gcount()));
    }
    if (input.bad()) {
        fail("read", target_, EIO);
    }
}

void AtomicFile::finish()
{
    if (finished_ || fd_ < 0) {
        return;
    }

    struct stat own
    {};

    if (::fstat(fd_, &own) != 0) {
        fail("fstat", target_);
    }
    mode_t mode = own.st_mode & 07777;

    struct stat replaced
    {};

    if (keepReplacedAttributes_ && ::lstat(target_.c_str(), &replaced) == 0
        && S_ISREG(replaced.st_mode)) {
        takeOwnerAndGroup(own, replaced);
        mode = replaced.st_mode & 0777;
    }
    if (document_) {
        mode = readableNoFurther(mode, *document_, own.st_gid);
    }
    if (mode != (own.st_mode & 07777) && ::fchmod(fd_, mode) != 0) {
        fail("fchmod", target_);
    }
    if (::fsync(fd_) != 0) {
        fail("fsync", temporary_.empty() ? target_ : temporary_);
    }
    finished_ = true;
}

void AtomicFile::takeOwnerAndGroup(struct stat &own, const struct stat &replaced)
{
    // Another owner is taken only when it may read the document anyway: its own owner, or
    // anyone where everyone may read it (an owner may give itself any permission).
    const bool owner =
        own.st_uid != replaced.st_uid
        && (!document_ || document_->owner == replaced.st_uid || (document_->mode & S_IROTH) != 0);
    const bool group = own.st_gid != replaced.st_gid;
    // Owner and group as far as the process may give them: another owner needs privilege,
    // another group membership of it.
    if ((owner || group)
        && ::fchown(fd_, owner ? replaced.st_uid : static_cast<uid_t>(-1), replaced.st_gid) != 0
        && owner && group) {
        [[maybe_unused]] const int ignored = ::fchown(fd_, static_cast<uid_t>(-1), replaced.st_gid);
    }
    if (::fstat(fd_, &own) != 0) {
        fail("fstat", target_);
    }
}

fs::path AtomicFile::linkUnderTemporaryName()
{
    const std::string source = descriptorPath(fd_);
    fs::path name;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        name = detail::siblingName(target_, ".tmp");
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return name;
        }
        if (errno != EEXIST) {
            fail("linkat", name);
        }
    }
    fail("linkat", name, EEXIST);
}

void AtomicFile::park()
{
    finish();
    if (fd_ < 0) {
        return;
    }
    if (temporary_.empty()) {
        temporary_ = linkUnderTemporaryName();
    }
    if (::close(std::exchange(fd_, -1)) != 0) {
        fail("close", temporary_);
    }
}

void AtomicFile::commit()
{
    finish();
    if (isUnnamed()) {
        // Where nothing has the target's name the file gets it at once; otherwise it gets a
        // hidden name first, for the rename that replaces the target whole.
        const std::string source = descriptorPath(fd_);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            close();
            return;
        }
        if (errno != EEXIST) {
            fail("linkat", target_);
        }
        temporary_ = linkUnderTemporaryName();
    }
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) {
        fail("close", temporary_);
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        fail("rename", target_);
    }
    temporary_.clear();
}

fs::path AtomicFile::detach()
{
    park();
    fs::path temporary;
    temporary.swap(temporary_);
    return temporary;
}

void copyFileAtomically(const fs::path &source, const fs::path &target, mode_t mode)
{
    const std::unique_ptr<std::istream> input = detail::openRegularFile(source);
    AtomicFile output(target, mode);
    output.writeAll(*input);
    output.commit();
}

} // namespace orvalen::plugin
