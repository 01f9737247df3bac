#include "fixture.h"

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <thread>

namespace orvalen::plugin::wincrypt::testing {

namespace {

using RuntimeTest = StandInTest;

TEST_F(RuntimeTest, LastErrorBelongsToTheThread)
{
    SetLastError(ERROR_CANCELLED);
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
}

TEST_F(RuntimeTest, FormatMessageGivesWindows1251TextToFree)
{
    char *text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS
                                            | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                        nullptr,
                                        NTE_BAD_SIGNATURE,
                                        LANG_USER_DEFAULT,
                                        reinterpret_cast<LPSTR>(&text),
                                        0,
                                        nullptr);
    ASSERT_GT(length, 2u);
    ASSERT_NE(text, nullptr);
    const std::string message(text, length);
    // "Неправильная подпись." in Windows-1251, with the system's CR LF.
    EXPECT_EQ(message,
              "\xcd\xe5\xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xe0\xff \xef\xee\xe4\xef\xe8"
              "\xf1\xfc.\r\n");
    EXPECT_EQ(LocalFree(text), nullptr);

    text = nullptr;
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr,
                             0x12345678u,
                             LANG_USER_DEFAULT,
                             reinterpret_cast<LPSTR>(&text),
                             0,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
}

TEST_F(RuntimeTest, RootFolderComesFromTheSettingThenTheEnvironment)
{
    DWORD size = 0;
    ASSERT_TRUE(StandInGetRootFolder(nullptr, &size));
    EXPECT_EQ(size, root().string().size() + 1);
    std::string path(size, '\0');
    DWORD shortSize = size - 1;
    EXPECT_FALSE(StandInGetRootFolder(&path[0], &shortSize));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, size);
    ASSERT_TRUE(StandInGetRootFolder(&path[0], &size));
    EXPECT_STREQ(path.c_str(), root().c_str());

    StandInSetRootFolder(nullptr);
    ::setenv(STANDIN_ROOT_VARIABLE, (work() / "from-env").c_str(), 1);
    size = sizeof(char) * 4096;
    std::string fromEnvironment(size, '\0');
    ASSERT_TRUE(StandInGetProviderListPath(&fromEnvironment[0], &size));
    EXPECT_STREQ(fromEnvironment.c_str(), (work() / "from-env" / "providers.ini").c_str());
    ::unsetenv(STANDIN_ROOT_VARIABLE);

    const std::string data = std::getenv("XDG_DATA_HOME");
    size = 4096;
    std::string fallback(size, '\0');
    ASSERT_TRUE(StandInGetRootFolder(&fallback[0], &size));
    EXPECT_STREQ(fallback.c_str(), (data + "/orvalen-wincrypt").c_str());
}

class ContainerNameTest
    : public StandInTest
    , public ::testing::WithParamInterface<std::wstring>
{};

TEST_P(ContainerNameTest, UnsafeNamesNeverBecomePaths)
{
    installProvider("Test GOST Provider", 80, STANDIN_KEY_GOST2012_256);
    HCRYPTPROV context = 0;
    EXPECT_FALSE(CryptAcquireContextW(
        &context, GetParam().c_str(), L"Test GOST Provider", 80, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET_PARAM);
    EXPECT_EQ(context, 0u);
    // Nothing was made beside the provider list and the (empty) container folders.
    for (boost::filesystem::recursive_directory_iterator it(work().parent_path()), end; it != end;
         ++it) {
        EXPECT_EQ(it->path().filename().string().find("evil"), std::string::npos) << it->path();
    }
}

INSTANTIATE_TEST_SUITE_P(Unsafe,
                         ContainerNameTest,
                         ::testing::Values(L"../evil",
                                           L"../../evil",
                                           L"a/evil",
                                           L"a\\evil",
                                           L"..",
                                           L".",
                                           L"evil\x01",
                                           L"evil\nname",
                                           L"x..evil",
                                           std::wstring(300, L'e'),
                                           L"evil\x4E2D"));

} // namespace
} // namespace orvalen::plugin::wincrypt::testing
