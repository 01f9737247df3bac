/*
 * Tests protectData and unprotectData with key files in a temporary folder: round trips, the file
 * modes, changed blobs, refused key files and threads that race for the first use. The first
 * protectData makes the key file and later calls share it. On a bad key file protectData throws,
 * while unprotectData returns an empty result, as it does for a blob that it cannot open.
 */
#include "winapi/dpapi.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace orvalen::plugin::winapi;
namespace fs = boost::filesystem;

namespace {

class DataProtection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder is only named here, not created, so the first protectData has to make the
        // key's parent folders itself.
        folder = fs::temp_directory_path() / fs::unique_path("dpapi-%%%%-%%%%");
        keyFile = folder / "keys" / "user.key";
    }

    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
    fs::path keyFile;
};

// Digits followed by Cyrillic letters in UTF-8, so bytes above 0x7F are covered as well.
const std::string secret = "12345678-\xD0\x9F\xD0\x98\xD0\x9D";

} // namespace

TEST_F(DataProtection, RoundTripNeverHoldsTheClearBytes)
{
    const std::string blob = protectData(secret, keyFile);
    EXPECT_EQ(blob.find(secret), std::string::npos);
    EXPECT_EQ(blob.find("12345678"), std::string::npos);
    EXPECT_EQ(unprotectData(blob, keyFile), secret);
    // a fresh nonce each time
    EXPECT_NE(protectData(secret, keyFile), blob);
    // Empty text must come back as an empty string, which is not the same as the empty result of a
    // refusal.
    EXPECT_EQ(unprotectData(protectData("", keyFile), keyFile), "");
    const std::string zeros(100000, '\0');
    EXPECT_EQ(unprotectData(protectData(zeros, keyFile), keyFile), zeros);
}

TEST_F(DataProtection, KeyFileIsPrivateAndMadeOnce)
{
    protectData(secret, keyFile);
    struct stat info = {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    ASSERT_EQ(::stat(keyFile.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto before = fs::last_write_time(keyFile);
    const std::string blob = protectData(secret, keyFile);
    // The second call has to read the existing key: a new one would leave earlier blobs
    // unreadable.
    EXPECT_EQ(fs::last_write_time(keyFile), before);
    EXPECT_EQ(unprotectData(blob, keyFile), secret);
}

TEST_F(DataProtection, ChangedOrForeignBlobsDoNotOpen)
{
    const std::string blob = protectData(secret, keyFile);
    // Flips the lowest bit of one byte at a time, so a change must be noticed wherever in the blob
    // it falls.
    for (size_t i = 0; i < blob.size(); ++i) {
        std::string changed = blob;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_FALSE(unprotectData(changed, keyFile)) << i;
    }
    EXPECT_FALSE(unprotectData(blob.substr(0, blob.size() - 1), keyFile));
    for (const std::string &garbage : {std::string(), std::string("ODP1"), std::string(40, 'x')}) {
        EXPECT_FALSE(unprotectData(garbage, keyFile));
    }
    const fs::path otherKey = folder / "other.key";
    // The other key file does not exist yet here; the call after it makes one with a different
    // key, and the blob must stay closed in both cases.
    EXPECT_FALSE(unprotectData(blob, otherKey));
    protectData("x", otherKey);
    EXPECT_FALSE(unprotectData(blob, otherKey));
}

TEST_F(DataProtection, RefusesAKeyFileOthersCanReadOrALink)
{
    protectData(secret, keyFile);
    const std::string blob = protectData(secret, keyFile);
    ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
    EXPECT_THROW(protectData(secret, keyFile), std::runtime_error);
    EXPECT_FALSE(unprotectData(blob, keyFile));
    // The mode is put back so that the refusals below can only come from the link.
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);

    const fs::path link = folder / "link.key";
    fs::create_symlink(keyFile, link);
    EXPECT_THROW(protectData(secret, link), std::runtime_error);
    EXPECT_FALSE(unprotectData(blob, link));
}

TEST_F(DataProtection, ConcurrentFirstUsesAgreeOnOneKey)
{
    std::vector<std::string> blobs(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < blobs.size(); ++i) {
        // Each thread writes its own element and the vector keeps its size, so no lock is needed.
        // Had two threads used different keys, some blobs would not open with the key left on
        // disk.
        threads.emplace_back([&, i] { blobs[i] = protectData(secret, keyFile); });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    for (const auto &blob : blobs) {
        EXPECT_EQ(unprotectData(blob, keyFile), secret);
    }
}

TEST_F(DataProtection, UserKeyLivesInTheUserDataFolder)
{
    const char *data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(userProtectionKeyFile(), fs::path(data) / "orvalen-plugin" / "protection.key");
    // Without a path both functions use userProtectionKeyFile.
    const std::string blob = protectData(secret);
    EXPECT_EQ(unprotectData(blob), secret);
    EXPECT_TRUE(fs::exists(userProtectionKeyFile()));
}
