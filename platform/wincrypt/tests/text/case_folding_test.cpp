// The stand-in folds names without Boost.Locale; the folded names name folders on disk, so
// they must stay what Boost.Locale's ICU back end made of them.
#include "text.h"

#include <boost/locale/conversion.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/locale/generator.hpp>
#include <gtest/gtest.h>

#include <string>

namespace standin = orvalen::plugin::wincrypt::standin;

namespace {

std::string boostFold(const std::string &text)
{
    static const std::locale locale = boost::locale::generator{}("C.UTF-8");
    return boost::locale::fold_case(text, locale);
}

} // namespace

TEST(StandinCaseFolding, NamesFoldAsBoostLocaleFoldedThem)
{
    const char *const names[] = {
        "",
        "my",
        "MY",
        "Crypto-Pro GOST R 34.10-2012 KC1 CSP",
        "Microsoft Enhanced RSA and AES Cryptographic Provider",
        "КриптоПро ГОСТ Р 34.10-2012",
        "ЁЖИК ёжик",
        "Straße",
        "ΣΑΣ ΌΣΟΣ",
        "İstanbul",
        "ǅungla",
        "ＡＢＣ",
        "\xF0\x90\x90\x80\xF0\x90\x90\xA8",
        "ﬀ ﬁ ŉ",
        "a\tb\nC",
    };
    for (const char *name : names) {
        EXPECT_EQ(standin::foldCase(name), boostFold(name)) << name;
    }
}

TEST(StandinCaseFolding, EveryCodePointFoldsAsBoostLocaleFoldedIt)
{
    // Runs of 256 code points at a time, from U+0001 to U+10FFFF, surrogates left out.
    for (char32_t first = 1; first <= 0x10FFFF; first += 256) {
        std::u32string run;
        for (char32_t c = first; c < first + 256 && c <= 0x10FFFF; ++c) {
            if (c < 0xD800 || c > 0xDFFF) {
                run.push_back(c);
            }
        }
        if (run.empty()) {
            continue;
        }
        const std::string text = boost::locale::conv::utf_to_utf<char>(run);
        ASSERT_EQ(standin::foldCase(text), boostFold(text))
            << "from U+" << std::hex << static_cast<unsigned>(first);
    }
}

TEST(StandinCaseFolding, BytesThatAreNoUtf8DoNotStopTheFolding)
{
    const std::string folded = standin::foldCase("AB\xFF\xC3Z");
    EXPECT_EQ(folded.substr(0, 2), "ab");
    EXPECT_EQ(folded.back(), 'z');
}
