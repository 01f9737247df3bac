/*
 * Checks the texts and codes of the Crypto and System categories and what the exceptions leave
 * behind. Building an exception records it as the last error, which lastErrorText and the
 * environment variables "__ex_category", "__ex_msg" and "__ex_string" then show. That record
 * belongs to the process, so the order of construction inside a test matters. Tests that replace
 * the Windows error source put the default back through a guard.
 */
#include "crypto/crypto_core/crypto_exception.h"

#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/windows_error.h"
#include "shared/encoding.h"
#include "shared/last_error.h"
#include "wincrypt/wincrypt.h"
#include "xml/xml_document/xml_category.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace orvalen::plugin;
using crypto::exception::CryptoException;
using crypto::exception::SystemException;

namespace {

// "<absent>" keeps an unset variable apart from one that is set to empty text.
std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "<absent>";
}

// The destructor restores the default source even when the test is left early, so later tests read
// the wincrypt calls again.
struct WindowsErrorSourceGuard
{
    ~WindowsErrorSourceGuard() { crypto::exception::detail::setWindowsErrorSource({}); }
};

} // namespace

TEST(CryptoCategory, TextsAndUnknownCodes)
{
    const auto &category = crypto::exception::cryptoCategory();
    EXPECT_STREQ(category.name(), "Crypto");
    EXPECT_EQ(category.message(30001), "Не найден закрытый ключ");
    EXPECT_EQ(category.message(30036), "Ошибка подписи XML");
    EXPECT_EQ(category.message(30041),
              "Некорректные значения параметров при формировании запроса на выпуск сертификата");
    EXPECT_EQ(category.message(30056), "Сертификат недействителен");
    // Malformed certificate data reads as bad content.
    EXPECT_EQ(category.message(30045), category.message(30040));
    // Covers the codes just outside the table at 30000 and 30057, the gap at 30046, and 31000,
    // which belongs to the Xml category.
    for (int code : {30000, 30046, 30057, 30099, 31000, 0}) {
        EXPECT_EQ(category.message(code), "unknown crypto error") << code;
    }
}

TEST(CryptoCategory, EveryCodeOfTheTableHasItsOwnText)
{
    const auto &category = crypto::exception::cryptoCategory();
    int known = 0;
    for (int code = 30000; code < 30100; ++code) {
        if (category.message(code) != "unknown crypto error") {
            ++known;
        }
    }
    // 30001..30044, 30047..30056 and 30045 with the bad-content text.
    EXPECT_EQ(known, 55);
}

TEST(CryptoException, RecordsTheCryptoCodeAsLastError)
{
    // Nothing is thrown: construction alone must write the record.
    CryptoException error(30004);
    EXPECT_EQ(error.code().value(), 30004);
    EXPECT_EQ(lastErrorText(), "30004 Crypto 'Не найден криптопровайдер'");
    EXPECT_STREQ(error.message(), "Не найден криптопровайдер");
}

TEST(CryptoException, XmlCodeAnswersItsEnglishNameWhileTheStoreHoldsTheXmlText)
{
    CryptoException error(xml::makeXmlError(xml::NoRootElement));
    // Two texts exist for one XML error. The record keeps the text of the Xml category, while
    // message() answers the English name of the code.
    EXPECT_EQ(env("__ex_category"), "Xml");
    EXPECT_EQ(env("__ex_msg"), xml::xmlCategory().message(31000));
    EXPECT_STREQ(error.message(), "no root element");
}

TEST(CryptoException, XmlSigningErrorAnswersTheRecordedDetailWhenThereIsOne)
{
    // Built before a detail is recorded, so the code's own text is the answer.
    CryptoException plain(30036);
    EXPECT_STREQ(plain.message(), "Ошибка подписи XML");

    // Attaching Message_ also writes "__ex_string", and for code 30036 message() prefers that
    // detail to the table's text.
    const auto detailed = CryptoException(30036) << crypto::exception::Message_("bad reference");
    EXPECT_EQ(env("__ex_string"), "bad reference");
    EXPECT_STREQ(detailed.message(), "bad reference");

    CryptoException other(30014);
    ::setenv("__ex_string", "unrelated", 1);
    // The recorded detail is used for signing errors; code 30014 keeps its own text even with a
    // detail in the environment.
    EXPECT_STREQ(other.message(), "Сертификат не найден");
}

TEST(CryptoException, IsCaughtAsTheSystemsException)
{
    try {
        BOOST_THROW_EXCEPTION(CryptoException(30010));
    } catch (const exception::Exception &error) {
        // Error categories compare by address, so this holds only while cryptoCategory() returns
        // the same object on each call.
        EXPECT_EQ(error.code().category(), crypto::exception::cryptoCategory());
        EXPECT_NE(std::string(error.what()).find("30010 Crypto 'Не найдено хранилище'"),
                  std::string::npos);
    }
}

TEST(SystemException, WithoutAnErrorCarriesCodeZero)
{
    ::SetLastError(0);
    SystemException error;
    EXPECT_EQ(error.code().value(), 0);
    EXPECT_STREQ(error.code().category().name(), "System");
}

TEST(SystemException, ReadsTheLastWindowsErrorAndItsTextWithoutLineBreaks)
{
    // Declared before the source is set, so the default comes back on whichever way the test ends.
    WindowsErrorSourceGuard guard;
    crypto::exception::detail::setWindowsErrorSource(
        {[] { return 0x80090016UL; },
         [](unsigned long code) {
             // One line break stands in the middle and one at the end. Removing both leaves the
             // single space that was already there.
             return code == 0x80090016UL ? std::string("Keyset does\r\n not exist.\r\n")
                                         : std::string();
         }});
    SystemException error;
    // The code has its top bit set and is negative as an int. Going through unsigned avoids sign
    // extension when it widens to unsigned long.
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned>(error.code().value())),
              0x80090016UL);
    EXPECT_STREQ(error.message(), "Keyset does not exist.");
    // For code 5 the source answers empty text, and the category passes that on without a
    // substitute.
    EXPECT_EQ(crypto::exception::systemCategory().message(5), "");
}

TEST(SystemException, ReadsTheStandInsLastErrorAndText)
{
    ::SetLastError(NTE_BAD_KEYSET);
    // No source is set here, so both the code and the text come through the wincrypt calls.
    SystemException error;
    EXPECT_EQ(static_cast<DWORD>(error.code().value()), NTE_BAD_KEYSET);
    EXPECT_STREQ(error.message(), "Набор ключей не существует.");
    EXPECT_EQ(lastErrorText(),
              std::to_string(static_cast<int>(NTE_BAD_KEYSET))
                  + " System 'Набор ключей не существует.'");
    // A code the system knows no text for.
    EXPECT_EQ(crypto::exception::systemCategory().message(0x7FFF0001), "");
    ::SetLastError(0);
}

TEST(SystemException, Windows1251TextsAreAnsweredInUtf8)
{
    // The source answers Windows-1251 bytes with line breaks; the expected text is UTF-8 with the
    // breaks gone and the space between the words kept.
    WindowsErrorSourceGuard guard;
    crypto::exception::detail::setWindowsErrorSource(
        {[] { return 5UL; },
         [](unsigned long) { return utf8ToCp1251("Отказано\r\n в доступе.\r\n"); }});
    EXPECT_EQ(crypto::exception::systemCategory().message(5), "Отказано в доступе.");
}
