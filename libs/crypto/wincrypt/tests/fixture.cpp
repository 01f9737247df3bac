#include "fixture.h"

#include "crypto/wincrypt/der_encoding.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::testing {

namespace {

// Deletes what the folder holds but keeps the folder itself, as its path is fixed by the process
// and used again by the next test. A folder that can't be opened sets the error, and the loop then
// does nothing.
void emptyFolder(const fs::path &folder)
{
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; ++it) {
        fs::remove_all(it->path(), error);
    }
}

} // namespace

void BackEndTest::SetUp()
{
    root_ = PathRegistry::system32Dir();
    emptyFolder(root_);
    work_ = fs::temp_directory_path() / fs::unique_path("wincrypt-back-end-%%%%-%%%%-%%%%");
    fs::create_directories(work_);
    // A fatal failure here ends SetUp, and googletest then skips the test body but still calls
    // TearDown.
    ASSERT_TRUE(StandInSetRootFolder(root_.c_str()));
    const auto conf = work_ / "openssl.cnf";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // any openssl process opens it.
    std::ofstream(conf.string()) << "openssl_conf = openssl_def\n"
                                    "[openssl_def]\nengines = engine_section\n"
                                    "[engine_section]\ngost = gost_section\n"
                                    "[gost_section]\nengine_id = gost\n"
                                    "default_algorithms = ALL\n";
    ::setenv("OPENSSL_CONF", conf.c_str(), 1);
    StandInSetPasswordPrompt(nullptr, nullptr);
}

void BackEndTest::TearDown()
{
    StandInSetRootFolder(nullptr);
    emptyFolder(root_);
    boost::system::error_code error;
    fs::remove_all(work_, error);
}

std::string BackEndTest::openssl(const std::vector<std::string> &arguments,
                                 const std::string &input)
{
    // The exit code check is not fatal: the caller still gets the output and goes on, so one
    // failing command may bring further failures after it. The first message carries what openssl
    // wrote to its error stream.
    const auto result = plugin::testing::runProgram("/usr/bin/openssl", arguments, input);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return result.output;
}

void BackEndTest::installProvider(const std::string &name,
                                  DWORD type,
                                  DWORD keyAlgorithm,
                                  DWORD version,
                                  const char *algorithms,
                                  const char *storage)
{
    // The fields take the version before the key algorithm, while the parameters come the other
    // way round. Both are DWORD, so swapping them would compile without complaint. The structure
    // only borrows the name's characters, which live until this function returns.
    STANDIN_PROVIDER_INFO info{name.c_str(), type, version, keyAlgorithm, algorithms, storage};
    ASSERT_TRUE(StandInInstallProvider(&info)) << std::hex << ::GetLastError();
}

void BackEndTest::makeContainer(const std::wstring &provider,
                                const std::wstring &container,
                                DWORD type,
                                DWORD keySpec)
{
    ::HCRYPTPROV context = 0;
    // CRYPT_NEWKEYSET creates the container and fails if the name is taken, so each name can be
    // made once per provider and test. A failed assertion leaves only this helper; the calling
    // test goes on.
    ASSERT_TRUE(::CryptAcquireContextW(
        &context, container.c_str(), provider.c_str(), type, CRYPT_NEWKEYSET | CRYPT_SILENT))
        << std::hex << ::GetLastError();
    ::HCRYPTKEY key = 0;
    ASSERT_TRUE(::CryptGenKey(context, keySpec, 0, &key)) << std::hex << ::GetLastError();
    ::CryptDestroyKey(key);
    ::CryptReleaseContext(context, 0);
}

std::string BackEndTest::containerWithCertificate(const std::wstring &provider,
                                                  const std::wstring &container,
                                                  DWORD type,
                                                  const std::string &algorithm,
                                                  const std::string &serial,
                                                  const std::string &password,
                                                  const std::string &keyUsage)
{
    const auto key = (work_ / "container-key.pem").string();
    // The certificate's digest has to suit its key: 256-bit GOST 2012 keys keep this default, and
    // the branches below replace it for the other kinds.
    std::string digest = "-md_gost12_256";
    if (algorithm == "rsa") {
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key});
        digest = "-sha256";
    } else {
        openssl({"genpkey", "-algorithm", algorithm, "-pkeyopt", "paramset:A", "-out", key});
        if (algorithm == "gost2001") {
            digest = "-md_gost94";
        } else if (algorithm == "gost2012_512") {
            digest = "-md_gost12_512";
        }
    }
    std::vector<std::string> request{"req",
                                     "-new",
                                     "-x509",
                                     "-key",
                                     key,
                                     "-subj",
                                     "/CN=Holder",
                                     "-set_serial",
                                     serial,
                                     "-days",
                                     "30",
                                     digest,
                                     "-outform",
                                     "DER"};
    if (!keyUsage.empty()) {
        request.insert(request.end(), {"-addext", "keyUsage=" + keyUsage});
    }
    const std::string der = openssl(request);
    // The key is written again as DER, since the import takes raw bytes and not PEM text.
    const std::string keyDer = openssl({"pkey", "-in", key, "-outform", "DER"});
    ::HCRYPTPROV context = 0;
    // Checks here are EXPECT and not ASSERT because a fatal assertion returns without a value,
    // which a function returning a string can't do.
    EXPECT_TRUE(::CryptAcquireContextW(
        &context, container.c_str(), provider.c_str(), type, CRYPT_NEWKEYSET | CRYPT_SILENT))
        << std::hex << ::GetLastError();
    if (!password.empty()) {
        EXPECT_TRUE(::CryptSetProvParam(
            context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(password.c_str()), 0));
    }
    ::HCRYPTKEY handle = 0;
    // The key goes into the exchange slot, the one storeCertificate opens to attach the
    // certificate. With another slot here, that step would not find the key.
    EXPECT_TRUE(StandInImportPrivateKey(context,
                                        AT_KEYEXCHANGE,
                                        reinterpret_cast<const BYTE *>(keyDer.data()),
                                        static_cast<DWORD>(keyDer.size()),
                                        &handle))
        << std::hex << ::GetLastError();
    ::CryptDestroyKey(handle);
    ::CryptReleaseContext(context, 0);
    // This opens the container by name without CRYPT_NEWKEYSET, so it must come after the
    // container and its key exist.
    storeCertificate(provider, container, type, der);
    return der;
}

void BackEndTest::storeCertificate(const std::wstring &provider,
                                   const std::wstring &container,
                                   DWORD type,
                                   const std::string &der)
{
    ::HCRYPTPROV context = 0;
    ASSERT_TRUE(
        ::CryptAcquireContextW(&context, container.c_str(), provider.c_str(), type, CRYPT_SILENT));
    ::HCRYPTKEY key = 0;
    ASSERT_TRUE(::CryptGetUserKey(context, AT_KEYEXCHANGE, &key));
    // The call takes no length: its last argument is flags. The size of the certificate has to
    // come from the DER header, so the bytes must be one whole DER value.
    EXPECT_TRUE(
        ::CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(der.data()), 0))
        << std::hex << ::GetLastError();
    ::CryptDestroyKey(key);
    ::CryptReleaseContext(context, 0);
}

std::string BackEndTest::writeFile(const std::string &name, const std::string &bytes) const
{
    const auto path = (work_ / name).string();
    // Binary mode keeps the bytes as they are, and the unnamed stream is closed here, so the
    // returned path can be handed to openssl at once. A name used twice in a test overwrites the
    // first file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string BackEndTest::readFile(const std::string &path)
{
    // A file that can't be opened gives an empty string and no error.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string BackEndTest::publicKeyPem(const std::wstring &provider,
                                      const std::wstring &container,
                                      DWORD type,
                                      DWORD keySpec)
{
    ::HCRYPTPROV context = 0;
    EXPECT_TRUE(
        ::CryptAcquireContextW(&context, container.c_str(), provider.c_str(), type, CRYPT_SILENT));
    DWORD size = 0;
    // The first call, with no buffer, only asks for the size; the second fills the buffer. The
    // size covers the structure and also the data its pointers refer to.
    EXPECT_TRUE(::CryptExportPublicKeyInfo(context, keySpec, X509_ASN_ENCODING, nullptr, &size));
    std::vector<BYTE> buffer(size);
    auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(buffer.data());
    EXPECT_TRUE(::CryptExportPublicKeyInfo(context, keySpec, X509_ASN_ENCODING, info, &size));
    ::CryptReleaseContext(context, 0);
    // These pointers lead into the buffer and not into the context, so they outlive its release
    // but not the buffer.
    const std::string parameters(reinterpret_cast<char *>(info->Algorithm.Parameters.pbData),
                                 info->Algorithm.Parameters.cbData);
    const std::string bits(reinterpret_cast<char *>(info->PublicKey.pbData),
                           info->PublicKey.cbData);
    // Rebuilds the standard public key structure: a sequence of the algorithm and a bit string
    // with the key. The parameters are already DER, so they go in unchanged, while the OID and the
    // key bits still need their headers.
    const std::string der = derSequence(
        {derSequence({derOid(info->Algorithm.pszObjId), parameters}), derBitString(bits)});
    const auto pem = (work_ / "public.pem").string();
    // The file names are fixed, so a second call in the same test replaces the PEM file that the
    // first one returned.
    openssl({"pkey", "-pubin", "-inform", "DER", "-in", writeFile("public.der", der), "-out", pem});
    return pem;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string result;
    // The bytes are read as unsigned, because a negative char would give a negative index after
    // the shift. For 0x9f the two digits are 9 and f.
    for (unsigned char byte : bytes) {
        result.push_back(digits[byte >> 4]);
        result.push_back(digits[byte & 0x0F]);
    }
    return result;
}

std::string reversed(std::string bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

} // namespace orvalen::plugin::wincrypt::testing
