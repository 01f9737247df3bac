/*
 * Pins down how a ChunkStore turns the numbered chunks of a request back into one message, using
 * real folders and files under a unique temporary root. The fixture owns that root and one store;
 * chunk() builds messages, sendAll() feeds them to join() in order, and the tests look at the
 * returned message, the files left and the log. An empty result from join() means that more chunks
 * are expected, while a refusal comes back as a copy of the message with a code. Free space, idle
 * limit and clock can be set through Settings, so limits are reached without filling a disk.
 */
#include "session/chunk_store.h"

#include "shared/base64.h"
#include "shared/crypto_file.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"
#include "testing/severity_log.h"

#include <QCryptographicHash>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;
using orvalen::plugin::testing::SeverityLog;
using MessagePtr = boost::shared_ptr<format::Message>;

namespace {

// Goes into meta.id, which ties chunks to one document inside a request. Chunks with an empty
// meta.id carry the request's own text.
const char *const kDoc = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char *const kDoc2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string readFile(const fs::path &file)
{
    // A file that cannot be opened reads as an empty string, so a missing content file shows up as
    // a failed comparison.
    fs::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t regularFiles(const fs::path &folder)
{
    std::size_t count = 0;
    // A missing folder counts as 0 files, so a test can check that nothing was written without
    // knowing whether the folder was made; the iterator below would throw on it.
    if (!fs::is_directory(folder)) {
        return 0;
    }
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        count += fs::is_regular_file(entry.status()) ? 1 : 0;
    }
    return count;
}

// GoogleTest builds a new fixture for each test, so every test gets its own root and starts
// without a store.
class ChunkStoreTest : public ::testing::Test
{
protected:
    // Only picks a name, with random digits for the percent signs. The folder is not created here:
    // the store has to make it with the right mode, and one test puts a link in its place first.
    ChunkStoreTest()
        : root(fs::temp_directory_path() / fs::unique_path("chunks-%%%%-%%%%"))
    {}

    ~ChunkStoreTest() override
    {
        // The store goes first, because its destruction removes its own folder and must not meet
        // files already deleted under it. Errors from the cleanup are swallowed, as a destructor
        // must not throw.
        store.reset();
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    /// One store per process, as in the host: the previous one goes first.
    ChunkStore &make(std::uintmax_t freeSpace = 0x100000000ull)
    {
        // Without this the new store would be constructed while the old one still lives, since the
        // assignment below destroys the old one last.
        store.reset();
        // The free space is whatever the caller passed, for any path. The default 0x100000000 is 4
        // GiB, above the three that the store asks for.
        store = std::make_unique<ChunkStore>(
            ChunkStore::Settings{root, [freeSpace](const fs::path &) { return freeSpace; }});
        return *store;
    }

    // A number or count of 0 leaves its field empty, which is how tests build a message that is no
    // chunk, or fill in raw number texts afterwards.
    static MessagePtr chunk(const std::string &id,
                            int number,
                            int count,
                            const std::string &data,
                            const std::string &documentId = {},
                            const std::string &encoding = {})
    {
        auto message = boost::make_shared<format::Message>(format::messageTemplate);
        message->id = id;
        message->module.type = "crypto";
        message->method.type = "signature";
        message->method.data = data;
        message->meta.chunk = number ? std::to_string(number) : "";
        message->meta.chunks = count ? std::to_string(count) : "";
        message->meta.id = documentId;
        message->meta.content.transferEncoding = encoding;
        return message;
    }

    /// Sends every piece in order and returns what the last one gave; earlier ones must
    /// give nothing.
    MessagePtr sendAll(const std::string &id,
                       const std::vector<std::pair<std::string, std::string>> &pieces,
                       const std::string &encoding = {})
    {
        // Numbers run from 1 through the whole request, across the documents in it, so a piece's
        // place in the list decides its number and the list size is the count.
        const int count = static_cast<int>(pieces.size());
        for (int i = 0; i + 1 < count; ++i) {
            // With base64 each piece is encoded on its own, so a chunk in the middle may end in
            // padding, as separately encoded transfers do.
            const auto got = store->join(
                chunk(id,
                      i + 1,
                      count,
                      encoding == "base64" ? base64::encode(pieces[i].first) : pieces[i].first,
                      pieces[i].second,
                      encoding));
            EXPECT_FALSE(got) << "chunk " << i + 1 << " gave " << (got ? got->error : "");
        }
        // The list must not be empty, as back() needs an element. With 3 pieces the loop has sent
        // chunks 1 and 2, and chunk 3 goes out here.
        const auto &last = pieces.back();
        return store->join(chunk(id,
                                 count,
                                 count,
                                 encoding == "base64" ? base64::encode(last.first) : last.first,
                                 last.second,
                                 encoding));
    }

    fs::path root;
    // Null until make() runs or a test builds a store with Settings of its own.
    std::unique_ptr<ChunkStore> store;
};

} // namespace

TEST_F(ChunkStoreTest, MessagesThatAreNoChunksPassThroughAndWriteNothing)
{
    make();
    // No count and a count of 1 both mean a whole message.
    for (const char *chunks : {"", "1"}) {
        auto message = chunk("plain", 0, 0, "data");
        message->meta.chunks = chunks;
        // Compares pointers: the very same message object comes back, not an equal copy.
        EXPECT_EQ(store->join(message), message);
        EXPECT_FALSE(store->isDecoded(message));
    }
    // catalog() only names the folder of a request, so asking for it does not create it.
    EXPECT_FALSE(fs::exists(store->catalog("plain")));
}

TEST_F(ChunkStoreTest, ThreeChunksJoinAtTheLastAndTheFolderIsPrivate)
{
    make();
    SeverityLog logs;
    const auto joined = sendAll("r1", {{"{\"a\":", ""}, {"\"bc", ""}, {"d\"}", ""}});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->error, "");
    EXPECT_EQ(joined->method.data, "{\"a\":\"bcd\"}");
    // With the chunk fields cleared the result counts as a plain message and would pass through
    // join() unchanged from now on.
    EXPECT_EQ(joined->meta.chunk, "");
    EXPECT_EQ(joined->meta.chunks, "");
    EXPECT_EQ(joined->id, "r1");
    EXPECT_TRUE(store->isDecoded(joined));
    EXPECT_NE(logs.text().find("info: nmh: got last chunk: 3, real chunks count: 3"),
              std::string::npos);
    // The file name is made of the chunk number and the count, here 2 of 3, and the size is that
    // of the second piece: a quote, b and c.
    EXPECT_NE(logs.text().find("info: nmh: written chunk id: \"r1\", file: \"2.3.data\", size: 3"),
              std::string::npos);
    for (const fs::path &folder : {root, store->processFolder(), store->catalog("r1")}) {
        struct stat info
        {};

        // lstat() looks at the entry itself, so a link put in place of a folder would be seen as a
        // link. The mask keeps the permission bits, and 0700 leaves access to the owner alone.
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(ChunkStoreTest, AMissingChunkGivesAnErrorCopyWith20024)
{
    make();
    EXPECT_FALSE(store->join(chunk("r2", 1, 3, "a")));
    // The arrival of the last number starts the join, not the number of chunks received: chunk 3
    // of 3 comes with only chunk 1 stored, and the gap at 2 is the error.
    const auto copy = store->join(chunk("r2", 3, 3, "c"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->code, "20024");
    EXPECT_EQ(copy->error, "Ошибка при формировании файла");
    EXPECT_EQ(copy->errorMessage, "20024 Application 'Ошибка при формировании файла'");
    EXPECT_EQ(copy->method.data, "");
    // The copy empties the data but keeps the chunk count of the message it answers.
    EXPECT_EQ(copy->meta.chunks, "3");
}

TEST_F(ChunkStoreTest, FreeSpaceMustExceedThreeGibibytes)
{
    // Exactly the required amount is still refused, and one byte more is accepted, so the
    // comparison is strict.
    make(ChunkStore::requiredFreeSpace);
    const auto refused = store->join(chunk("r3", 1, 2, "a"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, "20019");
    EXPECT_EQ(refused->error, "Недостаточно свободного места на диске");
    // The space is checked before the request's folder is made, so a refusal leaves nothing to
    // clean up.
    EXPECT_FALSE(fs::exists(store->catalog("r3")));

    make(ChunkStore::requiredFreeSpace + 1);
    EXPECT_FALSE(store->join(chunk("r3", 1, 2, "a")));
    EXPECT_TRUE(fs::exists(store->catalog("r3")));
}

TEST_F(ChunkStoreTest, FiveChunkBase64DocumentGoesToItsOwnContentFile)
{
    make();
    SeverityLog logs;
    // The byte 0xFF cannot occur in UTF-8, so the file matches only if the content is carried as
    // bytes, not as text.
    const std::string content = "Документ \"один\"\n\x01\xff binary";
    const std::string encoded = base64::encode(content);
    // The content is cut at places that are no base64 group boundary.
    const std::string part1 = encoded.substr(0, 5);
    // Five characters are one whole group and one character of the next. The seven here bring the
    // run to 12, three groups, so neither part decodes alone but the two together do.
    const std::string part2 = encoded.substr(5, 7);
    const std::string part3 = encoded.substr(12);
    QCryptographicHash md5(QCryptographicHash::Md5);
    // The digest is taken over the base64 text of the content pieces, not over the decoded bytes,
    // and leaves out the record's JSON around them.
    md5.addData(part1.data(), static_cast<int>(part1.size()));
    md5.addData(part2.data(), static_cast<int>(part2.size()));
    md5.addData(part3.data(), static_cast<int>(part3.size()));
    const std::string digest = md5.result().toHex().toStdString();

    // The first document chunk ends just after the opening quote of the content and the last one
    // starts with its closing quote. The chunks between them are pure content, which lets the
    // store move it to a file and keep the rest as the record.
    const auto joined =
        sendAll("r4",
                {{"{\"files\":[", ""},
                 {"{\"name\":\"a.txt\",\"contentEncoding\":\"base64\",\"content\":\"", kDoc},
                 {part1, kDoc},
                 {part2, kDoc},
                 {part3, kDoc},
                 {"\",\"hash\":{\"algorithm\":\"md5\",\"value\":\"" + digest + "\"}}", kDoc},
                 {"]}", ""}});
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->error, "");
    const std::string &data = joined->method.data;
    ASSERT_EQ(data.rfind("{\"files\":[", 0), 0u) << data;
    ASSERT_EQ(data.substr(data.size() - 2), "]}");
    // The request's opening text is 10 characters long and its closing text 2, so taking 12 off
    // the size leaves just the record.
    const auto record =
        crypto::format::from_json<crypto::format::File>(data.substr(10, data.size() - 12));
    EXPECT_EQ(record.name, "a.txt");
    // The encoding changes from base64 to temp: the content field is empty and path names the file
    // that holds the decoded bytes.
    EXPECT_EQ(record.contentEncoding, "temp");
    EXPECT_EQ(record.content, "");
    EXPECT_EQ(fs::path(record.path).filename(), "a.txt");
    // The file lies two levels below the request's catalog, in a folder between them, so its name
    // can stay the one the document gave.
    EXPECT_EQ(fs::path(record.path).parent_path().parent_path(), store->catalog("r4"));
    EXPECT_EQ(readFile(record.path), content);
    EXPECT_NE(logs.text().find("info: nmh: checksums for uuid: " + std::string(kDoc)
                               + " equal, value: " + digest + ", algorithm: md5"),
              std::string::npos)
        << logs.text();
}

TEST_F(ChunkStoreTest, DigestInUpperCaseIsLoggedAsNotEqualAndTheJoinGoesOn)
{
    make();
    SeverityLog logs;
    QCryptographicHash md5(QCryptographicHash::Md5);
    md5.addData("xyz", 3);
    // The digest itself is right and only its letters differ in case, so the warning shows that
    // the comparison is case-sensitive.
    const std::string upper = md5.result().toHex().toUpper().toStdString();
    // The empty last piece belongs to no document. It keeps the document run from being the last
    // one, which would stay inline and get no content file.
    const auto joined =
        sendAll("r5",
                {{"{\"name\":\"n\",\"content\":\"", kDoc},
                 {"xyz", kDoc},
                 {"\",\"hash\":{\"algorithm\":\"md5\",\"value\":\"" + upper + "\"}}", kDoc},
                 {"", ""}});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->error, "");
    EXPECT_NE(logs.text().find("warning: nmh: checksums for uuid: " + std::string(kDoc)
                               + " not equal, expected: " + upper),
              std::string::npos);
}

TEST_F(ChunkStoreTest, TwoDocumentsWithOneNameKeepTheirOwnContent)
{
    make();
    // Both runs have the same file name, so only their document ids can keep them apart. The
    // commas and brackets between the records come from the request's own chunks and from the head
    // of the second run.
    const auto joined = sendAll("r6",
                                {{"[", ""},
                                 {"{\"name\":\"same.txt\",\"content\":\"", kDoc},
                                 {"first", kDoc},
                                 {"\"}", kDoc},
                                 {",{\"name\":\"same.txt\",\"content\":\"", kDoc2},
                                 {"second", kDoc2},
                                 {"\"}", kDoc2},
                                 {"]", ""}});
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->error, "");
    std::vector<crypto::format::File> records;
    format::from_json(joined->method.data, records);
    ASSERT_EQ(records.size(), 2u) << joined->method.data;
    // The names are equal, so the paths can differ only in their folders.
    EXPECT_NE(records[0].path, records[1].path);
    EXPECT_EQ(readFile(records[0].path), "first");
    EXPECT_EQ(readFile(records[1].path), "second");
}

TEST_F(ChunkStoreTest, ShortDocumentRunsAndRequestDataStayInline)
{
    make();
    // This document has only a head and a tail chunk, with no chunk of pure content between them,
    // so its record stays in the request text as it came.
    const auto joined = sendAll("r7",
                                {{"{\"d\":[", ""},
                                 {"{\"name\":\"x\",", kDoc},
                                 {"\"content\":\"q\"}", kDoc},
                                 {",", ""},
                                 {"1", ""},
                                 {"]}", ""}});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->method.data, "{\"d\":[{\"name\":\"x\",\"content\":\"q\"},1]}");
    // One file for each of the 6 chunks, and no content file besides them.
    EXPECT_EQ(regularFiles(store->catalog("r7")), 6u);
}

TEST_F(ChunkStoreTest, Base64ChunkedRequestIsDecodedOnce)
{
    make();
    // The request text itself looks like base64: decoding it twice would change it.
    const std::string text = "QUJD";
    // The text is cut into Q and UJD and each part is encoded for the transfer. One decoding gives
    // QUJD back; a second one would give ABC.
    const auto joined = sendAll("r8", {{text.substr(0, 1), ""}, {text.substr(1), ""}}, "base64");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->method.data, text);
    // The transfer encoding on the joined message still says base64, so isDecoded() is what tells
    // a caller not to decode the data again.
    EXPECT_TRUE(store->isDecoded(joined));
    EXPECT_EQ(joined->meta.content.transferEncoding, "base64");
}

TEST_F(ChunkStoreTest, JoinFailuresAreAnsweredWithAnErrorCopy)
{
    make();
    // Bad base64 is found when the chunk arrives: the first of two already gets the answer.
    const auto badBase64 = store->join(chunk("r9", 1, 2, "%%%", "", "base64"));
    ASSERT_TRUE(badBase64);
    EXPECT_EQ(badBase64->code, "20024");
    EXPECT_NE(badBase64->errorMessage.find("20024 Application"), std::string::npos);

    // sendAll() expects nothing from the first three pieces, so the broken record is reported only
    // at the last one, with the parser's text in errorMessage.
    const auto badRecord =
        sendAll("r10", {{"{\"name\":", kDoc}, {"x", kDoc}, {"not json", kDoc}, {"", ""}});
    ASSERT_TRUE(badRecord);
    EXPECT_EQ(badRecord->code, "20024");
    EXPECT_NE(badRecord->errorMessage.find("JSON parse error"), std::string::npos)
        << badRecord->errorMessage;
}

TEST_F(ChunkStoreTest, BadNumbersAndNamesAreRefusedAndNothingIsWritten)
{
    make();

    // The number must be plain digits from 1 to the count, so 0 and 4 of 3 fail, and so do a sign,
    // a space, a trailing letter, an empty number and a count too large for 64 bits. Request ids
    // must not be empty, a dot name or contain a separator or colon, as they name folders.
    // Document ids may not even contain a dot.
    const struct
    {
        const char *id;
        const char *chunk;
        const char *chunks;
        const char *documentId;
    } cases[] = {
        {"n1", "0", "3", ""},
        {"n2", "4", "3", ""},
        {"n3", "abc", "3", ""},
        {"n4", "-1", "3", ""},
        {"n5", " 1", "3", ""},
        {"n6", "1", "3x", ""},
        {"n7", "1", "99999999999999999999", ""},
        {"n8", "", "3", ""},
        {"", "1", "3", ""},
        {".", "1", "3", ""},
        {"..", "1", "3", ""},
        {"a/b", "1", "3", ""},
        {"..\\x", "1", "3", ""},
        {"c:x", "1", "3", ""},
        {"n9", "1", "3", "a.b"},
        {"n10", "1", "3", "../x"},
        {"n11", "1", "3", "x/y"},
        {"n12", "1", "3", "x\\y"},
    };

    for (const auto &c : cases) {
        // Built with 0 and 0, so that both number fields start empty and take the raw texts of the
        // case, which an int could not express.
        auto message = chunk(c.id, 0, 0, "payload", c.documentId);
        message->meta.chunk = c.chunk;
        message->meta.chunks = c.chunks;
        const auto copy = store->join(message);
        ASSERT_TRUE(copy) << c.id << " " << c.chunk << " " << c.documentId;
        EXPECT_EQ(copy->code, "20024") << c.id << " " << c.chunk;
        EXPECT_EQ(copy->method.data, "");
    }
    // Counts below the whole root, because a file written through a bad id could lie outside the
    // folder that its catalog would have.
    EXPECT_EQ(regularFiles(root), 0u);

    // The chunk count must stay the same over a request.
    EXPECT_FALSE(store->join(chunk("n13", 1, 3, "a")));
    // The number 2 is valid under either count, so the change from 3 to 4 alone causes the
    // refusal. The chunk stored before stays where it is.
    const auto changed = store->join(chunk("n13", 2, 4, "b"));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->code, "20024");
    EXPECT_EQ(regularFiles(store->catalog("n13")), 1u);
}

TEST_F(ChunkStoreTest, ChunkNumbersWithLeadingZerosAreRefusedNamingTheField)
{
    make();

    const struct
    {
        const char *chunk;
        const char *chunks;
        const char *field;
    } cases[] = {
        {"05", "12", "meta.chunk \"05\""},
        {"01", "3", "meta.chunk \"01\""},
        {"00", "3", "meta.chunk \"00\""},
        {"1", "03", "meta.chunks \"03\""},
        {"3", "03", "meta.chunks \"03\""},
        {"1", "01", "meta.chunks \"01\""},
    };

    int n = 0;
    // Every case gets a request id of its own, so the files counted at the end of a turn are those
    // of that turn.
    for (const auto &c : cases) {
        const std::string id = "zero" + std::to_string(++n);
        // Two chunks of the request are already stored under their plain numbers.
        EXPECT_FALSE(store->join(chunk(id, 1, 12, "a")));
        EXPECT_FALSE(store->join(chunk(id, 2, 12, "b")));
        auto message = chunk(id, 0, 0, "payload");
        message->meta.chunk = c.chunk;
        message->meta.chunks = c.chunks;
        const auto copy = store->join(message);
        ASSERT_TRUE(copy) << c.chunk << " of " << c.chunks;
        EXPECT_EQ(copy->code, "20024") << c.chunk << " of " << c.chunks;
        // Five of the six cases also name a count other than the 12 of the stored chunks, which is
        // refused in its own right. Finding the field with its raw text shows that the leading
        // zero was the reason.
        EXPECT_NE(copy->errorMessage.find(c.field), std::string::npos) << copy->errorMessage;
        EXPECT_EQ(copy->method.data, "");
        // Still the two chunks stored above: the refused one neither added a file nor replaced
        // one.
        EXPECT_EQ(regularFiles(store->catalog(id)), 2u) << c.chunk << " of " << c.chunks;
    }
}

TEST_F(ChunkStoreTest, TwoChunksOfOneNumberDoNotStandInForAMissingOne)
{
    make();
    // Chunk 2 never comes; chunk 3 comes for two documents.
    EXPECT_FALSE(store->join(chunk("twice", 1, 4, "{\"a\":")));
    EXPECT_FALSE(store->join(chunk("twice", 3, 4, "x", kDoc)));
    EXPECT_FALSE(store->join(chunk("twice", 3, 4, "y", kDoc2)));
    // Four files are now stored for a count of 4, namely 1, 3, 3 and 4. Comparing totals would
    // take the request for complete, so the numbers themselves have to be checked.
    const auto copy = store->join(chunk("twice", 4, 4, "1}"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->code, "20024");
    EXPECT_EQ(copy->method.data, "");
}

TEST_F(ChunkStoreTest, ADocumentNameThatLeavesTheCatalogIsRefused)
{
    make();
    // These names come from the record's JSON, not from the message fields, so they are known only
    // when the record is read at the join.
    for (const char *name : {"../escape", "a/b", "..", "c:d"}) {
        const auto joined =
            sendAll("d1",
                    {{std::string("{\"name\":\"") + name + "\",\"content\":\"", kDoc},
                     {"abc", kDoc},
                     {"\"}", kDoc},
                     {"", ""}});
        ASSERT_TRUE(joined) << name;
        EXPECT_EQ(joined->code, "20024") << name;
        // The id d1 is used again in the next turn, so its catalog has to go first.
        store->removeCatalog(*joined);
    }
    // Destroying the store finishes its deletions; counting files before that could still meet
    // removed catalogs on their way out.
    store.reset();
    EXPECT_FALSE(fs::exists(root / "escape"));
    EXPECT_EQ(regularFiles(root), 0u);
}

TEST_F(ChunkStoreTest, ARootThatIsALinkOrForeignIsRefused)
{
    const fs::path real = root.string() + "-real";
    fs::create_directories(real);
    // The link takes the root's place before the store exists, so the store finds a folder it did
    // not make.
    fs::create_directory_symlink(real, root);
    make();
    const auto viaLink = store->join(chunk("l1", 1, 2, "a"));
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(viaLink->code, "20024");
    // Looks in the link's target, where a store that followed the link would have written.
    EXPECT_EQ(regularFiles(real), 0u);
    store.reset();
    // Removes the link only; the real folder needs its own call.
    fs::remove(root);
    fs::remove_all(real);

    fs::create_directories(root);
    // Only root may give a folder to another user. Without root the test is reported as skipped,
    // although the link part above has run and its failures still count.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    } else {
        GTEST_SKIP() << "another user's folder needs root to make";
    }
    make();
    const auto foreign = store->join(chunk("l2", 1, 2, "a"));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->code, "20024");
    EXPECT_EQ(regularFiles(root), 0u);
}

TEST_F(ChunkStoreTest, StoresOfTwoProcessesLeaveEachOtherAlone)
{
    // No idle watch: a thread of this process would keep the child from starting its own.
    ChunkStore::Settings settings{root, [](const fs::path &) { return 0x100000000ull; }};
    settings.idleLimit = std::chrono::milliseconds(0);
    store = std::make_unique<ChunkStore>(settings);
    EXPECT_FALSE(store->join(chunk("mine", 1, 2, "a")));
    // The name of chunk 1 of 2 that belongs to no document.
    const fs::path mine = store->catalog("mine") / "1.2.data";
    ASSERT_TRUE(fs::exists(mine));
    // A folder of a process that no longer runs is left over; one of a running process is not.
    const fs::path stale = root / "4194999";
    fs::create_directories(stale / "catalogs" / "old");

    // The exit codes tell the failures apart: 2 when join() answered the chunk, 3 when its file is
    // not there. The child's store is destroyed as the function returns, which removes the child's
    // folder.
    const auto child = orvalen::plugin::testing::runInChild([this] {
        ChunkStore::Settings childSettings{
            root, [](const fs::path &) { return std::uintmax_t(0x100000000ull); }};
        childSettings.idleLimit = std::chrono::milliseconds(0);
        ChunkStore other(childSettings);
        if (other.join(chunk("theirs", 1, 2, "b"))) {
            return 2;
        }
        return fs::exists(other.catalog("theirs") / "1.2.data") ? 0 : 3;
    });
    EXPECT_EQ(child.exitCode, 0) << child.errors;
    EXPECT_TRUE(fs::exists(mine));
    // The folder was made after this process's store had stored its chunk, so the child's store is
    // the one that cleared it away.
    EXPECT_FALSE(fs::exists(stale));
    // The child's own folder went with it.
    std::size_t processFolders = 0;
    for (const auto &entry : fs::directory_iterator(root)) {
        (void)entry;
        ++processFolders;
    }
    // Just this process's folder is left under the root.
    EXPECT_EQ(processFolders, 1u);
}

TEST_F(ChunkStoreTest, RemovedCatalogsAreRenamedAwayAndGoneAfterDestruction)
{
    make();
    EXPECT_FALSE(store->join(chunk("rm", 1, 2, "a")));
    // Only the id of the message matters here, so one without chunk numbers or data will do.
    store->removeCatalog(*chunk("rm", 0, 0, ""));
    EXPECT_FALSE(fs::exists(store->catalog("rm")));
    // The same id starts afresh at once.
    EXPECT_FALSE(store->join(chunk("rm", 1, 2, "b")));
    const auto joined = store->join(chunk("rm", 2, 2, "c"));
    ASSERT_TRUE(joined);
    // The b is from the second round. An a here would mean that the removed chunk 1 had been used
    // again.
    EXPECT_EQ(joined->method.data, "bc");
    // Copied now, because after the reset there is no store left to ask.
    const fs::path folder = store->processFolder();
    store.reset();
    EXPECT_FALSE(fs::exists(folder));
}

TEST(ChunkStoreDefaults, TheRootIsTheEditionsFolderInThePrivateTemporaryFolder)
{
    // Without a user configuration: the own edition.
    EXPECT_EQ(ChunkStore::defaultSettings().root, PathRegistry::tempDir() / "orvalen.plugin");
    // The store lives only inside the lambda. The path is copied into the result before the store
    // is destroyed, so the check after it sees what destruction left.
    const fs::path folder = [] {
        ChunkStore store;
        EXPECT_TRUE(fs::is_directory(store.processFolder()));
        return store.processFolder();
    }();
    EXPECT_FALSE(fs::exists(folder));
}

TEST(ChunkStoreDefaults, WithoutARootChunksAreRefusedAndNothingIsWritten)
{
    // With an empty root, a folder named by the process id would be a relative path and land in
    // the current folder, so that is the place checked at the end.
    const fs::path before = fs::current_path();
    ChunkStore store(ChunkStore::Settings{});
    auto message = boost::make_shared<format::Message>(format::messageTemplate);
    message->id = "x";
    message->meta.chunk = "1";
    message->meta.chunks = "2";
    const auto copy = store.join(message);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->code, "20024");
    EXPECT_FALSE(fs::exists(before / std::to_string(::getpid())));
}

TEST_F(ChunkStoreTest, DigestOfBase64TransferredChunksCoversTheTextsAsTheyCame)
{
    make();
    SeverityLog logs;
    const std::string middle = "abcdef";
    QCryptographicHash md5(QCryptographicHash::Md5);
    // Encodes the middle piece just as sendAll() will, so the digest is over the eight characters
    // sent for abcdef and not over those six letters.
    const std::string sent = base64::encode(middle);
    md5.addData(sent.data(), static_cast<int>(sent.size()));
    const std::string digest = md5.result().toHex().toStdString();
    const auto joined =
        sendAll("b64",
                {{"{\"name\":\"m\",\"content\":\"", kDoc},
                 {middle, kDoc},
                 {"\",\"hash\":{\"algorithm\":\"md5\",\"value\":\"" + digest + "\"}}", kDoc},
                 {"", ""}},
                "base64");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->error, "");
    EXPECT_NE(logs.text().find("nmh: checksums for uuid: " + std::string(kDoc) + " equal"),
              std::string::npos)
        << logs.text();
}

TEST_F(ChunkStoreTest, DocumentChunksOfWholeBase64GroupsJoinToTheSameContentInEveryShape)
{
    // Middle chunks made of whole base64 groups are decoded when they arrive; whatever the
    // document turns out to be, the join must give what the texts as they came stand for.
    const std::string bytes = "\x01\xfe\xff binary Документ";
    // Twelve bytes are a multiple of 3 and give 16 characters without padding, so the separately
    // encoded rest can follow and the whole is still valid base64. The cut falls inside a two-byte
    // letter, which does no harm to bytes.
    const std::string text = base64::encode(bytes.substr(0, 12));
    const std::string rest = base64::encode(bytes.substr(12));

    // One shape of a document: the content pieces between head and tail, and how they are
    // described and sent.
    struct Case
    {
        const char *name;
        std::vector<std::string> middle;
        // Whether the record declares its content as base64. If it does not, the file must hold
        // the texts themselves, even when they would decode.
        bool base64Content;
        bool digest;
        // Sends all chunks but the last from the highest number down; the last one still comes
        // last, as it starts the join.
        bool reversed;
    };

    // In the cut case the lengths are 3, 8 and 5 before the rest. The piece of 8 looks like two
    // whole groups but starts inside one, so decoding it alone gives wrong bytes. In the last case
    // QUJD and RUZH are valid groups, yet the content is no base64 and must stay QUJDRUZH.
    const std::vector<Case> cases = {
        {"in order", {text.substr(0, 8), text.substr(8), rest}, true, false, false},
        {"with a digest", {text.substr(0, 8), text.substr(8), rest}, true, true, false},
        {"after a cut group",
         {text.substr(0, 3), text.substr(3, 8), text.substr(11), rest},
         true,
         true,
         false},
        {"arriving backwards", {text.substr(0, 8), text.substr(8), rest}, true, false, true},
        {"not base64 content", {"QUJD", "RUZH"}, false, true, false},
    };
    int request = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make();
        SeverityLog logs;
        std::string joinedText;
        QCryptographicHash md5(QCryptographicHash::Md5);
        for (const auto &piece : c.middle) {
            joinedText += piece;
            // Fed in document order, whatever order the chunks are sent in.
            md5.addData(piece.data(), static_cast<int>(piece.size()));
        }
        const std::string digest = md5.result().toHex().toStdString();
        std::vector<std::pair<std::string, std::string>> pieces = {
            {"[", ""},
            {std::string("{\"name\":\"d.bin\",")
                 + (c.base64Content ? "\"contentEncoding\":\"base64\"," : "") + "\"content\":\"",
             kDoc}};
        for (const auto &piece : c.middle) {
            pieces.emplace_back(piece, kDoc);
        }
        pieces.emplace_back(c.digest ? "\",\"hash\":{\"algorithm\":\"md5\",\"value\":\"" + digest
                                           + "\"}}"
                                     : std::string("\"}"),
                            kDoc);
        pieces.emplace_back("]", "");
        const std::string id = "w" + std::to_string(++request);
        MessagePtr joined;
        if (c.reversed) {
            const int count = static_cast<int>(pieces.size());
            // Chunk numbers start at 1 and the list at 0, hence i - 1. With 7 pieces this sends 6
            // down to 1, and 7 follows after the loop.
            for (int i = count - 1; i >= 1; --i) {
                ASSERT_FALSE(
                    store->join(chunk(id, i, count, pieces[i - 1].first, pieces[i - 1].second)));
            }
            joined =
                store->join(chunk(id, count, count, pieces.back().first, pieces.back().second));
        } else {
            joined = sendAll(id, pieces);
        }
        ASSERT_TRUE(joined);
        ASSERT_EQ(joined->error, "");
        std::vector<crypto::format::File> records;
        format::from_json(joined->method.data, records);
        ASSERT_EQ(records.size(), 1u) << joined->method.data;
        EXPECT_EQ(readFile(records[0].path), c.base64Content ? bytes : joinedText);
        if (c.digest) {
            EXPECT_NE(logs.text().find("nmh: checksums for uuid: " + std::string(kDoc) + " equal"),
                      std::string::npos)
                << logs.text();
        }
    }
}

TEST_F(ChunkStoreTest, InlineDocumentRunsKeepTheirBase64TextsAsTheyCame)
{
    make();
    // The last run stays inline: chunks decoded on arrival come back as their texts.
    const auto joined =
        sendAll("w9", {{"[\"", ""}, {"QUJD", kDoc}, {"RUZH", kDoc}, {"SElK\"]", kDoc}});
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->error, "");
    EXPECT_EQ(joined->method.data, "[\"QUJDRUZHSElK\"]");
}

// Requests that get no chunk for the idle limit are dropped with their files, counted from
// each request's last chunk, while the others go on; a later chunk of a dropped request is
// one of an unknown request. The clock is the test's, so nothing depends on timing.
TEST_F(ChunkStoreTest, RequestsWithoutChunksForTheIdleLimitAreDropped)
{
    using namespace std::chrono_literals;
    // The real clock is read once as a starting point; from here on time moves only when the test
    // assigns now.
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    ChunkStore::Settings settings{root, [](const fs::path &) { return 0x100000000ull; }};
    settings.idleLimit = 10min;
    // Captured by reference, so the store sees each later assignment to now. The variable must
    // therefore outlive the store's use of the clock.
    settings.clock = [&now] { return now; };
    store = std::make_unique<ChunkStore>(settings);
    SeverityLog logs;

    for (int i = 0; i < 40; ++i) {
        const std::string id = "gone" + std::to_string(i);
        ASSERT_FALSE(store->join(chunk(id, 1, 3, "{\"a\":")));
        ASSERT_FALSE(store->join(chunk(id, 2, 3, "\"b")));
    }
    // A document run whose digest is being computed goes with its request too.
    ASSERT_FALSE(store->join(chunk("doc", 1, 5, "{\"files\":[")));
    ASSERT_FALSE(store->join(chunk("doc", 2, 5, "{\"name\":\"d\",", kDoc)));
    ASSERT_FALSE(store->join(chunk("kept", 1, 3, "{\"a\":")));
    // The 40 requests of the loop, doc and kept.
    EXPECT_EQ(store->waitingRequests().size(), 42u);

    // The chunk at minute 9 restarts the count for kept alone.
    now = start + 9min;
    ASSERT_FALSE(store->join(chunk("kept", 2, 3, "\"b")));
    // One second short of the limit for the others, so nothing may go yet.
    store->dropIdleRequests(start + 9min + 59s);
    EXPECT_EQ(store->waitingRequests().size(), 42u);

    // Exactly 10 minutes are enough for a drop. Only kept stays, as its last chunk is 1 minute
    // old.
    store->dropIdleRequests(start + 10min);
    EXPECT_EQ(store->waitingRequests(), std::set<std::string>{"kept"});
    for (const std::string id : {"gone0", "gone39", "doc"}) {
        EXPECT_FALSE(fs::exists(store->catalog(id))) << id;
    }
    EXPECT_NE(logs.text().find("warning: nmh: chunked request id: \"gone17\" got no chunk for "
                               "600 s, it is dropped with its files"),
              std::string::npos);

    // Minute 18 is 9 minutes after the last chunk of kept, which is still within the limit, though
    // the request is older than 10 minutes.
    now = start + 18min;
    store->dropIdleRequests(now);
    const auto joined = store->join(chunk("kept", 3, 3, "c\"}"));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->method.data, "{\"a\":\"bc\"}");
    // A joined request no longer waits, so the idle check has nothing left to drop.
    EXPECT_TRUE(store->waitingRequests().empty());
    store->removeCatalog(*joined);

    // Chunk 3 of 3 would have completed this request, but chunks 1 and 2 went with the drop, so
    // the join finds a gap.
    const auto late = store->join(chunk("gone5", 3, 3, "c\"}"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->code, "20024");
    store->removeCatalog(*late);
    const fs::path folder = store->processFolder();
    store.reset();
    EXPECT_FALSE(fs::exists(folder));
}

// The store's own watch drops an abandoned request while nobody calls the store.
TEST_F(ChunkStoreTest, TheWatchDropsAnAbandonedRequestByItself)
{
    using namespace std::chrono_literals;
    ChunkStore::Settings settings{root, [](const fs::path &) { return 0x100000000ull; }};
    settings.idleLimit = 50ms;
    store = std::make_unique<ChunkStore>(settings);
    // Taken before the join, so the time measured from here is never shorter than the time the
    // request has waited.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_FALSE(store->join(chunk("alone", 1, 3, "{\"a\":")));
    // Only a bound that turns a watch that never acts into a failure instead of a hang; a slow
    // machine may take far longer than 50 ms.
    const auto deadline = sent + 5min;
    while (!store->waitingRequests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Catches a watch that drops too early. There is no check for a prompt drop, since that would
    // depend on the machine's load.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 50ms);
    EXPECT_TRUE(store->waitingRequests().empty());
    EXPECT_FALSE(fs::exists(store->catalog("alone")));
    // Another request afterwards waits again, and the store ends with the watch running.
    ASSERT_FALSE(store->join(chunk("next", 1, 3, "{\"a\":")));
    store.reset();
}

// The variable belongs to the whole process, so each turn sets or unsets it anew and the end
// unsets it, which leaves the default for tests that run later.
TEST(ChunkStoreDefaults, TheIdleLimitIsTenMinutesUnlessTheEnvironmentSetsSeconds)
{
    struct Case
    {
        const char *value;
        std::chrono::milliseconds limit;
    };

    // Only a plain positive number of seconds that fits is taken. Zero, a negative number, a unit
    // after the digits and an overflow fall back to ten minutes, so the environment cannot switch
    // the limit off with 0.
    const std::vector<Case> cases{{nullptr, std::chrono::minutes(10)},
                                  {"20", std::chrono::seconds(20)},
                                  {"0", std::chrono::minutes(10)},
                                  {"-5", std::chrono::minutes(10)},
                                  {"5s", std::chrono::minutes(10)},
                                  {"99999999999999999999999", std::chrono::minutes(10)}};
    for (const auto &c : cases) {
        // A null value stands for an unset variable, which setenv() could not express.
        if (c.value) {
            ::setenv(ChunkStore::idleLimitVariable, c.value, 1);
        } else {
            ::unsetenv(ChunkStore::idleLimitVariable);
        }
        // Compares the counts of milliseconds, plain numbers that a failure message can show.
        EXPECT_EQ(ChunkStore::defaultSettings().idleLimit.count(), c.limit.count())
            << (c.value ? c.value : "unset");
    }
    ::unsetenv(ChunkStore::idleLimitVariable);
}
