// The CryptoAPI back end over 100 MiB, next to openssl with the GOST engine on the same file
// and key: `wincrypt::Hash::create` (GOST R 34.11-2012, 256 bits) beside `openssl dgst`, and a
// detached GOST R 34.10-2012 (256) CMS signature, made by the back end's detached creator and
// by the stand-in's message functions alone, beside `openssl cms -sign -binary`. The creator
// also signs 10 MiB: its peak resident size must not follow the document.
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/hash.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/signature_creator.h"
#include "wincrypt/wincrypt.h"

#include <boost/make_shared.hpp>
#include <sys/resource.h>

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
constexpr std::size_t kSmallSize = 10u << 20;
// Must equal the name that Setup installs, since the benchmarks find the provider by name.
const wchar_t *const kProvider = L"Bench GOST Provider";

double peakMiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. It is the high-water mark of the whole process and never
    // falls, so a value also includes the peaks of the benchmarks that ran earlier.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string readAll(const std::string &path)
{
    // A file that cannot be opened yields an empty string, not an exception.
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
    std::string smallDocument;
    HCRYPTPROV provider = 0;
    PCCERT_CONTEXT context = nullptr;
    std::string certificateDer;

    Setup()
    {
        char pattern[] = "/tmp/wincrypt-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const std::string conf = folder + "/openssl.cnf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before openssl needs it. The path then goes into this process's environment, which the
        // commands started by run() inherit.
        std::ofstream(conf) << "openssl_conf = openssl_def\n"
                               "[openssl_def]\nengines = engine_section\n"
                               "[engine_section]\ngost = gost_section\n"
                               "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n";
        ::setenv("OPENSSL_CONF", conf.c_str(), 1);
        // The back end finds CryptoAPI where the stand-in keeps its root.
        const std::string root = folder + "/root";
        ::setenv("ORVALEN_WINCRYPT_ROOT", root.c_str(), 1);
        key = folder + "/key.pem";
        certificate = folder + "/certificate.pem";
        document = folder + "/document.bin";
        smallDocument = folder + "/small.bin";
        run("openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + key);
        run("openssl req -new -x509 -key " + key + " -subj /CN=Bench -days 30 -md_gost12_256 "
            "-addext keyUsage=digitalSignature -out "
            + certificate);
        run("openssl x509 -in " + certificate + " -outform DER -out " + folder
            + "/certificate.der");
        // The DER bytes are used three times: stored in the key container, parsed into the context
        // below, and given to the back end's Certificate in BM_DetachedCreator.
        certificateDer = readAll(folder + "/certificate.der");
        {
            // The scope closes the document before head copies its first 10 MiB into the small
            // one.
            std::ofstream out(document, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (std::size_t i = 0; i < block.size(); ++i) {
                // The product alone would repeat every 256 bytes; the shifted index varies it. At
                // i = 256 the product's low byte is 0 again, as at i = 0, but 256 >> 7 is 2, so
                // the byte is 2.
                block[i] = static_cast<char>((i * 131) ^ (i >> 7));
            }
            for (std::size_t written = 0; written < kSize; written += block.size()) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        run("head -c " + std::to_string(kSmallSize) + " " + document + " > " + smallDocument);

        // The same folder that ORVALEN_WINCRYPT_ROOT names, so that the back end and the direct
        // calls here work on one set of providers and containers.
        StandInSetRootFolder((folder + "/root").c_str());
        // The name and the type 80 are repeated in CryptAcquireContextW below and in the Provider
        // objects of the benchmarks; change them together.
        STANDIN_PROVIDER_INFO info{
            "Bench GOST Provider", 80, 0x0500, STANDIN_KEY_GOST2012_256, nullptr, nullptr};
        StandInInstallProvider(&info);
        // CRYPT_NEWKEYSET creates the container "bench", which BM_DetachedCreator later links to
        // by this name. CRYPT_SILENT rules out any dialog, so the benchmark can run unattended.
        if (!CryptAcquireContextW(
                &provider, L"bench", L"Bench GOST Provider", 80, CRYPT_NEWKEYSET | CRYPT_SILENT)) {
            throw std::runtime_error("no container");
        }
        const std::string keyBytes = readAll(key);
        HCRYPTKEY handle = 0;
        // The key goes in as the PEM file's own bytes and under AT_KEYEXCHANGE; the lookup below
        // and the signer's dwKeySpec must name the same key kind.
        if (!StandInImportPrivateKey(provider,
                                     AT_KEYEXCHANGE,
                                     reinterpret_cast<const BYTE *>(keyBytes.data()),
                                     static_cast<DWORD>(keyBytes.size()),
                                     &handle)) {
            throw std::runtime_error("key not imported");
        }
        // This releases only the handle. The key pair stays in the container, from where
        // CryptGetUserKey fetches it again.
        CryptDestroyKey(handle);
        // The container holds the certificate too, as a CSP's container does.
        if (!CryptGetUserKey(provider, AT_KEYEXCHANGE, &handle)
            || !CryptSetKeyParam(handle,
                                 KP_CERTIFICATE,
                                 reinterpret_cast<const BYTE *>(certificateDer.data()),
                                 0)) {
            throw std::runtime_error("certificate not stored");
        }
        CryptDestroyKey(handle);
        // The context keeps its own copy of the encoded certificate. BM_MessageFunctionsDetached
        // takes the signer's details and the embedded certificate from it.
        context =
            CertCreateCertificateContext(X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE *>(certificateDer.data()),
                                         static_cast<DWORD>(certificateDer.size()));
    }

    ~Setup()
    {
        // The context and the provider are released first, while the root folder that lies inside
        // this folder still exists.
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

// Receives each piece of the encoded message. The argument is the pointer placed in
// CMSG_STREAM_INFO, here the output stream, and returning FALSE makes the message call fail. The
// last-piece flag is ignored because the caller's stream closes itself.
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
        // A DER UTCTime of 15 bytes: the tag 0x17, the length 0x0D and 13 characters. The literal
        // is split because a hex escape takes in all the hex digits that follow, so \x0D would
        // otherwise swallow the digits of the time.
        CRYPT_ATTR_BLOB time{15,
                             reinterpret_cast<BYTE *>(const_cast<char *>("\x17\x0D"
                                                                         "200102030405Z"))};
        CRYPT_ATTRIBUTE attribute{const_cast<char *>(szOID_RSA_signingTime), 1, &time};
        CMSG_SIGNER_ENCODE_INFO signer{};
        signer.cbSize = sizeof signer;
        signer.pCertInfo = s.context->pCertInfo;
        // The provider handle and the key kind select the private key, while pCertInfo supplies
        // the issuer and serial number that identify the signer.
        signer.hCryptProv = s.provider;
        signer.dwKeySpec = AT_KEYEXCHANGE;
        // GOST R 34.11-2012 with 256 bits, the same digest that BM_HashCreate measures by itself.
        signer.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
        signer.cAuthAttr = 1;
        signer.rgAuthAttr = &attribute;
        // Only points into the context's memory, so the context must stay alive until the message
        // is closed.
        CERT_BLOB certificate{s.context->cbCertEncoded, s.context->pbCertEncoded};
        CMSG_SIGNED_ENCODE_INFO info{};
        info.cbSize = sizeof info;
        info.cSigners = 1;
        info.rgSigners = &signer;
        info.cCertEncoded = 1;
        info.rgCertEncoded = &certificate;
        // The length is announced up front and must match the bytes fed in below. The stream's
        // address is what writeOut gets back as its argument.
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
            // The last call is marked by in.fail(). The document is 25,600 full blocks, after
            // which the stream is still good; one more read returns 0 bytes and sets the fail bit,
            // so the final call carries no data. A size that is no multiple of 4096 would end with
            // a short block marked final.
            if (!CryptMsgUpdate(message,
                                reinterpret_cast<const BYTE *>(buffer.data()),
                                static_cast<DWORD>(in.gcount()),
                                in.fail())) {
                state.SkipWithError("update failed");
                // Leaves only the read loop, so the message is still closed below.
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
    // No configuration prefix is needed, as Setup has put OPENSSL_CONF into the environment.
    const std::string command = "openssl cms -sign -binary -md md_gost12_256 -in " + s.document
                                + " -signer " + s.certificate + " -inkey " + s.key
                                + " -outform DER -out " + s.folder + "/openssl.p7s";
    for (auto _ : state) {
        run(command);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

using orvalen::plugin::wincrypt::Certificate;
using orvalen::plugin::wincrypt::Hash;
using orvalen::plugin::wincrypt::Provider;

void BM_HashCreate(benchmark::State &state)
{
    // Must come before the Provider is constructed, because Setup installs the provider it names.
    Setup &s = setup();
    const Provider provider(80, kProvider, boost::none);
    std::string digest;
    for (auto _ : state) {
        std::ifstream in(s.document, std::ios::binary);
        // A new Hash for each pass, so no digest state carries over; the Provider is shared and
        // stays outside the timing.
        digest = Hash(provider, "1.2.643.7.1.1.2.2").create(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["peak_rss_MiB"] = peakMiB();
}

void BM_OpensslDgst(benchmark::State &state)
{
    Setup &s = setup();
    const std::string command = "openssl dgst -md_gost12_256 " + s.document + " > /dev/null";
    for (auto _ : state) {
        run(command);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

/// The back end's detached creator over the document of `state.range(0)` MiB.
void BM_DetachedCreator(benchmark::State &state)
{
    Setup &s = setup();
    // An argument of 100 gives 104,857,600, equal to kSize, and selects the large document; 10
    // selects the small one. Any other argument would also select the small file while the rate
    // counted the requested size, so a new size needs a file of its own.
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string &path = size == kSize ? s.document : s.smallDocument;
    auto certificate = boost::make_shared<Certificate>(
        s.certificateDer, orvalen::plugin::crypto::ICertificate::Der);
    // Ties the certificate to the private key in Setup's container, so that the creator can sign
    // with it. It is done once, before the loop, and is not timed.
    if (!certificate->linkToContainer(Provider(80, kProvider, boost::none), L"bench")) {
        state.SkipWithError("no container");
        return;
    }
    const orvalen::plugin::wincrypt::binary::detached::Creator creator({});
    std::size_t signatureSize = 0;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        // The creator returns the signature as a stream. Its size is kept for the counter below,
        // where it can be compared between the two document sizes.
        signatureSize = creator(certificate, in)->str().size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_MiB"] = peakMiB();
    state.counters["signature_bytes"] = static_cast<double>(signatureSize);
}

// Benchmarks run in the order of registration, and this matters for the peak size: whatever
// BM_HashCreate reaches is the floor for the creator's figures.
BENCHMARK(BM_HashCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// 10 MiB first: the peak size after 100 MiB shows whether memory follows the document.
BENCHMARK(BM_DetachedCreator)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MessageFunctionsDetached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpensslCmsDetached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
