#include "shared/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

using namespace orvalen::plugin;

namespace {

// True when the whole buffer of `text`, its spare capacity included, holds zero bytes.
bool bufferZero(const std::string &text)
{
    return std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; });
}

} // namespace

TEST(Secret, TakingATextWipesTheSourceBuffer)
{
    for (const std::string &original : {std::string("1234"), std::string(100, 'x')}) {
        SCOPED_TRACE(original.size());
        std::string source = original;
        const Secret secret(std::move(source));
        EXPECT_EQ(secret.value(), original);
        // the source keeps its buffer, overwritten
        EXPECT_TRUE(source.empty());
        EXPECT_TRUE(bufferZero(source));
    }
}

TEST(Secret, TakingBytesWipesThem)
{
    QByteArray bytes("пароль");
    const Secret secret(std::move(bytes));
    EXPECT_EQ(secret.value(), "пароль");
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
