// A detached GOST R 34.10-2012 (256) CMS signature of a 100 MiB document made by the token
// back end's detached creator, the key on the soft token (digest by the GOST engine in this
// process, the signature by C_Sign through the token engine), next to
// `openssl cms -sign -binary` with the same key in a PEM file. The creator also signs 10 MiB
// first: its peak resident size must not follow the document.
//
// The PIN is remembered in the session, so the login needs no dialog; the signing runs on a
// worker thread while the main thread serves the application's event loop, as in the host.
#include "crypto/cryptoki/cryptoki.h"
#include "crypto/cryptoki/device.h"
#include "crypto/cryptoki/signature_creator.h"
#include "crypto/cryptoki/token.h"
#include "crypto/cryptoki/token_auth_handle.h"
#include "crypto/ssl/certificate.h"
#include "session/session.h"
#include "ui/remembered_secrets.h"

#include <QCoreApplication>
#include <QThread>

#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace orvalen::plugin;

constexpr std::size_t kSize = 100u << 20;
constexpr std::size_t kSmallSize = 10u << 20;
constexpr char kPin[] = "12345678";

double peakMiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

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

class BenchCryptoki final : public cryptoki::Cryptoki
{
public:
    explicit BenchCryptoki(const std::string &library)
        : Cryptoki(library, "Bench")
    {}

    std::string modelName(const CK_TOKEN_INFO *info) const override
    {
        return info ? std::string(reinterpret_cast<const char *>(info->model), sizeof info->model)
                    : std::string();
    }

    std::string displayName(const CK_TOKEN_INFO *info) const override
    {
        return "Bench " + modelName(info);
    }
};

class BenchToken final : public cryptoki::Token
{
public:
    BenchToken(std::string library, boost::weak_ptr<Session> session)
        : library(std::move(library))
        , session_(std::move(session))
    {}

    ~BenchToken() override { shutdown(); }

    boost::weak_ptr<Session> session() override { return session_; }

    boost::shared_ptr<cryptoki::ICryptoki> createCryptoki() const override
    {
        return boost::make_shared<BenchCryptoki>(library);
    }

private:
    std::string library;
    boost::weak_ptr<Session> session_;
};

/// A temporary folder with the GOST engine configuration for openssl, a key and its
/// certificate in PEM files and on a soft token, and the documents.
struct Setup
{
    std::string folder;
    std::string key;
    std::string certificate;
    std::string document;
    std::string smallDocument;
    std::string certificateDer;
    boost::shared_ptr<Session> session;
    std::unique_ptr<BenchToken> token;
    boost::shared_ptr<cryptoki::Device> device;

    Setup()
    {
        char pattern[] = "/tmp/token-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const std::string conf = folder + "/openssl.cnf";
        std::ofstream(conf) << "openssl_conf = openssl_def\n"
                               "[openssl_def]\nengines = engine_section\n"
                               "[engine_section]\ngost = gost_section\n"
                               "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n";
        key = folder + "/key.pem";
        certificate = folder + "/certificate.pem";
        document = folder + "/document.bin";
        smallDocument = folder + "/small.bin";
        const std::string openssl = "OPENSSL_CONF=" + conf + " openssl ";
        run(openssl + "genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + key);
        run(openssl + "req -new -x509 -key " + key + " -subj /CN=Bench -days 30 -md_gost12_256 "
            + "-addext keyUsage=critical,digitalSignature -out " + certificate);
        run(openssl + "x509 -in " + certificate + " -outform DER -out " + folder + "/cert.der");
        certificateDer = readAll(folder + "/cert.der");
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
        run("head -c " + std::to_string(kSmallSize) + " " + document + " > " + smallDocument);

        // The soft token holding the same key and certificate.
        const std::string root = folder + "/softtoken";
        ::setenv("ORVALEN_SOFTTOKEN_ROOT", root.c_str(), 1);
        ::setenv("HOME", folder.c_str(), 1);
        const std::string admin = std::string(SOFTTOKEN_ADMIN) + " ";
        run("printf '87654321\\n12345678\\n' | " + admin
            + "init-token --slot 0 --model 'Rutoken ECP' --label bench --serial 7001");
        run("echo 12345678 | " + admin + "import-key --slot 0 --key " + key + " --id bench");
        run(admin + "import-cert --slot 0 --cert " + certificate + " --id bench");
        const std::string library = folder + "/librtpkcs11ecp.so";
        run(std::string("cp ") + SOFTTOKEN_MODULE + " " + library);

        session = boost::make_shared<Session>("plugin", folder + "/no-modules", folder + "/cache");
        session->cache().setEnabled(true);
        token = std::make_unique<BenchToken>(library, session);
        const auto devices = token->devices();
        if (devices.size() != 1) {
            throw std::runtime_error("the soft token is not listed");
        }
        device = *devices.begin();
        cryptoki::TokenAuthHandle handle(*device, 0);
        ui::rememberSecret(handle, kPin);
    }

    ~Setup()
    {
        token.reset();
        run("rm -rf " + folder);
    }
};

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "token_sign_bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

Setup &setup()
{
    application();
    static Setup instance;
    return instance;
}

/// The token back end's detached creator over the document of `state.range(0)` MiB.
void BM_TokenDetachedCreator(benchmark::State &state)
{
    Setup &s = setup();
    const auto size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string &path = size == kSize ? s.document : s.smallDocument;
    const auto certificate = boost::make_shared<ssl::Certificate>(s.certificateDer);
    const cryptoki::binary::detached::Creator creator(s.device, {});
    std::size_t signatureSize = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::string failure;
        std::thread worker([&] {
            try {
                std::ifstream in(path, std::ios::binary);
                signatureSize = creator(certificate, in)->str().size();
            } catch (const std::exception &error) {
                failure = error.what();
            }
            done = true;
        });
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(200);
        }
        worker.join();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["peak_rss_MiB"] = peakMiB();
    state.counters["signature_bytes"] = static_cast<double>(signatureSize);
}

void BM_OpensslCmsDetached(benchmark::State &state)
{
    Setup &s = setup();
    const std::string command = "OPENSSL_CONF=" + s.folder + "/openssl.cnf "
                                + "openssl cms -sign -binary -md md_gost12_256 -in " + s.document
                                + " -signer " + s.certificate + " -inkey " + s.key
                                + " -outform DER -out " + s.folder + "/openssl.p7s";
    for (auto _ : state) {
        run(command);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// 10 MiB first: the peak size after 100 MiB shows whether memory follows the document.
BENCHMARK(BM_TokenDetachedCreator)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_OpensslCmsDetached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
