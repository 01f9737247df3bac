#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <istream>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace orvalen::plugin {

/// Who may read a document that a file is made from: its permission bits, owner and group.
struct DocumentAccess
{
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

/// How an `AtomicFile` comes into being and what it takes from a file it replaces.
struct AtomicFileOptions
{
    /// The new file's permission bits, less the process umask.
    mode_t mode = 0666;
    /// Whether a file that replaces an existing target takes the target's permission bits
    /// and, where the process may set them, its owner and group, instead of `mode`.
    bool keepReplacedAttributes = false;
    /// The document the file is made from, when it holds what that document holds: the
    /// finished file lets nobody read it who may not read the document, whatever stood at the
    /// target. Its permission bits are at most the document's; its group bits, when its group
    /// is not the document's, at most those the document gives to others; a replaced target's
    /// owner is kept only when it is the document's or everyone may read the document.
    std::optional<DocumentAccess> document;
    /// Whether the file is written without a name (`O_TMPFILE`) where the file system allows
    /// it; false, or a file system that refuses, gives it a hidden temporary name.
    bool unnamed = true;
};

/// Writes a file so that readers see either the old file or the whole new one: the bytes go
/// to a file in the target's folder that has no name (or, where the file system cannot make
/// one, a hidden temporary name), and `commit` gives it the target's name. A process that
/// dies while writing leaves no unnamed file behind. The commit replaces whatever entry has
/// the target's name (a symbolic link there is replaced, never followed). Without a commit the
/// file is removed. Errors are `std::system_error` naming the failed call.
class AtomicFile final
{
public:
    /// Creates the file; `mode` is given to the new file (less the process umask).
    explicit AtomicFile(boost::filesystem::path target, mode_t mode = 0666);
    AtomicFile(boost::filesystem::path target, const AtomicFileOptions &options);
    ~AtomicFile();

    /// Takes over the other file, which keeps nothing.
    AtomicFile(AtomicFile &&other) noexcept;
    AtomicFile &operator=(AtomicFile &&) = delete;
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    void write(const char *data, std::size_t size);

    /// Copies everything `input` still holds; fails when reading stops on an error.
    void writeAll(std::istream &input);

    /// Finishes the file and gives it the target's name, replacing what is there; the file is
    /// closed and this object keeps nothing. An unnamed file gets the name at once when nothing
    /// has it, else through a hidden name beside the target that is renamed over it. When it
    /// fails, the file is still this object's (and removed with it).
    void commit();

    /// Flushes the file to disk and, when asked for, gives it the attributes of the file at the
    /// target; it stays open and is then written no more. Done once: `commit`, `park` and
    /// `detach` do it when nobody did before.
    void finish();

    /// Finishes the file, gives an unnamed one a hidden temporary name beside the target and
    /// closes it: afterwards it holds no descriptor, and `commit` renames it.
    void park();

    /// Parks the file and hands its temporary name over: the caller then owns that file
    /// (renames or removes it), this object forgets it.
    boost::filesystem::path detach();

    const boost::filesystem::path &target() const { return target_; }

    /// The file's temporary name; empty while it has none.
    const boost::filesystem::path &temporaryPath() const { return temporary_; }

    /// Whether the file holds an open descriptor.
    bool isOpen() const { return fd_ >= 0; }

    /// Whether the file is open without any name.
    bool isUnnamed() const { return fd_ >= 0 && temporary_.empty(); }

private:
    void createNamed(mode_t mode);
    void close();

    /// Gives the open file the owner and group of the file it replaces, as far as the
    /// process may and the document allows; `own` becomes the file's status after.
    void takeOwnerAndGroup(struct stat &own, const struct stat &replaced);

    /// A new hidden name beside the target for the open unnamed file.
    boost::filesystem::path linkUnderTemporaryName();

    boost::filesystem::path target_;
    boost::filesystem::path temporary_;
    int fd_ = -1;
    bool keepReplacedAttributes_ = false;
    std::optional<DocumentAccess> document_;
    bool finished_ = false;
};

/// Replaces `target` by a byte copy of the regular file `source`, atomically.
void copyFileAtomically(const boost::filesystem::path &source,
                        const boost::filesystem::path &target,
                        mode_t mode = 0600);

} // namespace orvalen::plugin
