#pragma once

#include "wincrypt/wincrypt.h"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::testing {

/// Each test starts on an empty, configured CryptoAPI stand-in: its root is the folder the
/// back end's presence check looks at (the process's system folder), emptied and holding an
/// empty provider list. The openssl command gets a configuration that loads the GOST engine.
class BackEndTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    const boost::filesystem::path &root() const { return root_; }

    const boost::filesystem::path &work() const { return work_; }

    /// Runs `openssl` with the GOST configuration; fails the test on a non-zero exit.
    std::string openssl(const std::vector<std::string> &arguments, const std::string &input = {});

    static void installProvider(const std::string &name,
                                DWORD type,
                                DWORD keyAlgorithm = STANDIN_KEY_GOST2012_256,
                                DWORD version = 0x0500,
                                const char *algorithms = nullptr,
                                const char *storage = nullptr);

    /// A new container whose key of `keySpec` the stand-in generates.
    static void makeContainer(const std::wstring &provider,
                              const std::wstring &container,
                              DWORD type,
                              DWORD keySpec = AT_KEYEXCHANGE);

    /// A new container whose exchange key is a key made by openssl ("gost2012_256",
    /// "gost2012_512", "gost2001" or "rsa") and holds a self-signed certificate of it; answers the DER. A
    /// non-empty `password` protects the container; a non-empty `keyUsage` ("digitalSignature")
    /// is written as the certificate's key usage extension.
    std::string containerWithCertificate(const std::wstring &provider,
                                         const std::wstring &container,
                                         DWORD type,
                                         const std::string &algorithm,
                                         const std::string &serial = "0x0A0B0C",
                                         const std::string &password = {},
                                         const std::string &keyUsage = {});

    /// Writes a certificate into an existing container's exchange key.
    static void storeCertificate(const std::wstring &provider,
                                 const std::wstring &container,
                                 DWORD type,
                                 const std::string &der);

    std::string writeFile(const std::string &name, const std::string &bytes) const;

    static std::string readFile(const std::string &path);

    /// The container key's public key as a PEM file for openssl.
    std::string publicKeyPem(const std::wstring &provider,
                             const std::wstring &container,
                             DWORD type,
                             DWORD keySpec);

private:
    boost::filesystem::path root_;
    boost::filesystem::path work_;
};

/// Lower-case hex of bytes, as openssl prints digests.
std::string hex(const std::string &bytes);

/// The bytes in reverse order.
std::string reversed(std::string bytes);

} // namespace orvalen::plugin::wincrypt::testing
