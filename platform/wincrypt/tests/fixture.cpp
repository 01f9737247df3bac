#include "fixture.h"

#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::testing {

void StandInTest::SetUp()
{
    base_ = fs::temp_directory_path() / fs::unique_path("wincrypt-test-%%%%-%%%%-%%%%");
    root_ = base_ / "root";
    work_ = base_ / "work";
    fs::create_directories(work_);
    // A failed ASSERT ends SetUp at once; googletest then skips the test body but still runs
    // TearDown.
    ASSERT_TRUE(StandInSetRootFolder(root_.c_str()));
    const auto conf = work_ / "openssl.cnf";
    // The section names lead from openssl_conf to the gost engine, which becomes the default for
    // all algorithms it offers. The temporary stream closes the file at the end of the statement,
    // before its path is exported.
    std::ofstream(conf.string()) << "openssl_conf = openssl_def\n"
                                    "[openssl_def]\nengines = engine_section\n"
                                    "[engine_section]\ngost = gost_section\n"
                                    "[gost_section]\nengine_id = gost\n"
                                    "default_algorithms = ALL\n";
    ::setenv("OPENSSL_CONF", conf.c_str(), 1);
    StandInSetPasswordPrompt(nullptr, nullptr);
}

void StandInTest::TearDown()
{
    StandInSetPasswordPrompt(nullptr, nullptr);
    StandInSetRootFolder(nullptr);
    boost::system::error_code error;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    fs::remove_all(base_, error);
}

std::string StandInTest::openssl(const std::vector<std::string> &arguments,
                                 const std::string &input)
{
    const auto result = plugin::testing::runProgram("/usr/bin/openssl", arguments, input);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return result.output;
}

void StandInTest::installProvider(const std::string &name,
                                  DWORD type,
                                  DWORD keyAlgorithm,
                                  const char *storage)
{
    STANDIN_PROVIDER_INFO info{name.c_str(), type, 0x0500, keyAlgorithm, nullptr, storage};
    ASSERT_TRUE(StandInInstallProvider(&info)) << std::hex << GetLastError();
}

std::string StandInTest::writeFile(const std::string &name, const std::string &bytes) const
{
    const auto path = (work_ / name).string();
    // The temporary stream is destroyed, and the file flushed, before the path is returned, so
    // openssl can read it at once.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string StandInTest::readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

HCRYPTPROV StandInTest::acquire(const std::wstring &provider,
                                const std::wstring &container,
                                DWORD type,
                                DWORD flags)
{
    HCRYPTPROV context = 0;
    // An empty container name becomes null, which suits CRYPT_VERIFYCONTEXT, where no stored key
    // is opened.
    EXPECT_TRUE(CryptAcquireContextW(
        &context, container.empty() ? nullptr : container.c_str(), provider.c_str(), type, flags))
        << std::hex << GetLastError();
    return context;
}

void StandInTest::makeContainer(const std::wstring &provider,
                                const std::wstring &container,
                                DWORD type,
                                const std::string &password)
{
    const HCRYPTPROV context = acquire(provider, container, type, CRYPT_NEWKEYSET | CRYPT_SILENT);
    // The password is set before CryptGenKey so that the new key is created under it.
    if (!password.empty()) {
        ASSERT_TRUE(CryptSetProvParam(
            context, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(password.c_str()), 0));
    }
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(context, AT_KEYEXCHANGE, 0, &key)) << std::hex << GetLastError();
    CryptDestroyKey(key);
    CryptReleaseContext(context, 0);
}

std::string StandInTest::publicKeyPem(HCRYPTPROV context, DWORD keySpec)
{
    DWORD size = 0;
    // The first call only asks for the size. The structure and the data its pointers refer to
    // share the buffer, so the buffer must outlive the uses of info.
    EXPECT_TRUE(CryptExportPublicKeyInfo(context, keySpec, X509_ASN_ENCODING, nullptr, &size));
    std::vector<BYTE> buffer(size);
    auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(buffer.data());
    EXPECT_TRUE(CryptExportPublicKeyInfo(context, keySpec, X509_ASN_ENCODING, info, &size));
    // The public key information rebuilt as DER by hand, then armoured by openssl.
    auto element = [](unsigned char tag, const std::string &content) {
        std::string out(1, static_cast<char>(tag));
        // A DER length below 128 is one byte; from 128 on, a marker byte tells how many length
        // bytes follow. 127 gives 7F, 200 gives 81 C8 and 300 gives 82 01 2C.
        if (content.size() < 128) {
            out.push_back(static_cast<char>(content.size()));
        } else if (content.size() < 256) {
            out += "\x81";
            out.push_back(static_cast<char>(content.size()));
        } else {
            out += "\x82";
            out.push_back(static_cast<char>(content.size() >> 8));
            out.push_back(static_cast<char>(content.size() & 0xFF));
        }
        return out + content;
    };
    ASN1_OBJECT *object = OBJ_txt2obj(info->Algorithm.pszObjId, 1);
    unsigned char *oid = nullptr;
    // With a null output pointer the encoder allocates the buffer itself, hence the OPENSSL_free
    // below.
    const int oidLength = i2d_ASN1_OBJECT(object, &oid);
    std::string algorithm(reinterpret_cast<char *>(oid), oidLength);
    OPENSSL_free(oid);
    ASN1_OBJECT_free(object);
    // The parameters are already encoded, so they are appended without a new header.
    algorithm.append(reinterpret_cast<char *>(info->Algorithm.Parameters.pbData),
                     info->Algorithm.Parameters.cbData);
    // A BIT STRING starts with the number of unused bits in its last byte, here 0.
    std::string bits(1, '\0');
    bits.append(reinterpret_cast<char *>(info->PublicKey.pbData), info->PublicKey.cbData);
    const std::string der = element(0x30, element(0x30, algorithm) + element(0x03, bits));
    const auto derFile = writeFile("public.der", der);
    openssl({"pkey",
             "-pubin",
             "-inform",
             "DER",
             "-in",
             derFile,
             "-out",
             (work_ / "public.pem").string()});
    return (work_ / "public.pem").string();
}

std::string StandInTest::selfSigned(const std::string &keyFile,
                                    const std::string &subject,
                                    const std::string &digest)
{
    const auto out = (work_ / "self-signed.der").string();
    openssl({"req",
             "-new",
             "-x509",
             "-key",
             keyFile,
             "-subj",
             subject,
             "-utf8",
             "-days",
             "30",
             "-" + digest,
             "-outform",
             "DER",
             "-out",
             out});
    return readFile(out);
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string result;
    // Iterating as unsigned char keeps bytes from 0x80 on from becoming negative indexes; 0xDA
    // gives 'd' and 'a'.
    for (unsigned char byte : bytes) {
        result.push_back(digits[byte >> 4]);
        result.push_back(digits[byte & 0x0F]);
    }
    return result;
}

} // namespace orvalen::plugin::wincrypt::testing
