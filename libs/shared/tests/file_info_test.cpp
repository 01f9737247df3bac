/*
 * Exercises the path of a document through the plugin: reading it from inline content or a file,
 * decoding it, describing it for display, opening it on the desktop, and writing a signature back
 * as content or as a file beside it. A path takes precedence over content, and the encoding
 * decides how bytes are decoded on the way in and encoded on the way out. Failures are mostly
 * checked by numeric code, including those for special files, links and exhausted descriptors.
 * Tests with files work in a fresh folder under HOME, and output given to a PendingFiles appears
 * only after commit().
 */
#include "shared/file_info.h"

#include "shared/base64.h"
#include "shared/desktop_opener.h"
#include "shared/exception.h"
#include "shared/last_error.h"
#include "shared/path_registry.h"
#include "shared/pending_files.h"
#include "testing/child_process.h"
#include "testing/descriptors.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

std::string readFile(const fs::path &path)
{
    std::ifstream input(path.string(), std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

void writeFile(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
}

// Returns 0 when the action succeeds, which no expected error code uses. Exceptions of other types
// pass through and fail the test.
int codeOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const exception::Exception &error) {
        return error.code().value();
    }
    return 0;
}

// Every document gets the id "id", so tests can check that it is carried over to the result.
FileInfo document(const std::string &content, const std::string &path, const std::string &encoding)
{
    return FileInfo(content, path, encoding, "id", "");
}

// Gives each test its own randomly named folder and removes it afterwards. HOME must be set, as
// its value goes straight into a path.
class Documents : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = fs::path(std::getenv("HOME")) / fs::unique_path("docs-%%%%%%%%");
        fs::create_directories(folder_);
    }

    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

const std::string kPrivet = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"; // «Привет»
// Two bytes per letter with the low byte first: the first letter, U+041F, is stored as 1F 04.
const std::string kPrivetUtf16("\x1f\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42\x04", 12);

} // namespace

// size() reports the stored length while readAll() returns the decoded bytes: "QUJD" in base64 has
// size 4 but reads as the three bytes "ABC".
TEST_F(Documents, SizeAndReadAllTable)
{
    const fs::path file = folder_ / "a.bin";
    writeFile(file, "QUJD");

    struct Case
    {
        FileInfo info;
        std::uint64_t size;
        std::string raw;
    };

    // Base64 is undone first, then the UTF-8 result becomes UTF-16LE: 16 characters decode to 12
    // bytes of UTF-8, which here make 12 bytes of UTF-16 as well.
    FileInfo ucs = document("0J/RgNC40LLQtdGC", "", "base64");
    ucs.contentFormat = "ucs2le";
    FileInfo plainUcs = document(kPrivet, "", "binary");
    plainUcs.contentFormat = "ucs2le";
    const std::vector<Case> cases{
        {document("QUJD", "", "base64"), 4, "ABC"},
        {document("QUJD", "", "binary"), 4, "QUJD"},
        {document("QUJD", "", ""), 4, "QUJD"},
        {document("QUJD", "", "other"), 4, "QUJD"},
        {ucs, 16, kPrivetUtf16},
        {plainUcs, 12, kPrivetUtf16},
        // The path wins over the content.
        {document("ignored", file.string(), "base64"), 4, "ABC"},
        {document("", file.string(), "binary"), 4, "QUJD"},
        {document("", file.string(), "temp"), 4, "QUJD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.info.content + " " + c.info.contentEncoding + " " + c.info.path);
        EXPECT_EQ(FileInfo::size(c.info), c.size);
        EXPECT_EQ(FileInfo::readAll(c.info), c.raw);
        std::ostringstream streamed;
        streamed << c.info;
        EXPECT_EQ(streamed.str(), c.raw);
        auto raw = FileInfo::toRaw(c.info);
        // Seeking to the end shows that the stream is seekable and that its length is that of the
        // decoded data, not of the source.
        raw->seekg(0, std::ios::end);
        EXPECT_EQ(static_cast<std::size_t>(raw->tellg()), c.raw.size());
    }
}

TEST_F(Documents, EmptyDocumentIsNoData)
{
    writeFile(folder_ / "empty", "");
    // Having neither content nor path counts the same as naming a file of zero bytes.
    EXPECT_EQ(codeOf([] { FileInfo::toRaw(FileInfo()); }), 20006);
    EXPECT_EQ(codeOf([&] { FileInfo::readAll(document("", (folder_ / "empty").string(), "")); }),
              20006);
}

TEST_F(Documents, MissingOrSpecialFileIsFileNotFoundWithThePath)
{
    // Opening a FIFO for reading normally waits for a writer, and reading /dev/zero never ends. A
    // file must therefore be recognised as special before it is read, also through a link, or this
    // test would hang.
    const fs::path fifo = folder_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, folder_ / "link-to-fifo");
    fs::create_symlink("/dev/zero", folder_ / "link-to-device");
    for (const fs::path &path : {folder_ / "missing.pdf",
                                 fifo,
                                 folder_,
                                 fs::path("/dev/null"),
                                 folder_ / "link-to-fifo",
                                 folder_ / "link-to-device"}) {
        // Valid content is given next to the bad path, so a silent fallback to the content would
        // show up as data.
        const FileInfo info = document("QUJD", path.string(), "base64");
        for (const auto &action :
             std::vector<std::function<void()>>{[&] { FileInfo::size(info); },
                                                [&] { FileInfo::toRaw(info); },
                                                [&] { FileInfo::readAll(info); }}) {
            try {
                action();
                ADD_FAILURE() << path << " gave data";
            } catch (const exception::ApplicationException &error) {
                EXPECT_EQ(error.code().value(), 20009) << path;
                EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos)
                    << error.what();
            }
        }
    }
}

TEST_F(Documents, UnreadableFileIsFileNotFound)
{
    // Lies in /tmp with mode 0755 so that the unprivileged child can reach the folder. The file's
    // own mode 0 is then the one thing that stops it.
    const fs::path shared = fs::path("/tmp") / fs::unique_path("plugin-unreadable-%%%%%%%%");
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    const fs::path file = shared / "secret.pdf";
    writeFile(file, "data");
    ::chmod(file.c_str(), 0);
    const bool root = ::geteuid() == 0;
    // Root may read a file of any mode, so under root the check needs another user. The change of
    // user cannot be undone, hence the child process.
    const auto result = orvalen::plugin::testing::runInChild([&] {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it. Exit code 3 means that the switch failed, 4 that reading gave another result than
        // 20009.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 3;
        }
        return codeOf([&] { FileInfo::readAll(document("", file.string(), "")); }) == 20009 ? 0 : 4;
    });
    // Cleans up before the check, as the folder is outside the fixture's own.
    fs::remove_all(shared);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
}

TEST_F(Documents, BadBase64IsADecodeError)
{
    // Bad input surfaces as std::system_error, not as one of the numbered application errors used
    // elsewhere.
    EXPECT_THROW(FileInfo::readAll(document("not base64!", "", "base64")), std::system_error);
}

// Without a path the result comes back as content; with one it goes to a file named after the
// document with its extension replaced, doc.pdf to doc.sig, and the content stays empty. An empty
// encoding yields "binary", and "temp" without a path yields "base64".
TEST_F(Documents, FromRawTable)
{
    const fs::path source = folder_ / "doc.pdf";
    writeFile(source, "pdf");

    struct Case
    {
        std::string path;
        std::string encoding;
        std::string content;
        std::string resultPath;
        std::string resultEncoding;
        std::string written;
    };

    const std::string sig = (folder_ / "doc.sig").string();
    const std::vector<Case> cases{
        {"", "", "raw\x01", "", "binary", ""},
        {"", "base64", "QUJD", "", "base64", ""},
        {"", "temp", "QUJD", "", "base64", ""},
        {source.string(), "binary", "", sig, "binary", "ABC"},
        {source.string(), "base64", "", sig, "base64", "QUJD"},
        // "temp" outside the chunk store is a plain path.
        {source.string(), "temp", "", sig, "binary", "ABC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + c.encoding);
        // Removes the file of the row before, so that what is read below was written by this row.
        fs::remove(sig);
        FileInfo info = document("", c.path, c.encoding);
        info.name = "name";
        info.contentFormat = "ucs2le";
        // The first row has neither path nor encoding and carries a control byte, to show that raw
        // content passes unchanged.
        std::stringstream data(c.path.empty() && c.encoding.empty() ? "raw\x01" : "ABC");
        const auto result = FileInfo::fromRaw(info, data, "sig");
        EXPECT_EQ(result->id, "id");
        EXPECT_EQ(result->name, "name");
        EXPECT_EQ(result->contentFormat, "ucs2le");
        EXPECT_EQ(result->path, c.resultPath);
        EXPECT_EQ(result->contentEncoding, c.resultEncoding);
        EXPECT_EQ(result->content, c.content);
        if (!c.written.empty()) {
            EXPECT_EQ(readFile(sig), c.written);
        }
    }
}

TEST_F(Documents, TempInsideTheChunkStoreReturnsContent)
{
    // A document under this folder counts as a chunk-store file when its encoding is "temp". Its
    // signature is returned as base64 content, and no file is left next to it.
    const fs::path store = PathRegistry::tempDir() / "orvalen.plugin" / "request";
    fs::create_directories(store);
    writeFile(store / "doc", "ABC");
    std::stringstream data("ABC");
    const auto result =
        FileInfo::fromRaw(document("", (store / "doc").string(), "temp"), data, "sig");
    EXPECT_EQ(result->content, "QUJD");
    EXPECT_EQ(result->contentEncoding, "base64");
    EXPECT_TRUE(result->path.empty());
    EXPECT_FALSE(fs::exists(store / "doc.sig"));
    // A way out of the store with ".." is no store file.
    std::stringstream again("ABC");
    const fs::path escape = store / ".." / ".." / ".." / "escape.pdf";
    const auto plain = FileInfo::fromRaw(document("", escape.string(), "temp"), again, "sig");
    EXPECT_EQ(plain->contentEncoding, "binary");
    fs::remove_all(PathRegistry::tempDir() / "orvalen.plugin");
    fs::remove(PathRegistry::tempDir() / "escape.sig");
}

TEST_F(Documents, FromRawNeverWritesThroughALinkAndLeavesNoPartialFile)
{
    const fs::path victim = folder_ / "victim";
    writeFile(victim, "keep");
    // The signature for doc.pdf would be doc.sig, which is already a link to another file. Writing
    // must fail instead of following the link and replacing what it points to.
    fs::create_symlink(victim, folder_ / "doc.sig");
    std::stringstream data("ABC");
    EXPECT_EQ(codeOf([&] {
                  FileInfo::fromRaw(document("", (folder_ / "doc.pdf").string(), ""), data, "sig");
              }),
              20024);
    EXPECT_EQ(readFile(victim), "keep");

    std::stringstream more("ABC");
    const fs::path missing = folder_ / "no-folder" / "doc.pdf";
    EXPECT_EQ(codeOf([&] { FileInfo::fromRaw(document("", missing.string(), ""), more, "sig"); }),
              20024);
    // Exactly the victim and the link remain: neither failed attempt left a temporary file, and
    // the missing folder was not created.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

// The title is the name if there is one, else the file name from the path, else the start of the
// content cut after 48 letters and marked with "~". The extension is lowercased while the type
// text shows it in capitals. An empty file can be described, though reading it is an error.
TEST_F(Documents, DescribeFileRows)
{
    const fs::path empty = folder_ / "Пустой.TXT";
    writeFile(empty, "");

    struct Case
    {
        FileInfo info;
        std::string title;
        std::string sizeText;
        std::string extension;
        std::string typeText;
    };

    const std::string sixty(60, 'A');
    FileInfo named = document("QUJD", "", "base64");
    named.name = "Отчёт.PDF";
    // The unit is chosen before rounding: 1048575 bytes are still below a megabyte, so they show
    // as 1024 КБ, and one byte more gives 1 МБ.
    const std::vector<Case> cases{
        {named, "Отчёт.PDF", "3 Б", ".pdf", "Файл\"PDF\""},
        {document(sixty, "", ""), std::string(48, 'A') + "~", "60 Б", "", "Файл"},
        {document("", empty.string(), ""), "Пустой.TXT", "0 Б", ".txt", "Файл\"TXT\""},
        {document(std::string(1023, 'x'), "", ""),
         std::string(48, 'x') + "~",
         "1023 Б",
         "",
         "Файл"},
        {document(std::string(1024, 'x'), "", ""), std::string(48, 'x') + "~", "1 КБ", "", "Файл"},
        {document(std::string(1048575, 'x'), "", ""),
         std::string(48, 'x') + "~",
         "1024 КБ",
         "",
         "Файл"},
        {document(std::string(1048576, 'x'), "", ""),
         std::string(48, 'x') + "~",
         "1 МБ",
         "",
         "Файл"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        const FileDescription d = describeFile(c.info);
        EXPECT_EQ(d.title, c.title);
        EXPECT_EQ(d.sizeText, c.sizeText);
        EXPECT_EQ(d.extension, c.extension);
        EXPECT_EQ(d.typeText, c.typeText);
        EXPECT_EQ(d.id, c.info.id);
    }
}

// The size shown is that of the bytes signed, however the document comes: by path, in
// base64 (with and without padding), as UTF-8 text turned into UTF-16LE, or as it is.
TEST_F(Documents, DescribedSizeIsThatOfTheDecodedDocument)
{
    const std::string bytes = "Договор поставки No 17, 2026 г."; // 47 bytes of UTF-8
    ASSERT_EQ(bytes.size(), 47u);
    const fs::path file = folder_ / "d.txt";
    writeFile(file, bytes);
    FileInfo wide = document(bytes, "", "");
    wide.contentFormat = "ucs2le";
    FileInfo wideBase64 = document(base64::encode(bytes), "", "base64");
    wideBase64.contentFormat = "ucs2le";
    // Drops the final full stop, a single byte, so no letter is cut. 46 bytes leave a remainder of
    // one in groups of three, which gives 62 characters and two padding signs.
    const std::string unpadded = base64::encode(bytes.substr(0, 46)); // "...=" dropped below

    struct Case
    {
        const char *name;
        FileInfo info;
        std::string sizeText;
    };

    const std::vector<Case> cases{
        {"path", document("", file.string(), ""), "47 Б"},
        {"base64", document(base64::encode(bytes), "", "base64"), "47 Б"},
        {"base64 without padding",
         document(unpadded.substr(0, unpadded.find('=')), "", "base64"),
         "46 Б"},
        {"binary", document(bytes, "", "binary"), "47 Б"},
        {"as it is", document(bytes, "", ""), "47 Б"},
        // 31 characters, each two bytes in UTF-16LE
        {"ucs2le", wide, "62 Б"},
        {"base64 ucs2le", wideBase64, "62 Б"},
        {"empty base64", document("", "", "base64"), "0 Б"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describeFile(c.info).sizeText, c.sizeText);
        // Rows without content are skipped: reading the empty document would throw. For the
        // others, the size shown must equal the number of bytes actually read.
        if (!c.info.content.empty()) {
            EXPECT_EQ(std::to_string(FileInfo::readAll(c.info).size()) + " Б", c.sizeText);
        }
    }
}

TEST_F(Documents, OpenWritesASanitisedPrivateFileAndRefusesOtherTypes)
{
    std::vector<fs::path> opened;
    // Records the files instead of starting a desktop program. The lambda refers to the local
    // vector, so the former opener has to be put back before the vector is gone.
    const auto previous = desktop::setOpener([&](const fs::path &file) { opened.push_back(file); });

    // The line break after the base64 text is deliberate: decoding must tolerate it.
    FileInfo report = document("0J/RgNC40LLQtdGC\n", "", "base64");
    // The folders and the control character must both go, leaving report.txt.
    report.name = "../x/re\x01port.txt";
    ASSERT_TRUE(FileInfo::open(report));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].filename().string(), "report.txt");
    // A search that may match only at position 0, so it tests that the path starts with the
    // temporary folder.
    EXPECT_EQ(opened[0].string().rfind(PathRegistry::tempDir().string(), 0), 0u);
    EXPECT_EQ(readFile(opened[0]), kPrivet);

    struct stat info
    {};

    ASSERT_EQ(::stat(opened[0].c_str(), &info), 0);
    // Only the owner may read the copy, whatever the umask of the process.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const fs::path script = folder_ / "run.sh";
    // Has a harmless extension but an executable mode, so it has to be refused for the mode and
    // not for its name.
    const fs::path executable = folder_ / "tool.pdf";
    writeFile(script, "#!/bin/sh\n");
    writeFile(executable, "x");
    ::chmod(executable.c_str(), 0755);
    for (const char *name : {"evil.desktop", "run.sh", "..", "a.exe", "noextension"}) {
        FileInfo refused = document("x", "", "");
        refused.name = name;
        EXPECT_FALSE(FileInfo::open(refused)) << name;
    }
    EXPECT_FALSE(FileInfo::open(document("", script.string(), "")));
    EXPECT_FALSE(FileInfo::open(document("", executable.string(), "")));
    // The count is still one, so no refused document reached the opener.
    EXPECT_EQ(opened.size(), 1u);

    // A refused type returns false, but a missing file is an error with its own code.
    EXPECT_EQ(codeOf([&] { FileInfo::open(document("", (folder_ / "missing.pdf").string(), "")); }),
              20009);
    desktop::setOpener(previous);
}

TEST_F(Documents, ALargeSignatureIsStreamedWholeAndWaitsForTheCommit)
{
    // The bytes vary and include zeros, so lost, repeated or swapped blocks would show. In base64
    // the 300000 bytes become 400000 characters.
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    }
    const fs::path source = folder_ / "big.bin";
    writeFile(source, "document");
    for (const std::string encoding : {"binary", "base64"}) {
        SCOPED_TRACE(encoding);
        const fs::path target = folder_ / "big.p7s";
        fs::remove(target);
        PendingFiles pending;
        std::stringstream data(bytes);
        const auto made =
            FileInfo::fromRaw(document("", source.string(), encoding), data, "p7s", &pending);
        EXPECT_EQ(made->path, target.string());
        // The result already names the final file, yet nothing stands under that name until
        // commit() puts it there.
        EXPECT_FALSE(fs::exists(target));
        pending.commit();
        const std::string written = readFile(target);
        EXPECT_EQ(encoding == "base64" ? base64::decode(written) : written, bytes);
    }
}

// The signature gets the document's read and write bits without the execute bits, so 0755 gives
// 0644. When a signature is replaced, only bits that both files have remain: a 0640 document over
// an old 0666 signature gives 0640.
TEST_F(Documents, ASignatureFileKeepsItsDocumentsPrivacy)
{
    struct Case
    {
        const char *name;
        mode_t document;
        int existing; ///< the signature file's mode before, -1 for none
        mode_t expected;
    };

    const Case cases[] = {
        {"private document", 0600, -1, 0600},
        {"group document", 0640, -1, 0640},
        {"public document", 0644, -1, 0644},
        {"executable document", 0755, -1, 0644},
        {"replaced private signature", 0644, 0600, 0600},
        // A replaced file keeps its mode only as far as the document has it.
        {"replaced open signature of a private document", 0600, 0664, 0600},
        {"replaced open signature of a group document", 0640, 0666, 0640},
    };
    // A fixed umask makes the result independent of the environment. A new file would normally get
    // 0644 under it, so 0600 in the first row must come from the document.
    const mode_t previous = ::umask(022);
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        const fs::path source = folder_ / "doc.txt";
        const fs::path target = folder_ / "doc.p7s";
        // A signature left by the row before would count as an existing file and change the
        // expected mode.
        fs::remove(target);
        writeFile(source, "document");
        // chmod sets the mode exactly, as the umask applies only when a file is created.
        ASSERT_EQ(::chmod(source.c_str(), item.document), 0);
        if (item.existing >= 0) {
            writeFile(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(item.existing)), 0);
        }
        PendingFiles pending;
        std::stringstream data("signature");
        FileInfo::fromRaw(document("", source.string(), ""), data, "p7s", &pending);
        pending.commit();

        struct stat info
        {};

        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // The wider mask also catches set-user-ID, set-group-ID and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, item.expected);
        EXPECT_EQ(readFile(target), "signature");
    }
    ::umask(previous);
}

// Running out of descriptors must not be mistaken for an absent file: reading reports 20001
// instead of 20009, and writing reports 20024.
TEST_F(Documents, OutOfDescriptorsIsNoMissingFile)
{
    if (orvalen::plugin::testing::sanitizersNeedDescriptors()) {
        GTEST_SKIP() << "the sanitizers cannot check a process without descriptors";
    }
    const fs::path file = folder_ / "doc.txt";
    writeFile(file, "text");
    const FileInfo info = document("", file.string(), "");
    int sizeCode = 0;
    int readCode = 0;
    int writeCode = 0;
    {
        // The calls run while no descriptor is free, and only their codes are kept. The checks
        // follow after the scope ends, when descriptors are available again.
        orvalen::plugin::testing::DescriptorsExhausted exhausted;
        sizeCode = codeOf([&] { FileInfo::size(info); });
        readCode = codeOf([&] { FileInfo::toRaw(info); });
        std::stringstream data("signature");
        writeCode = codeOf([&] { FileInfo::fromRaw(info, data, "sig"); });
    }
    EXPECT_EQ(sizeCode, 20001);
    EXPECT_EQ(readCode, 20001);
    EXPECT_EQ(writeCode, 20024);
    // Writing was the last call to fail, so the record names the signature file it could not
    // create and not the document.
    EXPECT_EQ(exception::LastError().what(),
              "20024 Application 'Ошибка при формировании файла': "
                  + (folder_ / "doc.sig").string());
    // With descriptors back, a file that really is missing gives 20009 again.
    EXPECT_EQ(codeOf([&] { FileInfo::toRaw(document("", (folder_ / "none").string(), "")); }),
              20009);
}
