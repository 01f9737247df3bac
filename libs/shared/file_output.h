#pragma once

#include "shared/atomic_file.h"
#include "shared/file_info.h"

#include <boost/filesystem/path.hpp>
#include <boost/utility/string_view.hpp>

#include <memory>
#include <ostream>

namespace orvalen::plugin {

class OpenedDocument;
class PendingFiles;

/// The file that `FileInfo::fromRaw` writes for a document given by path, written while the
/// document is made instead of from a finished copy: what goes into `stream()` reaches the
/// file (base64-encoded when the source asks for it) a buffer at a time. The file is made
/// at the first byte, so a producer that fails before writing anything has touched no file;
/// it is written without a name and only `finish` hands it on. Dropped unfinished, it leaves
/// nothing behind. The file lets nobody read it who may not read the document it is made
/// from, whatever stood at its name: a new one gets no permission bit that the document
/// lacks, a replaced file's permission bits are kept only as far as the document has them,
/// and its owner only when that owner may read the document.
class FileOutput final
{
public:
    /// The output beside the opened document `source`, its permissions bounded by that file;
    /// null when the document is answered in `content` (no path, or a chunk-store file),
    /// which only `fromRaw` does.
    static std::unique_ptr<FileOutput> open(const OpenedDocument &source,
                                            boost::string_view extension);

    /// The same for a record: its file is opened to learn who may read it; a file that cannot
    /// be opened leaves the output to the process's user alone.
    static std::unique_ptr<FileOutput> open(const FileInfo &source, boost::string_view extension);

    ~FileOutput();

    FileOutput(const FileOutput &) = delete;
    FileOutput &operator=(const FileOutput &) = delete;

    /// Where the document's bytes go. A write that fails puts the stream in a failed state
    /// (and raises, when the stream's exception mask says so).
    std::ostream &stream();

    /// Raises ApplicationException 20024 naming the file when a write has failed: the
    /// caller's answer for a producer that stopped on a failed write.
    void checkWritten() const;

    /// The file's name, where `finish` or the commit puts it.
    const boost::filesystem::path &target() const;

    /// Writes what is buffered and hands the file on as `fromRaw` does: added to `pending`,
    /// else given its name at once; answers the record of the written document. Raises 20024
    /// when the file cannot be written.
    std::unique_ptr<FileInfo> finish(PendingFiles *pending);

    class Buffer;

private:
    FileOutput(const FileInfo &source,
               boost::filesystem::path target,
               const DocumentAccess &document,
               bool base64);

    /// The output for `source` whose file is to be written at `target` (null when empty).
    static std::unique_ptr<FileOutput> open(const FileInfo &source,
                                            boost::filesystem::path target,
                                            const DocumentAccess &document,
                                            boost::string_view extension);

    FileInfo record_;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

/// Puts a request's waiting output files in their places, all or none: a failed commit is
/// ApplicationException 20024 naming the file that could not take its place.
void commitOutputs(PendingFiles &pending);

} // namespace orvalen::plugin
