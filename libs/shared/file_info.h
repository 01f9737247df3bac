#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/utility/string_view.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace orvalen::plugin {

class BoundedInput;
class OpenedDocument;
class PendingFiles;

/// A document passed in a request or a reply: a file on disk named by `path`, or the bytes
/// carried in `content` in the form `contentEncoding` names.
struct FileInfo
{
    std::string id;
    std::string name;
    std::string path;
    std::string content;
    std::string contentEncoding;
    std::string contentFormat;

    FileInfo() = default;

    FileInfo(boost::string_view content,
             boost::string_view path,
             boost::string_view contentEncoding,
             boost::string_view id,
             boost::string_view name);

    /// The document's size: that of the regular file at `path` when a path is given
    /// (ApplicationException 20009 with the path when it is missing, not a regular file or
    /// cannot be opened; 20001 when the process is out of descriptors or memory), else the
    /// length of `content` as carried.
    static std::uint64_t size(boost::string_view path, boost::string_view content);
    static std::uint64_t size(const FileInfo &info);

    /// The document's raw bytes: the file (when a path is given) or `content`, base64-decoded
    /// for "base64" and turned from UTF-8 into UTF-16LE for the format "ucs2le". Raises 20006
    /// for an empty document, 20009 for a file that cannot be read (20001 when out of
    /// descriptors or memory), base64::DecodeError for bad base64.
    static std::unique_ptr<std::istream> toRaw(const FileInfo &info);

    /// `toRaw` of a document that may hold at most `limit` bytes: the file of a document given
    /// by path is counted as it is read, so that a file that grows meanwhile is never read past
    /// the limit (its reads then fail and `BoundedInput::exceeded` tells); content carried in
    /// the record is served as it is. Raises as `toRaw`.
    static std::unique_ptr<BoundedInput> toRaw(const FileInfo &info, std::uint64_t limit);

    /// All of `toRaw`.
    static std::string readAll(const FileInfo &info);

    /// The file that `fromRaw` writes the document produced from `source` to: beside the
    /// source's path, its extension replaced by `extension`; empty when the document is
    /// answered in `content`.
    static boost::filesystem::path outputPath(const FileInfo &source, boost::string_view extension);

    /// The document that `data` holds, produced from `source`: base64-encoded when the
    /// source's encoding is "base64" or an honoured "temp"; returned in `content` when the
    /// source has no path or is a chunk-store file ("temp"), else streamed (atomically, never
    /// through a symbolic link) into a file beside the source's path with its extension
    /// replaced by `extension`. Raises 20024 when the file cannot be written. With `pending`,
    /// the file is written whole and closed under a temporary name and added there: it takes
    /// the target's place when the caller commits them all. The file lets nobody read it who
    /// may not read the source's file as it is found now (or, when that cannot be opened,
    /// nobody but the process's user).
    static std::unique_ptr<FileInfo> fromRaw(const FileInfo &source,
                                             std::stringstream &data,
                                             boost::string_view extension,
                                             PendingFiles *pending = nullptr);

    /// `fromRaw` beside the document's opened file, readable by nobody who may not read that
    /// file (`FileOutput::open`).
    static std::unique_ptr<FileInfo> fromRaw(const OpenedDocument &source,
                                             std::stringstream &data,
                                             boost::string_view extension,
                                             PendingFiles *pending = nullptr);

    /// Opens the document in the desktop's default application, when its type is on the
    /// allow-list; a document carried in `content` is first written (mode 0600) into a folder
    /// of its own in the private temporary folder. Raises 20009 for a path that names nothing.
    /// Returns whether the desktop was asked; refusals are logged.
    static bool open(const FileInfo &info);
};

/// The display record of a document for the dialogs.
struct FileDescription : FileInfo
{
    std::string title;     ///< shown as the document's name
    std::string sizeText;  ///< size with its unit, e.g. "12 КБ"
    std::string typeText;  ///< "Файл" and the upper-case extension in double quotes
    std::string extension; ///< lower-case extension of `title`, with its dot
};

/// A path from text: taken as it is when something exists there, else from its Windows-1251
/// form (so both spellings of a path are accepted).
boost::filesystem::path toPath(boost::string_view text);

FileDescription describeFile(const FileInfo &info);

/// Writes the document's raw bytes (`FileInfo::toRaw`).
std::ostream &operator<<(std::ostream &stream, const FileInfo &info);

/// The short text of a document in diagnostics (path and name only). Boost's error
/// information prefers it to `operator<<`, which would read the whole document.
std::string to_string(const FileInfo &info);

/// Documents are ordered by id, then path, then content.
inline bool operator<(const FileInfo &a, const FileInfo &b)
{
    return std::tie(a.id, a.path, a.content) < std::tie(b.id, b.path, b.content);
}

} // namespace orvalen::plugin
