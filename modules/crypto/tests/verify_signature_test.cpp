// verifySignature over fakes at the crypto core's seam: the validator of the provider's
// factory answers, and a back end without one is refused before anything is read.
#include "verify_signature.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "signing_fakes.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto::testing;
using crypto::SignatureFactory;

namespace {

/// Valid when the signature is "SIG:" and the content (or "SIG:" alone for attached ones).
class ScriptedValidator final : public SignatureFactory::Validator
{
public:
    explicit ScriptedValidator(std::vector<std::string> &seen)
        : seen_(seen)
    {}

    // Without `data` the content counts as empty, so an attached signature must be exactly "SIG:".
    // What was received is noted before the comparison, so refused signatures appear in `seen_`
    // too.
    bool operator()(const boost::shared_ptr<crypto::ICertificate> &,
                    std::istream &signature,
                    std::istream *data) const override
    {
        const std::string content = data ? readStream(*data) : std::string();
        seen_.push_back(data ? "content " + content : "no content");
        return readStream(signature) == "SIG:" + content;
    }

private:
    // Refers to the fixture's list, because a new validator is made on request and its own record
    // would be lost with it.
    std::vector<std::string> &seen_;
};

FileInfo inlineDocument(const std::string &bytes)
{
    FileInfo document;
    document.content = bytes;
    return document;
}

class VerifySignatureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Works on a copy of the back end the fakes have already installed, and adds a certificate
        // and a validator to the factories it makes. The fakes' destructor puts the earlier back
        // end back, so no TearDown is needed.
        auto backEnd = *crypto::BackEnds::cryptoApi();
        // Taken out before the member is replaced; calling the member from inside the new maker
        // would call itself without end.
        const auto make = backEnd.signatureFactory;
        backEnd.signatureFactory = [this, make](const std::string &type) {
            auto factory = make(type);
            factory->certificate = [](const FileInfo &, const std::string &) {
                return boost::shared_ptr<crypto::ICertificate>(makeCertificate("der"));
            };
            factory->validator = [this](const crypto::format::VerifySignature &) {
                return std::make_unique<ScriptedValidator>(seen);
            };
            return factory;
        };
        crypto::BackEnds::setCryptoApi(std::move(backEnd));
    }

    bool verify(const std::string &type,
                const std::string &signature,
                const std::string &content = {},
                const std::string &provider = {})
    {
        auto request = boost::make_shared<crypto::format::VerifySignature>();
        request->type = type;
        request->signature = inlineDocument(signature);
        // An empty string stands for no content, so a request with present but empty content
        // cannot be made through this helper.
        if (!content.empty()) {
            request->content = inlineDocument(content);
        }
        request->certificate = SigningFakes::certificateDocument();
        request->provider = provider;
        return module::verifySignature({}, request);
    }

    SigningFakes fakes;
    std::vector<std::string> seen;
};

TEST_F(VerifySignatureTest, TheValidatorAnswersAndSeesContentOnlyWhenDetached)
{
    EXPECT_TRUE(verify("detached", "SIG:text", "text"));
    EXPECT_FALSE(verify("detached", "SIG:text", "other"));
    EXPECT_TRUE(verify("attached", "SIG:", "ignored"));
    // The third entry shows that the content "ignored" was sent but withheld from the validator,
    // as the type was attached.
    EXPECT_EQ(seen, (std::vector<std::string>{"content text", "content other", "no content"}));
}

TEST_F(VerifySignatureTest, ATokenProviderWithoutValidatorIsRefused)
{
    auto module = std::make_shared<FakeMachine::Module>();
    module->type = "token";
    module->devices = {makeDevice("Rutoken ECP", "0001")};
    fakes.machine.modules.push_back(module);
    // Installed again so that the module added after the fakes were built is taken into account.
    fakes.machine.install();
    try {
        // The provider is named by the device's name and serial number, which leads to the token
        // back end; SetUp gave a validator to the CryptoAPI factories alone.
        verify("attached", "SIG:", {}, "Rutoken ECP 0001");
        // Fatal: it leaves the test when nothing was thrown, so the check after the block runs
        // only once the error has been caught.
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30033);
    }
    // The token's factory was made before the refusal: the missing validator is noticed on the
    // factory itself, not from the provider's name.
    EXPECT_EQ(fakes.machine.signatureFactories.back(), "token Rutoken ECP 0001 attached");
}

} // namespace
