/*
 * Tests the owning wrappers around CryptoAPI handles: when a creator runs, when a handle is
 * released, and what happens to the last error on the way. Raw handle values are copied out of a
 * scope and probed after it ends, which tells a released context from a living one. The generic
 * template is checked first with plain integers, then the context wrapper in its acquiring,
 * borrowing and empty forms.
 */
#include "crypto/wincrypt/scoped_handle.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/tools.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "fixture.h"
#include "testing/severity_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace orvalen::plugin::wincrypt {
namespace {

// A verify context needs no stored key container, so the tests can acquire one without creating
// keys, and CRYPT_SILENT rules out any user interface.
constexpr DWORD kVerify = CRYPT_VERIFYCONTEXT | CRYPT_SILENT;

std::size_t count(const std::string &text, const std::string &part)
{
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

/// Whether the stand-in still knows the context.
bool contextAlive(::HCRYPTPROV context)
{
    // Passing no buffer asks just for the size, so the call succeeds for a valid context and fails
    // for a released one without reading the name.
    DWORD size = 0;
    return ::CryptGetProvParam(context, PP_NAME, nullptr, &size, 0) != FALSE;
}

class ScopedHandleTest : public testing::BackEndTest
{
protected:
    // The base class has to prepare its environment before a provider is installed into it.
    void SetUp() override
    {
        BackEndTest::SetUp();
        installProvider("Test Provider", 80);
    }
};

TEST(ScopedHandle, RunsTheCreatorOnceAndTheDeleterOnlyForAHandle)
{
    int created = 0;
    int deleted = 0;
    const auto deleter = [&deleted](int &) { ++deleted; };
    {
        // The creator writes into the wrapper's value; as it is non-zero, the deleter runs once at
        // the end of the scope.
        scoped_handle<int> filled([&created](int &value) { value = ++created; }, deleter);
        EXPECT_EQ(filled.value, 1);
        EXPECT_FALSE(filled.failed());
    }
    EXPECT_EQ(deleted, 1);
    {
        // The creator leaves the value at zero, which counts as failure, so the deleter is not
        // called.
        scoped_handle<int> empty([](int &) {}, deleter);
        EXPECT_TRUE(empty.failed());
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_THROW(scoped_handle<int>(
                     [](int &value) {
                         // A value is written before the throw, yet the deleter must not run: the
                         // constructor did not finish, so there is no object to destroy. A creator
                         // that throws therefore has to clean up after itself.
                         value = 5;
                         throw std::runtime_error("refused");
                     },
                     deleter),
                 std::runtime_error);
    EXPECT_EQ(deleted, 1);
}

TEST_F(ScopedHandleTest, AnEmptyProviderNameIsRefusedBeforeAnythingIsAcquired)
{
    try {
        // Refused with an exception, whereas a name that is merely not installed gives a failed
        // handle, as the next test shows.
        HCRYPTPROV context(L"", L"", 80, kVerify, nullptr);
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30030);
    }
}

TEST_F(ScopedHandleTest, AFailedAcquisitionLogsOnceReportsTheReasonAndReleasesNothing)
{
    plugin::testing::SeverityLog log;
    DWORD reason = 0;
    {
        // The reason is written during construction, so it survives the SetLastError(42) that
        // follows. That value is set just before the scope ends to reveal any call the destructor
        // makes.
        HCRYPTPROV context(L"Missing Provider", L"", 80, kVerify, &reason);
        EXPECT_EQ(context.value, 0u);
        EXPECT_TRUE(context.failed());
        ::SetLastError(42);
    }
    EXPECT_EQ(reason, NTE_KEYSET_NOT_DEF);
    // The destructor made no call that could have changed the last error.
    EXPECT_EQ(::GetLastError(), 42u);
    const std::string text = log.text();
    // A single message per failed acquisition, so that one cause does not appear as several.
    EXPECT_EQ(count(text, "acquire context failed"), 1u) << text;
    EXPECT_NE(text.find("warning: wincrypt: acquire context failed, provider: Missing Provider, "
                        "reason: "
                        + std::to_string(NTE_KEYSET_NOT_DEF)),
              std::string::npos)
        << text;
}

TEST_F(ScopedHandleTest, ASuccessfulAcquisitionReportsTheLastErrorAndIsReleased)
{
    // Starts from a marker value, so the comparison with the last error fails if a successful
    // acquisition leaves the reason unwritten.
    DWORD reason = 0xDEAD;
    ::HCRYPTPROV raw = 0;
    {
        HCRYPTPROV context(L"Test Provider", L"", 80, kVerify, &reason);
        ASSERT_NE(context.value, 0u);
        EXPECT_FALSE(context.failed());
        EXPECT_EQ(reason, ::GetLastError());
        // Copied so that the context can be probed after its wrapper is gone.
        raw = context.value;
        EXPECT_TRUE(contextAlive(raw));
    }
    EXPECT_FALSE(contextAlive(raw));
}

TEST_F(ScopedHandleTest, ANonOwningHandleLeavesTheContextAlive)
{
    ::HCRYPTPROV raw = 0;
    ASSERT_TRUE(::CryptAcquireContextW(&raw, nullptr, L"Test Provider", 80, kVerify));
    {
        // Wrapping an existing handle takes no ownership, so the test has to release the context
        // itself at the end.
        HCRYPTPROV borrowed(raw);
        EXPECT_EQ(borrowed.value, raw);
    }
    EXPECT_TRUE(contextAlive(raw));
    ::CryptReleaseContext(raw, 0);
}

TEST_F(ScopedHandleTest, AnEmptyOwningHandleReleasesWhatTheCallerWroteIntoIt)
{
    ::HCRYPTPROV raw = 0;
    {
        HCRYPTPROV context;
        // No creator ran, so an empty wrapper does not count as failed even though its value is
        // zero.
        EXPECT_FALSE(context.failed());
        // The wrapper serves as an output parameter here, and its destructor judges by the value
        // it holds at the end, not by who wrote it.
        ASSERT_TRUE(CryptAcquireContextW(&context.value, nullptr, L"Test Provider", 80, kVerify));
        raw = context.value;
    }
    EXPECT_FALSE(contextAlive(raw));
    ::SetLastError(9);
    {
        // Destroying wrappers that were not filled must make no call that changes the last error,
        // which is still 9 afterwards.
        HCRYPTKEY key;
        HCRYPTHASH hash;
        HCRYPTMSG message;
    }
    EXPECT_EQ(::GetLastError(), 9u);
}

TEST_F(ScopedHandleTest, AProviderBoundToAnEmptyContainerOpensTheDefaultContainer)
{
    // The name of the default container is taken from USER here, so the variable is set for the
    // test and the earlier value is kept to put back.
    const char *user = std::getenv("USER");
    const std::string saved = user ? user : "";
    ::setenv("USER", "default-keys", 1);
    makeContainer(L"Test Provider", L"default-keys", 80);
    makeContainer(L"Test Provider", L"other-keys", 80);
    // Bound to an empty name, which selects the default container and is not the same as having no
    // bound container.
    const Provider unnamed(80, L"Test Provider", std::wstring());
    HCRYPTPROV defaultContext(unnamed, 0, nullptr);
    ASSERT_NE(defaultContext.value, 0u);
    EXPECT_EQ(containerName(defaultContext.value), "default-keys");
    const Provider named(80, L"Test Provider", std::wstring(L"other-keys"));
    HCRYPTPROV namedContext(named, CRYPT_SILENT, nullptr);
    ASSERT_NE(namedContext.value, 0u);
    EXPECT_EQ(containerName(namedContext.value), "other-keys");
    ::setenv("USER", saved.c_str(), 1);
}

TEST_F(ScopedHandleTest, StoresAreClosedWithTheirHandle)
{
    // The wrapper owns the store and closes it when the test ends. A new memory store is empty, so
    // the first step of the enumeration already returns null.
    HCERTSTORE store(
        [](void *&value) { value = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, nullptr); });
    ASSERT_NE(store.value, nullptr);
    EXPECT_EQ(CertEnumCertificatesInStore(store.value, nullptr), nullptr);
}

} // namespace
} // namespace orvalen::plugin::wincrypt
