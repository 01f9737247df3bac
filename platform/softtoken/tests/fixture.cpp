/*
 * Gives a test its own temporary folder with a token root and a work area, and runs the outside
 * programs that fill and check it. Environment variables carry the paths to the module in this
 * process and to child programs, so they have to be set before the module or a program needs them.
 * The module is loaded on first request and released in TearDown before its files go.
 */
#include "fixture.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <fstream>

namespace fs = boost::filesystem;

namespace orvalen::plugin::softtoken::testing {

void SoftTokenTest::SetUp()
{
    // Each % becomes a random hex digit, which keeps tests running at the same time out of each
    // other's folders.
    const fs::path base =
        fs::temp_directory_path() / fs::unique_path("softtoken-test-%%%%-%%%%-%%%%");
    base_ = base.string();
    root_ = (base / "root").string();
    work_ = (base / "work").string();
    fs::create_directories(work_);
    ::setenv(SOFTTOKEN_ROOT_VARIABLE, root_.c_str(), 1);
    opensslConf_ = work_ + "/openssl.cnf";
    std::ofstream(opensslConf_) << "openssl_conf = openssl_def\n"
                                   "[openssl_def]\nengines = engine_section\n"
                                   "[engine_section]\ngost = gost_section\n"
                                   "[gost_section]\nengine_id = gost\n"
                                   "default_algorithms = ALL\n";
}

void SoftTokenTest::TearDown()
{
    // The module goes first, while the root folder and the variables it was working with still
    // exist.
    library_.reset();
    ::unsetenv(SOFTTOKEN_ROOT_VARIABLE);
    ::unsetenv(SOFTTOKEN_TRACE_VARIABLE);
    ::unsetenv(SOFTTOKEN_INJECT_VARIABLE);
    boost::system::error_code error;
    fs::remove_all(base_, error);
}

std::string SoftTokenTest::admin(const std::vector<std::string> &arguments,
                                 const std::string &input,
                                 int expected)
{
    const auto result = plugin::testing::runProgram(SOFTTOKEN_ADMIN, arguments, input);
    EXPECT_EQ(result.exitCode, expected) << result.errors;
    return result.output + result.errors;
}

void SoftTokenTest::makeToken(unsigned long slot,
                              const std::string &model,
                              const std::string &label,
                              const std::string &serial,
                              unsigned long maxTries)
{
    // The PINs go in as program input, one per line, the security officer's before the user's.
    admin({"init-token",
           "--slot",
           std::to_string(slot),
           "--model",
           model,
           "--label",
           label,
           "--serial",
           serial,
           "--max-tries",
           std::to_string(maxTries)},
          std::string(soPin) + "\n" + userPin + "\n");
}

std::string SoftTokenTest::openssl(const std::vector<std::string> &arguments,
                                   const std::string &input)
{
    const auto result = opensslResult(arguments, input);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return result.output;
}

plugin::testing::ChildResult SoftTokenTest::opensslResult(const std::vector<std::string> &arguments,
                                                          const std::string &input)
{
    ::setenv("OPENSSL_CONF", opensslConf_.c_str(), 1);
    // The result is kept in a variable so that OPENSSL_CONF is unset again before the function
    // returns; until then the whole process sees it.
    auto result = plugin::testing::runProgram("/usr/bin/openssl", arguments, input);
    ::unsetenv("OPENSSL_CONF");
    return result;
}

Pkcs11Library &SoftTokenTest::library()
{
    // Loading waits for the first call, which lets a test set variables first. After unload() the
    // next call loads the module anew, and references handed out before it are dangling.
    if (!library_) {
        library_ = std::make_unique<Pkcs11Library>(SOFTTOKEN_MODULE);
    }
    return *library_;
}

std::string SoftTokenTest::moduleCopy(const std::string &fileName) const
{
    const std::string path = work_ + "/" + fileName;
    // copy_file fails on an existing target, so a name asked for again gets the copy already made.
    if (!fs::exists(path)) {
        fs::copy_file(SOFTTOKEN_MODULE, path);
    }
    return path;
}

void SoftTokenTest::traceTo(const std::string &file)
{
    ::setenv(SOFTTOKEN_TRACE_VARIABLE, file.c_str(), 1);
}

void SoftTokenTest::injectFrom(const std::string &file)
{
    ::setenv(SOFTTOKEN_INJECT_VARIABLE, file.c_str(), 1);
}

std::vector<std::string> SoftTokenTest::lines(const std::string &path)
{
    std::vector<std::string> result;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

std::string SoftTokenTest::writeFile(const std::string &name, const std::string &bytes) const
{
    const std::string path = work_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string SoftTokenTest::readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> SoftTokenTest::rootFiles() const
{
    std::vector<std::string> files;
    // The root must exist or the constructor throws, and the files come in no fixed order.
    for (fs::recursive_directory_iterator it(root_), end; it != end; ++it) {
        if (fs::is_regular_file(it->path())) {
            files.push_back(readFile(it->path().string()));
        }
    }
    return files;
}

std::string hex(const std::string &bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // unsigned char keeps the index in range: 0xBA gives digits[11] and digits[10], "ba", where a
    // signed char could shift to a negative index.
    for (const unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 0x0F]);
    }
    return text;
}

} // namespace orvalen::plugin::softtoken::testing
