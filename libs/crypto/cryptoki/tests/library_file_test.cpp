/*
 * Checks where a vendor library is looked for: at the path in an environment variable if that is
 * set, otherwise in the program's own directory. Each test works with a temporary folder holding a
 * small file, and changes the current directory to show that it plays no part. A failed search has
 * to raise a runtime_error.
 */
#include "crypto/cryptoki/library_file.h"

#include "shared/path_registry.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

constexpr char variable[] = "ORVALEN_PKCS11_TEST";
// Handed to libraryFile() by the caller and expected back unchanged as the text of the exception.
constexpr char missing[] = "Не удалось прочитать файл ресурсов test";

class LibraryFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The random part of the name keeps test runs at the same time out of each other's folder.
        folder = fs::temp_directory_path() / fs::unique_path("library-file-%%%%-%%%%");
        fs::create_directories(folder);
        // One byte of text is enough, as the search looks for a file and does not load it.
        std::ofstream((folder / "libvendor.so").string()) << "x";
    }

    void TearDown() override
    {
        ::unsetenv(variable);
        fs::remove_all(folder);
    }

    fs::path folder;
};

TEST_F(LibraryFileTest, TheOverrideNamesAnotherLibraryByAbsolutePathOnly)
{
    struct Case
    {
        const char *name;
        std::string value;
        bool found;
    };

    const std::vector<Case> cases{
        {"absolute existing file", (folder / "libvendor.so").string(), true},
        {"absolute missing file", (folder / "libother.so").string(), false},
        {"relative path", "libvendor.so", false},
        {"folder", folder.string(), false},
    };
    // The current directory belongs to the whole process, so it is restored at the end, before
    // TearDown() removes the folder.
    const auto current = fs::current_path();
    fs::current_path(folder); // a relative override must not resolve against it
    for (const auto &c : cases) {
        ::setenv(variable, c.value.c_str(), 1);
        // Only the absolute path of an existing file is accepted. The relative name would exist
        // from the current directory, and the folder exists but is not a file; both have to raise.
        if (c.found) {
            EXPECT_EQ(cryptoki::libraryFile("libvendor.so", variable, missing), fs::path(c.value))
                << c.name;
            continue;
        }
        try {
            cryptoki::libraryFile("libvendor.so", variable, missing);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), missing) << c.name;
        }
    }
    fs::current_path(current);
}

TEST_F(LibraryFileTest, WithoutOverrideTheFileIsSoughtInTheProgramDirectory)
{
    ::setenv(variable, "", 1);
    const auto current = fs::current_path();
    fs::current_path(folder); // the current directory is not searched
    // The variable is set but empty, which counts as no override; the file in the current
    // directory must not be found.
    EXPECT_THROW(cryptoki::libraryFile("libvendor.so", variable, missing), std::runtime_error);
    fs::current_path(current);

    // The test needs write access to the program directory, as it puts a file there for the search
    // to find.
    const fs::path here = PathRegistry::thisDir() / "library-file-test.so";
    std::ofstream(here.string()) << "x";
    EXPECT_EQ(cryptoki::libraryFile("library-file-test.so", variable, missing), here);
    fs::remove(here);
    // The same call raises once the file is removed, so an earlier success must not be remembered.
    EXPECT_THROW(cryptoki::libraryFile("library-file-test.so", variable, missing),
                 std::runtime_error);
}

} // namespace
