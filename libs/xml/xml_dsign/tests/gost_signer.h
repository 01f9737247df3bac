#pragma once

#include "crypto/crypto_core/i_hash.h"
#include "crypto/ssl/certificate.h"
#include "fake_provider.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"
#include "wincrypt/wincrypt.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace orvalen::plugin::xml::testing {

/// The folder of the GOST fixtures, below the test's private home.
inline std::string gostFolder()
{
    return std::string(std::getenv("HOME")) + "/gost-signer";
}

inline std::string readBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

/// The openssl command with a configuration that loads the GOST engine.
inline plugin::testing::ChildResult gostOpenssl(const std::vector<std::string> &arguments,
                                                const std::string &input = {})
{
    std::vector<std::string> all{"OPENSSL_CONF=" + gostFolder() + "/openssl.cnf", "openssl"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return plugin::testing::runProgram("/usr/bin/env", all, input);
}

/// Points the CryptoAPI stand-in at the test's system folder, so that certificates found in
/// signatures become CryptoAPI certificates as in the system.
inline void enableCryptoApi()
{
    const auto root = PathRegistry::system32Dir();
    boost::filesystem::create_directories(root);
    ASSERT_TRUE(StandInSetRootFolder(root.c_str()));
}

/// Writes the GOST openssl configuration once per test program.
inline void prepareGostOpenssl()
{
    static bool done = false;
    if (done) {
        return;
    }
    const auto engines = plugin::testing::runProgram("/usr/bin/openssl", {"version", "-e"});
    std::smatch found;
    ASSERT_TRUE(std::regex_search(engines.output, found, std::regex("ENGINESDIR: \"([^\"]*)\"")))
        << engines.output;
    plugin::testing::runProgram("/bin/mkdir", {"-p", gostFolder()});
    std::ofstream(gostFolder() + "/openssl.cnf")
        << "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
           "[engine_section]\ngost = gost_section\n[gost_section]\ndynamic_path = "
        << found[1].str()
        << "/gost.so\nengine_id = gost\ndefault_algorithms = ALL\n"
           "[req]\ndistinguished_name = dn\n[dn]\n";
    done = true;
}

/// The independent checker (lxml and the openssl command) over a signed document: exit
/// status 0 when every signature holds, 1 when one fails, 2 when it cannot check one.
inline plugin::testing::ChildResult checkXmldsig(const std::string &text)
{
    prepareGostOpenssl();
    const std::string file = gostFolder() + "/checked.xml";
    writeBytes(file, text);
    return plugin::testing::runProgram(
        "/usr/bin/env",
        {"OPENSSL_CONF=" + gostFolder() + "/openssl.cnf", "/usr/bin/python3", XMLDSIG_CHECKER, file});
}

/// A key made by openssl ("gost2012_256", "gost2012_512" or "rsa:2048") with a self-signed
/// certificate carrying digitalSignature.
struct SignerFiles
{
    std::string key;
    std::string certificatePem;
    std::string der;
};

inline SignerFiles makeSigner(const std::string &name, const std::string &algorithm)
{
    prepareGostOpenssl();
    enableCryptoApi();
    SignerFiles files;
    const std::string base = gostFolder() + "/" + name;
    files.key = base + ".key";
    files.certificatePem = base + ".pem";
    std::vector<std::string> arguments{"req", "-x509", "-newkey", algorithm};
    if (algorithm.rfind("gost", 0) == 0) {
        arguments.insert(arguments.end(), {"-pkeyopt", "paramset:A"});
        arguments.push_back(algorithm == "gost2012_512" ? "-md_gost12_512" : "-md_gost12_256");
    }
    arguments.insert(arguments.end(),
                     {"-nodes",
                      "-keyout",
                      files.key,
                      "-subj",
                      "/CN=" + name,
                      "-days",
                      "30",
                      "-addext",
                      "keyUsage=critical,digitalSignature",
                      "-out",
                      files.certificatePem});
    const auto made = gostOpenssl(arguments);
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    files.der = gostOpenssl({"x509", "-in", files.certificatePem, "-outform", "DER"}).output;
    return files;
}

inline const char *digestName(const std::string &oid)
{
    if (oid == "1.2.643.7.1.1.2.3") {
        return "-md_gost12_512";
    }
    if (oid == "1.2.643.2.2.9") {
        return "-md_gost94";
    }
    return "-md_gost12_256";
}

/// A GOST digest, signature and check made by the openssl command with the GOST engine: an
/// implementation apart from the code under test. Signatures are given and taken in the
/// byte order of CryptoAPI (the reverse of openssl's), as the system's providers do.
class CommandSignHash final : public crypto::IHash
{
public:
    CommandSignHash(std::string oid, const SignerFiles *signer)
        : oid_(std::move(oid))
        , signer_(signer)
    {}

    std::string create(std::istream &data) override
    {
        const std::string input((std::istreambuf_iterator<char>(data)),
                                std::istreambuf_iterator<char>());
        const auto result = gostOpenssl({"dgst", digestName(oid_), "-binary"}, input);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        digest_ = result.output;
        return digest_;
    }

    std::string sign() override
    {
        if (signer_ == nullptr) {
            throw std::runtime_error("no key to sign with");
        }
        const std::string digestFile = gostFolder() + "/digest.bin";
        writeBytes(digestFile, digest_);
        const auto result =
            gostOpenssl({"pkeyutl", "-sign", "-inkey", signer_->key, "-in", digestFile});
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        return std::string(result.output.rbegin(), result.output.rend());
    }

    bool verify(boost::string_view signature) override
    {
        if (signer_ == nullptr) {
            throw std::runtime_error("no certificate to check with");
        }
        const std::string digestFile = gostFolder() + "/digest.bin";
        const std::string signatureFile = gostFolder() + "/signature.bin";
        writeBytes(digestFile, digest_);
        writeBytes(signatureFile, std::string(signature.rbegin(), signature.rend()));
        const auto result = gostOpenssl({"pkeyutl",
                                         "-verify",
                                         "-certin",
                                         "-inkey",
                                         signer_->certificatePem,
                                         "-in",
                                         digestFile,
                                         "-sigfile",
                                         signatureFile});
        return result.output.find("Signature Verified Successfully") != std::string::npos;
    }

private:
    std::string oid_;
    const SignerFiles *signer_;
    std::string digest_;
};

/// A provider whose hashes are `CommandSignHash`es, bound to the fixture whose certificate
/// has the same encoding as the one asked for.
inline boost::shared_ptr<FakeProvider>
commandProvider(const std::vector<const SignerFiles *> &signers)
{
    auto provider = boost::make_shared<FakeProvider>();
    provider->makeBoundHash = [signers](const boost::shared_ptr<crypto::ICertificate> &certificate,
                                        const std::string &oid) {
        const SignerFiles *bound = nullptr;
        if (certificate) {
            const std::string der = certificate->encoded();
            for (const SignerFiles *signer : signers) {
                if (signer->der == der) {
                    bound = signer;
                }
            }
        }
        return boost::make_shared<CommandSignHash>(oid, bound);
    };
    return provider;
}

} // namespace orvalen::plugin::xml::testing
