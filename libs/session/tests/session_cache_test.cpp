/*
 * Exercises a cache of secrets keyed by a 32-bit hash of category and id: its limits, switching it
 * off, and its optional protected file. A cache is given its file path at construction but leaves
 * the file alone until it is made persistent; from then on changes are saved as they happen and
 * load() reads them back. The last part watches freed memory to show that secrets are wiped on
 * each path by which they leave the cache.
 */
#include "session/session_cache.h"

#include "shared/tests/freed_memory/freed_memory_watch.h"
#include "winapi/dpapi.h"

#include <boost/archive/binary_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/stat.h>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

class SessionCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / fs::unique_path("cache-%%%%-%%%%");
        fs::create_directories(folder);
        // Only the path is set; the file does not exist until a cache or a test writes it.
        file = folder / ".cache";
    }

    void TearDown() override { fs::remove_all(folder); }

    std::string fileBytes() const
    {
        // A missing file gives an empty string here, not an error.
        std::ifstream in(file.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path folder;
    fs::path file;
};

const std::string pin = "87654321";

} // namespace

TEST(SessionCacheKey, VectorsOfTheRememberedSecretKey)
{
    // An empty text leaves the hash at its starting value of 0, since no byte is mixed in.
    EXPECT_EQ(SessionCache::hash(""), 0u);
    EXPECT_EQ(SessionCache::hash("abc"), 0x6E3DB744u);
    EXPECT_EQ(SessionCache::key("category_token", "abc"), 0x2D909A58u);
    // the category comes first
    EXPECT_NE(SessionCache::key("abc", "category_token"),
              SessionCache::key("category_token", "abc"));
    // The same id under two categories must not share a key, or a secret kept for one would be
    // offered for the other.
    EXPECT_NE(SessionCache::key("category_token", "Rutoken ECP 1"),
              SessionCache::key("category_csp", "Rutoken ECP 1"));
}

TEST(SessionCacheKey, CyrillicBytesEnterAsSignedValues)
{
    // "Ключ" in UTF-8: every byte is 0x80 or above.
    const std::string id = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";
    // Independent computation with unsigned bytes must differ; with signed ones it matches.
    auto mix = [](std::uint32_t seed, std::uint32_t value) {
        // One mixing round for a 32-bit value: multiply, rotate left by 15, multiply, fold into
        // the seed, rotate by 13, then scale and add. The unsigned 32-bit type matters, since the
        // arithmetic relies on wrapping.
        std::uint32_t k = value * 0xCC9E2D51u;
        k = (k << 15) | (k >> 17);
        k *= 0x1B873593u;
        seed ^= k;
        seed = (seed << 13) | (seed >> 19);
        return seed * 5u + 0xE6546B64u;
    };
    std::uint32_t asSigned = 0;
    std::uint32_t asUnsigned = 0;
    for (const char c : id) {
        // The cast through signed char extends the sign: D0 is -48 and enters as 0xFFFFFFD0, while
        // the unsigned variant mixes in 0x000000D0. Plain char would not do, because its sign
        // differs between platforms.
        asSigned = mix(asSigned,
                       static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(c))));
        asUnsigned = mix(asUnsigned, static_cast<unsigned char>(c));
    }
    EXPECT_EQ(SessionCache::hash(id), asSigned);
    EXPECT_NE(SessionCache::hash(id), asUnsigned);
    // A key starts at 0 and mixes in the hash of the category, then the hash of the id, which is
    // why swapping the two gives another key.
    EXPECT_EQ(SessionCache::key("category_token", id),
              mix(mix(0, SessionCache::hash("category_token")), asSigned));
}

TEST_F(SessionCacheTest, StartsOnEmptyAndNotPersistent)
{
    SessionCache cache(file);
    // The pointer itself tells on from off: an empty map is a cache in use, a null pointer one
    // that is switched off.
    ASSERT_TRUE(cache.secrets);
    EXPECT_TRUE(cache.secrets->empty());
    EXPECT_TRUE(cache.enabled());
    EXPECT_EQ(cache.capacity, 1024);
    EXPECT_FALSE(cache.persistent);
}

TEST_F(SessionCacheTest, PutReplacesAndEraseForgets)
{
    SessionCache cache(file);
    cache.put("category_token", "dev", "1111");
    cache.put("category_token", "dev", pin);
    EXPECT_EQ(cache.secrets->size(), 1u);
    EXPECT_EQ(cache.find("category_token", "dev"), pin);
    EXPECT_FALSE(cache.find("category_csp", "dev"));
    cache.erase("category_token", "dev");
    // Erasing an unknown id must do nothing.
    cache.erase("category_token", "absent");
    EXPECT_FALSE(cache.find("category_token", "dev"));
    EXPECT_TRUE(cache.secrets->empty());
}

TEST_F(SessionCacheTest, FullCacheDropsTheSmallestKeyFirst)
{
    SessionCache cache(file);
    for (int i = 0; i < 1024; ++i) {
        cache.put("category_token", "device " + std::to_string(i), pin);
    }
    // This also shows that no two of the 1024 ids share a key, which the counts below rely on.
    ASSERT_EQ(cache.secrets->size(), 1024u);
    // The map is ordered by key, so its first entry is the next to be dropped. Keys are hashes, so
    // that has nothing to do with age.
    auto smallest = cache.secrets->begin()->first;
    cache.put("category_token", "new device", pin);
    EXPECT_EQ(cache.secrets->size(), 1024u);
    EXPECT_EQ(cache.secrets->count(smallest), 0u);
    EXPECT_EQ(cache.find("category_token", "new device"), pin);

    // storing again under a present key also drops the smallest entry first
    smallest = cache.secrets->begin()->first;
    const std::string again = "device 700";
    ASSERT_TRUE(cache.find("category_token", again));
    // Dropping one of 1024 entries and overwriting a present one leaves 1023. If the key were
    // itself the smallest, it would be dropped and added again, giving 1024, so that case is left
    // out.
    if (SessionCache::key("category_token", again) != smallest) {
        cache.put("category_token", again, "2222");
        EXPECT_EQ(cache.secrets->size(), 1023u);
        EXPECT_EQ(cache.secrets->count(smallest), 0u);
        EXPECT_EQ(cache.find("category_token", again), std::string("2222"));
    }
}

TEST_F(SessionCacheTest, CapacityTable)
{
    struct Case
    {
        int capacity;
        size_t kept;
    };

    // A capacity of -1 means no limit, so all 2000 entries stay. Zero and the negative values
    // below -1 tried here keep nothing.
    for (const Case c :
         {Case{-1, 2000}, Case{3, 3}, Case{1, 1}, Case{0, 0}, Case{-2, 0}, Case{-1024, 0}}) {
        SessionCache cache(file);
        cache.capacity = c.capacity;
        for (int i = 0; i < 2000; ++i) {
            cache.put("category_csp", "container " + std::to_string(i), pin);
        }
        EXPECT_EQ(cache.secrets->size(), c.kept) << c.capacity;
    }
}

TEST_F(SessionCacheTest, NoRememberingAlsoDropsAnOlderSecret)
{
    SessionCache cache(file);
    cache.put("category_token", "dev", pin);
    cache.capacity = 0;
    // At capacity 0 the new secret is not stored and the old one under the same key goes too;
    // otherwise find would keep returning a value that has been superseded.
    cache.put("category_token", "dev", "9999");
    EXPECT_FALSE(cache.find("category_token", "dev"));
}

TEST_F(SessionCacheTest, SwitchOffAndOnForgetsEverything)
{
    SessionCache cache(file);
    cache.put("category_token", "dev", pin);
    cache.setEnabled(false);
    EXPECT_FALSE(cache.secrets);
    EXPECT_FALSE(cache.enabled());
    // While the cache is off, put and erase must neither fail on the null map nor create it again.
    cache.put("category_token", "dev", pin);
    cache.erase("category_token", "dev");
    EXPECT_FALSE(cache.secrets);
    EXPECT_FALSE(cache.find("category_token", "dev"));
    cache.setEnabled(true);
    ASSERT_TRUE(cache.secrets);
    EXPECT_TRUE(cache.secrets->empty());
    cache.put("category_token", "dev", pin);
    // Switching on a cache that is already on empties it as well, so this call is not harmless to
    // repeat.
    cache.setEnabled(true);
    EXPECT_TRUE(cache.secrets->empty());
}

TEST_F(SessionCacheTest, NotPersistentNeverTouchesTheFile)
{
    {
        SessionCache cache(file);
        cache.put("category_token", "dev", pin);
        cache.erase("category_token", "dev");
        cache.put("category_token", "dev", pin);
        cache.load();
        EXPECT_FALSE(fs::exists(file));
    }
    // an existing file is neither read nor changed
    {
        SessionCache writer(file);
        writer.put("category_token", "other", "5555");
        writer.save();
    }
    const auto before = fileBytes();
    SessionCache cache(file);
    cache.load();
    EXPECT_TRUE(cache.secrets->empty());
    cache.put("category_token", "dev", pin);
    EXPECT_EQ(fileBytes(), before);
}

TEST_F(SessionCacheTest, PersistentSavesProtectedAndReadsBack)
{
    SessionCache cache(file);
    // The flag is set before the first put, because the puts themselves are expected to write the
    // file.
    cache.persistent = true;
    cache.put("category_token", "Rutoken ECP 123", pin);
    cache.put("category_csp", "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87", "пароль-secret");
    ASSERT_TRUE(fs::exists(file));
    struct stat info = {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Only the owner may read or write the file. The mask strips the file type bits that st_mode
    // also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string bytes = fileBytes();
    EXPECT_EQ(bytes.find(pin), std::string::npos);
    EXPECT_EQ(bytes.find("secret"), std::string::npos);
    EXPECT_EQ(bytes.find("пароль"), std::string::npos);
    // no temporary left behind: the file is replaced by rename
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // the protected bytes are the archive that the reader expects
    const auto archive = winapi::unprotectData(bytes);
    ASSERT_TRUE(archive);
    // ...the archive of a plain map of texts
    const std::map<unsigned int, std::string> texts{
        {SessionCache::key("category_token", "Rutoken ECP 123"), pin},
        {SessionCache::key("category_csp", "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87"), "пароль-secret"}};
    std::ostringstream expected(std::ios::binary);
    {
        // The flags are part of the file format: with a header or object tracking the bytes would
        // no longer match what the cache writes.
        boost::archive::binary_oarchive out(
            expected, boost::archive::no_header | boost::archive::no_tracking);
        out << texts;
    }
    EXPECT_EQ(*archive, expected.str());

    SessionCache reader(file);
    reader.persistent = true;
    reader.load();
    // A second cache with the same path sees the same keys and secrets, so nothing in the file is
    // tied to the object that wrote it.
    EXPECT_EQ(*reader.secrets, *cache.secrets);

    cache.erase("category_token", "Rutoken ECP 123");
    // No save is called after the erase. The entry is missing from a newly loaded cache only
    // because erase wrote the file itself.
    SessionCache after(file);
    after.persistent = true;
    after.load();
    EXPECT_EQ(after.secrets->size(), 1u);
    EXPECT_FALSE(after.find("category_token", "Rutoken ECP 123"));
}

TEST_F(SessionCacheTest, GarbageOrClearCacheFilesAreIgnored)
{
    std::ostringstream clear(std::ios::binary);
    {
        const std::map<unsigned int, std::string> secrets{{1u, pin}};
        boost::archive::binary_oarchive out(
            clear, boost::archive::no_header | boost::archive::no_tracking);
        out << secrets;
    }
    // The contents fail at different stages: plain text, an empty file and an unprotected archive
    // are refused when the protection is undone, while the last one is unprotected properly but
    // holds no archive. Each must leave an empty cache that is still on.
    for (const std::string &content : {std::string("not a cache"),
                                       std::string(),
                                       clear.str(),
                                       winapi::protectData("not an archive")}) {
        {
            std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
            out << content;
        }
        SessionCache cache(file);
        cache.persistent = true;
        EXPECT_NO_THROW(cache.load());
        ASSERT_TRUE(cache.secrets);
        EXPECT_TRUE(cache.secrets->empty());
    }
    // A missing file is the normal first start and is treated like an unreadable one.
    fs::remove(file);
    SessionCache cache(file);
    cache.persistent = true;
    EXPECT_NO_THROW(cache.load());
    EXPECT_TRUE(cache.secrets->empty());
}

TEST_F(SessionCacheTest, LoadAndSaveDoNothingWhileOff)
{
    SessionCache writer(file);
    writer.persistent = true;
    writer.put("category_token", "dev", pin);
    const auto before = fileBytes();

    SessionCache cache(file);
    cache.persistent = true;
    cache.setEnabled(false);
    // Loading must not switch the cache on again by making a map, and the save below must not
    // replace the stored secrets with nothing.
    cache.load();
    EXPECT_FALSE(cache.secrets);
    cache.save();
    EXPECT_EQ(fileBytes(), before);
}

TEST_F(SessionCacheTest, SaveFailureIsSwallowedAndKeepsTheChange)
{
    // The folder "missing" is never created, so each attempt to save fails. The secret has to stay
    // usable in memory all the same.
    SessionCache cache(folder / "missing" / ".cache");
    cache.persistent = true;
    EXPECT_NO_THROW(cache.put("category_token", "dev", pin));
    EXPECT_EQ(cache.find("category_token", "dev"), pin);
}

TEST_F(SessionCacheTest, ReadsACacheFileWrittenAsAMapOfTexts)
{
    // At 300 bytes this text is far too long for a string's inline buffer, so reading has to
    // handle heap storage too.
    const std::string longSecret(300, 'k');
    const std::map<unsigned int, std::string> texts{
        {SessionCache::key("category_token", "dev"), pin},
        {SessionCache::key("category_csp", "long"), longSecret},
        {SessionCache::key("category_csp", "empty"), ""}};
    std::ostringstream clear(std::ios::binary);
    {
        boost::archive::binary_oarchive out(
            clear, boost::archive::no_header | boost::archive::no_tracking);
        out << texts;
    }
    {
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        out << winapi::protectData(clear.str());
    }
    SessionCache cache(file);
    cache.persistent = true;
    cache.load();
    ASSERT_EQ(cache.secrets->size(), 3u);
    EXPECT_EQ(cache.find("category_token", "dev"), pin);
    EXPECT_EQ(cache.find("category_csp", "long"), longSecret);
    // A stored empty secret is found as an empty text, which differs from finding nothing.
    EXPECT_EQ(cache.find("category_csp", "empty"), std::string());
}

namespace {

// Secrets that no other bytes of the program hold: one short enough for a string's inline
// buffer (inside the map's node), one that needs a heap buffer of its own.
using orvalen::plugin::testing::FreedMemoryWatch;

constexpr std::string_view shortSecret = "Qz7!pW2#";
constexpr std::string_view longSecret = "wiped-secret-9f3c51d07e2a4b68-of-a-container";

class SessionCacheWipe : public SessionCacheTest
{
protected:
    void SetUp() override
    {
        // The override hides the base version, so it is called explicitly, and first, because
        // TearDown removes the folder even when the test is skipped.
        SessionCacheTest::SetUp();
        if (!FreedMemoryWatch::available()) {
            GTEST_SKIP() << "operator new belongs to the sanitizer here";
        }
    }
};

} // namespace

TEST_F(SessionCacheWipe, TheWatchSeesASecretFreedUnwiped)
{
    // What the cache did with plain texts: the erased node, or the text's buffer, keeps it.
    for (const std::string_view secret : {shortSecret, longSecret}) {
        SCOPED_TRACE(secret.size());
        FreedMemoryWatch watch(secret);
        {
            std::map<unsigned int, std::string> plain;
            plain[1] = std::string(secret);
            // Makes the buffer visible to the outside as far as the optimiser knows, so the write
            // of the secret is not dropped as unused.
            orvalen::plugin::testing::escape(plain[1].data());
            plain.erase(1);
        }
        // This is the control for the next test: the watch must notice a plain string left in
        // freed memory, or its count of zero there would prove nothing.
        EXPECT_GE(watch.holding(), 1u);
    }
}

TEST_F(SessionCacheWipe, NoFreedBlockKeepsTheSecret)
{
    struct Case
    {
        const char *name;
        std::function<void(SessionCache &, std::string_view)> run;
    };

    const auto remember = [](SessionCache &cache, std::string_view secret) {
        cache.put("category_token", "dev", secret);
    };
    // Each case brings the secret into the cache, or through the file, and makes it leave in
    // another way. The lambdas capture by reference and run only inside this test, while the
    // captured locals are alive.
    const Case cases[] = {
        {"erased",
         [&](SessionCache &cache, std::string_view secret) {
             remember(cache, secret);
             cache.erase("category_token", "dev");
         }},
        {"replaced",
         [&](SessionCache &cache, std::string_view secret) {
             remember(cache, secret);
             cache.put("category_token", "dev", "0000");
         }},
        {"dropped by the capacity",
         [&](SessionCache &cache, std::string_view secret) {
             cache.capacity = 1;
             remember(cache, secret);
             // With room for one entry, this put drops the only one present, which holds the
             // secret, and the next put drops again.
             cache.put("category_csp", "other", "0000");
             cache.put("category_csp", "third", "0000");
         }},
        {"not remembered at capacity 0",
         [&](SessionCache &cache, std::string_view secret) {
             remember(cache, secret);
             cache.capacity = 0;
             cache.put("category_token", "dev", "0000");
         }},
        {"switched off",
         [&](SessionCache &cache, std::string_view secret) {
             remember(cache, secret);
             cache.setEnabled(false);
         }},
        {"switched on again",
         [&](SessionCache &cache, std::string_view secret) {
             remember(cache, secret);
             cache.setEnabled(true);
         }},
        {"destroyed with the cache", remember},
        {"found and given back",
         [&](SessionCache &cache, std::string_view secret) {
             remember(cache, secret);
             // The value handed out is a copy with its own storage, so it too has to be wiped when
             // it goes out of scope.
             const auto found = cache.find("category_token", "dev");
             EXPECT_TRUE(found && *found == secret);
         }},
        {"saved",
         [&](SessionCache &cache, std::string_view secret) {
             cache.persistent = true;
             remember(cache, secret);
             // Each of these changes writes the file again while the secret is still in the cache,
             // so the buffers used for the archive are checked several times.
             cache.put("category_csp", "other", "0000");
             cache.erase("category_csp", "other");
         }},
        {"saved where no file can be made",
         [&](SessionCache &, std::string_view secret) {
             // A cache of its own is needed because the path is fixed at construction. Here the
             // save fails, and the buffers made for it must be wiped on that way out as well.
             SessionCache cache(folder / "missing" / ".cache");
             cache.persistent = true;
             remember(cache, secret);
         }},
        {"loaded",
         [&](SessionCache &cache, std::string_view secret) {
             {
                 SessionCache writer(file);
                 writer.persistent = true;
                 remember(writer, secret);
                 writer.put("category_csp", "other", "0000");
             }
             cache.persistent = true;
             cache.load();
             const auto found = cache.find("category_token", "dev");
             EXPECT_TRUE(found && *found == secret);
         }},
        {"loaded beyond the capacity",
         [&](SessionCache &cache, std::string_view secret) {
             {
                 SessionCache writer(file);
                 writer.persistent = true;
                 // Eight entries hold the secret and the loading cache keeps one, so the seven
                 // that do not fit must be wiped although they never stay in the map.
                 for (int i = 0; i < 8; ++i) {
                     writer.put("category_csp", "device " + std::to_string(i), secret);
                 }
             }
             cache.persistent = true;
             cache.capacity = 1;
             cache.load();
             EXPECT_EQ(cache.secrets->size(), 1u);
         }},
        {"loaded over remembered ones",
         [&](SessionCache &cache, std::string_view secret) {
             {
                 SessionCache writer(file);
                 writer.persistent = true;
                 writer.put("category_csp", "other", "0000");
             }
             // The secret is put in before the cache becomes persistent, so it does not reach the
             // file. Loading then replaces the map instead of merging into it, and the dropped
             // entry must be wiped.
             remember(cache, secret);
             cache.persistent = true;
             cache.load();
             EXPECT_FALSE(cache.find("category_token", "dev"));
         }},
    };
    for (const std::string_view secret : {shortSecret, longSecret}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(secret.size()) + " bytes");
            // A file left by the case before would otherwise be there for the next one; removing a
            // file that does not exist is no error.
            fs::remove(file);
            // The watch is made before the cache and asked after the inner block, so the blocks
            // freed by the cache's destructor are counted too.
            FreedMemoryWatch watch(secret);
            {
                SessionCache cache(file);
                c.run(cache, secret);
            }
            // Some memory must have been freed under the watch, or finding no secret in it would
            // say nothing.
            EXPECT_GT(watch.released(), 0u);
            EXPECT_EQ(watch.holding(), 0u);
        }
    }
}
