#include "fixture.h"

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <cstring>
#include <thread>

namespace orvalen::plugin::wincrypt::testing {

namespace {

const std::wstring provider = L"GOST 2012 Provider";

struct PromptScript
{
    PromptScript(DWORD answer, std::string password)
        : answer(answer)
        , password(std::move(password))
    {}

    DWORD answer;
    std::string password;
    int calls = 0;
    DWORD reason = 0;
    std::string container;
};

DWORD scriptedPrompt(const STANDIN_PROMPT_INFO *info, LPSTR password, DWORD size, void *context)
{
    auto *script = static_cast<PromptScript *>(context);
    ++script->calls;
    script->reason = info->dwReason;
    script->container = info->pszContainer;
    std::strncpy(password, script->password.c_str(), size - 1);
    return script->answer;
}

class PasswordTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        installProvider("GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256);
        makeContainer(provider, L"locked", 80, "right password");
    }

    /// Signs a digest in the context; the last error tells why when it fails.
    static bool sign(HCRYPTPROV context)
    {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(context, CALG_GR3411_2012_256, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("data"), 4, 0));
        BYTE signature[64];
        DWORD size = sizeof signature;
        const bool ok = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &size);
        const DWORD error = GetLastError();
        CryptDestroyHash(hash);
        SetLastError(error);
        return ok;
    }

    static bool setPin(HCRYPTPROV context, const std::string &pin)
    {
        return CryptSetProvParam(
            context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(pin.c_str()), 0);
    }

    std::string keyFile() const
    {
        for (boost::filesystem::recursive_directory_iterator it(root()), end; it != end; ++it) {
            if (it->path().filename() == "exchange.key") {
                return it->path().string();
            }
        }
        return {};
    }
};

TEST_F(PasswordTest, KeyIsStoredAsPbes2Aes256Pkcs8)
{
    const std::string pem = readFile(keyFile());
    EXPECT_NE(pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(pem.find("right password"), std::string::npos);
    const std::string structure = openssl({"asn1parse", "-in", keyFile()});
    EXPECT_NE(structure.find("PBES2"), std::string::npos);
    EXPECT_NE(structure.find("aes-256-cbc"), std::string::npos);
    // openssl opens it with the container's password and only with it.
    EXPECT_NE(
        openssl({"pkey", "-in", keyFile(), "-passin", "pass:right password", "-noout", "-text_pub"})
            .find("Public"),
        std::string::npos);
}

TEST_F(PasswordTest, WrongPasswordIsRefusedAndTheRightOneUnlocks)
{
    const HCRYPTPROV context = acquire(provider, L"locked", 80, CRYPT_SILENT);
    EXPECT_FALSE(setPin(context, "wrong"));
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    EXPECT_FALSE(sign(context));
    EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
    EXPECT_TRUE(setPin(context, "right password")) << std::hex << GetLastError();
    EXPECT_TRUE(sign(context)) << std::hex << GetLastError();
    CryptReleaseContext(context, 0);
}

TEST_F(PasswordTest, SilentContextOnALockedKeyFailsWithoutAsking)
{
    PromptScript script{ERROR_SUCCESS, "right password"};
    StandInSetPasswordPrompt(scriptedPrompt, &script);
    const HCRYPTPROV context = acquire(provider, L"locked", 80, CRYPT_SILENT);
    EXPECT_FALSE(sign(context));
    EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
    EXPECT_EQ(script.calls, 0);
    // The public half needs no password.
    DWORD size = 0;
    EXPECT_TRUE(
        CryptExportPublicKeyInfo(context, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
    CryptReleaseContext(context, 0);
}

TEST_F(PasswordTest, PromptAnswersDecideTheUse)
{
    struct Case
    {
        DWORD answer;
        const char *password;
        bool signs;
        DWORD error;
    };

    const Case cases[] = {
        {ERROR_SUCCESS, "right password", true, ERROR_SUCCESS},
        {ERROR_SUCCESS, "wrong", false, SCARD_W_WRONG_CHV},
        {ERROR_CANCELLED, "", false, ERROR_CANCELLED},
    };
    for (const auto &c : cases) {
        PromptScript script{c.answer, c.password};
        StandInSetPasswordPrompt(scriptedPrompt, &script);
        const HCRYPTPROV context = acquire(provider, L"locked", 80, 0);
        EXPECT_EQ(sign(context), c.signs) << c.password;
        if (!c.signs) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(script.calls, 1);
        EXPECT_EQ(script.reason, STANDIN_PROMPT_UNLOCK);
        EXPECT_EQ(script.container, "locked");
        if (c.signs) {
            // Asked once per context.
            EXPECT_TRUE(sign(context));
            EXPECT_EQ(script.calls, 1);
        }
        CryptReleaseContext(context, 0);
    }
    StandInSetPasswordPrompt(nullptr, nullptr);
    const HCRYPTPROV context = acquire(provider, L"locked", 80, 0);
    EXPECT_FALSE(sign(context));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    CryptReleaseContext(context, 0);
}

TEST_F(PasswordTest, NewContainerAsksForItsPasswordAndKeepsNoFile)
{
    PromptScript script{ERROR_SUCCESS, "chosen"};
    StandInSetPasswordPrompt(scriptedPrompt, &script);
    const HCRYPTPROV context = acquire(provider, L"fresh", 80, CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(context, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    EXPECT_EQ(script.reason, STANDIN_PROMPT_NEW_PASSWORD);
    CryptDestroyKey(key);
    CryptReleaseContext(context, 0);

    for (boost::filesystem::recursive_directory_iterator it(root()), end; it != end; ++it) {
        if (boost::filesystem::is_regular_file(it->path())) {
            EXPECT_EQ(readFile(it->path().string()).find("chosen"), std::string::npos)
                << it->path();
        }
    }
    const HCRYPTPROV reopened = acquire(provider, L"fresh", 80, CRYPT_SILENT);
    EXPECT_FALSE(setPin(reopened, "other"));
    EXPECT_TRUE(setPin(reopened, "chosen"));
    CryptReleaseContext(reopened, 0);

    script.answer = ERROR_CANCELLED;
    const HCRYPTPROV cancelled = acquire(provider, L"cancelled", 80, CRYPT_NEWKEYSET);
    EXPECT_FALSE(CryptGenKey(cancelled, AT_KEYEXCHANGE, 0, &key));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    CryptReleaseContext(cancelled, 0);
}

TEST_F(PasswordTest, CertificateIsKeptWithItsKey)
{
    // A key made by openssl, imported into a container, and its certificate stored with it.
    const auto keyPem = (work() / "key.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", keyPem});
    const std::string certificate = selfSigned(keyPem, "/CN=Holder", "md_gost12_256");
    const HCRYPTPROV context =
        acquire(provider, L"with-certificate", 80, CRYPT_NEWKEYSET | CRYPT_SILENT);
    const std::string keyBytes = readFile(keyPem);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(StandInImportPrivateKey(context,
                                        AT_KEYEXCHANGE,
                                        reinterpret_cast<const BYTE *>(keyBytes.data()),
                                        static_cast<DWORD>(keyBytes.size()),
                                        &key))
        << std::hex << GetLastError();
    DWORD size = 0;
    EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(GetLastError(), SCARD_E_NO_SUCH_CERTIFICATE);
    ASSERT_TRUE(CryptSetKeyParam(
        key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(certificate.data()), 0))
        << std::hex << GetLastError();
    CryptDestroyKey(key);
    CryptReleaseContext(context, 0);

    const HCRYPTPROV reopened = acquire(provider, L"with-certificate", 80, CRYPT_SILENT);
    ASSERT_TRUE(CryptGetUserKey(reopened, AT_KEYEXCHANGE, &key));
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(size, certificate.size());
    std::string stored(size, '\0');
    ASSERT_TRUE(
        CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE *>(&stored[0]), &size, 0));
    EXPECT_EQ(stored, certificate);

    // A certificate of another key is refused.
    const auto otherKey = (work() / "other.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", otherKey});
    const std::string other = selfSigned(otherKey, "/CN=Other", "md_gost12_256");
    EXPECT_FALSE(
        CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(other.data()), 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
    CryptDestroyKey(key);
    CryptReleaseContext(reopened, 0);
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing

namespace orvalen::plugin::wincrypt::testing {

namespace {

using SharedContextTest = PasswordTest;

TEST_F(SharedContextTest, ThreadsSignWithOneContext)
{
    const HCRYPTPROV context = acquire(provider, L"locked", 80, CRYPT_SILENT);
    ASSERT_TRUE(setPin(context, "right password"));
    std::vector<std::thread> threads;
    std::atomic<int> signatures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                if (sign(context)) {
                    ++signatures;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(signatures.load(), 20);
    CryptReleaseContext(context, 0);
}

} // namespace

TEST_F(PasswordTest, PasswordNeededUntilAnAcceptedPasswordIsGiven)
{
    makeContainer(provider, L"open", 80);
    const auto needed = [](HCRYPTPROV context) {
        DWORD value = 7;
        DWORD size = sizeof value;
        EXPECT_TRUE(CryptGetProvParam(
            context, PP_STANDIN_PASSWORD_NEEDED, reinterpret_cast<BYTE *>(&value), &size, 0));
        return value;
    };
    const HCRYPTPROV open = acquire(provider, L"open", 80, CRYPT_SILENT);
    EXPECT_EQ(needed(open), 0u);
    CryptReleaseContext(open, 0);

    const HCRYPTPROV locked = acquire(provider, L"locked", 80, CRYPT_SILENT);
    EXPECT_EQ(needed(locked), 1u);
    EXPECT_FALSE(setPin(locked, "wrong"));
    EXPECT_EQ(needed(locked), 1u);
    EXPECT_TRUE(setPin(locked, "right password"));
    EXPECT_EQ(needed(locked), 0u);
    CryptReleaseContext(locked, 0);
}

} // namespace orvalen::plugin::wincrypt::testing
