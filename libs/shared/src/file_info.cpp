/*
 * Reads, writes, describes and opens documents that are held either as a file path or as content
 * in memory with a named encoding. Reading goes through OpenedDocument, while both fromRaw()
 * overloads share produced(), which decides between an output file and content in memory. open()
 * checks the type of a document before handing it to the desktop, and takes the title of one
 * without a path from describeFile(). Paths arrive as UTF-8 text and are resolved by toPath().
 */
#include "shared/file_info.h"

#include "shared/base64.h"
#include "shared/bounded_input.h"
#include "shared/converters.h"
#include "shared/desktop_opener.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "shared/file_output.h"
#include "shared/last_error.h"
#include "shared/opened_document.h"
#include "shared/path_registry.h"
#include "shared/src/document_content.h"
#include "shared/src/output_place.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iomanip>
#include <istream>
#include <limits>
#include <locale>
#include <set>
#include <streambuf>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

// Document types that may be handed to the desktop.
const std::set<std::string> &openableExtensions()
{
    // Entries are lowercase and keep the dot, because isOpenableName() lowers the extension, dot
    // included, before the lookup.
    static const std::set<std::string> extensions{
        ".pdf",  ".txt", ".xml",  ".html", ".rtf",  ".odt", ".ods", ".odp", ".doc",
        ".docx", ".xls", ".xlsx", ".ppt",  ".pptx", ".csv", ".png", ".jpg", ".jpeg",
        ".gif",  ".bmp", ".tif",  ".tiff", ".sig",  ".p7s", ".sgn", ".cer", ".crt"};
    return extensions;
}

// The length of the bytes that valid base64 text decodes to, counted without decoding.
std::uint64_t base64DecodedSize(boost::string_view text)
{
    std::size_t letters = text.size();
    for (int padding = 0; padding < 2 && letters > 0 && text[letters - 1] == '='; ++padding) {
        --letters;
    }
    // Four letters carry three bytes, and a rest of two or three letters carries one or two.
    // QUJDRA== has six letters without padding: 6 / 4 * 3 is 3, plus 1 for the rest, makes 4
    // bytes.
    return static_cast<std::uint64_t>(letters) / 4 * 3 + (letters % 4 == 0 ? 0 : letters % 4 - 1);
}

// The size of the document as it is signed: the file's, or that of the bytes that the
// content carries once decoded (counted from the text's length for base64 alone; UTF-8 text
// to be turned into UTF-16LE that is no base64 counts as carried).
std::uint64_t documentSize(const FileInfo &info)
{
    if (!info.path.empty() || info.content.empty() || !detail::needsConversion(info)) {
        return FileInfo::size(info);
    }
    // Some conversion is needed at this point, so a format other than ucs2le leaves base64 as the
    // only one, and the length can be computed without decoding.
    if (info.contentFormat != "ucs2le") {
        return base64DecodedSize(info.content);
    }
    try {
        return detail::converted(info.content, info).size();
    } catch (const base64::DecodeError &) {
        return info.content.size();
    }
}

std::wstring caseMapped(const std::string &text, bool upper)
{
    std::wstring wide = utf8ToWide(text);
    // Maps character by character under the global locale, which therefore decides what happens to
    // letters outside ASCII.
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    if (upper) {
        ctype.toupper(wide.data(), wide.data() + wide.size());
    } else {
        ctype.tolower(wide.data(), wide.data() + wide.size());
    }
    return wide;
}

std::string sizeText(std::uint64_t size)
{
    static const char *const units[] = {"Б", "КБ", "МБ", "ГБ", "ТБ", "ПБ"};
    int unit = 0;
    // Picks the largest unit that is not above the size, stopping at the last one in the table.
    // For 2500 the unit is 1, and 2500 / 1024 is printed without decimals as 2.
    while (unit < 5 && size >= (std::uint64_t(1) << (10 * (unit + 1)))) {
        ++unit;
    }
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(0)
         << static_cast<double>(size) / static_cast<double>(std::uint64_t(1) << (10 * unit)) << ' '
         << units[unit];
    return text.str();
}

// The last component of `title` without control characters; empty when no safe file name is
// left.
std::string safeFileName(const std::string &title)
{
    // Both kinds of slash separate components, so ../a/report.pdf becomes report.pdf and a title
    // that ends in a slash becomes empty.
    const auto slash = title.find_last_of("/\\");
    std::string name = slash == std::string::npos ? title : title.substr(slash + 1);
    name.erase(std::remove_if(name.begin(),
                              name.end(),
                              [](char c) {
                                  const auto byte = static_cast<unsigned char>(c);
                                  // The comparison is made on unsigned bytes; as signed values the
                                  // bytes of UTF-8 letters would be negative and be erased as
                                  // control characters.
                                  return byte < 0x20 || byte == 0x7f;
                              }),
               name.end());
    if (name == "." || name == "..") {
        return {};
    }
    return name;
}

bool isOpenableName(const fs::path &file)
{
    const std::string extension = wideToUtf8(caseMapped(file.extension().string(), false));
    return openableExtensions().count(extension) > 0;
}

// Lenient base64 for documents to be viewed: characters outside the alphabet are skipped.
std::string lenientBase64(const std::string &text)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') {
            clean.push_back(c);
        }
    }
    return base64::converter::Decoder().convert(clean.data(), clean.size());
}

// The private folder that holds documents written for viewing; removed at process end.
const QTemporaryDir &viewingFolder()
{
    static const QTemporaryDir folder(
        QString::fromStdString((PathRegistry::tempDir() / "open-XXXXXX").string()));
    return folder;
}

// Writes `bytes` as `name` in a new folder of its own; the file's path, or empty on failure.
fs::path writeForViewing(const std::string &name, const std::string &bytes)
{
    const QTemporaryDir *viewing = nullptr;
    try {
        viewing = &viewingFolder();
    } catch (const std::exception &) {
        // No private temporary folder: nothing is written, and the next call tries again.
        return {};
    }
    const QTemporaryDir &folder = *viewing;
    if (!folder.isValid()) {
        return {};
    }
    std::string pattern = folder.path().toStdString() + "/doc-XXXXXX";
    // mkdtemp() replaces the X letters in place, so afterwards the pattern holds the name of the
    // new folder.
    if (!::mkdtemp(pattern.data())) {
        return {};
    }
    const fs::path file = fs::path(pattern) / name;
    // The file has to be new: O_EXCL fails if the name exists, symbolic links included. Mode 0600
    // keeps it to the owner and sets no execute bit.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return {};
    }
    const char *data = bytes.data();
    std::size_t left = bytes.size();
    bool written = true;
    while (left > 0) {
        // write() may take only part of the data, so the loop goes on from where it stopped. An
        // interrupted call is repeated; any other error, or no progress, gives up.
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // close() comes first in the condition, so the descriptor is released even after a failed
    // write. It can also report a late write error, and in both cases the incomplete file is
    // removed.
    if (::close(fd) != 0 || !written) {
        ::unlink(file.c_str());
        return {};
    }
    return file;
}

} // namespace

FileInfo::FileInfo(boost::string_view content,
                   boost::string_view path,
                   boost::string_view contentEncoding,
                   boost::string_view id,
                   boost::string_view name)
    : id(id)
    , name(name)
    , path(path)
    , content(content)
    , contentEncoding(contentEncoding)
{}

// Uses the name as given if such a file exists, and otherwise its cp1251 form, for files whose
// names were stored in that encoding. The fallback is not checked for existence, so a missing file
// also comes back in cp1251 form. If the conversion drops everything, the original name is
// returned.
fs::path toPath(boost::string_view text)
{
    const fs::path direct{std::string(text)};
    boost::system::error_code error;
    if (fs::exists(direct, error)) {
        return direct;
    }
    const std::string cp1251 = utf8ToCp1251(text);
    return cp1251.empty() && !text.empty() ? direct : fs::path(cp1251);
}

std::uint64_t FileInfo::size(boost::string_view path, boost::string_view content)
{
    // Without a path this is the length of the content as carried, still encoded; documentSize()
    // is the one that allows for decoding.
    if (path.empty()) {
        return content.size();
    }
    FileInfo record;
    record.path = std::string(path);
    return OpenedDocument(record).size();
}

std::uint64_t FileInfo::size(const FileInfo &info)
{
    return size(info.path, info.content);
}

std::unique_ptr<std::istream> FileInfo::toRaw(const FileInfo &info)
{
    return OpenedDocument(info).toRaw();
}

std::unique_ptr<BoundedInput> FileInfo::toRaw(const FileInfo &info, std::uint64_t limit)
{
    return OpenedDocument(info).toRaw(limit);
}

std::string FileInfo::readAll(const FileInfo &info)
{
    return OpenedDocument(info).readAll();
}

std::ostream &operator<<(std::ostream &stream, const FileInfo &info)
{
    const auto raw = FileInfo::toRaw(info);
    std::vector<char> buffer(kBufferSize);
    while (*raw && stream) {
        raw->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail state, so gcount() bytes are
        // written before the loop tests the stream again.
        stream.write(buffer.data(), raw->gcount());
    }
    return stream;
}

std::string to_string(const FileInfo &info)
{
    return fileInfoErrorText(info);
}

fs::path FileInfo::outputPath(const FileInfo &source, boost::string_view extension)
{
    return detail::outputBeside(source, toPath(source.path), extension);
}

namespace {

// `fromRaw` of `source` whose file is at `path`, its output file (when it has one) written
// through `openOutput`.
template <class OpenOutput>
std::unique_ptr<FileInfo> produced(const FileInfo &source,
                                   const fs::path &path,
                                   std::stringstream &data,
                                   PendingFiles *pending,
                                   OpenOutput &&openOutput)
{
    auto result = std::make_unique<FileInfo>();
    result->id = source.id;
    result->name = source.name;
    result->contentFormat = source.contentFormat;

    // A source that names no encoding is treated as binary, and the result says so explicitly.
    std::string encoding = source.contentEncoding.empty() ? "binary" : source.contentEncoding;
    bool temp = false;
    if (encoding == "temp") {
        // Only the chunk store's own files are temporary; any other path is a plain one.
        temp = source.path.empty() || detail::isChunkStoreFile(path);
        // A temporary source gives base64 content in memory, even if it has a path. A path outside
        // the chunk store is handled as an ordinary binary file instead.
        encoding = temp ? "base64" : "binary";
    }
    const bool base64 = encoding == "base64";

    if (!source.path.empty() && !temp) {
        // The output is opened only in this branch, so results kept in memory create no file.
        const std::unique_ptr<FileOutput> output = openOutput();
        std::vector<char> buffer(kBufferSize);
        while (data && output->stream()) {
            data.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            output->stream().write(buffer.data(), data.gcount());
        }
        // Reaching the end sets the fail state as well, so only bad() tells a broken source from a
        // finished one. If checkWritten() throws, its error is reported in place of 20024.
        if (data.bad()) {
            output->checkWritten();
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20024)
                                  << exception::Path_(output->target().string()));
        }
        // The record prepared above is dropped here; the caller gets the one that finish()
        // returns.
        return output->finish(pending);
    }
    // Stream buffer iterators copy every byte from the current read position, whitespace included.
    result->content.assign(std::istreambuf_iterator<char>(data), {});
    if (base64) {
        result->content =
            base64::converter::Encoder().convert(result->content.data(), result->content.size());
    }
    // Stores the encoding settled above, so a result held in memory is not labelled temp.
    result->contentEncoding = encoding;
    return result;
}

} // namespace

std::unique_ptr<FileInfo> FileInfo::fromRaw(const FileInfo &source,
                                            std::stringstream &data,
                                            boost::string_view extension,
                                            PendingFiles *pending)
{
    return produced(source, toPath(source.path), data, pending, [&] {
        return FileOutput::open(source, extension);
    });
}

std::unique_ptr<FileInfo> FileInfo::fromRaw(const OpenedDocument &source,
                                            std::stringstream &data,
                                            boost::string_view extension,
                                            PendingFiles *pending)
{
    // Takes the path from the opened document instead of resolving the text again with toPath().
    return produced(source.record(), source.path(), data, pending, [&] {
        return FileOutput::open(source, extension);
    });
}

// Throws 20009 when the given path does not exist and returns false when the document is refused
// or cannot be prepared. True means that it was passed to the opener, not that an application has
// shown it.
bool FileInfo::open(const FileInfo &info)
{
    fs::path target;
    if (!info.path.empty()) {
        target = toPath(info.path);

        struct stat status
        {};

        // stat() follows symbolic links, so type and mode are those of the target, while the
        // extension checked below is that of the given name.
        if (::stat(target.c_str(), &status) != 0) {
            detail::fileNotFound(info.path);
        }
        // An execute bit for owner, group or others is enough to refuse: mode 0755 fails the test
        // and 0644 passes it.
        if (!S_ISREG(status.st_mode) || (status.st_mode & 0111) != 0 || !isOpenableName(target)) {
            BOOST_LOG_TRIVIAL(warning)
                << "shared: refused to open " << target << ": not a document type";
            return false;
        }
    } else {
        // There is no path here, so the title is the name of the record or, without one, the start
        // of the content followed by a tilde. That tilde ends up in the extension, so a nameless
        // document is refused.
        const std::string name = safeFileName(describeFile(info).title);
        if (name.empty() || !isOpenableName(name)) {
            BOOST_LOG_TRIVIAL(warning) << "shared: refused to open a document named \"" << name
                                       << "\": not a document type";
            return false;
        }
        std::string bytes;
        try {
            // Only base64 is undone for viewing; content with another encoding is written as
            // carried.
            bytes = info.contentEncoding == "base64" ? lenientBase64(info.content) : info.content;
        } catch (const std::exception &) {
            BOOST_LOG_TRIVIAL(warning) << "shared: document \"" << name << "\" is not base64";
            return false;
        }
        target = writeForViewing(name, bytes);
        if (target.empty()) {
            BOOST_LOG_TRIVIAL(warning)
                << "shared: cannot write document \"" << name << "\" for viewing";
            return false;
        }
    }
    desktop::openLocalFile(target);
    return true;
}

FileDescription describeFile(const FileInfo &info)
{
    FileDescription description;
    // Copies the FileInfo part of the description in one assignment; the derived fields are filled
    // in below.
    static_cast<FileInfo &>(description) = info;
    // The path is replaced by the one found on disk, possibly in cp1251 bytes, while the title
    // below is cut from the original UTF-8 text.
    description.path = toPath(info.path).string();
    if (!info.path.empty()) {
        description.title = fs::path(info.path).filename().string();
    } else if (!info.name.empty()) {
        description.title = info.name;
    } else {
        description.title = info.content.substr(0, 48) + "~";
    }
    description.sizeText = sizeText(documentSize(info));
    description.extension =
        wideToUtf8(caseMapped(fs::path(description.title).extension().string(), false));
    description.typeText = QCoreApplication::translate("FileInfo", "Файл").toStdString();
    // Skips names without an extension and those that end in a bare dot. For report.pdf the type
    // text is the translated word for a file followed by PDF in quotes.
    if (description.extension.size() > 1 && description.extension.front() == '.') {
        description.typeText +=
            "\"" + wideToUtf8(caseMapped(description.extension.substr(1), true)) + "\"";
    }
    return description;
}

} // namespace orvalen::plugin
