/*
 * Checks the path from a PKCS#11 result to what the user and the log see. errorCode maps a result
 * to a number, the category gives that number a localized text, and CryptokiException builds its
 * own message from the code's symbolic name. Texts and names are separate tables, so a code may
 * have a text and still count as unknown in the exception's message. Creating an exception also
 * sets the process's last error text.
 */
#include "crypto/cryptoki/cryptoki_exception.h"

#include "crypto/cryptoki/cryptoki_category.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "shared/last_error.h"

#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

using namespace orvalen::plugin;
using cryptoki::exception::CryptokiException;

TEST(CryptokiError, CodesOfStandardAndVendorResults)
{
    // Standard results are added to 40000 and vendor results, less 0x80000000, to 49000. So 0xA0
    // (160) gives 40160, while 0x800000A0 gives 49160.
    const struct
    {
        CK_RV rv;
        int code;
    } cases[] = {
        {CKR_OK, 40000},
        {CKR_CANCEL, 40001},
        {CKR_PIN_INCORRECT, 40160},
        {CKR_PIN_LOCKED, 40164},
        {0x8000002Dul, 49045},
        {0x80000046ul, 49070},
        {0x800000A0ul, 49160},
        {CKR_VENDOR_DEFINED, 49000},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(cryptoki::errorCode(c.rv), c.code) << std::hex << c.rv;
    }
}

TEST(CryptokiError, OnlyTheListedResultsAreNotFatal)
{
    // 0x191 (already initialized) is tolerated, but its neighbour 0x190 (not initialized) is
    // fatal. The vendor bit counts too: 0x3 is mild and 0x80000003 is not.
    for (CK_RV rv : {0x0ul, 0x3ul, 0x5ul, 0x6ul, 0xB3ul, 0xE0ul, 0x191ul}) {
        EXPECT_FALSE(cryptoki::isFatalError(rv)) << std::hex << rv;
    }
    for (CK_RV rv : {0x1ul, 0x190ul, 0xA0ul, 0x150ul, 0x80000000ul, 0x8000002Dul, 0x80000003ul}) {
        EXPECT_TRUE(cryptoki::isFatalError(rv)) << std::hex << rv;
    }
}

TEST(CryptokiCategory, NameTextsAndUnknownCodes)
{
    const auto &category = cryptoki::cryptokiCategory();
    EXPECT_STREQ(category.name(), "Cryptoki");
    EXPECT_EQ(category.message(40164), "PIN-код заблокирован");
    EXPECT_EQ(category.message(40001), "Отмена операции");
    EXPECT_EQ(category.message(49070), "ICL не является ICL");
    EXPECT_EQ(category.message(40184),
              "Сеанс для чтения и записи с данными пользовательского объекта уже существует");
    // Success has no text of its own: 40000 gets the same answer as codes outside the tables, such
    // as 0 and -1.
    for (int code : {40000, 40004, 49160, 49071, 0, -1}) {
        EXPECT_EQ(category.message(code), "unknown cryptoki error") << code;
    }
}

TEST(CryptokiCategory, TablesHoldTheirEntriesAndEveryNamedCodeHasAText)
{
    const auto &category = cryptoki::cryptokiCategory();
    int texts = 0;
    int names = 0;
    // The range reaches past both ends of the code blocks, so an entry added anywhere in them
    // changes a total below and the expected number has to change with it.
    for (int code = 39990; code <= 49200; ++code) {
        const bool hasText = category.message(code) != "unknown cryptoki error";
        const bool hasName = cryptoki::cryptokiErrorName(code) != nullptr;
        texts += hasText;
        names += hasName;
        // A name without a text is an error; a text without a name is allowed, as 49070 shows.
        EXPECT_TRUE(hasText || !hasName) << code;
    }
    EXPECT_EQ(texts, 111);
    EXPECT_EQ(names, 88);
}

// The number shown is the error code itself in hexadecimal (40164 is 0x9ce4), or the
// vendor result for codes from 49000 on.
TEST(CryptokiException, MessagesOfNamedAndUnnamedCodes)
{
    const struct
    {
        int code;
        const char *message;
    } cases[] = {
        {40001, "token error ckr_cancel, code = 0x9c41(ckr_cancel)"},
        {40164, "token error ckr_pin_locked, code = 0x9ce4(ckr_pin_locked)"},
        {40401,
         "token error ckr_cryptoki_already_initialized, code = "
         "0x9dd1(ckr_cryptoki_already_initialized)"},
        {49045,
         "token error ckr_icl_library_not_found, code = 0x8000002d(ckr_icl_library_not_found)"},
        {49069, "token error ckr_icl_checksum, code = 0x80000045(ckr_icl_checksum)"},
        {49070, "unknown token error"},
        {40304, "unknown token error"},
        {49160, "unknown token error"},
    };

    // 49070 has a category text but no name, hence "unknown token error". For 49045 the number
    // shown is 0x80000000 + 45, or 0x8000002d.
    for (const auto &c : cases) {
        const CryptokiException error(c.code);
        EXPECT_STREQ(error.message(), c.message) << c.code;
        EXPECT_EQ(error.code().value(), c.code);
        // Compared by address, because std-style error codes are equal only when they refer to the
        // same category object.
        EXPECT_EQ(&error.code().category(), &cryptoki::cryptokiCategory());
    }
}

TEST(CryptokiException, RecordsTheLastErrorAndKeepsItsOwnMessage)
{
    const CryptokiException locked(cryptoki::errorCode(CKR_PIN_LOCKED));
    EXPECT_EQ(lastErrorText(), "40164 Cryptoki 'PIN-код заблокирован'");
    const CryptokiException other(49070);
    EXPECT_EQ(lastErrorText(), "49070 Cryptoki 'ICL не является ICL'");
    // Checked after the second exception was made, so the first one's message cannot live in
    // storage that both share.
    EXPECT_STREQ(locked.message(), "token error ckr_pin_locked, code = 0x9ce4(ckr_pin_locked)");
    EXPECT_STREQ(other.message(), "unknown token error");
}

TEST(CryptokiException, SurvivesAnExceptionPtrOnAnotherThreadAndIsCaughtByType)
{
    std::exception_ptr stored;
    // The exception is raised on a thread that has ended before it is rethrown; the exception_ptr
    // alone keeps it alive. BOOST_THROW_EXCEPTION may throw a type derived from the one given, so
    // the catch below also shows that the handler still matches.
    std::thread([&stored] {
        try {
            BOOST_THROW_EXCEPTION(CryptokiException(40160));
        } catch (...) {
            stored = std::current_exception();
        }
    }).join();
    try {
        std::rethrow_exception(stored);
    } catch (const CryptokiException &error) {
        EXPECT_STREQ(error.message(),
                     "token error ckr_pin_incorrect, code = 0x9ce0(ckr_pin_incorrect)");
        EXPECT_NE(std::string(error.what()).find("40160 Cryptoki 'Неверный PIN-код'"),
                  std::string::npos);
        // The throw macro records the source file, which what() includes.
        EXPECT_NE(std::string(error.what()).find("cryptoki_exception_test.cpp"), std::string::npos);
    }
}
