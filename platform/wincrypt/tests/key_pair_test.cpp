#include "fixture.h"
#include "testing/folder_snapshot.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <functional>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::testing {

namespace {

const std::wstring provider = L"GOST 2012 Provider";

/// Containers whose private key file is another container's while their public key stays:
/// the key must never sign in the public key's name.
class KeyPairTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        installProvider("GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256);
        keyPem_ = (work() / "key.pem").string();
        openssl(
            {"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", keyPem_});
        certificate_ = selfSigned(keyPem_, "/CN=Holder", "md_gost12_256");
    }

    /// A container holding the openssl-made key (the certificate's), with a password when
    /// one is given, and a second one, "other", with a key of its own and the same password.
    void makeContainers(const std::string &password)
    {
        const HCRYPTPROV context = acquire(provider, L"holder", 80, CRYPT_NEWKEYSET | CRYPT_SILENT);
        if (!password.empty()) {
            ASSERT_TRUE(CryptSetProvParam(
                context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(password.c_str()), 0));
        }
        const std::string bytes = readFile(keyPem_);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(StandInImportPrivateKey(context,
                                            AT_KEYEXCHANGE,
                                            reinterpret_cast<const BYTE *>(bytes.data()),
                                            static_cast<DWORD>(bytes.size()),
                                            &key))
            << std::hex << GetLastError();
        CryptDestroyKey(key);
        CryptReleaseContext(context, 0);
        makeContainer(provider, L"other", 80, password);
        ownKey_ = readFile(keyFile("holder").string());
    }

    fs::path keyFile(const std::string &container, const char *name = "exchange.key") const
    {
        for (fs::recursive_directory_iterator it(root()), end; it != end; ++it) {
            if (it->path().filename() == name && it->path().parent_path().filename() == container) {
                return it->path();
            }
        }
        ADD_FAILURE() << "no " << name << " in " << container;
        return {};
    }

    /// Puts the other container's private key into "holder"; "holder" keeps its public key.
    void swapKey() const
    {
        fs::copy_file(keyFile("other"), keyFile("holder"), fs::copy_options::overwrite_existing);
    }

    void restoreKey() const
    {
        const fs::path file = keyFile("holder");
        std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << ownKey_;
    }

    /// A context of "holder" bound by the certificate's key-provider property.
    PCCERT_CONTEXT boundCertificate() const
    {
        PCCERT_CONTEXT context =
            CertCreateCertificateContext(X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE *>(certificate_.data()),
                                         static_cast<DWORD>(certificate_.size()));
        std::wstring container = L"holder";
        std::wstring name = provider;
        CRYPT_KEY_PROV_INFO info{&container[0], &name[0], 80, 0, 0, nullptr, AT_KEYEXCHANGE};
        EXPECT_TRUE(
            CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        return context;
    }

    /// The last error of acquiring the certificate's key with the key comparison; 0 when it
    /// was acquired.
    DWORD acquireCompared(DWORD flags) const
    {
        PCCERT_CONTEXT certificate = boundCertificate();
        HCRYPTPROV handle = 0;
        DWORD keySpec = 0;
        BOOL callerFrees = FALSE;
        const BOOL acquired =
            CryptAcquireCertificatePrivateKey(certificate,
                                              flags | CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                              nullptr,
                                              &handle,
                                              &keySpec,
                                              &callerFrees);
        const DWORD error = acquired ? 0 : GetLastError();
        if (acquired) {
            CryptReleaseContext(handle, 0);
        }
        CertFreeCertificateContext(certificate);
        return error;
    }

    /// The last error of signing a digest with "holder"'s key; 0 when it signed.
    static DWORD signError(const std::string &password)
    {
        const HCRYPTPROV context = acquire(provider, L"holder", 80, CRYPT_SILENT);
        if (!password.empty()
            && !CryptSetProvParam(
                context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(password.c_str()), 0)) {
            const DWORD error = GetLastError();
            CryptReleaseContext(context, 0);
            return error;
        }
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(context, CALG_GR3411_2012_256, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("document"), 8, 0));
        BYTE signature[64];
        DWORD size = sizeof signature;
        const BOOL signed_ = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &size);
        const DWORD error = signed_ ? 0 : GetLastError();
        CryptDestroyHash(hash);
        CryptReleaseContext(context, 0);
        return error;
    }

    /// The last error of storing the certificate with "holder"'s key, after the password
    /// when one is given; 0 when it was stored.
    DWORD storeCertificateError(const std::string &password) const
    {
        const HCRYPTPROV context = acquire(provider, L"holder", 80, CRYPT_SILENT);
        DWORD error = 0;
        if (!password.empty()
            && !CryptSetProvParam(
                context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(password.c_str()), 0)) {
            error = GetLastError();
        }
        HCRYPTKEY key = 0;
        if (error == 0 && !CryptGetUserKey(context, AT_KEYEXCHANGE, &key)) {
            error = GetLastError();
        }
        if (error == 0
            && !CryptSetKeyParam(
                key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(certificate_.data()), 0)) {
            error = GetLastError();
        }
        if (key != 0) {
            CryptDestroyKey(key);
        }
        CryptReleaseContext(context, 0);
        return error;
    }

    std::string keyPem_;
    std::string certificate_;
    std::string ownKey_;
};

} // namespace

TEST_F(KeyPairTest, APrivateKeyOfAnotherContainerNeverSignsForTheCertificate)
{
    for (const std::string password : {"", "secret"}) {
        SCOPED_TRACE(password.empty() ? "sealed keys" : "keys under a password");
        fs::remove_all(root() / "containers");
        makeContainers(password);

        struct Use
        {
            const char *name;
            std::function<DWORD()> error;
        };

        std::vector<Use> uses{
            {"signing with the container", [&] { return signError(password); }},
            {"storing the certificate with the key",
             [&] { return storeCertificateError(password); }},
        };
        if (password.empty()) {
            // A protected key is compared when its password unlocks it: the uses above.
            uses.push_back({"acquiring with the comparison",
                            [&] { return acquireCompared(CRYPT_ACQUIRE_SILENT_FLAG); }});
        }
        for (const Use &use : uses) {
            SCOPED_TRACE(use.name);
            EXPECT_EQ(use.error(), 0u) << std::hex << "with its own key";
            swapKey();
            const auto before = plugin::testing::folderSnapshot(root());
            EXPECT_EQ(use.error(), NTE_BAD_PUBLIC_KEY)
                << std::hex << "with the other container's key";
            EXPECT_EQ(plugin::testing::folderSnapshot(root()), before) << "something was written";
            restoreKey();
        }
    }
}

TEST_F(KeyPairTest, AProtectedKeyOfAnotherContainerIsNoWrongPassword)
{
    makeContainers("secret");
    swapKey();
    // The public key is the certificate's, so the acquisition passes; the password then
    // opens a key that is not that public key's, which is not a wrong password.
    EXPECT_EQ(acquireCompared(0), 0u);
    EXPECT_EQ(signError("secret"), NTE_BAD_PUBLIC_KEY);
    EXPECT_EQ(signError("wrong"), SCARD_W_WRONG_CHV);
}

} // namespace orvalen::plugin::wincrypt::testing
