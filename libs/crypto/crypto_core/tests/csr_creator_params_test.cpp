/*
 * Checks how the CsrCreatorParams constructor turns the text fields of a certificate request, plus
 * a provider, into typed values, and which error code it raises for bad input. The tests start
 * from a valid request and a fake provider, change a few fields and compare the result. Failures
 * are compared as numbers through codeOf. The last test takes the provider from the process-wide
 * back ends instead, so it installs a FakeMachine first and empties those back ends when it is
 * done.
 */
#include "crypto/crypto_core/csr_creator_params.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "fakes.h"
#include "shared/encoding.h"

#include <gtest/gtest.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto;
using namespace orvalen::plugin::crypto::testing;
using Attributes = std::vector<std::pair<std::string, std::string>>;

namespace {

// Returns a new object on each call. Tests must not share one by accident, because the constructor
// writes the chosen parameter set back into the request it is given.
boost::shared_ptr<format::CertificateRequest> request(const std::string &subject = "CN=Иван;O=Org")
{
    auto made = boost::make_shared<format::CertificateRequest>();
    made->subject = subject;
    return made;
}

// Pass boost::none for a provider that reports no family; that changes the prefix of the generated
// container name.
boost::shared_ptr<FakeProvider> provider(boost::optional<std::string> family = std::string("cp2"))
{
    auto made = boost::make_shared<FakeProvider>(80, L"CSP");
    made->familyCode = family;
    made->descriptionText = std::string("\"КриптоПро CSP\" версия 5.0");
    return made;
}

// Runs the callable and gives the error code, or 0 when nothing is thrown. Exceptions of other
// types are not caught here, so they fail the test instead of passing for a code.
int codeOf(const std::function<void()> &make)
{
    try {
        make();
    } catch (const crypto::exception::CryptoException &error) {
        return error.code().value();
    }
    return 0;
}

} // namespace

TEST(CsrCreatorParams, DefaultsAreAppliedAndTheRequestSeesTheParameterSet)
{
    const auto given = request();
    const CsrCreatorParams params(provider(), given);
    EXPECT_EQ(params.publicKeyAlgorithmParamSet, "1.2.643.2.2.36.0");
    // The pointer is const but the request behind it is not: the default set is stored there too,
    // so later readers of the request see the same value as params.
    EXPECT_EQ(given->publicKeyAlgorithmParamSet, "1.2.643.2.2.36.0");
    EXPECT_EQ(params.certificatePolicies, std::vector<std::string>{"1.2.643.100.113.1"});
    // The subject is held in Windows-1251, while the provider description in the next check keeps
    // its UTF-8 text.
    EXPECT_EQ(params.subject, utf8ToCp1251("CN=Иван;O=Org"));
    EXPECT_EQ(params.providerDescription, "\"КриптоПро CSP\" версия 5.0");
    EXPECT_TRUE(params.attributes.empty());
    EXPECT_FALSE(params.exportable);
    EXPECT_FALSE(params.extended);
    EXPECT_TRUE(params.clientInfo);
}

TEST(CsrCreatorParams, ListsKeyUsageAndNames)
{
    auto given = request();
    given->certificatePolicies = "1.2.3;1.2.4";
    // Names match without regard to case or hyphens, and an unknown name adds no bits:
    // digitalSignature 0x80 | nonRepudiation 0x40 = 0xC0, with "bogus" ignored.
    given->keyUsage = "digitalSignature;Non-Repudiation;bogus";
    given->extendedKeyUsageOids = "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4";
    given->attributeOids = "";
    // The kind is normalised to lower case with the underscore removed, giving "remotecert".
    given->identificationKind = "Remote_Cert";
    // A set given by the caller is kept; the default seen in the first test does not replace it.
    given->publicKeyAlgorithmParamSet = "1.2.643.7.1.2.1.1.1";
    given->userPrincipalName = "user@example";
    const CsrCreatorParams params(provider(), given);
    EXPECT_EQ(params.certificatePolicies, (std::vector<std::string>{"1.2.3", "1.2.4"}));
    EXPECT_EQ(params.keyUsage, 0xC0);
    EXPECT_EQ(params.extendedKeyUsageOids.size(), 2u);
    EXPECT_TRUE(params.attributeOids.empty());
    EXPECT_EQ(params.identificationKind, "remotecert");
    EXPECT_EQ(params.publicKeyAlgorithmParamSet, "1.2.643.7.1.2.1.1.1");
    EXPECT_EQ(params.userPrincipalName, "user@example");
}

// Each validity is written as a pair of attributes, the period name and then its units, with the
// certificate's pair before the private key's. "Days" stands in no input below, so where it is
// expected the constructor has supplied it.
TEST(CsrCreatorParams, ValidityPairs)
{
    struct Case
    {
        std::string period, units, keyPeriod, keyUnits;
        Attributes expected;
    };

    const std::vector<Case> cases{
        {"", "2", "", "", {{"ValidityPeriod", "Days"}, {"ValidityPeriodUnits", "2"}}},
        {"Years", "", "", "", {{"ValidityPeriod", "Years"}, {"ValidityPeriodUnits", ""}}},
        {"", "", "", "", {}},
        {"Months",
         "3",
         "",
         "1",
         {{"ValidityPeriod", "Months"},
          {"ValidityPeriodUnits", "3"},
          {"PrivateKeyValidityPeriod", "Days"},
          {"PrivateKeyValidityPeriodUnits", "1"}}},
    };
    for (const auto &c : cases) {
        auto given = request();
        given->validityPeriod = c.period;
        given->validityPeriodUnits = c.units;
        given->privateKeyValidityPeriod = c.keyPeriod;
        given->privateKeyValidityPeriodUnits = c.keyUnits;
        // Vectors compare element by element, so the order of the attributes is checked as well as
        // their values. The streamed text tells which case failed.
        EXPECT_EQ(CsrCreatorParams(provider(), given).attributes, c.expected)
            << c.period << "/" << c.units;
    }
}

TEST(CsrCreatorParams, ContainerNameFromTheFamily)
{
    const CsrCreatorParams withFamily(provider(std::string("cp2")), request());
    // The name is the family, a hyphen and 36 characters, the length of a UUID in text form: 3 + 1
    // + 36 = 40.
    ASSERT_EQ(withFamily.container.size(), 3u + 1u + 36u);
    EXPECT_EQ(withFamily.container.substr(0, 4), "cp2-");
    // The search starts at index 4 to skip the "cp2-" prefix, whose "p" is not a hexadecimal
    // digit.
    EXPECT_EQ(withFamily.container.find_first_not_of("0123456789abcdef-", 4), std::string::npos);
    // The same inputs must give a different name, so that two requests do not end up with one
    // container.
    const CsrCreatorParams again(provider(std::string("cp2")), request());
    EXPECT_NE(again.container, withFamily.container);

    const CsrCreatorParams withoutFamily(provider(boost::none), request());
    // The hyphen stays when there is no family: 1 + 36 = 37 characters.
    EXPECT_EQ(withoutFamily.container.size(), 37u);
    EXPECT_EQ(withoutFamily.container[0], '-');
}

TEST(CsrCreatorParams, FlagsReadAsBooleans)
{
    // The match is on exact spellings, not on case-insensitive text: "true" and "TRUE" count, yet
    // "True" does not.
    for (const auto &[text, expected] : std::vector<std::pair<std::string, bool>>{{"true", true},
                                                                                  {"TRUE", true},
                                                                                  {"1", true},
                                                                                  {"True", false},
                                                                                  {"yes", false},
                                                                                  {"", false}}) {
        auto given = request();
        given->exportable = text;
        given->extended = text;
        const CsrCreatorParams params(provider(), given);
        EXPECT_EQ(params.exportable, expected) << text;
        EXPECT_EQ(params.extended, expected) << text;
    }
}

// Fixes the order of the checks. The subject is judged first (30041), the provider after it
// (30004), so a request that fails both reports the subject.
TEST(CsrCreatorParams, BadSubjectWinsOverMissingProvider)
{
    EXPECT_EQ(codeOf([] { CsrCreatorParams(provider(), request("")); }), 30041);
    EXPECT_EQ(codeOf([] { CsrCreatorParams(provider(), request("CN")); }), 30041);
    // Having separators is not enough: a value with no field name before the "=" is refused like a
    // subject with no "=" at all.
    EXPECT_EQ(codeOf([] { CsrCreatorParams(provider(), request("=x;;")); }), 30041);
    EXPECT_EQ(codeOf([] { CsrCreatorParams(nullptr, request("CN")); }), 30041);
    // Text Windows-1251 cannot hold would be dropped from the name.
    EXPECT_EQ(codeOf([] { CsrCreatorParams(provider(), request("CN=Müller")); }), 30041);
    EXPECT_EQ(codeOf([] { CsrCreatorParams(provider(), request("CN=日本")); }), 30041);
    // The Windows-1251 check also comes before the provider check, so 30041 is expected although
    // the provider is null.
    EXPECT_EQ(codeOf([] { CsrCreatorParams(nullptr, request("CN=Müller")); }), 30041);
    EXPECT_EQ(codeOf([] { CsrCreatorParams(nullptr, request()); }), 30004);
    // A null request shares its code with a missing provider.
    EXPECT_EQ(codeOf([] { CsrCreatorParams(provider(), nullptr); }), 30004);
    EXPECT_EQ(codeOf([] { CsrCreatorParams(provider(), request("CN=A")); }), 0);
}

TEST(CsrCreatorParams, ProviderFromTheSessionByName)
{
    FakeMachine machine;
    // The registered callbacks keep a pointer to the local machine, so it has to outlive every use
    // of the back ends in this test.
    machine.install();
    auto given = request();
    given->provider = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
    // The machine lists no CSPs and the session pointer is empty, so the provider has to come from
    // the name alone. The fake back end makes an object even for a CSP that is not installed.
    const CsrCreatorParams params(boost::weak_ptr<Session>(), given);
    ASSERT_TRUE(params.provider);
    EXPECT_EQ(params.provider->type(), 80);
    given->provider = "nothing known";
    EXPECT_EQ(codeOf([&] { CsrCreatorParams(boost::weak_ptr<Session>(), given); }), 30004);
    // Empties the back ends before the machine goes out of scope, since their callbacks point to
    // it, and drops what the registry cached from it.
    BackEnds::setCryptoApi({});
    BackEnds::setToken({});
    BackEnds::setModules({});
    CryptoRegistry::resetCaches();
}
