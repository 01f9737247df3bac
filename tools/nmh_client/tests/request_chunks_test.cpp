/*
 * Sends requests through the whole chunk path: client::splitRequest or DocumentRequest makes the
 * chunks, joinAll() passes them through JSON into a ChunkStore, and the joined request is compared
 * with what was sent. Plain request data comes back in the message itself, while a document comes
 * back as a record that names a content file. The fixture gives each test its own store below a
 * temporary folder.
 */
#include "nmh_client/request_chunks.h"

#include "nmh_client/reply_assembler.h"
#include "session/chunk_store.h"
#include "session/reply_cutter.h"
#include "shared/crypto_file.h"
#include "testing/severity_log.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvalen::plugin;
using client::DocumentRequest;
namespace fs = boost::filesystem;
using MessagePtr = boost::shared_ptr<format::Message>;

namespace {

class RequestChunksTest : public ::testing::Test
{
protected:
    // The function given to the store answers the largest std::uintmax_t for any path, so its
    // answer does not depend on the disk the tests run on.
    RequestChunksTest()
        : root(fs::temp_directory_path() / fs::unique_path("nmh-client-%%%%-%%%%"))
        , store(ChunkStore::Settings{root, [](const fs::path &) { return ~std::uintmax_t(0); }})
    {}

    ~RequestChunksTest() override
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    /// Hands every chunk to the store, as the host does with each frame it reads (through the
    /// JSON text, so the frames are what goes over the wire); the joined request.
    MessagePtr joinAll(const std::vector<format::Message> &chunks)
    {
        MessagePtr joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // The store must return null until the last chunk. With no chunks, or with one
            // lacking, the result stays null, so callers assert it before they use it.
            EXPECT_FALSE(joined) << "joined before chunk " << i + 1;
            auto received = boost::make_shared<format::Message>();
            format::from_json(format::to_json(chunks[i]), *received);
            joined = store.join(received);
        }
        return joined;
    }

    static format::Message request(std::string data)
    {
        return client::makeRequest("system", "echo", "request-1", std::move(data));
    }

    static std::string readFile(const fs::path &file)
    {
        // Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty
        // string, which then fails the comparison in the test.
        fs::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Must stay declared before the store: members are initialised in this order, and the store's
    // settings take the path from here.
    fs::path root;
    ChunkStore store;
};

} // namespace

TEST_F(RequestChunksTest, ARequestThatFitsIsSentWhole)
{
    const auto chunks = client::splitRequest(request("{\"a\":1}"));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].meta.chunks, "");
    EXPECT_EQ(chunks[0].method.data, "{\"a\":1}");
}

TEST_F(RequestChunksTest, ChunksNeverCutAUtf8SequenceAndTheStoreJoinsThem)
{
    std::string data;
    while (data.size() < 5000) {
        data += "{\"текст\":\"Документ\xF0\x9F\x94\x91\"},";
    }
    // The limit of 7 bytes forces short chunks: a chunk that starts with four two-byte Cyrillic
    // letters may hold three of them, 6 bytes, because a seventh byte would be half a letter.
    for (const std::size_t piece : {std::size_t(7), std::size_t(64), std::size_t(1000)}) {
        const auto chunks = client::splitRequest(request(data), piece);
        ASSERT_GT(chunks.size(), 1u);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].id, "request-1");
            EXPECT_EQ(chunks[i].meta.chunk, std::to_string(i + 1));
            EXPECT_EQ(chunks[i].meta.chunks, std::to_string(chunks.size()));
            EXPECT_LE(chunks[i].method.data.size(), piece);
            EXPECT_TRUE(client::isValidUtf8(chunks[i].method.data)) << "chunk " << i + 1;
        }
        const auto joined = joinAll(chunks);
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->error, "");
        EXPECT_TRUE(joined->method.data == data) << piece;
        // The next round sends the same id, request-1, so this one is removed from the store
        // first.
        store.removeCatalog(*joined);
    }
}

TEST_F(RequestChunksTest, TheDocumentGoesToAContentFileOfTheRightBytes)
{
    orvalen::plugin::testing::SeverityLog logs;

    // The sizes cover a document smaller than a piece, one with a rest (1000 = 3 * 300 + 100), one
    // that divides evenly (900 = 3 * 300) and a longer one (100000 = 32 * 3072 + 1696).
    const struct
    {
        std::uint64_t bytes;
        std::size_t piece;
        bool digest;
    } cases[] = {
        {1, 300, false},
        {1000, 300, false},
        {900, 300, true},
        {100000, 3 * 1024, true},
    };

    int run = 0;
    for (const auto &test : cases) {
        DocumentRequest::Settings settings;
        settings.request = request({});
        settings.request.id = "document-" + std::to_string(++run);
        settings.documentBytes = test.bytes;
        settings.pieceBytes = test.piece;
        settings.withDigest = test.digest;
        const DocumentRequest document(settings);
        std::vector<format::Message> chunks;
        // Chunk numbers start at 1 and include count().
        for (std::size_t i = 1; i <= document.count(); ++i) {
            chunks.push_back(document.chunk(i));
        }
        const auto joined = joinAll(chunks);
        ASSERT_TRUE(joined) << test.bytes;
        ASSERT_EQ(joined->error, "") << joined->errorMessage;
        const std::string &data = joined->method.data;
        ASSERT_EQ(data.rfind("{\"files\":[", 0), 0u) << data;
        ASSERT_EQ(data.substr(data.size() - 2), "]}");
        // Takes the single record out of the array: the opening {"files":[ has 10 characters and
        // the closing ]} has 2, which makes the 12 subtracted from the size.
        const auto record =
            crypto::format::from_json<crypto::format::File>(data.substr(10, data.size() - 12));
        EXPECT_EQ(record.name, "document.bin");
        EXPECT_EQ(record.contentEncoding, "temp");
        EXPECT_EQ(record.content, "");
        EXPECT_TRUE(readFile(record.path) == document.content(0, test.bytes)) << test.bytes;
        if (test.digest) {
            EXPECT_NE(
                logs.text().find("nmh: checksums for uuid: " + settings.documentId + " equal"),
                std::string::npos)
                << logs.text();
        }
        store.removeCatalog(*joined);
    }
    // Covers all the cases above, including those sent without a digest.
    EXPECT_EQ(logs.text().find("not equal"), std::string::npos);
}

TEST_F(RequestChunksTest, ASourceFileIsSentAsTheDocumentInItsOwnRequest)
{
    std::string bytes(100001, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first term repeats every 256 bytes, and a piece of 3072 bytes is 12 such periods, so
        // with that term alone all full pieces would be equal and a swap would go unnoticed.
        // Adding i / 1000 makes them differ.
        bytes[i] = static_cast<char>((i * 17 + i / 1000) & 0xFF);
    }
    const fs::path source = root / "source.bin";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before DocumentRequest opens it.
    fs::ofstream(source, std::ios::binary) << bytes;

    DocumentRequest::Settings settings;
    settings.request = request({});
    settings.sourceFile = source.string();
    settings.pieceBytes = 3 * 1024;
    settings.prefix = "{\"file\":";
    settings.suffix = ",\"algorithm\":\"sha1\"}";
    const DocumentRequest document(settings);
    std::vector<format::Message> chunks;
    for (std::size_t i = 1; i <= document.count(); ++i) {
        chunks.push_back(document.chunk(i));
    }
    const auto joined = joinAll(chunks);
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->error, "") << joined->errorMessage;
    const std::string &data = joined->method.data;
    ASSERT_EQ(data.rfind(settings.prefix, 0), 0u) << data;
    // What lies between prefix and suffix is the file record alone, so both lengths are taken off.
    const std::string record = data.substr(
        settings.prefix.size(), data.size() - settings.prefix.size() - settings.suffix.size());
    EXPECT_EQ(data.substr(data.size() - settings.suffix.size()), settings.suffix);
    const auto file = crypto::format::from_json<crypto::format::File>(record);
    EXPECT_TRUE(readFile(file.path) == bytes);
    store.removeCatalog(*joined);

    settings.sourceFile = (root / "missing.bin").string();
    // A missing source file is reported when the request is constructed, before any chunk is asked
    // for.
    EXPECT_THROW(DocumentRequest{settings}, std::runtime_error);
}

TEST_F(RequestChunksTest, DefaultDocumentChunksStayBelowOneMebibyte)
{
    DocumentRequest::Settings settings;
    settings.request = request({});
    settings.documentBytes = 3u << 20;
    const DocumentRequest document(settings);
    EXPECT_EQ(document.count(), 4u + 5u);
    for (std::size_t i = 1; i <= document.count(); ++i) {
        // Measures the whole JSON frame, not just its data, because the limit applies to the text
        // that is sent.
        EXPECT_LE(format::to_json(document.chunk(i)).size(), ReplyCutter::maxFrameSize) << i;
    }
    EXPECT_THROW(document.chunk(0), std::out_of_range);
    EXPECT_THROW(document.chunk(document.count() + 1), std::out_of_range);
    // The 3 MiB document was accepted above, so this refusal comes from the piece size: 1000
    // leaves a rest when divided by three, while the accepted 300 and 3072 do not. 999 leaves none
    // either, which puts the second refusal down to the empty document.
    settings.pieceBytes = 1000;
    EXPECT_THROW(DocumentRequest{settings}, std::invalid_argument);
    settings.pieceBytes = 999;
    settings.documentBytes = 0;
    EXPECT_THROW(DocumentRequest{settings}, std::invalid_argument);
}
