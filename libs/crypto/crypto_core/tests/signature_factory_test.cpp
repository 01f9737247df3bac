/*
 * Checks which back end SignatureFactory::create picks for a request. A fake machine offers two
 * CSPs and one token module, and its factories record their back end, so a test can read the
 * choice from the returned object or from the machine's log. An empty provider name goes straight
 * to CryptoAPI; a given name is tried against the CSPs first and then against token devices, and a
 * name that fits neither is refused.
 */
#include "crypto/crypto_core/signature_factory.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "fakes.h"

#include <gtest/gtest.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto;
using namespace orvalen::plugin::crypto::testing;

namespace {

class SignatureFactoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A CSP that no known-provider entry names still takes part here.
        machine.csps.push_back(boost::make_shared<FakeProvider>(
            80, L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"));
        machine.csps.push_back(boost::make_shared<FakeProvider>(1, L"Other Vendor CSP"));
        rutoken = std::make_shared<FakeMachine::Module>();
        rutoken->type = "rutoken";
        machine.modules.push_back(rutoken);
        machine.install();
    }

    void TearDown() override
    {
        // The back ends and registry caches are global, so what one test installed or listed would
        // otherwise reach the next.
        BackEnds::setCryptoApi({});
        BackEnds::setToken({});
        BackEnds::setModules({});
        CryptoRegistry::resetCaches();
    }

    std::string backEndOf(const std::string &provider, const std::string &type = "attached")
    {
        format::Signature request;
        request.provider = provider;
        request.type = type;
        const auto factory = SignatureFactory::create(session, request);
        // The cast is unchecked and relies on the installed fakes handing out
        // NamedSignatureFactory objects.
        return static_cast<NamedSignatureFactory &>(*factory).backEnd;
    }

    int errorOf(const std::string &provider)
    {
        try {
            backEndOf(provider);
        } catch (const crypto::exception::CryptoException &error) {
            return error.code().value();
        }
        // Zero means that a factory was created and nothing was thrown.
        return 0;
    }

    FakeMachine machine;
    std::shared_ptr<FakeMachine::Module> rutoken;
    boost::weak_ptr<Session> session;
};

} // namespace

TEST_F(SignatureFactoryTest, EmptyProviderGetsCryptoApiWithoutListing)
{
    EXPECT_EQ(backEndOf(""), "wincrypt");
    // The counters show that an empty name is settled without asking for CSPs or tokens.
    EXPECT_EQ(machine.cspListings, 0);
    EXPECT_EQ(machine.tokenListings, 0);
    EXPECT_EQ(machine.signatureFactories, std::vector<std::string>{"wincrypt attached"});
}

TEST_F(SignatureFactoryTest, CspBySubstringEitherWay)
{
    // Case is ignored and either text may contain the other: the short name lies inside the CSP's
    // name, while the long one ends in "v5" and contains it.
    EXPECT_EQ(backEndOf("crypto-pro"), "wincrypt");
    EXPECT_EQ(backEndOf("CRYPTO-PRO GOST R 34.10-2012 CRYPTOGRAPHIC SERVICE PROVIDER v5"),
              "wincrypt");
    EXPECT_EQ(backEndOf("other vendor"), "wincrypt");
    EXPECT_EQ(machine.tokenListings, 0);
}

TEST_F(SignatureFactoryTest, TokenModelGetsTheTokenFactoryOfTheFirstDevice)
{
    rutoken->devices.push_back(makeDevice("Rutoken ECP", "0A1B"));
    rutoken->devices.push_back(makeDevice("Rutoken ECP", "2C3D", 1));
    EXPECT_EQ(backEndOf("Rutoken ECP", "detached"), "token");
    // Two devices share the model name, and the log names serial 0A1B, the first in the list.
    EXPECT_EQ(machine.signatureFactories.back(), "token Rutoken ECP 0A1B detached");

    // With the devices gone, the same name is refused like one that never matched, so the device
    // must be present at the time of the call.
    rutoken->devices.clear();
    EXPECT_EQ(errorOf("Rutoken ECP"), 30004);
    EXPECT_EQ(errorOf("Nothing Like It"), 30004);
}

TEST_F(SignatureFactoryTest, VerificationRequestTakesTheSameRoute)
{
    format::VerifySignature request;
    request.type = "xmldsig";
    const auto factory = SignatureFactory::create(session, request);
    EXPECT_EQ(static_cast<NamedSignatureFactory &>(*factory).backEnd, "wincrypt");
    EXPECT_EQ(machine.signatureFactories.back(), "wincrypt xmldsig");
}

TEST_F(SignatureFactoryTest, BackEndRefusalReachesTheCaller)
{
    // Works on a copy of the installed back end, so only the factory function changes and the rest
    // stays as the fake machine set it.
    auto cryptoApi = *BackEnds::cryptoApi();
    cryptoApi.signatureFactory = [](const std::string &type) -> std::unique_ptr<SignatureFactory> {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30009));
    };
    BackEnds::setCryptoApi(cryptoApi);
    format::Signature request;
    request.type = "pkcs7";
    try {
        SignatureFactory::create(session, request);
        // Reached only if nothing was thrown; without it a swallowed refusal would pass unnoticed.
        FAIL();
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30009);
    }
}
