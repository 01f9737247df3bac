/*
 * Checks that text held by a Secret leaves no readable copy behind. The first tests look at the
 * source or moved-from object right after a move, the destruction test at raw storage that
 * outlives the object, and the heap test runs several ways of using a secret under a
 * FreedMemoryWatch. The last test covers comparison and streaming, where the text must not appear.
 */
#include "shared/secret.h"

#include "shared/tests/freed_memory/freed_memory_watch.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <utility>

using namespace orvalen::plugin;

namespace {

// True when the whole buffer of `text`, its spare capacity included, holds zero bytes.
bool bufferZero(const std::string &text)
{
    // After clearing, size() is 0, so a check of the live characters alone would pass without
    // looking at anything.
    return std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; });
}

} // namespace

TEST(Secret, TakingATextWipesTheSourceBuffer)
{
    // Four characters fit the small buffer that common standard libraries keep inside the string,
    // 100 need the heap.
    for (const std::string &original : {std::string("1234"), std::string(100, 'x')}) {
        SCOPED_TRACE(original.size());
        std::string source = original;
        const Secret secret(std::move(source));
        EXPECT_EQ(secret.value(), original);
        // the source is left empty, with whatever buffer it keeps overwritten
        EXPECT_TRUE(source.empty());
        EXPECT_TRUE(bufferZero(source));
    }
}

TEST(Secret, TakingBytesWipesThem)
{
    QByteArray bytes("пароль");
    const Secret secret(std::move(bytes));
    EXPECT_EQ(secret.value(), "пароль");
    // Only emptiness is checked here; the "taken from bytes" case below watches what the freed
    // buffer held.
    EXPECT_TRUE(bytes.isEmpty());
}

TEST(Secret, MovedFromIsEmpty)
{
    Secret first(std::string(40, 's'));
    Secret second(std::move(first));
    EXPECT_EQ(second.value(), std::string(40, 's'));
    EXPECT_TRUE(first.value().empty());
    Secret third;
    third = std::move(second);
    EXPECT_EQ(third.view(), std::string(40, 's'));
    EXPECT_TRUE(second.value().empty());
}

TEST(Secret, WipeEmptiesAndZeroesText)
{
    std::string text(64, 'p');
    wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(bufferZero(text));
}

TEST(Secret, DestructionOverwritesAShortSecretInItsOwnObject)
{
    // A short secret lives inside the object; its bytes are seen in the storage afterwards.
    alignas(Secret) unsigned char storage[sizeof(Secret)];
    // Placement new keeps the object's bytes readable after its destructor, since the array lives
    // until the test ends.
    auto *secret = new (storage) Secret(std::string_view("4321"));
    const auto *bytes = reinterpret_cast<const unsigned char *>(secret->view().data());
    // The offset below makes sense only if the text lies inside the array, so a view pointing
    // elsewhere ends the test here.
    ASSERT_GE(bytes, storage);
    ASSERT_LT(bytes, storage + sizeof storage);
    const std::size_t at = static_cast<std::size_t>(bytes - storage);
    secret->~Secret();
    EXPECT_EQ(std::memcmp(storage + at, "\0\0\0\0", 4), 0);
}

TEST(Secret, NoBufferIsFreedWithTheSecretInIt)
{
    using orvalen::plugin::testing::FreedMemoryWatch;
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "operator new belongs to the sanitizer here";
    }
    // At 45 characters the text is too long for a string's internal buffer, so the cases have a
    // heap block to free.
    constexpr std::string_view text = "a-password-long-enough-for-a-heap-buffer-7d41";

    struct Case
    {
        const char *name;
        void (*run)(std::string_view);
    };

    const Case cases[] = {
        {"destroyed", [](std::string_view t) { Secret secret(t); }},
        {"assigned over",
         [](std::string_view t) {
             Secret secret(t);
             // The new text has four characters, so overwriting just those would leave the tail of
             // the old 45.
             secret = Secret(std::string_view("0000"));
         }},
        {"moved from",
         [](std::string_view t) {
             Secret first(t);
             Secret second(std::move(first));
             Secret third;
             third = std::move(second);
         }},
        {"taken from a text",
         [](std::string_view t) {
             std::string source(t);
             Secret secret(std::move(source));
         }},
        {"taken from bytes",
         [](std::string_view t) {
             QByteArray bytes(t.data(), static_cast<int>(t.size()));
             Secret secret(std::move(bytes));
         }},
        {"filled in place",
         [](std::string_view t) {
             Secret secret = Secret::ofSize(t.size());
             std::memcpy(secret.data(), t.data(), t.size());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FreedMemoryWatch watch(text);
        c.run(text);
        // A case that freed nothing would meet the next expectation without proving anything.
        EXPECT_GT(watch.released(), 0u);
        EXPECT_EQ(watch.holding(), 0u);
    }
    // the watch does see a plain text freed
    FreedMemoryWatch watch(text);
    {
        const std::string plain(text);
        orvalen::plugin::testing::escape(plain.data());
    }
    // A watch that noticed nothing would give 0 here, and the zeros of the cases above would mean
    // nothing.
    EXPECT_EQ(watch.holding(), 1u);
}

TEST(Secret, ComparesWithTextsAndPrintsNothingOfItself)
{
    const Secret secret(std::string_view("1234"));
    EXPECT_TRUE(secret == "1234");
    // The texts share their first four characters, so the length has to count too.
    EXPECT_TRUE(secret != "12345");
    EXPECT_TRUE(secret == Secret(std::string_view("1234")));
    const boost::optional<Secret> some(Secret(std::string_view("1234")));
    const boost::optional<Secret> none;
    EXPECT_TRUE(some == boost::optional<std::string>("1234"));
    EXPECT_TRUE(some != boost::optional<std::string>("4321"));
    EXPECT_TRUE(some != boost::optional<std::string>());
    EXPECT_TRUE(none == boost::optional<std::string>());
    // An absent secret differs from a present but empty text.
    EXPECT_TRUE(none != boost::optional<std::string>(""));
    std::ostringstream out;
    out << secret << ' ' << some;
    // One blank is streamed by the test, the other is written by Boost before an optional's value.
    EXPECT_EQ(out.str(), "<secret>  <secret>");
}
