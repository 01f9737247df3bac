/*
 * Puts things that are not ordinary files where the provider keeps its keys, certificates and
 * provider list, and checks that the calls which read them fail with an error instead of hanging.
 * The table of forms makes each replacement, and withEachForm swaps it in, runs a check and
 * restores the file. The tests run the same probe before, during and after the swap, so a failure
 * can be put down to the form and the restored file is seen to work again. For the certificate
 * store a bad file must hide its own certificate and leave the other one listed.
 */
#include "fixture.h"

#include <boost/filesystem/operations.hpp>

#include <cctype>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::testing {

namespace {

// Has to spell the same name that SetUp installs, since the containers are opened through it.
const std::wstring provider = L"GOST 2012 Provider";

/// What may stand where the stand-in expects one of its files. Each is refused at once: a
/// FIFO that nobody writes never ends a read, a device may never end one either.
struct Form
{
    const char *name;
    /// Puts the form at the path (the file there is gone); false when this system does not
    /// allow it (a device node without the right to make one).
    std::function<bool(const fs::path &, std::size_t limit)> make;
};

const std::vector<Form> &forms()
{
    static const std::vector<Form> all{
        {"a FIFO",
         [](const fs::path &path, std::size_t) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"a link to a FIFO",
         [](const fs::path &path, std::size_t) {
             // The FIFO lies beside the link under a fixed suffix, by which withEachForm finds and
             // removes it afterwards.
             const fs::path fifo = path.string() + ".fifo";
             return ::mkfifo(fifo.c_str(), 0600) == 0 && ::symlink(fifo.c_str(), path.c_str()) == 0;
         }},
        {"a link to /dev/zero",
         [](const fs::path &path, std::size_t) {
             return ::symlink("/dev/zero", path.c_str()) == 0;
         }},
        {"the device /dev/zero",
         [](const fs::path &path, std::size_t) {
             // Device 1, 5 is /dev/zero on Linux. Making a node needs privileges, and without them
             // the form answers false and is skipped.
             return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
         }},
        {"a folder",
         [](const fs::path &path, std::size_t) { return ::mkdir(path.c_str(), 0700) == 0; }},
        {"a file larger than its kind",
         [](const fs::path &path, std::size_t limit) {
             // The temporary stream is closed at the end of this statement, before the file is
             // stretched to limit + 1. For a limit of 64 << 10 that is 65537 bytes, one too many,
             // without writing them all to disk.
             std::ofstream(path.string(), std::ios::binary).put('x');
             return ::truncate(path.c_str(), static_cast<off_t>(limit + 1)) == 0;
         }},
    };
    return all;
}

class FileKindTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        installProvider("GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256);
    }

    // Answers the first file of that name anywhere below the root. A missing file is reported as a
    // test failure and gives an empty path.
    fs::path find(const std::string &name) const
    {
        for (fs::recursive_directory_iterator it(root()), end; it != end; ++it) {
            if (it->path().filename() == name) {
                return it->path();
            }
        }
        ADD_FAILURE() << "no " << name;
        return {};
    }

    /// A container "box" whose exchange key carries a certificate of its own key.
    void makeBox()
    {
        makeContainer(provider, L"box", 80);
        // The certificate goes into the folder that holds exchange.pub, where keyCertificateError
        // reads it through KP_CERTIFICATE.
        std::ofstream(find("exchange.pub").parent_path().string() + "/exchange.cer",
                      std::ios::binary)
            << someCertificate("/CN=Box");
        ::chmod((find("exchange.pub").parent_path() / "exchange.cer").c_str(), 0600);
    }

    std::string someCertificate(const std::string &subject)
    {
        // Dropping the four characters of "/CN=" leaves the key's file name, so "/CN=Box" gives
        // Box.pem. A subject has to start with that prefix. Each call makes a new key, so two
        // certificates differ in more than their subject.
        const auto key = (work() / (subject.substr(4) + ".pem")).string();
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
        return selfSigned(key, subject, "md_gost12_256");
    }

    /// Two certificates in "my"; answers the DER of each.
    std::vector<std::string> fillStore()
    {
        std::vector<std::string> added{someCertificate("/CN=First"), someCertificate("/CN=Second")};
        HCERTSTORE store = CertOpenSystemStoreA(0, "my");
        EXPECT_NE(store, nullptr);
        for (const auto &der : added) {
            PCCERT_CONTEXT context =
                CertCreateCertificateContext(X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE *>(der.data()),
                                             static_cast<DWORD>(der.size()));
            EXPECT_TRUE(CertAddCertificateContextToStore(
                store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
            // The store keeps its own copy, so the context made here is freed whether or not
            // adding worked.
            CertFreeCertificateContext(context);
        }
        CertCloseStore(store, 0);
        return added;
    }

    // Builds the name under which the store keeps a certificate's files: the SHA-1 of its DER as
    // 40 hex digits. find compares names exactly, so the letters have to be in upper case.
    static std::string thumbprintHex(const std::string &der)
    {
        BYTE hash[20];
        DWORD size = sizeof hash;
        EXPECT_TRUE(CryptHashCertificate(0,
                                         CALG_SHA1,
                                         0,
                                         reinterpret_cast<const BYTE *>(der.data()),
                                         static_cast<DWORD>(der.size()),
                                         hash,
                                         &size));
        std::string name = hex(std::string(reinterpret_cast<char *>(hash), size));
        for (char &c : name) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return name;
    }

    /// The certificates that "my" lists, and whether the first one is found by its SHA-1.
    static std::pair<std::size_t, bool> readStore(const std::string &first)
    {
        HCERTSTORE store = CertOpenSystemStoreA(0, "my");
        // A store that does not open counts as empty, which differs from both results that the
        // test expects.
        if (store == nullptr) {
            return {0, false};
        }
        BYTE hash[20];
        DWORD size = sizeof hash;
        CryptHashCertificate(0,
                             CALG_SHA1,
                             0,
                             reinterpret_cast<const BYTE *>(first.data()),
                             static_cast<DWORD>(first.size()),
                             hash,
                             &size);
        CRYPT_HASH_BLOB blob{size, hash};
        PCCERT_CONTEXT found = CertFindCertificateInStore(
            store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
        const bool byHash = found != nullptr;
        CertFreeCertificateContext(found);
        std::size_t count = 0;
        // Each call frees the context passed to it, so the loop needs no free of its own, even at
        // the end.
        for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
             context != nullptr;
             context = CertEnumCertificatesInStore(store, context)) {
            ++count;
        }
        CertCloseStore(store, 0);
        return {count, byHash};
    }

    // Goes through the whole way to a signature and answers the first error, or 0. A bad key file
    // may show when the container is opened or when it signs, so neither step is asserted.
    static DWORD signError()
    {
        HCRYPTPROV context = 0;
        if (!CryptAcquireContextW(&context, L"box", provider.c_str(), 80, CRYPT_SILENT)) {
            return GetLastError();
        }
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(context, CALG_GR3411_2012_256, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("document"), 8, 0));
        // A signature with a 256-bit GOST key takes 64 bytes.
        BYTE signature[64];
        DWORD size = sizeof signature;
        const BOOL signed_ = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &size);
        // The error is read before the clean-up calls, which could replace it.
        const DWORD error = signed_ ? 0 : GetLastError();
        CryptDestroyHash(hash);
        CryptReleaseContext(context, 0);
        return error;
    }

    static DWORD userKeyError()
    {
        const HCRYPTPROV context = acquire(provider, L"box", 80, CRYPT_SILENT);
        HCRYPTKEY key = 0;
        const DWORD error = CryptGetUserKey(context, AT_KEYEXCHANGE, &key) ? 0 : GetLastError();
        if (key != 0) {
            CryptDestroyKey(key);
        }
        CryptReleaseContext(context, 0);
        return error;
    }

    static DWORD keyCertificateError()
    {
        const HCRYPTPROV context = acquire(provider, L"box", 80, CRYPT_SILENT);
        HCRYPTKEY key = 0;
        // Opening the key must succeed here, so that the error answered concerns the certificate
        // alone. The size query is enough to make the provider look for it.
        EXPECT_TRUE(CryptGetUserKey(context, AT_KEYEXCHANGE, &key));
        DWORD size = 0;
        const DWORD error =
            CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) ? 0 : GetLastError();
        CryptDestroyKey(key);
        CryptReleaseContext(context, 0);
        return error;
    }

    /// Replaces a file by a form, runs the check, and puts the file back.
    template <class Check>
    static void withEachForm(const fs::path &file, std::size_t limit, Check &&check)
    {
        // The content is read before the first swap, so the file has to be a readable regular file
        // on entry.
        const std::string kept = readFile(file.string());
        for (const Form &form : forms()) {
            SCOPED_TRACE(form.name);
            fs::remove(file);
            if (form.make(file, limit)) {
                check();
            }
            // Removes a folder as well as a single file; for a link it removes the link and not
            // its target.
            fs::remove_all(file);
            fs::remove(file.string() + ".fifo");
            // The file is written anew after each form, so the next form and the caller's last
            // check both start from a working state.
            std::ofstream(file.string(), std::ios::binary) << kept;
            ::chmod(file.c_str(), 0600);
        }
    }

    static DWORD providerListError()
    {
        DWORD type = 0;
        DWORD size = 0;
        // Asks just for the size of the first entry, index 0, which already needs the list to be
        // read.
        return CryptEnumProvidersA(0, nullptr, 0, &type, nullptr, &size) ? 0 : GetLastError();
    }
};

} // namespace

TEST_F(FileKindTest, KeyFilesThatAreNoRegularFilesAreRefusedAtOnce)
{
    makeBox();
    // Without this working signature first, the failures below would prove nothing. The numbers
    // passed along are the size limits for each kind: 65536 bytes for the key files and 1048576
    // for the certificate.
    ASSERT_EQ(signError(), 0u);
    withEachForm(find("exchange.key"), 64 << 10, [&] { EXPECT_NE(signError(), 0u); });
    EXPECT_EQ(signError(), 0u);
    withEachForm(find("exchange.pub"), 64 << 10, [&] { EXPECT_NE(userKeyError(), 0u); });
    EXPECT_EQ(userKeyError(), 0u);
    ASSERT_EQ(keyCertificateError(), 0u);
    withEachForm(find("exchange.cer"), 1 << 20, [&] { EXPECT_NE(keyCertificateError(), 0u); });
    EXPECT_EQ(keyCertificateError(), 0u);
}

TEST_F(FileKindTest, StoreFilesThatAreNoRegularFilesLeaveOnlyTheirCertificateOut)
{
    const auto added = fillStore();
    ASSERT_EQ(readStore(added[0]), std::make_pair(std::size_t{2}, true));
    // Either file being bad must drop the certificate from the listing and from the search by
    // hash, so the count falls from 2 to 1.
    for (const char *extension : {".cer", ".prop"}) {
        SCOPED_TRACE(extension);
        withEachForm(find(thumbprintHex(added[0]) + extension), 1 << 20, [&] {
            EXPECT_EQ(readStore(added[0]), std::make_pair(std::size_t{1}, false));
        });
    }
    EXPECT_EQ(readStore(added[0]), std::make_pair(std::size_t{2}, true));
}

TEST_F(FileKindTest, AProviderListThatIsNoRegularFileIsRefusedAtOnce)
{
    ASSERT_EQ(providerListError(), 0u);
    withEachForm(root() / "providers.ini", 1 << 20, [&] {
        const DWORD error = providerListError();
        EXPECT_NE(error, 0u);
        // This code would mean that the list was read and simply had no entry, so an unreadable
        // list has to give a different one.
        EXPECT_NE(error, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    });
    EXPECT_EQ(providerListError(), 0u);
}

} // namespace orvalen::plugin::wincrypt::testing
