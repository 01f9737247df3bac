/*
 * Checks that bytes written piece by piece into a `FileOutput` end in the same file and record as
 * `FileInfo::fromRaw` makes of them in one go, and that the target name appears only at the end.
 * The fixture gives each test a folder of its own with one input, doc.xml, beside which the later
 * tests look for doc.p7s. A test opens an output, writes to its stream and calls `finish`, which
 * puts the file in place at once or leaves that to the commit of a `PendingFiles`.
 */
#include "shared/file_output.h"

#include "shared/exception.h"
#include "shared/file_info.h"
#include "shared/pending_files.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

// A file that can't be opened reads as an empty text, so an empty result alone doesn't show that
// the file exists.
std::string readFile(const fs::path &path)
{
    std::ifstream input(path.string(), std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

// Gives 0 when the action throws nothing; an exception of another type isn't caught and fails the
// test.
int codeOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const exception::Exception &error) {
        return error.code().value();
    }
    return 0;
}

/// Every byte value, repeated up to `size`.
std::string bytesOf(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The part `i / 251` keeps the pattern from repeating every 256 bytes: byte 0 is 0, but
        // byte 256 is 1792 + 1, which is 1 modulo 256, so a block put 256 bytes off is noticed.
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    return bytes;
}

std::size_t entries(const fs::path &folder)
{
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class FileOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = fs::path(std::getenv("HOME")) / fs::unique_path("output-%%%%%%%%");
        fs::create_directories(folder_);
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before a test opens it.
        std::ofstream((folder_ / "doc.xml").string()) << "<a/>";
    }

    void TearDown() override { fs::remove_all(folder_); }

    FileInfo source(const std::string &encoding) const
    {
        return FileInfo("", (folder_ / "doc.xml").string(), encoding, "id", "name");
    }

    fs::path folder_;
};

} // namespace

// Written in pieces of every size around the buffer's, plain and base64: the file and the
// record are those `fromRaw` makes of the whole bytes.
TEST_F(FileOutputTest, WritesWhatFromRawWritesOfTheWholeBytes)
{
    // 49152 bytes, a multiple of 3, are 65536 base64 characters with no padding; one byte less or
    // more leaves a last group of 2 bytes or 1.
    const std::size_t piece = 3 * (1 << 14);
    for (const char *encoding : {"", "binary", "base64", "temp"}) {
        for (const std::size_t size : {std::size_t(0),
                                       std::size_t(1),
                                       std::size_t(2),
                                       std::size_t(4),
                                       piece - 1,
                                       piece,
                                       piece + 1,
                                       3 * piece + 2}) {
            for (const std::size_t step : {std::size_t(1), std::size_t(1000), piece + 5}) {
                if (step == 1 && size > piece + 1) {
                    continue;
                }
                const std::string bytes = bytesOf(size);
                std::stringstream whole(bytes);
                const auto expected = FileInfo::fromRaw(source(encoding), whole, ".p7s");
                const std::string expectedBytes = readFile(expected->path);
                // Both ways write to the same path, so the reference goes first; otherwise its
                // bytes could be read back as the new output's.
                fs::remove(expected->path);

                const auto output = FileOutput::open(source(encoding), ".p7s");
                ASSERT_NE(output, nullptr);
                for (std::size_t at = 0; at < size; at += step) {
                    output->stream().write(bytes.data() + at,
                                           static_cast<std::streamsize>(std::min(step, size - at)));
                    // A flush may fall inside a group of 3 bytes, where base64 output must not be
                    // padded yet.
                    output->stream().flush();
                }
                const auto made = output->finish(nullptr);
                const std::string context = std::string(encoding) + " " + std::to_string(size)
                                            + " by " + std::to_string(step);
                // Compared as a bool so that a failure doesn't print up to 147458 raw bytes or
                // their base64 form.
                EXPECT_TRUE(readFile(made->path) == expectedBytes) << context;
                EXPECT_EQ(made->path, expected->path) << context;
                EXPECT_EQ(made->contentEncoding, expected->contentEncoding) << context;
                EXPECT_EQ(made->id, "id");
                EXPECT_EQ(made->name, "name");
                EXPECT_TRUE(made->content.empty());
                fs::remove(made->path);
            }
        }
    }
}

// Nothing is made before the first byte, nothing is left by an output dropped unfinished, and
// a file waiting among pending files has its name only once they commit.
TEST_F(FileOutputTest, TheFileComesIntoItsPlaceOnlyWhenFinished)
{
    const fs::path target = folder_ / "doc.p7s";
    {
        const auto output = FileOutput::open(source(""), ".p7s");
        EXPECT_EQ(entries(folder_), 1U);
        output->stream() << std::string(200000, 'x');
        output->stream().flush();
        EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(entries(folder_), 1U);

    PendingFiles pending;
    const auto output = FileOutput::open(source(""), ".p7s");
    output->stream() << "signed";
    output->finish(&pending);
    EXPECT_FALSE(fs::exists(target));
    pending.commit();
    EXPECT_EQ(readFile(target), "signed");
}

// A document answered in content has no output file; a symbolic link at the target is never
// written through: the failed write is 20024 and the link's file is untouched.
TEST_F(FileOutputTest, ContentHasNoFileAndALinkAtTheTargetIs20024)
{
    EXPECT_EQ(FileOutput::open(FileInfo("QUJD", "", "base64", "id", ""), ".p7s"), nullptr);

    const fs::path other = folder_ / "other.txt";
    std::ofstream(other.string()) << "kept";
    fs::create_symlink(other, folder_ / "doc.p7s");
    const auto output = FileOutput::open(source(""), ".p7s");
    // The link is already there, but with nothing written yet no error has come up.
    EXPECT_EQ(codeOf([&] { output->checkWritten(); }), 0);
    output->stream() << std::string(100000, 'y');
    EXPECT_FALSE(output->stream());
    EXPECT_EQ(codeOf([&] { output->checkWritten(); }), 20024);
    EXPECT_EQ(codeOf([&] { output->finish(nullptr); }), 20024);
    EXPECT_EQ(readFile(other), "kept");
    EXPECT_TRUE(fs::is_symlink(folder_ / "doc.p7s"));
}
