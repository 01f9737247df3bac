/*
 * Checks the plugin's wrappers around the CryptoAPI: loading the libraries, keeping the last
 * error, translating provider names, and turning raw results into strings, buffers or exceptions.
 * An unqualified name is the wrapper, and the same name with a leading "::" is the API function
 * itself; several tests compare the two. Tests that depend on the state of a fresh process are
 * disabled, and an enabled partner runs each of them in a child process. The others use the common
 * fixture and install the providers they need.
 */
#include "crypto/wincrypt/wincrypt_handler.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/public_key.h"
#include "fixture.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace orvalen::plugin::wincrypt {
namespace {

using crypto::exception::CryptoException;
using crypto::exception::SystemException;

// Windows codes such as NTE_NO_KEY, 0x8009000D, have the top bit set, so as the int of a
// std::error_code they are negative. Casting back gives the unsigned value that the constants
// have.
DWORD codeOf(const std::system_error &error)
{
    return static_cast<DWORD>(error.code().value());
}

/// Runs one disabled test of this program in a process of its own (a fresh home and fresh
/// process-wide state).
void expectPassesAlone(const std::string &test)
{
    // On Linux this link leads to the running program, so the child has the same tests whatever
    // folder or name it was started from.
    const auto result = plugin::testing::runProgram(
        "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    // A filter that matches no test also ends with exit code 0. Looking for one passed test
    // catches a name that is misspelt or was changed on one side only.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

/// Makes the system folder impossible to have: its path runs through a regular file.
boost::filesystem::path blockSystemFolder()
{
    // Needs HOME to be set and to name an existing folder. The path is returned so that the caller
    // can remove the obstacle later.
    const boost::filesystem::path blocker = boost::filesystem::path(std::getenv("HOME")) / "file";
    // Opening the stream is what creates the file. No folder can be made below a regular file, so
    // the root set next can't come into being.
    std::ofstream(blocker.string()) << "";
    ::setenv("ORVALEN_WINCRYPT_ROOT", (blocker / "wincrypt").c_str(), 1);
    return blocker;
}

TEST(WincryptHandler, DISABLED_MissingLibrariesBody)
{
    const auto blocker = blockSystemFolder();
    EXPECT_EQ(GetLastError(), 0u);
    // The second round shows that the failure is reported on every call and not just on the one
    // that tried to load. Even a zero handle raises the error, so the check for the libraries
    // comes before the shortcut for such handles.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            CryptReleaseContext(0);
            ADD_FAILURE() << "no error";
        } catch (const CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30004);
        }
    }
    // A system folder that can be had later changes nothing: the answer is kept for the
    // process.
    boost::filesystem::remove(blocker);
    // A folder now stands where the file was, so the configured root exists and a new attempt to
    // load could find it.
    boost::filesystem::create_directories(blocker / "wincrypt");
    EXPECT_THROW(CertCloseStore(nullptr), CryptoException);
    EXPECT_THROW(CryptEnumProvidersEx(), CryptoException);
    // The last-error pair stays usable without the libraries: these calls do not throw, and the
    // error reads as 0.
    EXPECT_NO_THROW(SetLastError());
    EXPECT_EQ(GetLastError(), 0u);
}

TEST(WincryptHandler, MissingLibrariesRefuseEveryCall)
{
    expectPassesAlone("WincryptHandler.DISABLED_MissingLibrariesBody");
}

TEST(WincryptHandler, DISABLED_LastErrorBeforeFirstCallBody)
{
    ::SetLastError(5);
    // The API already holds 5, but the wrapper answers 0 and its SetLastError leaves the 5 in
    // place until some other wrapper has run.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError();
    EXPECT_EQ(::GetLastError(), 5u);
    // A zero handle counts as that first call without touching the error. From here on the wrapper
    // reads the 5, and SetLastError() without an argument resets it to 0.
    EXPECT_TRUE(CryptReleaseContext(0));
    EXPECT_EQ(GetLastError(), 5u);
    SetLastError();
    EXPECT_EQ(::GetLastError(), 0u);
}

// Needs a fresh process, because any earlier test that ran a wrapper would have ended the state
// being checked.
TEST(WincryptHandler, LastErrorIsReadOnlyOnceAWrapperRan)
{
    expectPassesAlone("WincryptHandler.DISABLED_LastErrorBeforeFirstCallBody");
}

TEST(WincryptHandler, DISABLED_PresentWithoutSetUpBody)
{
    ::unsetenv("ORVALEN_WINCRYPT_ROOT");
    ::unsetenv("OPENSSL_CONF"); // openssl's own defaults, whatever an earlier test set
    const auto root = boost::filesystem::path(std::getenv("XDG_DATA_HOME")) / "orvalen-wincrypt";
    // Makes the checks below meaningful: if the folder is there afterwards, the wrappers made it.
    ASSERT_FALSE(boost::filesystem::exists(root));
    // No CSP installed: the list is empty, and certificates are still made and read.
    EXPECT_TRUE(CryptEnumProvidersEx().empty());
    // Read, write and search for the owner and nothing for others, since the folder is where
    // containers will be kept.
    EXPECT_EQ(boost::filesystem::status(root).permissions(), boost::filesystem::owner_all);
    EXPECT_FALSE(boost::filesystem::exists(PathRegistry::advapi32Library()));
    // The certificate comes from openssl, so reading it does not depend on any provider. It is
    // written to standard output as DER; the private key is thrown away, and -nodes avoids a
    // passphrase prompt.
    const auto made = plugin::testing::runProgram("/usr/bin/openssl",
                                                  {"req",
                                                   "-x509",
                                                   "-newkey",
                                                   "ec",
                                                   "-pkeyopt",
                                                   "ec_paramgen_curve:prime256v1",
                                                   "-nodes",
                                                   "-keyout",
                                                   "/dev/null",
                                                   "-subj",
                                                   "/CN=Fresh machine",
                                                   "-outform",
                                                   "DER"});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    Certificate certificate(made.output, crypto::ICertificate::Der);
    EXPECT_NE(certificate.subject().find("Fresh machine"), std::string::npos)
        << certificate.subject();
}

TEST(WincryptHandler, PresentInAFreshHomeWithoutAnyCsp)
{
    expectPassesAlone("WincryptHandler.DISABLED_PresentWithoutSetUpBody");
}

// Adds nothing to its base. It exists because GoogleTest does not allow TEST and TEST_F in one
// suite, and the tests above must run without the fixture.
class WincryptHandlerTest : public testing::BackEndTest
{};

// The 77 is a marker: if a wrapper passed a zero handle on or reset the error, the value would
// change. Callers can therefore release handles they never got without losing an earlier error.
TEST_F(WincryptHandlerTest, ZeroHandlesAreReleasedWithoutACall)
{
    ::SetLastError(77);
    EXPECT_TRUE(CryptReleaseContext(0));
    EXPECT_TRUE(CertCloseStore(nullptr));
    EXPECT_TRUE(CryptDestroyKey(0));
    EXPECT_TRUE(CryptDestroyHash(0));
    EXPECT_TRUE(CryptMsgClose(nullptr));
    EXPECT_EQ(::GetLastError(), 77u);
    // A real call with a bad handle does reach the stand-in.
    EXPECT_FALSE(CryptReleaseContext(12345));
    EXPECT_EQ(::GetLastError(), NTE_BAD_UID);
}

// A name that contains an alias anywhere is replaced as a whole, so "My ... KC1 CSP v2" loses both
// its prefix and its suffix. The comparison is case-sensitive, and a name without an alias comes
// back unchanged.
TEST_F(WincryptHandlerTest, ProviderNameAliasesReplaceTheWholeName)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Crypto-Pro GOST R 34.10-2001 KC1 CSP",
         "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"},
        {"Crypto-Pro GOST R 34.10-2012 KC1 CSP",
         "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
        {"Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP",
         "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"},
        {"My Crypto-Pro GOST R 34.10-2012 KC1 CSP v2",
         "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
        {"crypto-pro gost r 34.10-2012 kc1 csp", "crypto-pro gost r 34.10-2012 kc1 csp"},
        {"Signal-COM CPGOST Cryptographic Provider", "Signal-COM CPGOST Cryptographic Provider"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(applyProviderNameAliases(c.first), c.second);
    }
}

TEST_F(WincryptHandlerTest, KC1ProvidersAreListedAndNamedByTheirStandardName)
{
    installProvider("Crypto-Pro GOST R 34.10-2012 KC1 CSP", 80);
    const auto providers = CryptEnumProvidersEx();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers.find(80)->second,
              L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");

    ::HCRYPTPROV context = 0;
    // The caller may go on using the KC1 name. CRYPT_VERIFYCONTEXT with no container opens the
    // provider without any key.
    ASSERT_TRUE(CryptAcquireContextW(&context,
                                     nullptr,
                                     L"Crypto-Pro GOST R 34.10-2012 KC1 CSP",
                                     80,
                                     CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    // The provider was installed under its KC1 name, so the standard name here shows that text
    // read from a context is translated as well.
    EXPECT_EQ(CryptGetProvParamEx(context, PP_NAME),
              "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
    EXPECT_TRUE(CryptReleaseContext(context));
}

// The list is sorted by type, so 75 comes first although it was installed second. Within type 80
// the order of installation holds, which puts "Second Provider" before "First Provider".
TEST_F(WincryptHandlerTest, ProvidersOfOneTypeAreAllKeptInOrderAndNamesAreDecodedFromWindows1251)
{
    installProvider("Second Provider", 80);
    installProvider("Криптопровайдер", 75);
    installProvider("First Provider", 80);
    const auto providers = CryptEnumProvidersEx();
    const std::vector<std::pair<unsigned long, std::wstring>> listed(providers.begin(),
                                                                     providers.end());
    const std::vector<std::pair<unsigned long, std::wstring>> expected{
        {75, L"Криптопровайдер"}, {80, L"Second Provider"}, {80, L"First Provider"}};
    EXPECT_EQ(listed, expected);
}

TEST_F(WincryptHandlerTest, NoInstalledProvidersGiveAnEmptyList)
{
    EXPECT_TRUE(CryptEnumProvidersEx().empty());
}

// The API counts the closing zero in the size, so "key-one" arrives as 8 bytes and must be
// returned as 7 characters.
TEST_F(WincryptHandlerTest, ProviderParametersDropTheTerminatingZeroAndAnswerEmptyForOneByte)
{
    installProvider("Test Provider", 80);
    makeContainer(L"Test Provider", L"key-one", 80);
    ::HCRYPTPROV context = 0;
    ASSERT_TRUE(CryptAcquireContextW(&context, L"key-one", L"Test Provider", 80, CRYPT_SILENT));
    EXPECT_EQ(CryptGetProvParamEx(context, PP_CONTAINER), "key-one");
    EXPECT_EQ(CryptGetProvParamEx(context, PP_NAME), "Test Provider");
    // No parameter set chosen: the provider answers the empty text, one byte.
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(context, PP_KEY_PARAMSET_OID, nullptr, &size, 0));
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(CryptGetProvParamEx(context, PP_KEY_PARAMSET_OID), "");
    // This parameter gives the same empty text and no exception, so an empty answer alone does not
    // tell a caller why there is no value.
    EXPECT_EQ(CryptGetProvParamEx(context, 999), "");
    EXPECT_TRUE(CryptReleaseContext(context));
}

TEST_F(WincryptHandlerTest, DecodedStructuresLiveInTheAnsweredStorageAndAreBounded)
{
    // A DER octet string: tag 04, length 03, then the three bytes. The literal is split because a,
    // b and c are hex digits and would otherwise become part of the \x03 escape.
    const std::string small = "\x04\x03"
                              "abc";
    AlignedBytes decoded = CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, small);
    ASSERT_GE(decoded.size(), sizeof(CRYPT_DATA_BLOB));
    // The structure lies at the start of the buffer and its pointer leads to data further on in
    // the same buffer. It is valid only as long as that storage lives, hence the checks that the
    // data begins and ends inside it.
    const auto *blob = reinterpret_cast<const CRYPT_DATA_BLOB *>(decoded.data());
    ASSERT_EQ(blob->cbData, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(blob->pbData), 3), "abc");
    EXPECT_GE(blob->pbData, decoded.data());
    EXPECT_LE(blob->pbData + 3, decoded.data() + decoded.size());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(decoded.data()) % alignof(std::max_align_t), 0u);
    // Moving the buffer keeps the storage: the structure's pointer still points into it.
    const AlignedBytes moved = std::move(decoded);
    EXPECT_EQ(reinterpret_cast<const CRYPT_DATA_BLOB *>(moved.data())->pbData, blob->pbData);
    EXPECT_GE(blob->pbData, moved.data());

    const std::string content(200000, 'x');
    // The length takes three bytes, 03 0D 40, which is 3 * 65536 + 3392 = 200000 and matches the
    // content. The input is well formed, so the empty answer comes from the limit on size.
    const std::string large = std::string("\x04\x83\x03\x0d\x40", 5) + content;
    EXPECT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, large).empty());
    // A failed decoding answers an empty buffer, while a failed encoding raises SystemException.
    // Callers have to check for empty before they read a structure.
    EXPECT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, "\x30\x00").empty());
}

TEST_F(WincryptHandlerTest, PublicKeyExportAnswersTheKeyOrRaisesTheWindowsError)
{
    installProvider("Test Provider", 80);
    makeContainer(L"Test Provider", L"with-key", 80);
    ::HCRYPTPROV context = 0;
    ASSERT_TRUE(CryptAcquireContextW(&context, L"with-key", L"Test Provider", 80, CRYPT_SILENT));
    const AlignedBytes info = CryptExportPublicKeyInfoEx(context, AT_KEYEXCHANGE);
    ASSERT_FALSE(info.empty());
    // The key is built from the structure inside the buffer, which is why an empty answer has to
    // stop the test first.
    PublicKey key(reinterpret_cast<const CERT_PUBLIC_KEY_INFO *>(info.data()));
    EXPECT_EQ(key.algorithm(), "1.2.643.7.1.1.1.1");
    EXPECT_EQ(key.value().size(), 66u); // OCTET STRING of the 64 key bytes
    EXPECT_FALSE(key.parameters().empty());
    try {
        // The container was made with an exchange key only, so asking for the signature key is a
        // simple way to get an error from the API.
        CryptExportPublicKeyInfoEx(context, AT_SIGNATURE);
        FAIL() << "no error";
    } catch (const SystemException &error) {
        EXPECT_EQ(codeOf(error), NTE_NO_KEY);
    }
    EXPECT_TRUE(CryptReleaseContext(context));
}

TEST_F(WincryptHandlerTest, EncodingAnswersTheBytesOrRaisesTheWindowsError)
{
    // X509_INTEGER expects a pointer to a 32-bit integer. The result 02 01 05 is the tag, the
    // length of one byte and the value 5.
    std::int32_t five = 5;
    EXPECT_EQ(testing::hex(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_INTEGER, &five)), "020105");
    try {
        // The CryptoAPI accepts small numbers in place of a name for the structure type, hence the
        // cast. No encoder is registered for 999, which it reports as ERROR_FILE_NOT_FOUND.
        CryptEncodeObjectEx(X509_ASN_ENCODING, reinterpret_cast<LPCSTR>(999), &five);
        FAIL() << "no error";
    } catch (const SystemException &error) {
        EXPECT_EQ(codeOf(error), ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(WincryptHandlerTest, TheSystemTextOfAnErrorComesThroughTheWrappers)
{
    // The text is allocated by the call and belongs to the caller, who frees it with LocalFree; a
    // null result from that means it was freed.
    LPSTR buffer = nullptr;
    const DWORD count = FormatMessageA(NTE_BAD_SIGNATURE, &buffer);
    ASSERT_NE(count, 0u);
    ASSERT_NE(buffer, nullptr);
    EXPECT_FALSE(std::string(buffer, count).empty());
    EXPECT_EQ(LocalFree(buffer), nullptr);
}

} // namespace
} // namespace orvalen::plugin::wincrypt
