#include "fixture.h"
#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace orvalen::plugin::wincrypt::testing {

namespace {

class StoreTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        const auto key = (work() / "key.pem").string();
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
        first_ = selfSigned(key, "/CN=First", "md_gost12_256");
        second_ = selfSigned(key, "/CN=Second", "md_gost12_256");
    }

    static PCCERT_CONTEXT make(const std::string &der)
    {
        return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                            reinterpret_cast<const BYTE *>(der.data()),
                                            static_cast<DWORD>(der.size()));
    }

    static std::vector<std::string> contents(HCERTSTORE store)
    {
        std::vector<std::string> result;
        for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
             context != nullptr;
             context = CertEnumCertificatesInStore(store, context)) {
            result.emplace_back(reinterpret_cast<char *>(context->pbCertEncoded),
                                context->cbCertEncoded);
        }
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        return result;
    }

    static std::wstring friendlyName(PCCERT_CONTEXT context)
    {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(
                context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size)) {
            return L"<none>";
        }
        std::wstring name(size / sizeof(wchar_t), L'\0');
        CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, &name[0], &size);
        return name.c_str();
    }

    static void setFriendlyName(PCCERT_CONTEXT context, std::wstring name)
    {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)),
                             reinterpret_cast<BYTE *>(&name[0])};
        ASSERT_TRUE(
            CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    }

    std::string first_;
    std::string second_;
};

TEST_F(StoreTest, UnsafeStoreNamesAreRefused)
{
    for (const char *name : {"../My", "..", "My/../../x", "a/b", "a\\b", "", "x\x01"}) {
        EXPECT_EQ(CertOpenSystemStoreA(0, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
    }
    EXPECT_FALSE(boost::filesystem::exists(root().parent_path() / "My"));
    EXPECT_FALSE(boost::filesystem::exists(root() / "x"));
}

TEST_F(StoreTest, MemoryStoreAddsFindsAndDeletes)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT first = make(first_);
    PCCERT_CONTEXT second = make(second_);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store, first, CERT_STORE_ADD_NEW, &added));
    EXPECT_NE(added, first);
    EXPECT_EQ(added->hCertStore, store);
    CertFreeCertificateContext(added);
    EXPECT_FALSE(CertAddCertificateContextToStore(store, first, CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store, first, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store, second, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    EXPECT_EQ(contents(store), (std::vector<std::string>{first_, second_}));

    PCCERT_CONTEXT bySerial = CertGetSubjectCertificateFromStore(
        store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, second->pCertInfo);
    ASSERT_NE(bySerial, nullptr);
    EXPECT_EQ(
        std::string(reinterpret_cast<char *>(bySerial->pbCertEncoded), bySerial->cbCertEncoded),
        second_);
    CertFreeCertificateContext(bySerial);

    PCCERT_CONTEXT found = CertFindCertificateInStore(
        store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, first, nullptr);
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(CertDeleteCertificateFromStore(found));
    EXPECT_EQ(
        CertFindCertificateInStore(
            store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, first, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(contents(store), (std::vector<std::string>{second_}));

    // "Always" keeps two copies in a memory store.
    ASSERT_TRUE(CertAddCertificateContextToStore(store, second, CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(contents(store).size(), 2u);

    CertFreeCertificateContext(first);
    CertFreeCertificateContext(second);
    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_TRUE(CertCloseStore(nullptr, 0));

    // A message store needs a message handle; there is none to open here.
    int notAMessage = 0;
    EXPECT_EQ(CertOpenStore(
                  CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, &notAMessage),
              nullptr);
    EXPECT_EQ(GetLastError(), E_INVALIDARG);
}

TEST_F(StoreTest, SystemStorePersistsAcrossProcessesWithProperties)
{
    const auto child = plugin::testing::runInChild([&] {
        HCERTSTORE store = CertOpenSystemStoreA(0, "My");
        PCCERT_CONTEXT certificate = make(first_);
        setFriendlyName(certificate, L"Моя подпись");
        std::wstring container = L"signer", provider = L"GOST 2012 Provider";
        CRYPT_KEY_PROV_INFO info{&container[0], &provider[0], 80, 0, 0, nullptr, AT_KEYEXCHANGE};
        CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        const bool added = CertAddCertificateContextToStore(
            store, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertFreeCertificateContext(certificate);
        CertCloseStore(store, 0);
        return added && !::testing::Test::HasFailure() ? 0 : 1;
    });
    ASSERT_EQ(child.exitCode, 0) << child.errors;

    // Another process, another spelling of the name.
    HCERTSTORE store = CertOpenSystemStoreA(0, "my");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(contents(store), (std::vector<std::string>{first_}));
    PCCERT_CONTEXT stored = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(friendlyName(stored), L"Моя подпись");
    DWORD size = 0;
    ASSERT_TRUE(
        CertGetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(
        stored, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    EXPECT_STREQ(reinterpret_cast<CRYPT_KEY_PROV_INFO *>(buffer.data())->pwszContainerName,
                 L"signer");

    // A property set on the store's context is written through.
    setFriendlyName(stored, L"Renamed");
    CertFreeCertificateContext(stored);
    HCERTSTORE second = CertOpenSystemStoreA(0, "My");
    PCCERT_CONTEXT reread = CertEnumCertificatesInStore(second, nullptr);
    EXPECT_EQ(friendlyName(reread), L"Renamed");
    CertFreeCertificateContext(reread);
    CertCloseStore(second, 0);

    // Adding the same certificate again replaces the stored copy.
    PCCERT_CONTEXT again = make(first_);
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store, again, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertFreeCertificateContext(again);
    CertCloseStore(store, 0);

    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    EXPECT_EQ(contents(store).size(), 1u);
    PCCERT_CONTEXT replaced = CertEnumCertificatesInStore(store, nullptr);
    EXPECT_EQ(friendlyName(replaced), L"<none>");
    ASSERT_TRUE(CertDeleteCertificateFromStore(replaced));
    CertCloseStore(store, 0);

    store = CertOpenSystemStoreA(0, "My");
    EXPECT_TRUE(contents(store).empty());
    CertCloseStore(store, 0);
    // Other stores are other folders.
    store = CertOpenSystemStoreA(0, "Root");
    EXPECT_TRUE(contents(store).empty());
    CertCloseStore(store, 0);
}

TEST_F(StoreTest, ContextOutlivesItsClosedStore)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT certificate = make(first_);
    PCCERT_CONTEXT element = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_NEW, &element));
    CertFreeCertificateContext(certificate);
    ASSERT_TRUE(CertCloseStore(store, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(element->pbCertEncoded), element->cbCertEncoded),
              first_);
    EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), E_INVALIDARG);
    EXPECT_TRUE(CertFreeCertificateContext(element));
}

/// Adds the certificate to the system store "My"; whether it was added.
bool addToMy(const std::string &der)
{
    HCERTSTORE store = CertOpenSystemStoreA(0, "My");
    PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                     reinterpret_cast<const BYTE *>(der.data()),
                                     static_cast<DWORD>(der.size()));
    const bool added = store != nullptr && certificate != nullptr
                       && CertAddCertificateContextToStore(
                           store, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);
    return added;
}

/// Removes every copy of the certificate from "My"; whether the store could be opened.
bool deleteFromMy(const std::string &der)
{
    HCERTSTORE store = CertOpenSystemStoreA(0, "My");
    if (store == nullptr) {
        return false;
    }
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr); context != nullptr;
         context = CertEnumCertificatesInStore(store, context)) {
        if (std::string(reinterpret_cast<char *>(context->pbCertEncoded), context->cbCertEncoded)
            == der) {
            CertDeleteCertificateFromStore(CertDuplicateCertificateContext(context));
        }
    }
    CertCloseStore(store, 0);
    return true;
}

TEST_F(StoreTest, AStoreFileThatCannotBeReadIsSkippedAndLoggedTheOthersStay)
{
    ASSERT_TRUE(addToMy(first_));
    ASSERT_TRUE(addToMy(second_));
    const auto folder = root() / "stores" / "my";
    std::vector<boost::filesystem::path> properties;
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
        if (it->path().extension() == ".prop") {
            properties.push_back(it->path());
        }
    }
    ASSERT_EQ(properties.size(), 2u);
    // The second's properties damaged; a folder and a symbolic link that look like
    // certificates.
    HCERTSTORE store = CertOpenSystemStoreA(0, "My");
    ASSERT_EQ(contents(store).size(), 2u);
    CertCloseStore(store, 0);
    boost::filesystem::path damaged;
    for (const auto &path : properties) {
        auto certificate = path;
        if (readFile(certificate.replace_extension(".cer").string()) == second_) {
            damaged = path;
        }
    }
    ASSERT_FALSE(damaged.empty());
    {
        std::ofstream out(damaged.string(), std::ios::trunc);
        out << "11 zz\n";
    }
    boost::filesystem::create_directory(folder / "folder.cer");
    boost::filesystem::create_symlink(damaged, folder / "link.cer");

    // The folder is read when the store is first listed.
    ::testing::internal::CaptureStderr();
    store = CertOpenSystemStoreA(0, "My");
    const auto listed = store != nullptr ? contents(store) : std::vector<std::string>{};
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(listed, std::vector<std::string>{first_});
    CertCloseStore(store, 0);
    for (const auto &name :
         {damaged.filename().string(), std::string("folder.cer"), std::string("link.cer")}) {
        EXPECT_NE(log.find(name + " skipped, it cannot be read"), std::string::npos) << name << "\n"
                                                                                     << log;
    }
}

TEST_F(StoreTest, OneCertificateIsFoundFromItsOwnFileAndStaysTheStoresElement)
{
    ASSERT_TRUE(addToMy(first_));
    ASSERT_TRUE(addToMy(second_));
    // The second's properties damaged: reading them is logged.
    for (boost::filesystem::directory_iterator it(root() / "stores" / "my"), end; it != end; ++it) {
        auto certificate = it->path();
        if (it->path().extension() == ".prop"
            && readFile(certificate.replace_extension(".cer").string()) == second_) {
            std::ofstream(it->path().string(), std::ios::trunc) << "11 zz\n";
        }
    }
    PCCERT_CONTEXT wanted = make(first_);
    BYTE hash[20];
    DWORD size = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(wanted, CERT_SHA1_HASH_PROP_ID, hash, &size));
    CRYPT_HASH_BLOB blob{size, hash};

    ::testing::internal::CaptureStderr();
    HCERTSTORE store = CertOpenSystemStoreA(0, "My");
    PCCERT_CONTEXT byHash = CertFindCertificateInStore(
        store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    PCCERT_CONTEXT existing = CertFindCertificateInStore(
        store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    const std::string findLog = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(byHash, nullptr);
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(byHash, existing) << "one certificate, one element of the store";
    EXPECT_EQ(findLog, "") << "finding one certificate read another's files";

    // Listed whole afterwards, the store holds the element found before, and deletes it.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(contents(store), std::vector<std::string>{first_});
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("skipped"), std::string::npos);
    CertFreeCertificateContext(byHash);
    EXPECT_TRUE(CertDeleteCertificateFromStore(existing));
    EXPECT_EQ(CertFindCertificateInStore(
                  store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr),
              nullptr);
    CertCloseStore(store, 0);
    store = CertOpenSystemStoreA(0, "My");
    EXPECT_EQ(CertFindCertificateInStore(
                  store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    CertCloseStore(store, 0);
    CertFreeCertificateContext(wanted);
}

TEST_F(StoreTest, CertificatesAddedAndRemovedMeanwhileNeverHideThoseThatStay)
{
    ASSERT_TRUE(addToMy(first_));
    const auto key = (work() / "other.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
    const std::string coming = selfSigned(key, "/CN=Coming and going", "md_gost12_256");

    // Another caller adds and removes a certificate over and over while this one reads; each
    // opening reads the folder afresh, as another process's would.
    constexpr int rounds = 300;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int round = 0; round < rounds; ++round) {
            if (!addToMy(coming) || !deleteFromMy(coming)) {
                ++failures;
            }
        }
        done = true;
    });
    int reads = 0;
    int unreadable = 0;
    int missing = 0;
    while (reads < rounds || !done) {
        ++reads;
        HCERTSTORE store = CertOpenSystemStoreA(0, "My");
        if (store == nullptr) {
            ++unreadable;
            continue;
        }
        const auto listed = contents(store);
        missing += std::count(listed.begin(), listed.end(), first_) == 1 ? 0 : 1;
        CertCloseStore(store, 0);
    }
    writer.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(missing, 0) << "of " << reads << " reads";
}

} // namespace
} // namespace orvalen::plugin::wincrypt::testing
