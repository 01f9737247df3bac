// The XML signature verifier over arbitrary documents. It must answer (a verdict per signature
// or the system's exception), and a signature it reports valid must have had its value
// checked: the hashes here accept a signature value only when its first byte is odd and count
// each acceptance, so more valid verdicts than acceptances is a broken invariant.
#include "fake_provider.h"
#include "fuzz_check.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "shared/exception.h"
#include "wincrypt/wincrypt_standin.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_platform_guard.h"
#include "xml/xml_dsign/verify_xml_signatures.h"
#include "xml/xml_dsign/xml_security_guard.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/core.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace orvalen::plugin;

namespace {

/// SHA-256 under whatever digest the signature names (the algorithm does not matter to the
/// verifier's logic), with a verdict taken from the signature value.
class JudgingHash final : public crypto::IHash
{
public:
    explicit JudgingHash(unsigned &accepted)
        : accepted_(accepted)
    {}

    std::string create(std::istream &data) override
    {
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        char buffer[4096];
        while (data.read(buffer, sizeof buffer) || data.gcount() > 0) {
            EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(data.gcount()));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        return std::string(reinterpret_cast<const char *>(digest), length);
    }

    std::string sign() override { return {}; }

    bool verify(boost::string_view signature) override
    {
        const bool accept = !signature.empty() && (signature[0] & 1) != 0;
        accepted_ += accept ? 1 : 0;
        return accept;
    }

private:
    unsigned &accepted_;
};

/// The CryptoAPI stand-in, which reads the certificates signatures carry, set up in a private
/// folder removed at exit.
struct StandIn
{
    boost::filesystem::path root = boost::filesystem::temp_directory_path()
                                   / boost::filesystem::unique_path("xml-verify-fuzz-%%%%%%%%");

    StandIn()
    {
        boost::filesystem::create_directories(root);
        ::setenv("ORVALEN_WINCRYPT_ROOT", root.c_str(), 1);
        StandInSetRootFolder(root.c_str());
    }

    ~StandIn() { boost::filesystem::remove_all(root); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static const StandIn standIn;
    // The stand-in's loader must outlive the XML guards: at exit the algorithm handlers they
    // drop still hold the last provider and, through it, certificates of the stand-in.
    wincrypt::WincryptLoader::instance();
    // Every rejected signature logs a warning: at fuzzing speed that is only noise.
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const xml::XmlPlatformGuard platform;
    static const xml::XmlSecurityGuard security;
    boost::optional<xml::XmlDocument> document;
    try {
        document.emplace(reinterpret_cast<const char *>(data), static_cast<unsigned>(size));
    } catch (const exception::Exception &) {
        return 0;
    }
    unsigned accepted = 0;
    const auto provider = boost::make_shared<xml::testing::FakeProvider>();
    provider->makeHash = [&accepted](const std::string &) {
        return boost::make_shared<JudgingHash>(accepted);
    };
    try {
        unsigned valid = 0;
        for (const auto &signature : xml::verifyXmlSignatures(*document, provider)) {
            valid += signature.valid ? 1 : 0;
            FUZZ_CHECK(!signature.valid || signature.signer);
        }
        FUZZ_CHECK(valid <= accepted);
    } catch (const exception::Exception &) {
    }
    return 0;
}
