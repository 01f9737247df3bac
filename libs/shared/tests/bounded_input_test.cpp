/*
 * Checks that an input stream over a document stops at a byte limit and can tell an excess from an
 * ordinary read failure. Most tests write a file, open it with FileInfo::toRaw and drain it in
 * pieces, then look at the bytes together with bad() and exceeded(). The limit counts bytes as
 * stored, before any decoding, and does not apply to content carried in the record itself. The
 * last test wraps a failing source directly.
 */
#include "shared/bounded_input.h"

#include "shared/base64.h"
#include "shared/file_info.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

// A multiple of 4, so base64 text of exactly this length exists without padding.
constexpr std::uint64_t kLimit = 200000;

class BoundedDocuments : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The random part of the name keeps runs from sharing files. HOME must be set.
        folder_ = fs::path(std::getenv("HOME")) / fs::unique_path("bounded-%%%%%%%%");
        fs::create_directories(folder_);
    }

    void TearDown() override { fs::remove_all(folder_); }

    fs::path write(const std::string &name, const std::string &bytes) const
    {
        const fs::path path = folder_ / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the path is returned.
        std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }

    fs::path folder_;
};

// Reads the stream to its end or its failure in pieces, as the signers do.
std::string drain(std::istream &input)
{
    std::string bytes;
    std::vector<char> piece(4096);
    while (input) {
        input.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The last read is usually short and sets the fail state, yet its bytes count, so gcount()
        // decides how much is kept. The stream is left failed, and callers must clear() it before
        // they seek.
        bytes.append(piece.data(), static_cast<std::size_t>(input.gcount()));
    }
    return bytes;
}

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
}

} // namespace

TEST_F(BoundedDocuments, FilesUpToTheLimitReadWholeAndLongerOnesBreakOff)
{
    struct Case
    {
        std::uint64_t size;
        bool exceeded;
    };

    for (const Case test : {Case{1, false},
                            Case{kLimit - 1, false},
                            Case{kLimit, false},
                            Case{kLimit + 1, true},
                            Case{3 * kLimit, true}}) {
        const std::string bytes = pattern(test.size);
        const fs::path file = write("doc.bin", bytes);
        // The first argument is content held in the record, the second a path and the third the
        // name of an encoding, empty for plain bytes.
        const auto input = FileInfo::toRaw(FileInfo("", file.string(), "", "id", ""), kLimit);
        const std::string read = drain(*input);
        EXPECT_EQ(input->exceeded(), test.exceeded) << test.size;
        EXPECT_EQ(input->bad(), test.exceeded) << test.size;
        if (test.exceeded) {
            // How much arrives before the break is left open; it must only stay within the limit
            // and be a true prefix of the file.
            EXPECT_LE(read.size(), kLimit) << test.size;
            EXPECT_EQ(read, bytes.substr(0, read.size())) << test.size;
        } else {
            EXPECT_EQ(read, bytes) << test.size;
        }
    }
}

TEST_F(BoundedDocuments, AFileThatGrowsWhileReadStopsAtTheLimit)
{
    // The file opens at 199990 bytes, under the limit. After half the limit is read it grows to
    // 399990, so a size check at opening alone would miss the excess.
    const fs::path file = write("growing.bin", pattern(kLimit - 10));
    const auto input = FileInfo::toRaw(FileInfo("", file.string(), "", "id", ""), kLimit);
    std::vector<char> piece(kLimit / 2);
    ASSERT_TRUE(input->read(piece.data(), static_cast<std::streamsize>(piece.size())));
    std::ofstream(file.string(), std::ios::binary | std::ios::app) << pattern(kLimit);

    EXPECT_LE(piece.size() + drain(*input).size(), kLimit);
    EXPECT_TRUE(input->exceeded());
    EXPECT_TRUE(input->bad());
    // Once broken off, it stays so: no seek back to read it again.
    input->clear();
    // The flags were just cleared, so a failure here comes from the seek itself.
    input->seekg(0);
    EXPECT_TRUE(input->fail());
}

TEST_F(BoundedDocuments, SeeksWithinTheLimitReadAgain)
{
    const std::string bytes = pattern(kLimit);
    const auto input =
        FileInfo::toRaw(FileInfo("", write("doc.bin", bytes).string(), "", "id", ""), kLimit);
    EXPECT_EQ(drain(*input), bytes);
    // Draining left the end and fail flags set, and seekg does nothing while the fail flag stands.
    input->clear();
    input->seekg(0, std::ios::end);
    EXPECT_EQ(static_cast<std::uint64_t>(input->tellg()), kLimit);
    input->seekg(5);
    EXPECT_EQ(static_cast<std::uint64_t>(input->tellg()), 5u);
    EXPECT_EQ(drain(*input), bytes.substr(5));
    EXPECT_FALSE(input->exceeded());
}

TEST_F(BoundedDocuments, ConvertedFilesCountTheTextAsRead)
{
    // Base64 text of the limit decodes to less, yet one character more passes the limit.
    const std::string raw = pattern(kLimit / 4 * 3);
    const std::string text = base64::encode(raw);
    ASSERT_EQ(text.size(), kLimit);
    const auto whole =
        FileInfo::toRaw(FileInfo("", write("a.b64", text).string(), "base64", "id", ""), kLimit);
    EXPECT_EQ(drain(*whole), raw);
    EXPECT_FALSE(whole->exceeded());

    // A whole group is added so that the text stays valid base64. It has 200004 characters but
    // would decode to 150003 bytes, so only a count of the text finds the excess, here even before
    // the first read.
    const auto longer = FileInfo::toRaw(
        FileInfo("", write("b.b64", text + "QUJD").string(), "base64", "id", ""), kLimit);
    EXPECT_TRUE(longer->exceeded());
    EXPECT_EQ(drain(*longer), "");
    EXPECT_TRUE(longer->bad());
}

TEST_F(BoundedDocuments, ContentInTheRecordIsServedAsItIs)
{
    const std::string text = base64::encode(pattern(300));
    // The 300 decoded bytes pass a limit of 10, as no file is read.
    const auto input = FileInfo::toRaw(FileInfo(text, "", "base64", "id", ""), 10);
    EXPECT_EQ(drain(*input), pattern(300));
    EXPECT_FALSE(input->exceeded());
}

namespace {

// A source whose reads fail after its first bytes, as a file on a failing disk does.
class FailingSource final : public std::istream
{
public:
    FailingSource()
        : std::istream(nullptr)
    {
        // The base class is built before buffer_, so it starts with no buffer and in a bad state.
        // Setting the buffer here also clears that state.
        rdbuf(&buffer_);
    }

private:
    class Buffer final : public std::streambuf
    {
    public:
        Buffer() { setg(bytes_, bytes_, bytes_ + 3); }

    protected:
        // Called once the three bytes are used up. The istream read functions catch the exception
        // and set badbit.
        int_type underflow() override { throw std::ios_base::failure("read"); }

    private:
        char bytes_[3] = {'a', 'b', 'c'};
    };

    Buffer buffer_;
};

} // namespace

TEST(BoundedInput, SourceFailuresAreNoExcess)
{
    // The limit of 10 lies above the three bytes available, so it cannot be what ends the read.
    BoundedInput input(std::make_unique<FailingSource>(), 10);
    const std::string read = drain(input);
    // Passes whether or not the bytes before the failure are delivered, but not if others appear.
    EXPECT_EQ(read, std::string("abc").substr(0, read.size()));
    EXPECT_TRUE(input.bad());
    EXPECT_FALSE(input.exceeded());
}
