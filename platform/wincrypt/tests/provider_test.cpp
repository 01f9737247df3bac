/*
 * Checks provider lookup, provider parameters and the life of key containers against three
 * providers installed afresh for each test. Tests open a context by provider name, type and
 * container, then read it back through CryptGetProvParam, either as a string or as a walk over
 * container names. A walk starts with CRYPT_FIRST and goes on with CRYPT_NEXT on the same context,
 * which holds its position between calls. Containers outlive the context that made them, so tests
 * create one, release it and open it again by name.
 */
#include "fixture.h"
#include "testing/child_process.h"

#include <cstring>
#include <set>

namespace orvalen::plugin::wincrypt::testing {

namespace {

// Not the name of an installed provider: SetUp installs the type 80 one as "... KC1 CSP". Contexts
// opened with this name land on that provider, as the PP_NAME check shows.
const std::wstring gost2012 = L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

class ProviderTest : public StandInTest
{
protected:
    // The order of installation is the order EnumerationAnswersExactSizesInListOrder expects, so a
    // provider added or moved here changes that test too.
    void SetUp() override
    {
        StandInTest::SetUp();
        installProvider("Crypto-Pro GOST R 34.10-2012 KC1 CSP", 80, STANDIN_KEY_GOST2012_256);
        installProvider(
            "Tessarin GOST 2012/512 Cryptographic Service Provider", 77, STANDIN_KEY_GOST2012_512);
        installProvider(
            "Microsoft Enhanced RSA and AES Cryptographic Provider", 24, STANDIN_KEY_RSA);
    }

    // Asks for the size with a null buffer, then fetches the value. The size counts the
    // terminating zero, which the last line cuts off: "short" is reported as 6 bytes and returned
    // as 5. A parameter the context cannot give becomes "<failed>", so callers can compare it like
    // a value.
    static std::string providerParam(HCRYPTPROV context, DWORD param)
    {
        DWORD size = 0;
        if (!CryptGetProvParam(context, param, nullptr, &size, 0)) {
            return "<failed>";
        }
        std::string value(size, '\0');
        EXPECT_TRUE(
            CryptGetProvParam(context, param, reinterpret_cast<BYTE *>(&value[0]), &size, 0));
        EXPECT_EQ(size, value.size());
        return value.substr(0, size - 1);
    }

    // Runs one whole walk and returns the names in the order reported. A provider without
    // containers already fails the size query with ERROR_NO_MORE_ITEMS, which gives an empty list.
    static std::vector<std::string> containers(HCRYPTPROV context)
    {
        std::vector<std::string> names;
        DWORD size = 0;
        if (!CryptGetProvParam(
                context, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST | CRYPT_UNIQUE)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            return names;
        }
        // Sized once for the whole walk, so the size query has to answer for the longest name and
        // not just for the first.
        std::vector<BYTE> buffer(size);
        DWORD flags = CRYPT_FIRST | CRYPT_UNIQUE;
        for (;;) {
            // The call overwrites length with the size of the name, so it is set back to the full
            // buffer on each turn.
            DWORD length = static_cast<DWORD>(buffer.size());
            if (!CryptGetProvParam(context, PP_ENUMCONTAINERS, buffer.data(), &length, flags)) {
                EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
                break;
            }
            names.emplace_back(reinterpret_cast<char *>(buffer.data()));
            // Staying on CRYPT_FIRST would restart the walk each time, and the loop would not end.
            flags = CRYPT_NEXT | CRYPT_UNIQUE;
        }
        return names;
    }
};

TEST_F(ProviderTest, EnumerationAnswersExactSizesInListOrder)
{
    std::vector<std::pair<DWORD, std::string>> listed;
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        std::string name(size, '\0');
        // One byte too few must fail and report the full size again. For "Crypto-Pro GOST R
        // 34.10-2012 KC1 CSP" that is 36 characters plus the zero: 37 is needed, 36 is offered,
        // and shortSize comes back as 37.
        DWORD shortSize = size - 1;
        EXPECT_FALSE(CryptEnumProvidersA(index, nullptr, 0, &type, &name[0], &shortSize));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(shortSize, size);
        ASSERT_TRUE(CryptEnumProvidersA(index, nullptr, 0, &type, &name[0], &size));
        EXPECT_EQ(name.back(), '\0');
        // Taking c_str() drops the counted terminating zero, which would otherwise make the
        // comparison with the expected names fail.
        listed.emplace_back(type, name.c_str());
    }
    const std::vector<std::pair<DWORD, std::string>> expected = {
        {80, "Crypto-Pro GOST R 34.10-2012 KC1 CSP"},
        {77, "Tessarin GOST 2012/512 Cryptographic Service Provider"},
        {24, "Microsoft Enhanced RSA and AES Cryptographic Provider"},
    };
    EXPECT_EQ(listed, expected);
}

TEST_F(ProviderTest, ProviderNamesAndTypesAreChecked)
{
    struct Case
    {
        const wchar_t *name;
        DWORD type;
        DWORD error;
    };

    // The first three rows succeed: by a name in other letter case, by the general name, and by
    // type alone when the name is null. The last three tell apart a known name with the wrong
    // type, an unknown name, and a type that no installed provider has.
    const Case cases[] = {
        {L"crypto-pro gost r 34.10-2012 kc1 csp", 80, ERROR_SUCCESS},
        {gost2012.c_str(), 80, ERROR_SUCCESS},
        {nullptr, 77, ERROR_SUCCESS},
        {gost2012.c_str(), 75, NTE_PROV_TYPE_NO_MATCH},
        {L"No Such Provider", 80, NTE_KEYSET_NOT_DEF},
        {nullptr, 99, NTE_PROV_TYPE_NOT_DEF},
    };
    for (const auto &c : cases) {
        HCRYPTPROV context = 0;
        const BOOL ok = CryptAcquireContextW(
            &context, nullptr, c.name, c.type, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_TRUE(ok) << std::hex << GetLastError();
            CryptReleaseContext(context, 0);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    HCRYPTPROV context = 0;
    // A flag value outside the accepted set is refused even though name and type are right.
    EXPECT_FALSE(CryptAcquireContextW(&context, nullptr, gost2012.c_str(), 80, 0x4000));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

TEST_F(ProviderTest, ContextReportsItsProviderAndAlgorithms)
{
    const HCRYPTPROV context = acquire(gost2012, L"", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    EXPECT_EQ(providerParam(context, PP_NAME), "Crypto-Pro GOST R 34.10-2012 KC1 CSP");
    DWORD value = 0, size = sizeof value;
    ASSERT_TRUE(CryptGetProvParam(context, PP_VERSION, reinterpret_cast<BYTE *>(&value), &size, 0));
    EXPECT_EQ(value, 0x0500u);
    ASSERT_TRUE(
        CryptGetProvParam(context, PP_PROVTYPE, reinterpret_cast<BYTE *>(&value), &size, 0));
    EXPECT_EQ(value, 80u);
    // A CRYPT_VERIFYCONTEXT context has no container, so there is no name to report.
    EXPECT_EQ(providerParam(context, PP_CONTAINER), "<failed>");

    std::set<ALG_ID> ids;
    PROV_ENUMALGS record{};
    size = sizeof record;
    ASSERT_TRUE(CryptGetProvParam(context, PP_ENUMALGS, nullptr, &size, CRYPT_FIRST));
    // A record has a fixed size: three 4-byte fields and a 20-byte name make 32.
    EXPECT_EQ(size, 32u);
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        size = sizeof record;
        if (!CryptGetProvParam(
                context, PP_ENUMALGS, reinterpret_cast<BYTE *>(&record), &size, flags)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        EXPECT_EQ(record.dwNameLen, std::strlen(record.szName) + 1);
        ids.insert(record.aiAlgid);
        if (record.aiAlgid == CALG_GR3410_12_256) {
            // This is the length of the public key, a point with two coordinates of 256 bits each,
            // so the 256-bit algorithm reports 512.
            EXPECT_EQ(record.dwBitLen, 512u);
        }
    }
    // Only requires that these are present; further algorithms in the list do not fail the test.
    for (ALG_ID id : {CALG_GR3411,
                      CALG_GR3411_2012_256,
                      CALG_GR3411_2012_512,
                      CALG_GR3410_12_256,
                      CALG_DH_GR3410_12_256_SF,
                      CALG_SHA1,
                      CALG_SHA_256}) {
        EXPECT_TRUE(ids.count(id)) << std::hex << id;
    }
    CryptReleaseContext(context, 0);
}

TEST_F(ProviderTest, ContainersAreCreatedListedAndDeleted)
{
    HCRYPTPROV context = acquire(gost2012, L"short", 80, CRYPT_NEWKEYSET | CRYPT_SILENT);
    EXPECT_EQ(providerParam(context, PP_CONTAINER), "short");
    EXPECT_EQ(providerParam(context, PP_UNIQUE_CONTAINER), "short");
    CryptReleaseContext(context, 0);
    // A longer name after a shorter one, and a Cyrillic one (listed in Windows-1251).
    CryptReleaseContext(acquire(gost2012, L"a-much-longer-container-name", 80, CRYPT_NEWKEYSET), 0);
    CryptReleaseContext(acquire(gost2012, L"Контейнер", 80, CRYPT_NEWKEYSET), 0);

    HCRYPTPROV again = 0;
    EXPECT_FALSE(CryptAcquireContextW(&again, L"short", gost2012.c_str(), 80, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);

    const HCRYPTPROV verify = acquire(gost2012, L"", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    // The list is in name order, not in order of creation: "short" was made first but comes
    // second. The Cyrillic name is nine letters and so nine bytes, and its first byte 0xca sorts
    // after the ASCII names.
    const std::vector<std::string> expected = {
        "a-much-longer-container-name", "short", "\xca\xee\xed\xf2\xe5\xe9\xed\xe5\xf0"};
    EXPECT_EQ(containers(verify), expected);

    // Starts at 1 so that the check for 0 proves the call wrote to it. Deleting opens no context,
    // hence nothing to release.
    HCRYPTPROV deleted = 1;
    ASSERT_TRUE(CryptAcquireContextW(&deleted, L"short", gost2012.c_str(), 80, CRYPT_DELETEKEYSET));
    EXPECT_EQ(deleted, 0u);
    EXPECT_FALSE(CryptAcquireContextW(&again, L"short", gost2012.c_str(), 80, CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    // The verify context was opened before the deletion, yet a new walk on it no longer lists
    // "short".
    EXPECT_EQ(containers(verify).size(), 2u);

    // Another provider keeps its own containers.
    const HCRYPTPROV other = acquire(L"Tessarin GOST 2012/512 Cryptographic Service Provider",
                                     L"",
                                     77,
                                     CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    EXPECT_TRUE(containers(other).empty());
    CryptReleaseContext(other, 0);
    CryptReleaseContext(verify, 0);
}

TEST_F(ProviderTest, AWalkGoesThroughTheContainersItsFirstStepListed)
{
    for (const wchar_t *name : {L"a", L"b", L"c"}) {
        CryptReleaseContext(acquire(gost2012, name, 80, CRYPT_NEWKEYSET | CRYPT_SILENT), 0);
    }
    const HCRYPTPROV verify = acquire(gost2012, L"", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    BYTE buffer[64];
    DWORD length = sizeof buffer;
    ASSERT_TRUE(
        CryptGetProvParam(verify, PP_ENUMCONTAINERS, buffer, &length, CRYPT_FIRST | CRYPT_UNIQUE));
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "a");
    // Meanwhile one container goes and another comes: the walk is not thrown off.
    HCRYPTPROV removed = 0;
    ASSERT_TRUE(CryptAcquireContextW(&removed, L"b", gost2012.c_str(), 80, CRYPT_DELETEKEYSET));
    // "ab" sorts between "a" and "b". The folder now holds a, ab, c, so a walk that counted
    // positions in the live folder would go on with "ab" and "c" instead of "b" and "c".
    CryptReleaseContext(acquire(gost2012, L"ab", 80, CRYPT_NEWKEYSET | CRYPT_SILENT), 0);
    std::vector<std::string> rest;
    for (;;) {
        length = sizeof buffer;
        if (!CryptGetProvParam(
                verify, PP_ENUMCONTAINERS, buffer, &length, CRYPT_NEXT | CRYPT_UNIQUE)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        rest.emplace_back(reinterpret_cast<char *>(buffer));
    }
    // The walk reports what its first step saw; the removed one is gone when it is opened.
    EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
    HCRYPTPROV gone = 0;
    EXPECT_FALSE(CryptAcquireContextW(&gone, L"b", gost2012.c_str(), 80, CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    // The next walk sees the folder as it is now.
    EXPECT_EQ(containers(verify), (std::vector<std::string>{"a", "ab", "c"}));
    CryptReleaseContext(verify, 0);
}

TEST_F(ProviderTest, ReferencesKeepTheContextUntilTheLastRelease)
{
    const HCRYPTPROV context = acquire(gost2012, L"", 80, CRYPT_VERIFYCONTEXT);
    // The count goes from one to two here. The first release leaves one and the context still
    // answers; the second ends it, and the third finds no context.
    ASSERT_TRUE(CryptContextAddRef(context, nullptr, 0));
    ASSERT_TRUE(CryptReleaseContext(context, 0));
    // PP_PROVTYPE is a 4-byte number, and providerParam cuts the last byte as if it were a
    // terminator, which leaves 3. Only the fact that the call succeeds matters here.
    EXPECT_EQ(providerParam(context, PP_PROVTYPE).size(), 3u);
    ASSERT_TRUE(CryptReleaseContext(context, 0));
    EXPECT_FALSE(CryptReleaseContext(context, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST_F(ProviderTest, DefaultContainerIsTheUsersOne)
{
    ::setenv("USER", "someone", 1);
    HCRYPTPROV context = 0;
    // A null container name stands for the container named after USER. That one does not exist
    // yet, so the open fails until the next step creates it.
    EXPECT_FALSE(CryptAcquireContextW(&context, nullptr, gost2012.c_str(), 80, CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    CryptReleaseContext(acquire(gost2012, L"someone", 80, CRYPT_NEWKEYSET), 0);
    context = acquire(gost2012, L"", 80, CRYPT_SILENT);
    EXPECT_EQ(providerParam(context, PP_CONTAINER), "someone");
    CryptReleaseContext(context, 0);
}

TEST_F(ProviderTest, ContainersPersistAcrossProcesses)
{
    const auto child = plugin::testing::runInChild([&] {
        makeContainer(gost2012, L"persistent", 80, "secret");
        // Failed expectations inside the child are not counted in the parent, so they are carried
        // over as exit code 1.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_EQ(child.exitCode, 0) << child.output << child.errors;

    const HCRYPTPROV context = acquire(gost2012, L"persistent", 80, CRYPT_SILENT);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(context, AT_KEYEXCHANGE, &key));
    CryptDestroyKey(key);
    // The container was given an exchange key only, and asking for the other spec must not fall
    // back to it.
    EXPECT_FALSE(CryptGetUserKey(context, AT_SIGNATURE, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    const std::string password = "secret";
    // This parameter has no length argument, so the password must be zero-terminated, which
    // c_str() ensures.
    EXPECT_TRUE(CryptSetProvParam(
        context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(password.c_str()), 0));
    CryptReleaseContext(context, 0);
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing
