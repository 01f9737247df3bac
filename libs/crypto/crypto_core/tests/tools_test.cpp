/*
 * Checks the helper functions around signing: choosing a digest, turning a page's attributes into
 * signed ones, resolving aliases, testing certificates and setting a friendly name. Most are
 * called directly with small literals. The attribute tests go through requestWith, which loads the
 * request's ordered set, and refusalOf, which turns a thrown CryptoException into a code and a
 * text. The friendly name test installs fake back ends, which are global and have to be cleared
 * again before it ends.
 */
#include "crypto/crypto_core/tools.h"

#include "fakes.h"
#include "shared/json_binding.h"
#include "shared/last_error.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto;
using namespace orvalen::plugin::crypto::testing;
using CryptoException = orvalen::plugin::crypto::exception::CryptoException;
using Attribute = format::Signature::Attribute;

namespace {

format::Signature requestWith(std::vector<Attribute> attributes)
{
    format::Signature request;
    // Insertion into the set decides the order in which attributes are later processed, so the
    // order written in a test does not matter.
    request.attributes.insert(attributes.begin(), attributes.end());
    return request;
}

struct Refusal
{
    int code = 0;
    std::string detail;
};

Refusal refusalOf(std::vector<Attribute> attributes)
{
    try {
        tools::signedAttributes(requestWith(std::move(attributes)));
    } catch (const CryptoException &error) {
        const auto *detail = boost::get_error_info<crypto::exception::Message_>(error);
        return {error.code().value(), detail ? *detail : "<none>"};
    }
    return {};
}

} // namespace

TEST(HashAlgorithm, DigestOfTheKeyAlgorithm)
{
    EXPECT_EQ(tools::hashAlgorithm("1.2.643.2.2.19"), "1.2.643.2.2.9");
    EXPECT_EQ(tools::hashAlgorithm("1.2.643.7.1.1.1.1"), "1.2.643.7.1.1.2.2");
    // The two keys above have digests of their own; the rest share one fallback, including an RSA
    // key and an empty text.
    for (const char *other : {"1.2.643.7.1.1.1.2", "1.2.840.113549.1.1.1", ""}) {
        EXPECT_EQ(tools::hashAlgorithm(other), "1.2.643.7.1.1.2.3") << other;
    }
}

TEST(SignedAttributes, KnownAttributesByAlias)
{
    // Type names are accepted in mixed case and with an underscore, and attribute names may be
    // aliases or OIDs. The entry with an empty value produces no signed attribute, so four entries
    // give three results.
    const auto attributes = tools::signedAttributes(requestWith({
        {"authAttributeSigningTime", "UTCTime", "250101120000Z"},
        {"AuthAttributeDocumentName", "utf8string", "Договор"},
        {"1.3.6.1.4.1.311.88.2.2", "octet_string", "0aFF"},
        {"2.5.4.3", "utf8string", ""},
    }));
    // In the order of the request's attribute set: by name, byte by byte.
    ASSERT_EQ(attributes.size(), 3u);
    // Digits sort before capitals and capitals before small letters, so the OID comes first, then
    // "AuthAttributeDocumentName", then "authAttributeSigningTime".
    EXPECT_EQ(attributes[0].oid, "1.3.6.1.4.1.311.88.2.2");
    // The types are ASN.1 universal tag numbers: 4 for an octet string, 12 for UTF-8 text and 23
    // for UTCTime. The value stays the hex text as given.
    EXPECT_EQ(attributes[0].type, 4);
    EXPECT_EQ(attributes[0].value, "0aFF");
    EXPECT_EQ(attributes[1].oid, "1.3.6.1.4.1.311.88.2.1");
    EXPECT_EQ(attributes[1].type, 12);
    EXPECT_EQ(attributes[2].oid, "1.2.840.113549.1.9.5");
    EXPECT_EQ(attributes[2].type, 23);
    EXPECT_EQ(attributes[2].value, "250101120000Z");
}

TEST(SignedAttributes, RefusalsWithTheirCodesAndTexts)
{
    struct Case
    {
        std::vector<Attribute> attributes;
        int code;
        std::string detail;
    };

    // Code 30050 is a type that is unknown or does not fit the attribute, 30051 a repeated
    // attribute, 30049 a name that is not acceptable, and 30048 octet string text that is not hex
    // in whole pairs, where the detail is the value and not the name. In the signing time pair,
    // alias and OID resolve to the same attribute; the OID sorts first, so the alias is met second
    // and is the one reported, although it is written first. "3.1.2" fails because an OID's first
    // number is at most 2.
    const std::vector<Case> cases{
        {{{"1.2.3.4", "bitstring", "x"}}, 30050, "<none>"},
        {{{"authattributesigningtime", "utctime", "1"},
          {"1.2.840.113549.1.9.5", "generalizedtime", "2"}},
         30051,
         "authattributesigningtime"},
        {{{"authattributesigningtime", "utf8string", "x"}}, 30050, "authattributesigningtime"},
        {{{"plainword", "utf8string", "x"}}, 30049, "plainword"},
        {{{"3.1.2", "utf8string", "x"}}, 30049, "3.1.2"},
        {{{"1.2.3.4", "octetstring", "abc"}}, 30048, "abc"},
        {{{"1.2.3.4", "octetstring", "zz"}}, 30048, "zz"},
        // Attributes that protect the signature itself cannot come from a page.
        {{{"1.2.840.113549.1.9.3", "octetstring", "00"}}, 30049, "1.2.840.113549.1.9.3"},
        {{{"1.2.840.113549.1.9.4", "octetstring", "00"}}, 30049, "1.2.840.113549.1.9.4"},
        {{{"1.2.840.113549.1.9.16.2.12", "octetstring", "00"}},
         30049,
         "1.2.840.113549.1.9.16.2.12"},
        {{{"1.2.840.113549.1.9.16.2.47", "octetstring", "00"}},
         30049,
         "1.2.840.113549.1.9.16.2.47"},
        {{{"1.2.840.113549.1.9.16.2.14", "octetstring", "00"}},
         30049,
         "1.2.840.113549.1.9.16.2.14"},
        // Any OID may appear once.
        {{{"1.2.3.4", "octetstring", "00"}, {"1.2.3.4", "utf8string", "x"}}, 30051, "1.2.3.4"},
    };
    for (const auto &c : cases) {
        const auto refusal = refusalOf(c.attributes);
        // The label is the name of the case's first attribute, so each case needs at least one.
        EXPECT_EQ(refusal.code, c.code) << c.attributes.front().name;
        EXPECT_EQ(refusal.detail, c.detail) << c.attributes.front().name;
    }
}

TEST(SignedAttributes, TheAttachedTextIsRecordedAsTheLastErrorsExtraText)
{
    // The result is ignored on purpose: the exception has already been caught when the last error
    // is read, so the record must outlive it. The text joins the code, the category, the quoted
    // message and the attached detail.
    refusalOf({{"plainword", "utf8string", "x"}});
    EXPECT_EQ(lastErrorText(), "30049 Crypto 'Некорректный атрибут': plainword");
}

TEST(SignedAttributes, UnknownOidWithEvenHexIsAccepted)
{
    // An OID without an alias is accepted as it stands; "0102" is two whole hex pairs and passes
    // the check that "abc" fails.
    const auto attributes =
        tools::signedAttributes(requestWith({{"1.2.3.4", "octetstring", "0102"}}));
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].oid, "1.2.3.4");
}

TEST(ResolveAliases, TextSetAndList)
{
    std::string text = "SHA-256";
    tools::resolveAliases(text);
    EXPECT_EQ(text, "sha256");
    // The functions change their argument in place. In a set, "CN" and "cn" fall together after
    // resolving, so three entries become two; the list below keeps its length and order, and the
    // unknown "x" stays as it is.
    std::set<std::string> set{"CN", "cn", "O"};
    tools::resolveAliases(set);
    EXPECT_EQ(set, (std::set<std::string>{"2.5.4.3", "2.5.4.10"}));
    std::vector<std::string> list{"CN", "cn", "x"};
    tools::resolveAliases(list);
    EXPECT_EQ(list, (std::vector<std::string>{"2.5.4.3", "2.5.4.3", "x"}));
}

TEST(SmallTools, IsNumberHasContainerIsValidAt)
{
    EXPECT_FALSE(tools::isNumber(""));
    EXPECT_TRUE(tools::isNumber("007"));
    EXPECT_FALSE(tools::isNumber("1a"));
    EXPECT_FALSE(tools::isNumber("-1"));

    auto certificate = makeCertificate("der");
    // A null certificate, a container that was never set and one set to an empty name all count as
    // having none.
    EXPECT_FALSE(tools::hasContainer(nullptr));
    EXPECT_FALSE(tools::hasContainer(certificate));
    certificate->keyContainer = std::wstring();
    EXPECT_FALSE(tools::hasContainer(certificate));
    certificate->keyContainer = std::wstring(L"box");
    EXPECT_TRUE(tools::hasContainer(certificate));

    using boost::posix_time::seconds;
    using boost::posix_time::time_from_string;
    certificate->validFrom = time_from_string("2024-01-01 00:00:00");
    certificate->validTo = time_from_string("2025-01-01 00:00:00");
    // Both ends of the validity period are exclusive: the exact start and end are outside, and one
    // second further in is inside.
    EXPECT_FALSE(tools::isValidAt(certificate, certificate->validFrom));
    EXPECT_TRUE(tools::isValidAt(certificate, certificate->validFrom + seconds(1)));
    EXPECT_TRUE(tools::isValidAt(certificate, certificate->validTo - seconds(1)));
    EXPECT_FALSE(tools::isValidAt(certificate, certificate->validTo));
}

TEST(SetFriendlyName, OnlyCryptoApiCertificates)
{
    FakeMachine machine;
    machine.install();
    auto cryptoApi = *BackEnds::cryptoApi();
    std::string set;
    // Records the name that reaches the back end and reports success only for a non-empty one.
    cryptoApi.setFriendlyName = [&](ICertificate &, boost::string_view name) {
        set = std::string(name);
        return !name.empty();
    };
    BackEnds::setCryptoApi(cryptoApi);

    auto token = makeCertificate("der");
    // A certificate not marked as wincrypt is refused before the back end is called, so the
    // recorded name stays untouched.
    EXPECT_FALSE(tools::setFriendlyName(token, "name"));
    EXPECT_EQ(set, "");
    auto system = makeCertificate("der");
    system->wincrypt = true;
    EXPECT_TRUE(tools::setFriendlyName(system, "Имя"));
    EXPECT_EQ(set, "Имя");
    EXPECT_FALSE(tools::setFriendlyName(system, ""));
    // The installed function holds a reference to the local variable above, so it has to be
    // removed before the test returns.
    BackEnds::setCryptoApi({});
    BackEnds::setToken({});
    BackEnds::setModules({});
}

TEST(SignatureRecords, AttributeAndTimestampJson)
{
    const auto attribute = json::from_json<format::Signature::Attribute>(
        R"({"value":"v","type":"utf8string","name":"1.2.3"})");
    EXPECT_EQ(attribute.name, "1.2.3");
    EXPECT_EQ(attribute.type, "utf8string");
    EXPECT_EQ(attribute.value, "v");
    EXPECT_EQ(json::to_json(attribute), R"({"name":"1.2.3","type":"utf8string","value":"v"})");
    // Name and type are mandatory parts of what is read here, whereas a missing value simply
    // becomes an empty text.
    EXPECT_THROW(json::from_json<format::Signature::Attribute>(R"({"name":"1.2.3"})"), json::Error);
    EXPECT_EQ(json::from_json<format::Signature::Attribute>(R"({"name":"n","type":"t"})").value,
              "");

    const auto timestamp = json::from_json<format::Signature::Timestamp>(R"({"require":"TRUE"})");
    // The flag is kept as text and interpreted on request: "TRUE" counts as required whatever its
    // case and is written back unchanged, while an absent key means not required.
    EXPECT_TRUE(timestamp.required());
    EXPECT_EQ(json::to_json(timestamp), R"({"tsaUrl":"","require":"TRUE"})");
    EXPECT_FALSE(json::from_json<format::Signature::Timestamp>("{}").required());
}
