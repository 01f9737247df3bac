#include "testing/child_process.h"
#include "testing/folder_snapshot.h"
#include "wincrypt/wincrypt.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::testing {

namespace {

class AdminCommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        base_ = fs::temp_directory_path() / fs::unique_path("wincrypt-admin-%%%%-%%%%");
        fs::create_directories(base_);
        root_ = (base_ / "root").string();
        const auto conf = base_ / "openssl.cnf";
        std::ofstream(conf.string()) << "openssl_conf = openssl_def\n"
                                        "[openssl_def]\nengines = engine_section\n"
                                        "[engine_section]\ngost = gost_section\n"
                                        "[gost_section]\nengine_id = gost\n"
                                        "default_algorithms = ALL\n";
        ::setenv("OPENSSL_CONF", conf.c_str(), 1);
        ASSERT_TRUE(StandInSetRootFolder(root_.c_str()));
    }

    void TearDown() override
    {
        StandInSetRootFolder(nullptr);
        boost::system::error_code error;
        fs::remove_all(base_, error);
    }

    plugin::testing::ChildResult admin(std::vector<std::string> arguments,
                                       const std::string &input = {})
    {
        arguments.insert(arguments.begin(), {"--root", root_});
        return plugin::testing::runProgram(WINCRYPT_ADMIN_PROGRAM, arguments, input);
    }

    void openssl(const std::vector<std::string> &arguments)
    {
        const auto result = plugin::testing::runProgram("/usr/bin/openssl", arguments);
        ASSERT_EQ(result.exitCode, 0) << result.errors;
    }

    fs::path base_;
    std::string root_;
};

TEST_F(AdminCommandTest, SetsUpAProviderWithACertificate)
{
    const std::string provider = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
    auto result = admin({"add-provider",
                         "--name",
                         provider,
                         "--type",
                         "80",
                         "--key",
                         "gost2012_256",
                         "--version",
                         "5.0"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;

    const auto key = (base_ / "key.pem").string();
    const auto certificate = (base_ / "certificate.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
    openssl({"req",
             "-new",
             "-x509",
             "-key",
             key,
             "-subj",
             "/CN=Тестовый пользователь",
             "-utf8",
             "-days",
             "30",
             "-md_gost12_256",
             "-out",
             certificate});

    result = admin({"create-container",
                    "--provider",
                    provider,
                    "--name",
                    "test-container",
                    "--key-file",
                    key,
                    "--password-stdin"},
                   "s3cret\n");
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    result = admin({"set-certificate",
                    "--provider",
                    provider,
                    "--container",
                    "test-container",
                    "--certificate",
                    certificate});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    result = admin({"add-certificate",
                    "--store",
                    "My",
                    "--certificate",
                    certificate,
                    "--provider",
                    provider,
                    "--container",
                    "test-container",
                    "--friendly-name",
                    "Тест"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;

    result = admin({"list", "providers"});
    EXPECT_EQ(result.output, "80\t" + provider + "\n");
    result = admin({"list", "containers", "--provider", provider});
    EXPECT_EQ(result.output, "test-container\n");
    result = admin({"list", "store", "--store", "my"});
    EXPECT_NE(result.output.find("2.5.4.3=Тестовый пользователь\t" + provider + "\\test-container"),
              std::string::npos)
        << result.output;

    // What the command made is what the stand-in offers.
    const std::wstring wideProvider(provider.begin(), provider.end());
    HCRYPTPROV context = 0;
    ASSERT_TRUE(
        CryptAcquireContextW(&context, L"test-container", wideProvider.c_str(), 80, CRYPT_SILENT));
    EXPECT_FALSE(
        CryptSetProvParam(context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("wrong"), 0));
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    EXPECT_TRUE(CryptSetProvParam(
        context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>("s3cret"), 0));
    HCRYPTKEY userKey = 0;
    ASSERT_TRUE(CryptGetUserKey(context, AT_KEYEXCHANGE, &userKey));
    DWORD size = 0;
    EXPECT_TRUE(CryptGetKeyParam(userKey, KP_CERTIFICATE, nullptr, &size, 0));
    CryptDestroyKey(userKey);
    CryptReleaseContext(context, 0);

    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT stored = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->cbCertEncoded, size);
    CertFreeCertificateContext(stored);
    CertCloseStore(store, 0);

    result = admin({"delete-container", "--provider", provider, "--name", "test-container"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    result = admin({"list", "containers", "--provider", provider});
    EXPECT_EQ(result.output, "");
}

TEST_F(AdminCommandTest, RefusesBadRequestsWithAReason)
{
    auto result = admin({"add-provider", "--name", "X", "--type", "80", "--key", "dsa"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.errors.find("unknown key algorithm dsa"), std::string::npos);
    result = admin({"create-container", "--provider", "Missing", "--name", "c"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("no provider named \"Missing\"; none is installed"),
              std::string::npos)
        << result.errors;
    ASSERT_EQ(
        admin({"add-provider", "--name", "P", "--type", "80", "--key", "gost2012_256"}).exitCode,
        0);
    result = admin({"create-container", "--provider", "P", "--name", "../escape"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("the container name \"../escape\" is not valid"),
              std::string::npos)
        << result.errors;
    result = admin({"add-certificate", "--store", "../My", "--certificate", "/dev/null"});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_FALSE(fs::exists(base_ / "My"));
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing

namespace orvalen::plugin::wincrypt::testing {

namespace {

TEST_F(AdminCommandTest, LoadsTheGostEngineWithoutAnOpensslConfiguration)
{
    ::unsetenv("OPENSSL_CONF");
    ASSERT_EQ(admin({"add-provider", "--name", "Strong", "--type", "81", "--key", "gost2012_512"})
                  .exitCode,
              0);
    const auto result = admin({"create-container", "--provider", "Strong", "--name", "generated"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(admin({"list", "containers", "--provider", "Strong"}).output, "generated\n");
}

TEST_F(AdminCommandTest, ProvidersOfOneStorageShareContainers)
{
    ASSERT_EQ(admin({"add-provider",
                     "--name",
                     "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider",
                     "--type",
                     "75",
                     "--key",
                     "gost2001",
                     "--storage",
                     "cryptopro"})
                  .exitCode,
              0);
    ASSERT_EQ(admin({"add-provider",
                     "--name",
                     "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
                     "--type",
                     "80",
                     "--key",
                     "gost2012_256",
                     "--storage",
                     "cryptopro"})
                  .exitCode,
              0);
    ASSERT_EQ(admin({"create-container",
                     "--provider",
                     "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
                     "--name",
                     "shared"})
                  .exitCode,
              0);
    // The 2001 provider lists and opens the container holding a 2012 key.
    EXPECT_EQ(admin({"list",
                     "containers",
                     "--provider",
                     "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"})
                  .output,
              "shared\n");
    HCRYPTPROV context = 0;
    ASSERT_TRUE(CryptAcquireContextW(
        &context, L"shared", L"Crypto-Pro GOST R 34.10-2001 KC1 CSP", 75, CRYPT_SILENT));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(context, AT_KEYEXCHANGE, &key));
    ALG_ID algorithm = 0;
    DWORD size = sizeof algorithm;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE *>(&algorithm), &size, 0));
    EXPECT_EQ(algorithm, CALG_DH_GR3410_12_256_SF);
    CryptDestroyKey(key);
    CryptReleaseContext(context, 0);
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing

namespace orvalen::plugin::wincrypt::testing {

namespace {

TEST_F(AdminCommandTest, FailedKeyLeavesNoContainer)
{
    ASSERT_EQ(
        admin({"add-provider", "--name", "P", "--type", "80", "--key", "gost2012_256"}).exitCode,
        0);
    const auto garbage = (base_ / "garbage.pem").string();
    std::ofstream(garbage) << "not a key";
    const auto result =
        admin({"create-container", "--provider", "P", "--name", "c", "--key-file", garbage});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("importing the key failed"), std::string::npos) << result.errors;
    EXPECT_EQ(admin({"list", "containers", "--provider", "P"}).output, "");
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing

namespace orvalen::plugin::wincrypt::testing {

namespace {

/// Whether `openssl pkey` opens the file without a password, as PEM or as DER.
bool opensslOpensWithoutPassword(const fs::path &file)
{
    for (const char *form : {"PEM", "DER"}) {
        if (plugin::testing::runProgram(
                "/usr/bin/openssl",
                {"pkey", "-inform", form, "-in", file.string(), "-passin", "pass:", "-noout"})
                .exitCode
            == 0) {
            return true;
        }
    }
    return false;
}

TEST_F(AdminCommandTest, ContainersWithoutAPasswordHoldNoClearKey)
{
    ASSERT_EQ(
        admin({"add-provider", "--name", "P", "--type", "80", "--key", "gost2012_256"}).exitCode,
        0);
    const auto key = (base_ / "key.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
    auto result =
        admin({"create-container", "--provider", "P", "--name", "imported", "--key-file", key});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    result = admin({"create-container", "--provider", "P", "--name", "generated"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    result = admin({"create-container",
                    "--provider",
                    "P",
                    "--name",
                    "signature",
                    "--spec",
                    "signature",
                    "--key-file",
                    key});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    int keyFiles = 0;
    for (fs::recursive_directory_iterator it(root_), end; it != end; ++it) {
        if (fs::is_regular_file(it->path())) {
            SCOPED_TRACE(it->path().string());
            EXPECT_FALSE(opensslOpensWithoutPassword(it->path()));
            keyFiles += it->path().extension() == ".key";
        }
    }
    EXPECT_EQ(keyFiles, 3);

    // The host's process, of the same user, signs with each of them.
    for (const auto &[container, spec] :
         {std::pair<const wchar_t *, DWORD>{L"imported", AT_KEYEXCHANGE},
          {L"generated", AT_KEYEXCHANGE},
          {L"signature", AT_SIGNATURE}}) {
        HCRYPTPROV context = 0;
        ASSERT_TRUE(CryptAcquireContextW(&context, container, L"P", 80, CRYPT_SILENT));
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(context, CALG_GR3411_2012_256, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("data"), 4, 0));
        BYTE signature[64];
        DWORD size = sizeof signature;
        EXPECT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, signature, &size))
            << std::hex << GetLastError();
        CryptDestroyHash(hash);
        CryptReleaseContext(context, 0);
    }
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing

namespace orvalen::plugin::wincrypt::testing {

namespace {

const char *const gostProvider = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

/// A provider, a container "mine" with a key of its own and that key's certificate, and a
/// second key with its certificate that belongs to no container.
class AdminMistakesTest : public AdminCommandTest
{
protected:
    void SetUp() override
    {
        AdminCommandTest::SetUp();
        ASSERT_EQ(
            admin({"add-provider", "--name", gostProvider, "--type", "80", "--key", "gost2012_256"})
                .exitCode,
            0);
        for (const char *name : {"mine", "other"}) {
            const std::string key = file(std::string(name) + ".key");
            openssl(
                {"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
            openssl({"req",
                     "-new",
                     "-x509",
                     "-key",
                     key,
                     "-subj",
                     std::string("/CN=") + name,
                     "-days",
                     "30",
                     "-out",
                     file(std::string(name) + ".pem")});
        }
        ASSERT_EQ(admin({"create-container",
                         "--provider",
                         gostProvider,
                         "--name",
                         "mine",
                         "--key-file",
                         file("mine.key")})
                      .exitCode,
                  0);
    }

    std::string file(const std::string &name) const { return (base_ / name).string(); }
};

TEST_F(AdminMistakesTest, EachMistakeIsNamedWithANonZeroExit)
{
    openssl({"genpkey",
             "-algorithm",
             "RSA",
             "-pkeyopt",
             "rsa_keygen_bits:1024",
             "-aes256",
             "-pass",
             "pass:secret",
             "-out",
             file("encrypted.key")});
    openssl({"genpkey",
             "-algorithm",
             "RSA",
             "-pkeyopt",
             "rsa_keygen_bits:1024",
             "-out",
             file("rsa.key")});
    openssl({"pkcs8",
             "-topk8",
             "-in",
             file("rsa.key"),
             "-outform",
             "DER",
             "-passout",
             "pass:secret",
             "-out",
             file("encrypted.der")});
    fs::create_directory(base_ / "folder.key");
    ASSERT_EQ(::mkfifo(file("fifo.key").c_str(), 0600), 0);
    std::ofstream(file("garbage.pem")) << "-----BEGIN CERTIFICATE-----\nAAAA\n";
    std::ofstream(file("garbage.der")) << "not a certificate";
    const std::string longName(10000, 'n');
    const std::vector<std::string> container{
        "create-container", "--provider", gostProvider, "--name"};
    const auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };

    struct Case
    {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    };

    const Case cases[] = {
        {{"--bogus"}, 2, "unknown option \"--bogus\""},
        {{"list", "providers", "--bogus", "x"}, 2, "unknown option \"--bogus\""},
        {{"list", "containers", "--provider"}, 2, "--provider needs a value"},
        {{"list", "everything"}, 2, "list takes providers, containers or store"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{"add-provider", "--name", "X", "--type", "eighty", "--key", "rsa"},
         2,
         "--type takes a decimal number, not \"eighty\""},
        {{"create-container", "--provider", "Missing", "--name", "c"},
         1,
         std::string("no provider named \"Missing\"; the installed ones are \"") + gostProvider
             + "\""},
        {{"create-container", "--provider", longName, "--name", "c"},
         1,
         "no provider named \"" + std::string(60, 'n') + "…\" (10000 bytes)"},
        {with(container, {""}), 2, "--name is empty"},
        {with(container, {longName}),
         1,
         "the container name \"" + std::string(60, 'n') + "…\" (10000 bytes) is not valid"},
        {with(container, {"mine"}),
         1,
         std::string("the container \"mine\" exists in \"") + gostProvider + "\""},
        {with(container, {"c", "--key-file", file("encrypted.key")}),
         1,
         "the key file is encrypted: \"" + file("encrypted.key") + "\""},
        {with(container, {"c", "--key-file", file("encrypted.der")}),
         1,
         "the key file is encrypted: \"" + file("encrypted.der") + "\""},
        {with(container, {"c", "--key-file", file("folder.key")}),
         1,
         "the key file is not a regular file: \"" + file("folder.key") + "\""},
        {with(container, {"c", "--key-file", file("fifo.key")}),
         1,
         "the key file is not a regular file: \"" + file("fifo.key") + "\""},
        {with(container, {"c", "--key-file", file("missing.key")}),
         1,
         "the key file cannot be read: \"" + file("missing.key") + "\": No such file or directory"},
        {with(container, {"c", "--key-file", file("garbage.der")}),
         1,
         "importing the key failed: \"" + file("garbage.der")
             + "\" holds no unencrypted private key"},
        {{"delete-container", "--provider", gostProvider, "--name", "absent"},
         1,
         std::string("the container \"absent\" does not exist in \"") + gostProvider + "\""},
        {{"add-certificate", "--store", "my", "--certificate", file("garbage.pem")},
         1,
         "the certificate file holds no X.509 certificate (PEM or DER): \"" + file("garbage.pem")
             + "\""},
        {{"add-certificate", "--store", "my", "--certificate", file("garbage.der")},
         1,
         "the certificate file holds no X.509 certificate (PEM or DER): \"" + file("garbage.der")
             + "\""},
        {{"add-certificate", "--store", "my", "--certificate", file("folder.key")},
         1,
         "the certificate file is not a regular file: \"" + file("folder.key") + "\""},
        {{"add-certificate",
          "--store",
          "my",
          "--certificate",
          file("mine.pem"),
          "--provider",
          gostProvider,
          "--container",
          "absent"},
         1,
         std::string("the container \"absent\" does not exist in \"") + gostProvider + "\""},
        {{"set-certificate",
          "--provider",
          gostProvider,
          "--container",
          "mine",
          "--certificate",
          file("other.pem")},
         1,
         "the certificate's public key is not the key of the container \"mine\""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.message);
        const auto snapshot = plugin::testing::folderSnapshot(root_);
        const auto result = admin(test.arguments);
        EXPECT_EQ(result.exitCode, test.exitCode) << result.errors;
        EXPECT_NE(result.errors.find("wincrypt-admin: " + test.message), std::string::npos)
            << result.errors;
        EXPECT_EQ(plugin::testing::folderSnapshot(root_), snapshot);
    }
}

TEST_F(AdminMistakesTest, HelpShowsTheSynopsisAndOptions)
{
    for (const auto &arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"create-container", "--help"}}) {
        const auto result = admin(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(result.output.rfind("usage: wincrypt-admin", 0), 0u) << result.output;
        EXPECT_NE(result.output.find("--password-stdin"), std::string::npos);
        EXPECT_NE(result.output.find("Exit codes:"), std::string::npos);
    }
    // Without a command the usage is the answer to a mistake: on standard error, exit 2.
    const auto bare = admin({});
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_TRUE(bare.output.empty()) << bare.output;
    EXPECT_EQ(bare.errors.rfind("usage: wincrypt-admin", 0), 0u) << bare.errors;
}

TEST_F(AdminMistakesTest, ACertificateIsBoundOnlyToTheContainerOfItsKey)
{
    const std::vector<std::string> bind{"add-certificate",
                                        "--store",
                                        "my",
                                        "--provider",
                                        gostProvider,
                                        "--container",
                                        "mine",
                                        "--certificate"};
    auto arguments = bind;
    arguments.push_back(file("other.pem"));
    const auto before = plugin::testing::folderSnapshot(root_);
    auto result = admin(arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("the certificate's public key is not the key of the container "
                                 "(spec exchange); nothing was added"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(plugin::testing::folderSnapshot(root_), before);
    EXPECT_EQ(admin({"list", "store", "--store", "my"}).output, "");

    arguments = bind;
    arguments.push_back(file("mine.pem"));
    result = admin(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "certificate added to store: my\n");
    EXPECT_NE(admin({"list", "store", "--store", "my"})
                  .output.find(std::string("2.5.4.3=mine\t") + gostProvider + "\\mine"),
              std::string::npos);
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing
