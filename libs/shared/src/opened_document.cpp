/*
 * Serves the bytes of a document that comes either from a file, opened once in the constructor, or
 * from the content held in its record. The presence of file_ decides which source the size, access
 * rights and reads use. Reading starts by refusing an empty document with error 20006, then
 * applies the record's conversion if it needs one. Unconverted files are streamed, while converted
 * bytes and record content are served from memory through OwnedStringStream.
 */
#include "shared/opened_document.h"

#include "shared/bounded_input.h"
#include "shared/exception.h"
#include "shared/file_info.h"
#include "shared/src/document_content.h"
#include "shared/src/output_place.h"
#include "shared/src/regular_file.h"

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <limits>
#include <streambuf>
#include <vector>

#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

// An input stream that owns the bytes it serves.
class OwnedStringBuffer final : public std::streambuf
{
public:
    explicit OwnedStringBuffer(std::string bytes)
        : bytes_(std::move(bytes))
    {
        // The read pointers refer to the storage of bytes_, which for a short string lies inside
        // this object, so bytes_ must not change and the buffer must not move afterwards.
        char *begin = bytes_.data();
        setg(begin, begin, begin + bytes_.size());
    }

protected:
    // Turns a relative move into an absolute one for seekpos: with 10 bytes, -4 from the end gives
    // position 6.
    pos_type
    seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override
    {
        off_type base = 0;
        if (direction == std::ios_base::cur) {
            base = gptr() - eback();
        } else if (direction == std::ios_base::end) {
            base = static_cast<off_type>(bytes_.size());
        }
        return seekpos(pos_type(base + offset), std::ios_base::in);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode) override
    {
        const off_type offset = position;
        // A position equal to the size is valid and means the end of the data. Beyond it the seek
        // fails and the read position stays where it was.
        if (offset < 0 || offset > static_cast<off_type>(bytes_.size())) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + offset, egptr());
        return position;
    }

private:
    std::string bytes_;
};

class OwnedStringStream final : public std::istream
{
public:
    // The base class is built before buffer_ exists, so it starts with no buffer. Attaching the
    // buffer in the body also clears the error state that the null buffer had set.
    explicit OwnedStringStream(std::string bytes)
        : std::istream(nullptr)
        , buffer_(std::move(bytes))
    {
        rdbuf(&buffer_);
    }

private:
    OwnedStringBuffer buffer_;
};

// Everything `input` holds, `expected` bytes reserved; a failed read is a file not found.
std::string readStream(std::istream &input, std::size_t expected, const std::string &path)
{
    std::string bytes;
    bytes.reserve(expected);
    std::vector<char> buffer(kBufferSize);
    while (input) {
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read is usually short and sets the fail state, so the bytes it did deliver are
        // appended before the loop tests the stream: 70000 bytes arrive as 65536 and then 4464.
        bytes.append(buffer.data(), static_cast<std::size_t>(input.gcount()));
    }
    // Only bad() marks a real read error here, because reaching the end of the input sets the fail
    // state as well.
    if (input.bad()) {
        detail::fileNotFound(path);
    }
    return bytes;
}

} // namespace

OpenedDocument::OpenedDocument(const FileInfo &record)
    : record_(record)
{
    if (record.path.empty()) {
        return;
    }
    try {
        file_ = detail::RegularFile::open(toPath(record.path));
    } catch (const std::system_error &error) {
        detail::fileNotOpened(record.path, error);
    }
}

OpenedDocument::~OpenedDocument() = default;

OpenedDocument::OpenedDocument(OpenedDocument &&) noexcept = default;

const fs::path &OpenedDocument::path() const
{
    // The function returns a reference, so the empty path must outlive the call.
    static const fs::path none;
    return file_ ? file_->path() : none;
}

DocumentAccess OpenedDocument::access() const
{
    if (!file_) {
        return {0600, ::geteuid(), ::getegid()};
    }
    const struct stat &status = file_->status();
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    return {status.st_mode & 07777, status.st_uid, status.st_gid};
}

// The size is that of the stored bytes, before any conversion.
std::uint64_t OpenedDocument::size() const
{
    return file_ ? static_cast<std::uint64_t>(file_->status().st_size) : record_.content.size();
}

std::unique_ptr<std::istream> OpenedDocument::toRaw() const
{
    const std::uint64_t length = size();
    if (length == 0) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20006));
    }
    if (!detail::needsConversion(record_)) {
        return file_ ? file_->read() : std::make_unique<OwnedStringStream>(record_.content);
    }
    return std::make_unique<OwnedStringStream>(readAll());
}

// The limit applies to the bytes read from the file, not to the converted result. Record content
// is already in memory, so it is wrapped without a limit.
std::unique_ptr<BoundedInput> OpenedDocument::toRaw(std::uint64_t limit) const
{
    constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t length = size();
    if (length == 0) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20006));
    }
    if (!file_) {
        return std::make_unique<BoundedInput>(toRaw(), kWhole);
    }
    auto input = std::make_unique<BoundedInput>(file_->read(), limit);
    if (!detail::needsConversion(record_)) {
        return input;
    }
    // The file is read whole before it is converted: one found longer is answered as it is,
    // failing every read.
    std::string bytes;
    try {
        // Reserving no more than the limit keeps a huge file from claiming memory that the bounded
        // read could not fill.
        bytes = readStream(*input, static_cast<std::size_t>(std::min(length, limit)), record_.path);
    } catch (const exception::ApplicationException &) {
        // A file over the limit and a failed read can both end up here; only the first is answered
        // with the input itself.
        if (input->exceeded()) {
            return input;
        }
        throw;
    }
    return std::make_unique<BoundedInput>(
        std::make_unique<OwnedStringStream>(detail::converted(std::move(bytes), record_)), kWhole);
}

std::string OpenedDocument::readAll() const
{
    const std::uint64_t length = size();
    if (length == 0) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20006));
    }
    // The length is just a reservation hint: the file is read to its end even if that gives a
    // different number of bytes.
    std::string bytes =
        file_ ? readStream(*file_->read(), static_cast<std::size_t>(length), record_.path)
              : record_.content;
    return detail::needsConversion(record_) ? detail::converted(std::move(bytes), record_) : bytes;
}

// For a plain file /d/a.xml and the extension "sig" the result is /d/a.sig.
fs::path OpenedDocument::outputPath(boost::string_view extension) const
{
    return detail::outputBeside(record_, path(), extension);
}

} // namespace orvalen::plugin
