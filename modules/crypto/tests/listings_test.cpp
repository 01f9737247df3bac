// The listing operations over fake back ends registered with this program's crypto core.
#include "fakes.h"
#include "field_texts.h"
#include "listings.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/known_providers.h"
#include "crypto/cryptoki/device_walk.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto::testing;
namespace internal = orvalen::plugin::module::internal;

namespace {

// Checks how the listing operations choose and order devices, tokens and certificates, and how the
// field patterns beneath them match. The pattern tests call the matching functions directly on
// maps of field texts, while the fixture's tests fill the fake machine and install it again before
// listing, since SetUp has installed it without their entries. Options travel in the message's
// meta.profile, which this helper fills, and field patterns go as a separate argument. Results are
// compared by pointer where it matters which object was found.
boost::shared_ptr<format::Message> request(std::map<std::string, std::string> options = {})
{
    auto message = boost::make_shared<format::Message>();
    message->meta.profile = std::move(options);
    return message;
}

} // namespace

TEST(FieldPatterns, CertificatesMatchExactlyOrByCaseInsensitiveSearch)
{
    const module::FieldMap texts{{"subject", "CN=Test User;O=Org"}};
    EXPECT_TRUE(internal::matchesCertificateFields(texts, {{"subject", "cn=test"}}));
    EXPECT_TRUE(internal::matchesCertificateFields(texts, {{"subject", ""}}));
    EXPECT_FALSE(internal::matchesCertificateFields(texts, {{"subject", "CN=Other"}}));
    // An empty pattern accepts any text, but the field itself must exist.
    EXPECT_FALSE(internal::matchesCertificateFields(texts, {{"missing", ""}}));
    // An exact text is kept although it is no valid expression.
    const module::FieldMap odd{{"subject", "CN=a(b"}};
    // The unclosed bracket makes this pattern an invalid expression, so equality has to be tried
    // before it is compiled. The next pattern is only a part of the text, does get compiled, and
    // throws.
    EXPECT_TRUE(internal::matchesCertificateFields(odd, {{"subject", "CN=a(b"}}));
    EXPECT_ANY_THROW(internal::matchesCertificateFields(odd, {{"subject", "a(b"}}));
}

TEST(FieldPatterns, ProvidersMatchLiteralSubstringsIgnoringCaseCyrillicToo)
{
    const module::FieldMap texts{{"name", "Abc КриптоПро"}};
    EXPECT_TRUE(internal::matchesProviderFields(texts, {{"name", "bc"}}));
    // Needs case folding beyond ASCII.
    EXPECT_TRUE(internal::matchesProviderFields(texts, {{"name", "КРИПТОПРО"}}));
    // As an expression "a.c" would match "Abc". Here the dot stands for itself.
    EXPECT_FALSE(internal::matchesProviderFields(texts, {{"name", "a.c"}}));
    EXPECT_TRUE(internal::matchesProviderFields({{"name", "xa.cx"}}, {{"name", "A.C"}}));
}

TEST(FieldPatterns, TokenContainersReadAsNamesEachFollowedBySemicolon)
{
    const auto texts = internal::fieldTexts(R"({"containers":["c1","c2"],"n":5,"b":true})", {});
    EXPECT_EQ(texts.at("containers"), "c1;c2;");
    EXPECT_EQ(texts.at("n"), "5");
    EXPECT_EQ(texts.at("b"), "1");
    // Token patterns are expressions: "C2;$" is found at the end of "c1;c2;" ignoring case, which
    // relies on the last name also having its semicolon.
    EXPECT_TRUE(internal::matchesTokenFields(texts, {{"containers", "C2;$"}}));
    EXPECT_FALSE(internal::matchesTokenFields(texts, {{"containers", "c3"}}));
}

class Listings : public ::testing::Test
{
protected:
    void SetUp() override { machine.install(); }

    FakeMachine machine;
    boost::weak_ptr<Session> session;
};

TEST_F(Listings, DeviceNamesMatchIgnoringCaseAndComeInIdOrder)
{
    auto module = std::make_shared<FakeMachine::Module>();
    auto second = makeDevice("Rutoken ECP", "0002");
    auto first = makeDevice("Rutoken ECP", "0001");
    auto cyrillic = makeDevice("Рутокен", "0003");
    cyrillic->label = "Мой Токен";
    // Installed out of order on purpose, so that finding 0001 before 0002 shows sorting and not
    // the order of insertion.
    module->devices = {second, first, cyrillic};
    machine.modules.push_back(module);
    machine.install();

    // A name must equal a whole text of the device: its name, its serial, both joined by a space,
    // or its label. A mere beginning such as "Rutoken" finds nothing.
    const struct
    {
        std::string name;
        std::vector<boost::shared_ptr<cryptoki::Device>> found;
    } cases[] = {
        {"", {first, second, cyrillic}},
        {"rutoken ecp", {first, second}},
        {"RUTOKEN ECP 0002", {second}},
        {"0001", {first}},
        {"мой токен", {cyrillic}},
        {"Rutoken", {}},
    };
    for (const auto &each : cases) {
        const auto found = cryptoki::devices(session, each.name);
        // Copied into a vector so that the order is compared along with the contents.
        EXPECT_EQ(std::vector<boost::shared_ptr<cryptoki::Device>>(found.begin(), found.end()),
                  each.found)
            << each.name;
    }
    // Two devices match, and the first in ID order is taken.
    EXPECT_EQ(cryptoki::findDevice(session, "rutoken ecp"), first);
}

TEST_F(Listings, OnlyAnUnnamedTokenListingResetsTheTokenCaches)
{
    // This variable does not get in the way of module::tokens below, since a name before :: is
    // looked up without regard to variables.
    auto module = std::make_shared<FakeMachine::Module>();
    module->devices = {makeDevice("Rutoken ECP", "0001")};
    machine.modules.push_back(module);
    machine.install();

    EXPECT_EQ(module::tokens(session, {}, "").size(), 1u);
    EXPECT_EQ(module->cacheResets, 1);
    EXPECT_EQ(module::tokens(session, {}, "0001").size(), 1u);
    // Still 1: the listing by serial left the caches alone.
    EXPECT_EQ(module->cacheResets, 1);
    EXPECT_TRUE(module::tokens(session, {{"serial", "^2"}}, "").empty());
}

TEST_F(Listings, NoCertificatesOptionFailsOnlyForTheStoreMy)
{
    machine.systemCertificates["my"] = {};
    machine.systemCertificates["root"] = {};
    machine.install();
    const auto message = request({{"no_certificates", "true"}});
    try {
        module::certificates(session, message, {}, "MY");
        // Without this line a call that raises nothing would let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30054);
    }
    // Same option and an equally empty store, yet an empty result and no error. "MY" above also
    // shows that the store name is compared ignoring case.
    EXPECT_TRUE(module::certificates(session, message, {}, "root").empty());
}

TEST_F(Listings, CertificateOptionsAndPatternsFilter)
{
    auto withKey = makeCertificate("a");
    withKey->serial = "\x01";
    withKey->subjectText = "CN=Keeper";
    withKey->keyContainer = std::wstring(L"box");
    withKey->key = boost::make_shared<crypto::PublicKey>("key", "1.2.643.7.1.1.1.1", "");
    auto emptyContainer = makeCertificate("b");
    emptyContainer->serial = "\x02";
    emptyContainer->subjectText = "CN=Other";
    // Set but empty, which the container option must treat like having no container.
    emptyContainer->keyContainer = std::wstring();
    // Both share one key, so the key cannot be what separates them under the container option.
    emptyContainer->key = withKey->key;
    machine.systemCertificates["my"] = {withKey, emptyContainer};
    machine.install();

    EXPECT_EQ(module::certificates(session, request(), {}, "my").size(), 2u);
    EXPECT_EQ(module::certificates(session, request({{"container", "1"}}), {}, "my"),
              std::set<boost::shared_ptr<crypto::ICertificate>>{withKey});
    EXPECT_EQ(module::certificates(session, request(), {{"subject", "keep"}}, "my"),
              std::set<boost::shared_ptr<crypto::ICertificate>>{withKey});
}

TEST_F(Listings, CertificateFieldsGiveAllSeventeenMembersOrTheNamedOnes)
{
    auto certificate = makeCertificate("der");
    certificate->sha1 = std::string("\xAB\xCD");
    certificate->friendly = "copy in store";
    machine.systemCertificates["my"] = {certificate};
    machine.install();
    const auto all = module::certificateFields(session, certificate, "", {});
    EXPECT_EQ(all.size(), 17u);
    EXPECT_EQ(all.at("friendlyName"), "copy in store");
    // The unknown name "nothing" is left out without an error, and the bytes AB CD read as
    // upper-case hex.
    EXPECT_EQ(module::certificateFields(session, certificate, "my", {"thumbprint", "nothing"}),
              (module::FieldMap{{"thumbprint", "ABCD"}}));
}
