#pragma once

#include "shared/atomic_file.h"

#include <boost/filesystem/path.hpp>
#include <boost/utility/string_view.hpp>

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace orvalen::plugin {

class BoundedInput;
struct FileInfo;

namespace detail {
class RegularFile;
}

/// A document while a request works with it: its record and, for a document given by path,
/// its file opened once, with its path converted from the record's text once. Its size, its
/// bytes, the name its output takes beside it and who may read that output all come from
/// that one open file, whatever the name comes to stand for meanwhile (a link swapped, a file
/// replaced). The record is borrowed: it must outlive this object.
class OpenedDocument final
{
public:
    /// Opens the file of a document given by path. Raises ApplicationException 20009 with the
    /// path when it names nothing, no regular file (a FIFO or a device is refused, never
    /// waited for) or a file that cannot be read; 20001 when the process is out of
    /// descriptors or memory.
    explicit OpenedDocument(const FileInfo &record);
    ~OpenedDocument();

    OpenedDocument(OpenedDocument &&) noexcept;
    OpenedDocument &operator=(OpenedDocument &&) = delete;
    OpenedDocument(const OpenedDocument &) = delete;
    OpenedDocument &operator=(const OpenedDocument &) = delete;

    const FileInfo &record() const { return record_; }

    /// Whether the document is a file given by path (else it is carried in the record).
    bool isFile() const { return file_ != nullptr; }

    /// The path of the opened file; empty for a document carried in the record.
    const boost::filesystem::path &path() const;

    /// Who may read the document: the opened file's, or for a document carried in the
    /// record its owner alone (0600 of the process's user).
    DocumentAccess access() const;

    /// `FileInfo::size` of the document: the opened file's size when it was opened.
    std::uint64_t size() const;

    /// `FileInfo::toRaw` of the document; each stream reads the opened file from its start.
    std::unique_ptr<std::istream> toRaw() const;

    /// `FileInfo::toRaw` with a limit.
    std::unique_ptr<BoundedInput> toRaw(std::uint64_t limit) const;

    /// `FileInfo::readAll` of the document.
    std::string readAll() const;

    /// `FileInfo::outputPath`, beside the opened file's path.
    boost::filesystem::path outputPath(boost::string_view extension) const;

private:
    const FileInfo &record_;
    std::shared_ptr<const detail::RegularFile> file_;
};

} // namespace orvalen::plugin
