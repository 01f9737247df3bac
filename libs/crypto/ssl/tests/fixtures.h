/*
 * Gives the tests paths to generated fixtures, whole-file reading and writing, hex text, and a way
 * to run the openssl program on its own configuration.
 */
#pragma once

#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orvalen::plugin::testing::ssl {

/// The folder the fixture generator filled before the tests.
inline std::string fixture(const std::string &name)
{
    return std::string(SSL_FIXTURES_DIR) + "/" + name;
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    // Closing the stream on return flushes it, so a program started afterwards sees all the bytes.
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Runs `openssl` with the fixtures' configuration (the GOST engine loaded).
inline ChildResult openssl(const std::vector<std::string> &arguments, const std::string &input = {})
{
    // env sets the variable for the child alone, leaving the test process unchanged.
    std::vector<std::string> all{"OPENSSL_CONF=" + fixture("openssl.cnf"), "openssl"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProgram("/usr/bin/env", all, input);
}

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The byte must be unsigned: 0x9d then gives indexes 9 and 13, "9d", while a negative value
    // would index before the table.
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

} // namespace orvalen::plugin::testing::ssl
