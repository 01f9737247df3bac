// A detached GOST R 34.10-2012 (256) CMS signature of a 100 MiB file made through the
// CryptoAPI stand-in's message functions, next to `openssl cms -sign -binary` over the same
// file and key.
#include "wincrypt/wincrypt.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

constexpr std::size_t kSize = 100u << 20;

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void run(const std::string &command)
{
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

/// A temporary folder with a stand-in root, the GOST engine configuration for openssl, a key,
/// its certificate, a provider whose container holds the key, and the 100 MiB document.
struct Setup
{
    std::string folder;
    std::string key;
    std::string certificate;
    std::string document;
    HCRYPTPROV provider = 0;
    PCCERT_CONTEXT context = nullptr;
    std::string certificateDer;

    Setup()
    {
        char pattern[] = "/tmp/wincrypt-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const std::string conf = folder + "/openssl.cnf";
        std::ofstream(conf) << "openssl_conf = openssl_def\n"
                               "[openssl_def]\nengines = engine_section\n"
                               "[engine_section]\ngost = gost_section\n"
                               "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n";
        ::setenv("OPENSSL_CONF", conf.c_str(), 1);
        key = folder + "/key.pem";
        certificate = folder + "/certificate.pem";
        document = folder + "/document.bin";
        run("openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + key);
        run("openssl req -new -x509 -key " + key + " -subj /CN=Bench -days 30 -md_gost12_256 -out "
            + certificate);
        run("openssl x509 -in " + certificate + " -outform DER -out " + folder
            + "/certificate.der");
        certificateDer = readAll(folder + "/certificate.der");
        {
            std::ofstream out(document, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<char>((i * 131) ^ (i >> 7));
            }
            for (std::size_t written = 0; written < kSize; written += block.size()) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }

        StandInSetRootFolder((folder + "/root").c_str());
        STANDIN_PROVIDER_INFO info{
            "Bench GOST Provider", 80, 0x0500, STANDIN_KEY_GOST2012_256, nullptr, nullptr};
        StandInInstallProvider(&info);
        if (!CryptAcquireContextW(
                &provider, L"bench", L"Bench GOST Provider", 80, CRYPT_NEWKEYSET | CRYPT_SILENT)) {
            throw std::runtime_error("no container");
        }
        const std::string keyBytes = readAll(key);
        HCRYPTKEY handle = 0;
        if (!StandInImportPrivateKey(provider,
                                     AT_KEYEXCHANGE,
                                     reinterpret_cast<const BYTE *>(keyBytes.data()),
                                     static_cast<DWORD>(keyBytes.size()),
                                     &handle)) {
            throw std::runtime_error("key not imported");
        }
        CryptDestroyKey(handle);
        context =
            CertCreateCertificateContext(X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE *>(certificateDer.data()),
                                         static_cast<DWORD>(certificateDer.size()));
    }

    ~Setup()
    {
        CertFreeCertificateContext(context);
        CryptReleaseContext(provider, 0);
        run("rm -rf " + folder);
    }
};

Setup &setup()
{
    static Setup instance;
    return instance;
}

BOOL writeOut(const void *argument, BYTE *data, DWORD size, BOOL)
{
    auto *out = static_cast<std::ofstream *>(const_cast<void *>(argument));
    out->write(reinterpret_cast<const char *>(data), size);
    return out->good() ? TRUE : FALSE;
}

/// As the CMS signer does it: the document read in blocks of 4096 bytes.
void BM_MessageFunctionsDetached(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        std::ifstream in(s.document, std::ios::binary);
        std::ofstream out(s.folder + "/standin.p7s", std::ios::binary);
        CRYPT_ATTR_BLOB time{15,
                             reinterpret_cast<BYTE *>(const_cast<char *>("\x17\x0D"
                                                                         "200102030405Z"))};
        CRYPT_ATTRIBUTE attribute{const_cast<char *>(szOID_RSA_signingTime), 1, &time};
        CMSG_SIGNER_ENCODE_INFO signer{};
        signer.cbSize = sizeof signer;
        signer.pCertInfo = s.context->pCertInfo;
        signer.hCryptProv = s.provider;
        signer.dwKeySpec = AT_KEYEXCHANGE;
        signer.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
        signer.cAuthAttr = 1;
        signer.rgAuthAttr = &attribute;
        CERT_BLOB certificate{s.context->cbCertEncoded, s.context->pbCertEncoded};
        CMSG_SIGNED_ENCODE_INFO info{};
        info.cbSize = sizeof info;
        info.cSigners = 1;
        info.rgSigners = &signer;
        info.cCertEncoded = 1;
        info.rgCertEncoded = &certificate;
        CMSG_STREAM_INFO stream{static_cast<DWORD>(kSize), &writeOut, &out};
        HCRYPTMSG message = CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 CMSG_DETACHED_FLAG,
                                                 CMSG_SIGNED,
                                                 &info,
                                                 nullptr,
                                                 &stream);
        if (message == nullptr) {
            state.SkipWithError("open failed");
            return;
        }
        std::vector<char> buffer(4096);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (!CryptMsgUpdate(message,
                                reinterpret_cast<const BYTE *>(buffer.data()),
                                static_cast<DWORD>(in.gcount()),
                                in.fail())) {
                state.SkipWithError("update failed");
                break;
            }
        }
        CryptMsgClose(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_OpensslCmsDetached(benchmark::State &state)
{
    Setup &s = setup();
    const std::string command = "openssl cms -sign -binary -md md_gost12_256 -in " + s.document
                                + " -signer " + s.certificate + " -inkey " + s.key
                                + " -outform DER -out " + s.folder + "/openssl.p7s";
    for (auto _ : state) {
        run(command);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_MessageFunctionsDetached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpensslCmsDetached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
