/*
 * Checks what CryptoFactory makes from its different parameter types: providers, certificates,
 * stores, public keys and request creators. The fixture installs a fake machine with one CSP and
 * one token module that has no devices at first. The fakes show in their results which back end
 * function was reached and with what arguments, for example through a friendly name or a marked
 * request. Unusable parameters are expected to give a null pointer, not an exception.
 */
#include "crypto/crypto_core/crypto_factory.h"

#include "crypto/crypto_core/csr_creator_params.h"
#include "fakes.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto;
using namespace orvalen::plugin::crypto::testing;

namespace {

// Puts its mark into the request it returns, so a test can see which creator the factory chose.
// The parameters are ignored, which is why the tests may pass nullptr.
class MarkedCsrCreator final : public ICsrCreator
{
public:
    explicit MarkedCsrCreator(std::string mark)
        : mark(std::move(mark))
    {}

    boost::shared_ptr<Result> operator()(const boost::shared_ptr<CsrCreatorParams> &) const override
    {
        auto result = boost::make_shared<Result>();
        result->request = mark;
        return result;
    }

    std::string mark;
};

class CryptoFactoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto csp = boost::make_shared<FakeProvider>(
            80, L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
        csp->ownAlgorithms = {"1.2.643.7.1.1.2.2"};
        machine.csps.push_back(csp);
        // The module is kept in the fixture as well, so a test can add devices after the machine
        // is installed and read the reset counter.
        rutoken = std::make_shared<FakeMachine::Module>();
        rutoken->type = "rutoken";
        machine.modules.push_back(rutoken);
        machine.install();
    }

    // The back ends and caches are global, so they are emptied to keep later tests independent of
    // this machine.
    void TearDown() override
    {
        BackEnds::setCryptoApi({});
        BackEnds::setToken({});
        BackEnds::setModules({});
        CryptoRegistry::resetCaches();
    }

    FakeMachine machine;
    std::shared_ptr<FakeMachine::Module> rutoken;
    boost::weak_ptr<Session> session;
};

} // namespace

TEST_F(CryptoFactoryTest, ProviderWithATypeIsMadeEvenWhenNotInstalled)
{
    // No provider is called "N". A given type is enough to build one without a search of the
    // installed list, and the container is bound to it.
    const auto made = CryptoFactory::create(
        CryptoFactory::Params<IProvider>(L"N", boost::optional<int>(80), std::wstring(L"box")));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->type(), 80);
    EXPECT_EQ(made->name(), L"N");
    EXPECT_TRUE(made->boundContainer() == std::wstring(L"box"));

    const auto stored =
        CryptoFactory::create(CryptoFactory::Params<IProvider>(L"N", 75, boost::none));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type(), 75);
}

TEST_F(CryptoFactoryTest, ProviderWithoutATypeMustBeInstalled)
{
    // Without a type the name is searched among the installed providers, here by a part of it in
    // another case. The pointer comparison proves that the installed object itself is returned.
    const auto found = CryptoFactory::create(
        CryptoFactory::Params<IProvider>(L"crypto-pro", boost::none, boost::none));
    ASSERT_TRUE(found);
    EXPECT_EQ(found, machine.csps[0]);
    EXPECT_FALSE(CryptoFactory::create(
        CryptoFactory::Params<IProvider>(L"Not Installed", boost::none, boost::none)));
    // An empty name must not match, although every text contains the empty one.
    EXPECT_FALSE(
        CryptoFactory::create(CryptoFactory::Params<IProvider>(L"", boost::none, boost::none)));
    EXPECT_FALSE(CryptoFactory::create(CryptoFactory::Params<IProvider>()));
}

TEST_F(CryptoFactoryTest, ProviderOfADevice)
{
    // A provider built from a device keeps that device and has type 0; a null device gives no
    // provider.
    const auto device = makeDevice("Rutoken ECP", "1");
    const auto made = CryptoFactory::create(CryptoFactory::Params<IProvider>(device));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->device(), device);
    EXPECT_EQ(made->type(), 0);
    EXPECT_FALSE(CryptoFactory::create(
        CryptoFactory::Params<IProvider>(boost::shared_ptr<cryptoki::Device>())));
}

TEST_F(CryptoFactoryTest, CertificateFormatIsPassedOrLeftToTheData)
{
    const auto factory = CryptoFactory::instance();
    const auto der = factory->create(
        CryptoFactory::Params<ICertificate>(ICertificate::Der, std::string("\x30\x82", 2)));
    ASSERT_TRUE(der);
    // The fake writes the format it received into the friendly name, so "format 2" proves that Der
    // arrived and "no format" that none was passed.
    EXPECT_EQ(der->friendlyName(), "format 2");
    const auto guessed = factory->create(CryptoFactory::Params<ICertificate>(boost::none, "MIIB"));
    ASSERT_TRUE(guessed);
    EXPECT_EQ(guessed->friendlyName(), "no format");
    // With neither a format nor data there is nothing to go on, so the factory answers null before
    // a certificate is made.
    EXPECT_FALSE(factory->create(CryptoFactory::Params<ICertificate>(boost::none, "")));
    // With a format, even empty data reaches the back end, which refuses it itself.
    EXPECT_TRUE(factory->create(CryptoFactory::Params<ICertificate>(ICertificate::Base64, "")));
}

TEST_F(CryptoFactoryTest, StoresPublicAndPrivateKeys)
{
    const auto factory = CryptoFactory::instance();
    // The three kinds of store are told apart by type: 0 for a system store, 3 for a device and 2
    // for a provider's store.
    const auto system = factory->create(CryptoFactory::Params<ICertificateStore>("my", 0));
    ASSERT_TRUE(system);
    EXPECT_EQ(system->type(), 0);
    const auto device =
        factory->create(CryptoFactory::Params<ICertificateStore>(makeDevice("Rutoken ECP", "1")));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->type(), 3);
    const auto memory = factory->create(
        CryptoFactory::Params<ICertificateStore>(boost::shared_ptr<IProvider>(machine.csps[0])));
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->type(), 2);

    const auto key = factory->create(CryptoFactory::Params<IPublicKey>("v", "a", "p"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->value(), "v");
    EXPECT_EQ(key->algorithm(), "a");
    EXPECT_EQ(key->parameters(), "p");
    const auto certificate = makeCertificate("der", "1.2.643.7.1.1.1.1");
    // The key is the certificate's own object, not a copy with equal fields.
    EXPECT_EQ(factory->create(
                  CryptoFactory::Params<IPublicKey>(boost::shared_ptr<ICertificate>(certificate))),
              certificate->key);
    EXPECT_FALSE(factory->create(boost::shared_ptr<ICertificate>()));
}

TEST_F(CryptoFactoryTest, CsrCreatorByProviderKind)
{
    // Both back ends are copied, given a marked creator and set again, which leaves the other fake
    // functions in place.
    auto cryptoApi = *BackEnds::cryptoApi();
    cryptoApi.csrCreator = [] { return boost::make_shared<MarkedCsrCreator>("wincrypt"); };
    BackEnds::setCryptoApi(cryptoApi);
    auto modules = *BackEnds::modules();
    modules.tokenCsrCreator = [](const cryptoki::Device &device) {
        return boost::make_shared<MarkedCsrCreator>("token " + device.id);
    };
    BackEnds::setModules(modules);

    auto request = boost::make_shared<format::CertificateRequest>();
    request->subject = "CN=Test";
    const auto factory = CryptoFactory::instance();
    // This provider has no device, so the CryptoAPI creator is expected.
    const CsrCreatorParams software(machine.csps[0], request);
    const auto softwareCreator = factory->create(software);
    ASSERT_TRUE(softwareCreator);
    EXPECT_EQ((*softwareCreator)(nullptr)->request, "wincrypt");

    // The device, not the type or the name, is what sends this request to the token creator. The
    // mark holds the device id, which proves that the right device was handed over.
    const auto token =
        boost::make_shared<FakeProvider>(0, L"Rutoken ECP 1", makeDevice("Rutoken ECP", "1"));
    const CsrCreatorParams onToken(token, request);
    const auto tokenCreator = factory->create(onToken);
    ASSERT_TRUE(tokenCreator);
    EXPECT_EQ((*tokenCreator)(nullptr)->request, "token Rutoken ECP 1");
}

TEST_F(CryptoFactoryTest, ProviderByNameForACsp)
{
    // The lower-case text is part of the provider's full name. The result carries the full name
    // and type 80, with no container bound.
    const auto made = CryptoFactory::providerByName(session, "crypto-pro gost r 34.10-2012");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->type(), 80);
    EXPECT_EQ(made->name(), L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
    EXPECT_FALSE(made->boundContainer());
}

TEST_F(CryptoFactoryTest, ProviderByNameForATokenResetsTheTokenCaches)
{
    // A text that fits no known provider must not cost a search of the tokens, so the counter
    // stays at 0.
    EXPECT_FALSE(CryptoFactory::providerByName(session, "unknown thing"));
    EXPECT_EQ(machine.findDeviceCalls, 0);

    // The name is known but no device is present, so there is no provider and the module's caches
    // are left alone.
    EXPECT_FALSE(CryptoFactory::providerByName(session, "Rutoken ECP"));
    EXPECT_EQ(rutoken->cacheResets, 0);

    const auto device = makeDevice("Rutoken ECP", "0A1B");
    rutoken->devices.push_back(device);
    const auto made = CryptoFactory::providerByName(session, "Rutoken ECP");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->device(), device);
    // Finding the device resets the module's caches once; the two failed lookups before it added
    // nothing.
    EXPECT_EQ(rutoken->cacheResets, 1);
}
