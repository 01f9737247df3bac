#include "fixture.h"
#include "testing/child_process.h"
#include "testing/folder_snapshot.h"
#include "winapi/dpapi.h"

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <fstream>
#include <functional>

#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::testing {

namespace {

const std::wstring provider = L"GOST 2012 Provider";

} // namespace

/// Containers without a password, whose keys are sealed with the user's protection key.
class SealedKeyTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        installProvider("GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256);
        userKey_ = winapi::userProtectionKeyFile();
        keyPem_ = (work() / "key.pem").string();
        openssl(
            {"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", keyPem_});
        // The key as today's clear containers hold it, and its PKCS#8 DER.
        clearPem_ = openssl({"pkcs8", "-topk8", "-nocrypt", "-in", keyPem_});
        clearDer_ = openssl({"pkcs8", "-topk8", "-nocrypt", "-in", keyPem_, "-outform", "DER"});
    }

    void TearDown() override
    {
        // The next test makes a fresh user key.
        boost::system::error_code error;
        fs::remove(userKey_, error);
        StandInTest::TearDown();
    }

    /// A container holding the openssl-made key, imported under the key spec.
    void importContainer(const std::wstring &name, DWORD keySpec = AT_KEYEXCHANGE)
    {
        const HCRYPTPROV context = acquire(provider, name, 80, CRYPT_NEWKEYSET | CRYPT_SILENT);
        importInto(context, keySpec);
        CryptReleaseContext(context, 0);
    }

    void importInto(HCRYPTPROV context, DWORD keySpec)
    {
        const std::string bytes = readFile(keyPem_);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(StandInImportPrivateKey(context,
                                            keySpec,
                                            reinterpret_cast<const BYTE *>(bytes.data()),
                                            static_cast<DWORD>(bytes.size()),
                                            &key))
            << std::hex << GetLastError();
        CryptDestroyKey(key);
    }

    fs::path keyFile(const std::string &container, const char *name = "exchange.key") const
    {
        for (fs::recursive_directory_iterator it(root()), end; it != end; ++it) {
            if (it->path().filename() == name && it->path().parent_path().filename() == container) {
                return it->path();
            }
        }
        return {};
    }

    /// Whether `openssl pkey` opens the file without a password, as PEM or as DER.
    static bool opensslOpens(const fs::path &file)
    {
        for (const char *form : {"PEM", "DER"}) {
            const auto result = plugin::testing::runProgram(
                "/usr/bin/openssl",
                {"pkey", "-inform", form, "-in", file.string(), "-passin", "pass:", "-noout"});
            if (result.exitCode == 0) {
                return true;
            }
        }
        return false;
    }

    /// Signs a digest with the container's key; the last error when it fails, else 0 once
    /// openssl has verified the signature with the container's public key.
    DWORD signAndCheck(const std::wstring &container, DWORD keySpec = AT_KEYEXCHANGE)
    {
        const HCRYPTPROV context = acquire(provider, container, 80, CRYPT_SILENT);
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(context, CALG_GR3411_2012_256, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("document"), 8, 0));
        BYTE signature[64];
        DWORD size = sizeof signature;
        if (!CryptSignHashA(hash, keySpec, nullptr, 0, signature, &size)) {
            const DWORD error = GetLastError();
            CryptDestroyHash(hash);
            CryptReleaseContext(context, 0);
            return error;
        }
        BYTE digest[32];
        DWORD digestSize = sizeof digest;
        EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &digestSize, 0));
        CryptDestroyHash(hash);
        const std::string reversed(reinterpret_cast<char *>(signature), size);
        const std::string standard(reversed.rbegin(), reversed.rend());
        const std::string checked = openssl(
            {"pkeyutl",
             "-verify",
             "-pubin",
             "-inkey",
             publicKeyPem(context, keySpec),
             "-in",
             writeFile("digest.bin", std::string(reinterpret_cast<char *>(digest), digestSize)),
             "-sigfile",
             writeFile("signature.bin", standard)});
        CryptReleaseContext(context, 0);
        return checked.find("Signature Verified Successfully") != std::string::npos ? 0 : NTE_FAIL;
    }

    static void writePrivateFile(const fs::path &file, const std::string &bytes)
    {
        std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << bytes;
        ::chmod(file.c_str(), 0600);
    }

    fs::path userKey_;
    std::string keyPem_;
    std::string clearPem_;
    std::string clearDer_;
};

TEST_F(SealedKeyTest, KeysWithoutAPasswordAreSealedAndSign)
{
    importContainer(L"imported");
    makeContainer(provider, L"generated", 80);
    for (const char *name : {"imported", "generated"}) {
        SCOPED_TRACE(name);
        const fs::path file = keyFile(name);
        ASSERT_FALSE(file.empty());
        const std::string bytes = readFile(file.string());
        EXPECT_FALSE(opensslOpens(file));
        EXPECT_EQ(bytes.find("PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(signAndCheck(std::wstring(name, name + std::strlen(name))), 0u);
    }
    const std::string sealed = readFile(keyFile("imported").string());
    EXPECT_EQ(sealed.find(clearDer_), std::string::npos);
    EXPECT_EQ(sealed.find(clearDer_.substr(clearDer_.size() - 32)), std::string::npos);
    // The user's protection key opens it; the key is the imported one.
    const auto opened = winapi::unprotectData(sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, clearDer_);
}

TEST_F(SealedKeyTest, AMissingOrWrongUserKeyIsAClearErrorAndWritesNothing)
{
    importContainer(L"sealed");
    const std::string userKey = readFile(userKey_.string());
    const fs::path file = keyFile("sealed");
    const std::string sealed = readFile(file.string());

    struct Case
    {
        const char *name;
        std::function<void()> spoil;
    };

    const Case cases[] = {
        {"user key missing", [&] { fs::remove(userKey_); }},
        {"another user key", [&] { writePrivateFile(userKey_, std::string(32, '\x5A')); }},
        {"user key others may read",
         [&] {
             writePrivateFile(userKey_, userKey);
             ::chmod(userKey_.c_str(), 0644);
         }},
        {"user key cut short", [&] { writePrivateFile(userKey_, userKey.substr(0, 31)); }},
        {"sealed key changed",
         [&] {
             std::string changed = sealed;
             changed[changed.size() / 2] ^= 0x01;
             writePrivateFile(file, changed);
         }},
        {"sealed key cut short", [&] { writePrivateFile(file, sealed.substr(0, 20)); }},
        {"key file empty", [&] { writePrivateFile(file, ""); }},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        item.spoil();
        const auto rootBefore = plugin::testing::folderSnapshot(root());
        const auto keysBefore = plugin::testing::folderSnapshot(userKey_.parent_path());
        EXPECT_EQ(signAndCheck(L"sealed"), NTE_KEYSET_ENTRY_BAD);
        EXPECT_EQ(plugin::testing::folderSnapshot(root()), rootBefore);
        EXPECT_EQ(plugin::testing::folderSnapshot(userKey_.parent_path()), keysBefore);
        // The system's text names the fault.
        char text[256] = {};
        EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM,
                                 nullptr,
                                 NTE_KEYSET_ENTRY_BAD,
                                 0,
                                 text,
                                 sizeof text,
                                 nullptr),
                  0u);
        writePrivateFile(userKey_, userKey);
        writePrivateFile(file, sealed);
        EXPECT_EQ(signAndCheck(L"sealed"), 0u);
    }
}

TEST_F(SealedKeyTest, AKeyThatCannotBeSealedLeavesTheContainerAsItWas)
{
    // A user key folder that others may write is not used: no key is made there.
    fs::create_directories(userKey_.parent_path());
    ::chmod(userKey_.parent_path().c_str(), 0777);
    const HCRYPTPROV context = acquire(provider, L"unsealed", 80, CRYPT_NEWKEYSET | CRYPT_SILENT);
    const std::string bytes = readFile(keyPem_);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(StandInImportPrivateKey(context,
                                         AT_KEYEXCHANGE,
                                         reinterpret_cast<const BYTE *>(bytes.data()),
                                         static_cast<DWORD>(bytes.size()),
                                         &key));
    EXPECT_EQ(GetLastError(), NTE_FAIL);
    EXPECT_FALSE(CryptGenKey(context, AT_SIGNATURE, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_FAIL);
    CryptReleaseContext(context, 0);
    EXPECT_FALSE(fs::exists(userKey_));
    EXPECT_TRUE(keyFile("unsealed").empty());
    EXPECT_TRUE(keyFile("unsealed", "exchange.pub").empty());
    EXPECT_TRUE(keyFile("unsealed", "signature.key").empty());
    ::chmod(userKey_.parent_path().c_str(), 0700);
}

TEST_F(SealedKeyTest, AClearContainerIsReadAsItIsAndSealedAtItsNextWrite)
{
    // A container as clear ones were written: the key in clear PKCS#8 PEM.
    importContainer(L"legacy");
    importContainer(L"legacy-two");
    for (const char *name : {"legacy", "legacy-two"}) {
        writePrivateFile(keyFile(name), clearPem_);
    }
    const auto before = plugin::testing::folderSnapshot(root());
    EXPECT_EQ(signAndCheck(L"legacy"), 0u);
    EXPECT_EQ(signAndCheck(L"legacy-two"), 0u);
    const HCRYPTPROV listing = acquire(provider, L"legacy", 80, CRYPT_SILENT);
    DWORD needed = 1;
    DWORD size = sizeof needed;
    EXPECT_TRUE(CryptGetProvParam(
        listing, PP_STANDIN_PASSWORD_NEEDED, reinterpret_cast<BYTE *>(&needed), &size, 0));
    EXPECT_EQ(needed, 0u);
    CryptReleaseContext(listing, 0);
    EXPECT_EQ(plugin::testing::folderSnapshot(root()), before);

    // A certificate stored with the key is a write: the key is sealed with it.
    const std::string certificate = selfSigned(keyPem_, "/CN=Legacy", "md_gost12_256");
    HCRYPTPROV context = acquire(provider, L"legacy", 80, CRYPT_SILENT);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(context, AT_KEYEXCHANGE, &key));
    ASSERT_TRUE(CryptSetKeyParam(
        key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(certificate.data()), 0));
    CryptDestroyKey(key);
    CryptReleaseContext(context, 0);
    EXPECT_FALSE(opensslOpens(keyFile("legacy")));
    EXPECT_EQ(winapi::unprotectData(readFile(keyFile("legacy").string())), clearDer_);
    EXPECT_EQ(signAndCheck(L"legacy"), 0u);

    // So is a key stored under the other spec: both are sealed.
    context = acquire(provider, L"legacy-two", 80, CRYPT_SILENT);
    importInto(context, AT_SIGNATURE);
    CryptReleaseContext(context, 0);
    for (const char *name : {"exchange.key", "signature.key"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(opensslOpens(keyFile("legacy-two", name)));
    }
    EXPECT_EQ(signAndCheck(L"legacy-two", AT_KEYEXCHANGE), 0u);
    EXPECT_EQ(signAndCheck(L"legacy-two", AT_SIGNATURE), 0u);
}

TEST_F(SealedKeyTest, AContainerWithAPasswordStaysEncryptedUnderIt)
{
    makeContainer(provider, L"locked", 80, "secret");
    const std::string pem = readFile(keyFile("locked").string());
    EXPECT_NE(pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    EXPECT_FALSE(winapi::unprotectData(pem));
    // Without the user key it opens all the same: the password alone protects it.
    fs::remove(userKey_);
    const HCRYPTPROV context = acquire(provider, L"locked", 80, CRYPT_SILENT);
    EXPECT_TRUE(CryptSetProvParam(
        context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("secret"), 0));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(context, CALG_GR3411_2012_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("x"), 1, 0));
    BYTE signature[64];
    DWORD size = sizeof signature;
    EXPECT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &size))
        << std::hex << GetLastError();
    CryptDestroyHash(hash);
    CryptReleaseContext(context, 0);
    EXPECT_FALSE(fs::exists(userKey_));
}

} // namespace orvalen::plugin::wincrypt::testing
