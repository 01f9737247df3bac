#include "fixture.h"
#include "testing/folder_snapshot.h"

#include <boost/filesystem/operations.hpp>

#include <functional>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::testing {

namespace {

const std::string providerName = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const std::wstring provider(providerName.begin(), providerName.end());

std::map<std::string, std::string> snapshot(const fs::path &folder)
{
    return plugin::testing::folderSnapshot(folder);
}

void chownAll(const fs::path &folder, uid_t user)
{
    ASSERT_TRUE(plugin::testing::giveTree(folder, user)) << folder;
}

/// The certificates of a system store; ERROR_ACCESS_DENIED-style failures give "refused".
std::vector<std::string> listed(const char *store)
{
    HCERTSTORE handle = CertOpenSystemStoreA(0, store);
    if (handle == nullptr) {
        return {"refused " + std::to_string(GetLastError())};
    }
    std::vector<std::string> result;
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(handle, nullptr); context != nullptr;
         context = CertEnumCertificatesInStore(handle, context)) {
        result.emplace_back(reinterpret_cast<char *>(context->pbCertEncoded),
                            context->cbCertEncoded);
    }
    CertCloseStore(handle, 0);
    return result;
}

const std::string refused = "refused " + std::to_string(ERROR_ACCESS_DENIED);

class PrivateRootTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        const auto key = (work() / "key.pem").string();
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
        planted_ = selfSigned(key, "/CN=Planted by another user", "md_gost12_256");
    }

    /// A root with a provider, a container and the planted certificate in "My" and "Root",
    /// made by the stand-in while the folder was private.
    void fill(const fs::path &folder)
    {
        ASSERT_TRUE(StandInSetRootFolder(folder.c_str()));
        installProvider(providerName, 80, STANDIN_KEY_GOST2012_256);
        makeContainer(provider, L"box", 80);
        for (const char *name : {"My", "Root"}) {
            HCERTSTORE store = CertOpenSystemStoreA(0, name);
            PCCERT_CONTEXT context =
                CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                             reinterpret_cast<const BYTE *>(planted_.data()),
                                             static_cast<DWORD>(planted_.size()));
            ASSERT_TRUE(CertAddCertificateContextToStore(
                store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
            CertFreeCertificateContext(context);
            CertCloseStore(store, 0);
        }
        ASSERT_EQ(listed("My"), (std::vector<std::string>{planted_}));
    }

    /// Nothing is read from the root in use, nor written into it: every call that needs it
    /// fails with ERROR_ACCESS_DENIED.
    void expectRefused(const fs::path &real, const std::string &what)
    {
        const auto before = snapshot(real);
        EXPECT_EQ(listed("My"), (std::vector<std::string>{refused})) << what;
        EXPECT_EQ(listed("Root"), (std::vector<std::string>{refused})) << what;
        HCRYPTPROV context = 0;
        EXPECT_FALSE(CryptAcquireContextW(
            &context, nullptr, provider.c_str(), 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
            << what;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << what;
        EXPECT_FALSE(CryptAcquireContextW(&context, L"box", provider.c_str(), 80, CRYPT_SILENT))
            << what;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << what;
        STANDIN_PROVIDER_INFO info{
            "Another provider", 80, 0x0500, STANDIN_KEY_GOST2012_256, nullptr, nullptr};
        EXPECT_FALSE(StandInInstallProvider(&info)) << what;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << what;
        EXPECT_EQ(snapshot(real), before) << what << ": something was written";
    }

    std::string planted_;
};

} // namespace

// A root that another user filled, or could fill, lists nothing of theirs: the trust of "Root"
// and the keys of "My" are theirs to choose. Put right, the same root lists its own again.
TEST_F(PrivateRootTest, ARootOthersCouldFillIsRefused)
{
    const bool superuser = ::geteuid() == 0;

    struct Case
    {
        const char *what;
        bool needsRoot;
        std::function<void(const fs::path &)> spoil;
        std::function<void(const fs::path &)> mend;
    };

    const Case cases[] = {
        {"world-writable, filled by another user",
         true,
         [](const fs::path &root) {
             chownAll(root, 65534);
             ::chmod(root.c_str(), 0777);
         },
         [](const fs::path &root) {
             chownAll(root, ::geteuid());
             ::chmod(root.c_str(), 0700);
         }},
        {"another user's, readable only",
         true,
         [](const fs::path &root) {
             chownAll(root, 65534);
             ::chmod(root.c_str(), 0755);
         },
         [](const fs::path &root) { chownAll(root, ::geteuid()); }},
        {"world-writable",
         false,
         [](const fs::path &root) { ::chmod(root.c_str(), 0777); },
         [](const fs::path &root) { ::chmod(root.c_str(), 0700); }},
        {"group-writable",
         false,
         [](const fs::path &root) { ::chmod(root.c_str(), 0770); },
         [](const fs::path &root) { ::chmod(root.c_str(), 0755); }},
    };
    int index = 0;
    for (const Case &c : cases) {
        if (c.needsRoot && !superuser) {
            continue;
        }
        const fs::path root = work() / ("root" + std::to_string(index++));
        fill(root);
        c.spoil(root);
        expectRefused(root, c.what);
        c.mend(root);
        EXPECT_EQ(listed("My"), (std::vector<std::string>{planted_})) << c.what << ", mended";
        EXPECT_EQ(listed("Root"), (std::vector<std::string>{planted_})) << c.what << ", mended";
    }
}

TEST_F(PrivateRootTest, ARootThatIsALinkIsNotFollowed)
{
    const fs::path target = work() / "elsewhere";
    fill(target);
    if (::geteuid() == 0) {
        chownAll(target, 65534);
        ::chmod(target.c_str(), 0700);
    }
    const fs::path link = work() / "linked-root";
    fs::create_symlink(target, link);
    ASSERT_TRUE(StandInSetRootFolder(link.c_str()));
    expectRefused(target, "a link");
    // Given with a trailing separator, the link is still the root's own entry.
    ASSERT_TRUE(StandInSetRootFolder((link.string() + "/").c_str()));
    expectRefused(target, "a link with a trailing separator");
}

// Below a private root, each folder level the stand-in reads is checked too: a store folder
// that others may write, or a link in place of the containers, is refused on its own.
TEST_F(PrivateRootTest, AStoreOrContainerFolderOthersCouldFillIsRefused)
{
    fill(root());
    ::chmod((root() / "stores" / "my").c_str(), 0777);
    EXPECT_EQ(listed("My"), (std::vector<std::string>{refused}));
    EXPECT_EQ(listed("Root"), (std::vector<std::string>{planted_}));

    const fs::path containers = root() / "containers";
    fs::rename(containers, work() / "moved-containers");
    fs::create_symlink(work() / "moved-containers", containers);
    const auto before = snapshot(work() / "moved-containers");
    HCRYPTPROV context = 0;
    EXPECT_FALSE(CryptAcquireContextW(&context, L"box", provider.c_str(), 80, CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CryptAcquireContextW(
        &context, L"new", provider.c_str(), 80, CRYPT_NEWKEYSET | CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(snapshot(work() / "moved-containers"), before);
}

// A fresh root, and each level the stand-in makes in it, is mode 0700.
TEST_F(PrivateRootTest, AFreshRootIsMadePrivate)
{
    const mode_t mask = ::umask(0);
    const fs::path root = work() / "fresh" / "root";
    fill(root);
    ::umask(mask);
    for (const fs::path &folder :
         {work() / "fresh", root, root / "stores", root / "stores/my", root / "containers"}) {
        struct stat info
        {};

        ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

} // namespace orvalen::plugin::wincrypt::testing
