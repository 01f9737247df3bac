// ssl::sign of a 100 MiB document (GOST R 34.10-2012 256-bit key, detached CMS) next to
// `openssl cms -sign -binary` on the same file and key, in the same run.
#include "crypto/ssl/sign.h"

#include <openssl/engine.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

// 104,857,600 bytes, a whole number of the 1 MiB blocks that Setup writes, so the file gets
// exactly this size.
constexpr std::size_t kDocumentSize = 100u << 20;

// Owns a temporary folder with everything both benchmarks share: the engine configuration, a key,
// its self-signed certificate and the document. The steps depend on each other: the configuration
// must exist before openssl makes the key, and the key before the certificate.
struct Setup
{
    std::string dir;
    std::string document;
    std::string key;
    std::string certificate;
    std::string config;

    Setup()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ssl_sign_bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        dir = pattern;
        document = dir + "/document.bin";
        key = dir + "/gost256.key";
        certificate = dir + "/gost256.pem";
        config = dir + "/openssl.cnf";
        {
            // The inner scope closes the stream, so the configuration is on disk before the first
            // openssl command reads it.
            std::ofstream cnf(config);
            cnf << "openssl_conf = init\n[init]\nengines = engines\n[engines]\ngost = gost\n"
                   "[gost]\nengine_id = gost\ndefault_algorithms = ALL\n";
        }
        // Set as a prefix of the shell command, the variable reaches only that child process; this
        // process loads the engine itself in BM_SslSign.
        const std::string env = "OPENSSL_CONF=" + config + " ";
        run(env + "openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + key);
        run(env + "openssl req -new -x509 -key " + key + " -subj /CN=bench -days 30 -out "
            + certificate);
        std::ofstream out(document, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) {
            // Only the low eight bits are kept: i = 0 gives 7, i = 1 gives 138, and i = 2 gives
            // 269 - 256 = 13.
            block[i] = static_cast<char>(i * 131 + 7);
        }
        for (std::size_t written = 0; written < kDocumentSize; written += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    ~Setup()
    {
        const std::string command = "rm -rf '" + dir + "'";
        (void)std::system(command.c_str());
    }

    static void run(const std::string &command)
    {
        if (std::system((command + " 2>/dev/null").c_str()) != 0) {
            throw std::runtime_error("failed: " + command);
        }
    }
};

Setup &setup()
{
    // The first caller pays for generating the files, before its timed loop; the folder is removed
    // when the program exits.
    static Setup instance;
    return instance;
}

void BM_SslSign(benchmark::State &state)
{
    Setup &files = setup();
    ENGINE *engine = ENGINE_by_id("gost");
    // The engine becomes the default for everything but random numbers, which stay with OpenSSL's
    // own generator. This must come before the PEM files are read, because parsing the GOST key
    // needs the engine's methods.
    if (engine == nullptr || ENGINE_init(engine) != 1
        || ENGINE_set_default(engine, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) != 1) {
        state.SkipWithError("no GOST engine");
        return;
    }
    FILE *keyFile = std::fopen(files.key.c_str(), "r");
    EVP_PKEY *key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    std::fclose(keyFile);
    FILE *certificateFile = std::fopen(files.certificate.c_str(), "r");
    X509 *certificate = PEM_read_X509(certificateFile, nullptr, nullptr, nullptr);
    std::fclose(certificateFile);
    for (auto _ : state) {
        // Signing reads the stream to its end, so each iteration opens the document again.
        std::ifstream input(files.document, std::ios::binary);
        auto signature =
            orvalen::plugin::ssl::sign(input, key, certificate, orvalen::plugin::ssl::Detached, {});
        benchmark::DoNotOptimize(signature);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocumentSize));
    X509_free(certificate);
    EVP_PKEY_free(key);
    // ENGINE_finish gives back the reference from ENGINE_init and ENGINE_free the one from
    // ENGINE_by_id. Both follow the release of the key, which uses the engine's methods.
    ENGINE_finish(engine);
    ENGINE_free(engine);
}

void BM_OpensslCmsSign(benchmark::State &state)
{
    Setup &files = setup();
    const std::string command = "OPENSSL_CONF=" + files.config + " openssl cms -sign -binary -in "
                                + files.document + " -signer " + files.certificate + " -inkey "
                                + files.key + " -outform DER -out " + files.dir + "/cli.der";
    for (auto _ : state) {
        // Each iteration is a whole process run, so starting up, loading the engine and reading
        // the key count as well. Without -binary openssl would convert line ends before signing.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("openssl cms -sign failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocumentSize));
}

} // namespace

// Wall-clock time is needed for a fair comparison, as the work of the openssl child process does
// not show in this process's CPU time.
BENCHMARK(BM_SslSign)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OpensslCmsSign)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
