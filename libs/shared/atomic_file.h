#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <istream>

#include <sys/types.h>

namespace orvalen::plugin {

/// Writes a file so that readers see either the old file or the whole new one: the bytes go
/// to a temporary file in the target's folder, which `commit` renames over the target. The
/// rename replaces whatever entry has the target's name (a symbolic link there is replaced,
/// never followed). Without a commit the temporary file is removed. Errors are
/// `std::system_error` naming the failed call.
class AtomicFile final
{
public:
    /// Creates the temporary file; `mode` is given to the new file (less the process umask).
    explicit AtomicFile(boost::filesystem::path target, mode_t mode = 0666);
    ~AtomicFile();

    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    void write(const char *data, std::size_t size);

    /// Copies everything `input` still holds; fails when reading stops on an error.
    void writeAll(std::istream &input);

    /// Flushes the file to disk and renames it over the target.
    void commit();

    /// Flushes the file to disk, closes it and hands its temporary name over: the caller then
    /// owns that file (renames or removes it), this object forgets it.
    boost::filesystem::path detach();

    const boost::filesystem::path &target() const { return target_; }

    const boost::filesystem::path &temporaryPath() const { return temporary_; }

private:
    boost::filesystem::path target_;
    boost::filesystem::path temporary_;
    int fd_ = -1;
};

/// Replaces `target` by a byte copy of the regular file `source`, atomically.
void copyFileAtomically(const boost::filesystem::path &source,
                        const boost::filesystem::path &target,
                        mode_t mode = 0600);

} // namespace orvalen::plugin
