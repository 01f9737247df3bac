/*
 * Checks how exceptions of the plugin describe themselves and how they leave a record of the last
 * error. The record lives in environment variables beginning with __ex_: constructing an exception
 * rewrites them, attaching a tag with << extends them, and lastErrorText() composes one line from
 * them. Each exception also keeps its own texts, so later errors do not alter earlier ones. As the
 * environment belongs to the whole process, the tests overwrite each other's record and set up the
 * state they need themselves.
 */
#include "shared/exception.h"

#include "shared/application_category.h"
#include "shared/last_error.h"

#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <dlfcn.h>

using namespace orvalen::plugin;

namespace {

// Gives a marker for an unset variable, so that it can be told from one set to an empty string.
std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "<absent>";
}

const std::string kSuccess = "Успешное выполнение операции";

} // namespace

TEST(LastErrorStore, NothingRecordedReadsAsEmptyFields)
{
    for (const char *name :
         {"__ex_msg", "__ex_code", "__ex_category", "__ex_string", "__ex_fileinfo"}) {
        ::unsetenv(name);
    }
    // The two blanks are the separators after an empty code and an empty category; the quotes
    // enclose an empty message.
    EXPECT_EQ(lastErrorText(), "  ''");
}

TEST(LastErrorStore, ResetRecordsSuccessAndDropsEveryExVariable)
{
    ::setenv("__ex_string", "old", 1);
    ::setenv("__ex_fileinfo", "old", 1);
    ::setenv("__ex_other", "stale", 1);
    ::setenv("__EX_upper", "kept", 1);
    // Every variable starting with __ex_ is dropped, even an unknown one, before success is
    // recorded. The prefix is case-sensitive, so __EX_upper stays.
    resetLastError();
    EXPECT_EQ(lastErrorText(), "0 Application '" + kSuccess + "'");
    EXPECT_EQ(env("__ex_other"), "<absent>");
    EXPECT_EQ(env("__ex_string"), "<absent>");
    EXPECT_EQ(env("__EX_upper"), "kept");
}

TEST(ApplicationCategory, TextsAndUnknownCodes)
{
    const auto &category = exception::applicationCategory();
    EXPECT_STREQ(category.name(), "Application");
    EXPECT_EQ(category.message(20009), "Файл не найден");
    EXPECT_EQ(category.message(20024), "Ошибка при формировании файла");
    // Includes 20011 and 20022, which lie between known codes: a gap in the numbering must not
    // borrow a neighbour's text.
    for (int code : {20011, 20022, 1, -5, 30000}) {
        EXPECT_EQ(category.message(code), "unknown app error") << code;
    }
}

TEST(Exception, ConstructionRecordsCodeCategoryAndMessage)
{
    ::setenv("__ex_string", "stale", 1);
    // Construction alone updates the record, without a throw, and clears the text left by an
    // earlier error.
    exception::ApplicationException error(20011);
    EXPECT_EQ(env("__ex_msg"), "unknown app error");
    EXPECT_EQ(env("__ex_code"), "20011");
    EXPECT_EQ(env("__ex_category"), "Application");
    EXPECT_EQ(env("__ex_string"), "<absent>");
    EXPECT_EQ(lastErrorText(), "20011 Application 'unknown app error'");
    EXPECT_STREQ(error.message(), "unknown app error");
}

TEST(Exception, NegativeCodeIsRecordedWithItsSign)
{
    exception::Exception error(std::error_code(-5, exception::applicationCategory()));
    EXPECT_EQ(env("__ex_code"), "-5");
}

TEST(Exception, WithoutLocationWhatIsTheErrorTextExactly)
{
    exception::ApplicationException error(20009);
    EXPECT_STREQ(error.what(), lastErrorText().c_str());
    // The tab separates the error text from the raise location, so its absence means that no
    // location was added.
    EXPECT_EQ(std::string(error.what()).find('\t'), std::string::npos);
}

TEST(Exception, WhatEndsWithTheRaiseLocation)
{
    try {
        // The macro attaches file, line and function, which what() appends after a tab.
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20009)
                              << exception::Path_("C:\\docs\\a.pdf"));
    } catch (const exception::ApplicationException &error) {
        const std::string what = error.what();
        // Stops before the line number, so that moving the test does not break it. The file
        // appears by its bare name, without folders.
        const std::string head =
            "20009 Application 'Файл не найден': C:\\docs\\a.pdf\t(exception_test.cpp:";
        EXPECT_EQ(what.substr(0, head.size()), head);
        EXPECT_NE(what.find(") "), std::string::npos);
        // TestBody is the method that GoogleTest generates for a test's code, so it stands for the
        // function name here.
        EXPECT_NE(what.find("TestBody"), std::string::npos);
        // The record holds the same text without the location.
        EXPECT_EQ(lastErrorText(), "20009 Application 'Файл не найден': C:\\docs\\a.pdf");
    }
}

TEST(Exception, FileInformationComesBeforeTheTextWhateverTheOrder)
{
    FileInfo info;
    info.path = "C:\\dir\\x.pdf";
    info.name = "x \"1\".pdf";
    // Backslashes and quotes are escaped inside the file information, which is followed by a comma
    // and then the plain text tag.
    const std::string expected = "20009 Application 'Файл не найден': "
                                 " path: \"C:\\\\dir\\\\x.pdf\" name: \"x \\\"1\\\".pdf\",/p";
    {
        exception::ApplicationException error(20009);
        error << exception::Path_("/p") << exception::Info_(info);
        EXPECT_EQ(lastErrorText(), expected);
        EXPECT_EQ(error.errorText(), expected);
    }
    {
        exception::ApplicationException error(20009);
        error << exception::Info_(info) << exception::Path_("/p");
        EXPECT_EQ(lastErrorText(), expected);
    }
}

TEST(Exception, FileInfoWithoutNameHasOnlyThePath)
{
    FileInfo info;
    info.path = "C:\\dir\\x.pdf";
    exception::ApplicationException error(20009);
    error << exception::Info_(info);
    EXPECT_EQ(env("__ex_fileinfo"), " path: \"C:\\\\dir\\\\x.pdf\"");
}

TEST(Exception, LaterTextTagWins)
{
    exception::ApplicationException error(20005);
    // Both tags write the same variable, __ex_string, so "sign" replaces "crypto" instead of
    // joining it.
    error << exception::Module_("crypto") << exception::Method_("sign");
    EXPECT_EQ(env("__ex_string"), "sign");
    EXPECT_EQ(lastErrorText(), "20005 Application 'Не найден метод': sign");
}

TEST(Exception, EachExceptionKeepsItsOwnTexts)
{
    exception::ApplicationException first(20009);
    first << exception::Path_("/a");
    exception::ApplicationException second(20003);
    EXPECT_EQ(std::string(first.what()), "20009 Application 'Файл не найден': /a");
    EXPECT_STREQ(first.message(), "Файл не найден");
    EXPECT_EQ(std::string(second.what()), "20003 Application 'Операция отменена пользователем'");
    // The store still describes the most recent error.
    EXPECT_EQ(lastErrorText(), "20003 Application 'Операция отменена пользователем'");
    // Built from the record, not from an error code, so it describes the second exception.
    const exception::LastError last;
    EXPECT_EQ(std::string(last.what()), lastErrorText());
}

TEST(Exception, CopyingDoesNotTouchTheStore)
{
    exception::ApplicationException first(20009);
    exception::ApplicationException second(20003);
    // Only construction from a code records an error; a copy must leave 20003 in place although it
    // carries 20009 itself.
    const exception::ApplicationException copy = first;
    EXPECT_EQ(env("__ex_code"), "20003");
    EXPECT_STREQ(copy.message(), "Файл не найден");
}

TEST(Exception, XmlExceptionKeepsItsCategory)
{
    exception::XmlException error(std::error_code(31000, exception::applicationCategory()));
    EXPECT_EQ(env("__ex_code"), "31000");
}

TEST(CrossLibrary, ExceptionFromAPluginIsCaughtByType)
{
    // RTLD_LOCAL keeps the plug-in's symbols out of the lookup for other libraries. The handle
    // outlives the catch block below, so the library is still loaded while the exception object it
    // threw is in use and destroyed.
    std::unique_ptr<void, int (*)(void *)> handle(
        ::dlopen(THROWING_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL), &::dlclose);
    ASSERT_TRUE(handle) << ::dlerror();
    auto raise = reinterpret_cast<void (*)(int)>(::dlsym(handle.get(), "throwApplicationError"));
    auto category =
        reinterpret_cast<const void *(*)()>(::dlsym(handle.get(), "applicationCategoryAddress"));
    ASSERT_TRUE(raise && category);
    // The plug-in has its own statics: its category instance is not ours.
    EXPECT_NE(category(), static_cast<const void *>(&exception::applicationCategory()));
    bool caught = false;
    try {
        raise(20009);
    } catch (const exception::ApplicationException &error) {
        caught = true;
        // Compares the number alone: std::error_code equality also compares category addresses,
        // and those differ here.
        EXPECT_EQ(error.code().value(), 20009);
        // The plug-in wrote this record and the test reads it, which works because both share the
        // process environment.
        EXPECT_EQ(lastErrorText(), "20009 Application 'Файл не найден': /from/the/plugin");
    }
    EXPECT_TRUE(caught);
}
