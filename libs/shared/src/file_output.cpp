#include "shared/file_output.h"

#include "shared/atomic_file.h"
#include "shared/converters.h"
#include "shared/exception.h"
#include "shared/opened_document.h"
#include "shared/pending_files.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <array>
#include <cstring>
#include <optional>
#include <streambuf>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

// A multiple of three: whole groups of three bytes encode without padding, so the encoded
// pieces join up.
constexpr std::size_t kPiece = 3 * (1 << 14);

// A document's output keeps its privacy (an attached signature holds the document): a new
// one gets no permission bit that the document lacks, a replaced one what the file it
// replaces had as far as the document has it.
AtomicFileOptions outputOptions(const DocumentAccess &document)
{
    AtomicFileOptions options;
    options.mode = document.mode & 0666;
    options.keepReplacedAttributes = true;
    options.document = document;
    return options;
}

[[noreturn]] void fileNotWritten(const fs::path &path)
{
    BOOST_THROW_EXCEPTION(exception::ApplicationException(20024)
                          << exception::Path_(path.string()));
}

} // namespace

class FileOutput::Buffer final : public std::streambuf
{
public:
    Buffer(fs::path target, const DocumentAccess &document, bool base64)
        : target_(std::move(target))
        , document_(document)
        , base64_(base64)
    {
        setp(bytes_.data(), bytes_.data() + bytes_.size());
    }

    bool failed() const { return failed_; }

    const fs::path &target() const { return target_; }

    /// Writes everything buffered, the last partial group included, and answers the file,
    /// made now when nothing was written before. Raises 20024 on a failure.
    AtomicFile &finished()
    {
        if (!drain(true) || !open()) {
            fileNotWritten(target_);
        }
        return *file_;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!drain(false)) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override { return drain(false) ? 0 : -1; }

private:
    /// Makes the file on first use: a symbolic link, a folder or a device at the target is
    /// never written through.
    bool open()
    {
        if (file_) {
            return true;
        }
        if (failed_) {
            return false;
        }

        struct stat info
        {};

        if (::lstat(target_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            failed_ = true;
            return false;
        }
        try {
            file_.emplace(target_, outputOptions(document_));
        } catch (const std::system_error &) {
            failed_ = true;
        }
        return !failed_;
    }

    /// Writes the buffered bytes to the file; without `last`, base64 keeps back the bytes of
    /// an unfinished group of three.
    bool drain(bool last)
    {
        const auto size = static_cast<std::size_t>(pptr() - pbase());
        const std::size_t taken = base64_ && !last ? size / 3 * 3 : size;
        if (size != 0 && !open()) {
            return false;
        }
        try {
            if (taken == 0) {
                // Nothing whole to write.
            } else if (base64_) {
                const std::string text = base64::converter::Encoder().convert(bytes_.data(), taken);
                file_->write(text.data(), text.size());
            } else {
                file_->write(bytes_.data(), taken);
            }
        } catch (const std::system_error &) {
            failed_ = true;
            return false;
        }
        std::memmove(bytes_.data(), bytes_.data() + taken, size - taken);
        setp(bytes_.data(), bytes_.data() + bytes_.size());
        pbump(static_cast<int>(size - taken));
        return true;
    }

    fs::path target_;
    DocumentAccess document_;
    bool base64_;
    bool failed_ = false;
    std::array<char, kPiece> bytes_{};
    std::optional<AtomicFile> file_;
};

std::unique_ptr<FileOutput> FileOutput::open(const OpenedDocument &source,
                                             boost::string_view extension)
{
    return open(source.record(), source.outputPath(extension), source.access(), extension);
}

std::unique_ptr<FileOutput> FileOutput::open(const FileInfo &source, boost::string_view extension)
{
    fs::path target = FileInfo::outputPath(source, extension);
    if (target.empty()) {
        return nullptr;
    }
    DocumentAccess document{0600, ::geteuid(), ::getegid()};
    try {
        document = OpenedDocument(source).access();
    } catch (const exception::ApplicationException &) {
        // Nothing known of the document: the output is its writer's alone.
    }
    return open(source, std::move(target), document, extension);
}

std::unique_ptr<FileOutput> FileOutput::open(const FileInfo &source,
                                             fs::path target,
                                             const DocumentAccess &document,
                                             boost::string_view extension)
{
    if (target.empty()) {
        return nullptr;
    }
    // An output beside a path is written as it is; only "base64" asks for the encoding (a
    // "temp" path outside the chunk store is a plain one).
    const bool base64 = source.contentEncoding == "base64";
    std::unique_ptr<FileOutput> output(new FileOutput(source, std::move(target), document, base64));
    output->record_.path = fs::path(source.path).replace_extension(std::string(extension)).string();
    output->record_.contentEncoding =
        source.contentEncoding.empty() || source.contentEncoding == "temp" ? "binary"
                                                                           : source.contentEncoding;
    return output;
}

FileOutput::FileOutput(const FileInfo &source,
                       fs::path target,
                       const DocumentAccess &document,
                       bool base64)
    : buffer_(std::make_unique<Buffer>(std::move(target), document, base64))
    , stream_(std::make_unique<std::ostream>(buffer_.get()))
{
    record_.id = source.id;
    record_.name = source.name;
    record_.contentFormat = source.contentFormat;
}

FileOutput::~FileOutput() = default;

std::ostream &FileOutput::stream()
{
    return *stream_;
}

void FileOutput::checkWritten() const
{
    if (buffer_->failed()) {
        fileNotWritten(buffer_->target());
    }
}

const fs::path &FileOutput::target() const
{
    return buffer_->target();
}

std::unique_ptr<FileInfo> FileOutput::finish(PendingFiles *pending)
{
    checkWritten();
    AtomicFile &file = buffer_->finished();
    try {
        if (pending != nullptr) {
            pending->add(file);
        } else {
            file.commit();
        }
    } catch (const std::system_error &) {
        fileNotWritten(buffer_->target());
    }
    return std::make_unique<FileInfo>(record_);
}

void commitOutputs(PendingFiles &pending)
{
    try {
        pending.commit();
    } catch (const PendingFiles::CommitError &error) {
        BOOST_LOG_TRIVIAL(error) << "signature: " << error.what();
        fileNotWritten(error.target());
    }
}

} // namespace orvalen::plugin
