#include "shared/opened_document.h"

#include "shared/bounded_input.h"
#include "shared/exception.h"
#include "shared/file_info.h"
#include "shared/file_output.h"
#include "shared/pending_files.h"

#include <boost/filesystem.hpp>
#include <boost/filesystem/string_file.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

std::string readFile(const fs::path &path)
{
    std::string bytes;
    fs::load_string_file(path, bytes);
    return bytes;
}

void writeFile(const fs::path &path, const std::string &bytes, mode_t mode)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string readStream(std::istream &input)
{
    return std::string(std::istreambuf_iterator<char>(input), {});
}

mode_t modeOf(const fs::path &path)
{
    struct stat info
    {};

    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class OpenedDocumentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = fs::path(std::getenv("HOME")) / fs::unique_path("opened-%%%%%%%%");
        fs::create_directories(folder_);
        previous_ = ::umask(022);
        writeFile(folder_ / "secret.txt", "the private text", 0600);
        writeFile(folder_ / "public.txt", "public", 0644);
    }

    void TearDown() override
    {
        ::umask(previous_);
        fs::remove_all(folder_);
    }

    /// Points the link `name` at `target`, replacing it whole.
    void pointAt(const fs::path &name, const fs::path &target) const
    {
        const fs::path fresh = folder_ / "fresh-link";
        fs::create_symlink(target, fresh);
        fs::rename(fresh, name);
    }

    fs::path folder_;
    mode_t previous_ = 0;
};

} // namespace

// The name of a document is swapped to another file after it was opened, as an attacker who
// keeps swapping a link would: what is read, its size and who may read the output are those
// of the file that was opened, for the streamed output and for `fromRaw` alike.
TEST_F(OpenedDocumentTest, EverythingComesFromTheFileThatWasOpened)
{
    const fs::path link = folder_ / "plan.txt";
    for (const bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "fromRaw");
        pointAt(link, folder_ / "secret.txt");
        const FileInfo record("", link.string(), "", "id", "");
        const OpenedDocument document(record);
        pointAt(link, folder_ / "public.txt");

        EXPECT_EQ(document.size(), 16u);
        EXPECT_EQ(readStream(*document.toRaw()), "the private text");
        EXPECT_EQ(document.access().mode, 0600u);
        const fs::path output = folder_ / "plan.p7s";
        fs::remove(output);
        EXPECT_EQ(document.outputPath(".p7s"), output);
        std::unique_ptr<FileInfo> made;
        if (streamed) {
            const auto file = FileOutput::open(document, ".p7s");
            *document.toRaw(1000) >> file->stream().rdbuf();
            made = file->finish(nullptr);
        } else {
            std::stringstream data(readStream(*document.toRaw()));
            made = FileInfo::fromRaw(document, data, ".p7s");
        }
        EXPECT_EQ(made->path, output.string());
        EXPECT_EQ(readFile(output), "the private text");
        EXPECT_EQ(modeOf(output), 0600u);
    }
}

// A file planted at the output's name by someone else who may write the folder, open to all,
// and the document's name a link to a private file: the output is private all the same.
TEST_F(OpenedDocumentTest, APlantedOpenFileNeverWidensTheOutput)
{
    const fs::path link = folder_ / "plan.txt";
    pointAt(link, folder_ / "secret.txt");
    for (const char *document : {"secret.txt", "plan.txt"}) {
        SCOPED_TRACE(document);
        const fs::path output = (folder_ / document).replace_extension(".p7s");
        writeFile(output, "planted", 0666);
        const FileInfo record("", (folder_ / document).string(), "", "id", "");
        const OpenedDocument opened(record);
        PendingFiles pending;
        std::stringstream data("signature");
        FileInfo::fromRaw(opened, data, ".p7s", &pending);
        pending.commit();
        EXPECT_EQ(readFile(output), "signature");
        EXPECT_EQ(modeOf(output), 0600u);
    }
}

// Streams of one opened file read at positions of their own.
TEST_F(OpenedDocumentTest, StreamsOfOneFileDoNotDisturbEachOther)
{
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 31 + i / 7);
    }
    writeFile(folder_ / "big.bin", bytes, 0600);
    const FileInfo record("", (folder_ / "big.bin").string(), "", "id", "");
    const OpenedDocument document(record);
    const auto first = document.toRaw();
    const auto second = document.toRaw();
    std::string a(1000, '\0');
    first->read(a.data(), static_cast<std::streamsize>(a.size()));
    EXPECT_EQ(readStream(*second), bytes);
    EXPECT_EQ(a + readStream(*first), bytes);
    // Seeking to the end tells the size, back to the start reads it again.
    const auto third = document.toRaw();
    third->seekg(0, std::ios::end);
    EXPECT_EQ(static_cast<std::size_t>(third->tellg()), bytes.size());
    third->seekg(0);
    EXPECT_EQ(readStream(*third), bytes);
    EXPECT_EQ(FileInfo::readAll(record), bytes);
}

// A document carried in the record needs no file, and its output is answered in content.
TEST_F(OpenedDocumentTest, ADocumentInTheRecordHasNoFile)
{
    const FileInfo record("QUJD", "", "base64", "id", "name");
    const OpenedDocument document(record);
    EXPECT_FALSE(document.isFile());
    EXPECT_EQ(document.size(), 4u);
    EXPECT_EQ(document.readAll(), "ABC");
    EXPECT_TRUE(document.outputPath(".p7s").empty());
    EXPECT_EQ(FileOutput::open(document, ".p7s"), nullptr);
}
