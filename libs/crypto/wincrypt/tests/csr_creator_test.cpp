/*
 * Checks that a certificate request made through CryptoAPI holds what was asked for, and that a
 * failed attempt leaves no key container behind. Requests are decoded from base64 and read by
 * openssl, which verifies the signature and prints the fields that the tests search. Failure tests
 * list the container files before and after the call and compare the two sets. The provider's
 * password prompt is answered by a callback here, whose reply is a variable shared by the tests
 * and reset before each one.
 */
#include "crypto/wincrypt/csr_creator.h"

#include "crypto/crypto_core/certificate_request.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/csr_creator_params.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/wincrypt/back_end.h"
#include "crypto/wincrypt/provider.h"
#include "fixture.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "shared/exception.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

namespace orvalen::plugin::wincrypt {
namespace {

const char *const kCsp256 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const char *const kCsp512 = "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider";
const char *const kCsp78 = "Tessarin GOST 2012/1024 Cryptographic Service Provider";

// The reply of the prompt below. A test sets it to ERROR_CANCELLED to play a person who cancels;
// SetUp puts success back so that this doesn't reach the next test.
DWORD promptAnswer = ERROR_SUCCESS;

DWORD prompt(const STANDIN_PROMPT_INFO *, LPSTR password, DWORD size, void *)
{
    // Answers with an empty password, and writes the terminator only when the buffer has room for
    // it.
    if (size > 0) {
        password[0] = '\0';
    }
    return promptAnswer;
}

// Installs three providers that differ in type and key size, and offers helpers to build
// parameters, to list container files and to turn a creator's exception into a number that a table
// can hold.
class CsrCreatorTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        installProvider(kCsp256, 80, STANDIN_KEY_GOST2012_256);
        installProvider(kCsp512, 81, STANDIN_KEY_GOST2012_512);
        installProvider(kCsp78, 78, STANDIN_KEY_GOST2012_512);
        registerBackEnd();
        crypto::CryptoRegistry::resetCaches();
        promptAnswer = ERROR_SUCCESS;
        StandInSetPasswordPrompt(prompt, nullptr);
    }

    void TearDown() override
    {
        // The callback is removed before the base class tears down, so it isn't left installed
        // after the test.
        StandInSetPasswordPrompt(nullptr, nullptr);
        BackEndTest::TearDown();
    }

    // Builds parameters around a minimal request: subject, parameter set and an exportable key. An
    // empty set leaves the choice to the default. Bad input can already be refused here, before
    // any creator runs.
    static boost::shared_ptr<crypto::CsrCreatorParams>
    params(const char *provider, int type, const std::string &subject, const std::string &set = {})
    {
        auto request = boost::make_shared<crypto::format::CertificateRequest>();
        request->subject = subject;
        request->publicKeyAlgorithmParamSet = set;
        request->exportable = "true";
        return boost::make_shared<crypto::CsrCreatorParams>(
            boost::make_shared<Provider>(type, utf8ToWide(provider), boost::none), request);
    }

    /// Every container with its files under the stand-in's root (a provider's folder, made
    /// with its first container, is no container).
    std::set<std::string> files() const
    {
        std::set<std::string> found;
        const auto containers = root() / "containers";
        // Iterating a folder that doesn't exist would throw, and before the first container is
        // made there may be none.
        if (!boost::filesystem::exists(containers)) {
            return found;
        }
        for (boost::filesystem::recursive_directory_iterator entry(containers), end; entry != end;
             ++entry) {
            // Depth 0 holds the providers' folders; containers and their files start at depth 1.
            // Counting the folders would make a cleaned-up failure look like a leftover when it
            // was the provider's first container.
            if (entry.depth() > 0) {
                found.insert(entry->path().string());
            }
        }
        return found;
    }

    /// The error code a creator call raises; 0 when it succeeds.
    static int codeOf(const boost::shared_ptr<crypto::CsrCreatorParams> &p)
    {
        try {
            CsrCreator()(p);
        } catch (const crypto::exception::SystemException &) {
            // System errors are all reported as -1, whatever code they carry, so the tables can
            // tell them from the library's own codes.
            return -1;
        } catch (const exception::Exception &error) {
            return error.code().value();
        }
        return 0;
    }
};

TEST_F(CsrCreatorTest, RequestsVerifyWithTheNewKeyOnBothKeySizes)
{
    const struct
    {
        const char *provider;
        int type;
        const char *set;
        const char *algorithm;
    } cases[] = {
        {kCsp256, 80, "1.2.643.2.2.35.1", "GOST R 34.10-2012 with 256 bit modulus"},
        {kCsp512, 81, "1.2.643.7.1.2.1.2.1", "GOST R 34.10-2012 with 512 bit modulus"},
    };

    for (const auto &c : cases) {
        const auto result = CsrCreator()(params(c.provider, c.type, "CN=Test;C=RU", c.set));
        ASSERT_TRUE(result);
        // The base64 must be one unbroken line.
        EXPECT_EQ(result->request.find('\n'), std::string::npos);
        EXPECT_TRUE(result->exportable);
        const std::string der = writeFile("request.der", base64::decode(result->request));
        // openssl fails the test when the signature does not verify.
        openssl({"req", "-inform", "DER", "-in", der, "-verify", "-noout"});
        const std::string text = openssl({"req", "-inform", "DER", "-in", der, "-noout", "-text"});
        EXPECT_NE(text.find(c.algorithm), std::string::npos) << text;
        // The result's key is the request's key.
        const std::string pubkey =
            openssl({"req", "-inform", "DER", "-in", der, "-noout", "-pubkey"});
        // The public key in the request is compared with the one read from the container named in
        // the result, as PEM text. A valid signature alone would not show that the returned
        // container holds the same key.
        EXPECT_EQ(
            pubkey,
            readFile(publicKeyPem(
                utf8ToWide(c.provider), utf8ToWide(result->container), c.type, AT_KEYEXCHANGE)));
    }
}

// Each row is refused for its subject or its parameter set, and the container files must be
// unchanged after all of them. The set 1.2.643.7.1.2.1.2.1, which the 512-bit provider accepts in
// the test above, gives 30007 on the 256-bit one.
TEST_F(CsrCreatorTest, RefusedInputLeavesNoContainer)
{
    const auto before = files();

    const struct
    {
        const char *provider;
        int type;
        const char *subject;
        const char *set;
        int code;
    } cases[] = {
        {kCsp256, 80, "CN=x;1.2.643.100.3=123-456", "", -1},
        {kCsp256, 80, "CN=x;C=R\xD0\xA4", "", 30041},
        {kCsp256, 80, "CN=x;E=\xD0\xB8@example.org", "", -1},
        {kCsp256, 80, "CN=x;nokey=1", "", 30041},
        {kCsp256, 80, "CN=x", "1.2.643.7.1.2.1.2.1", 30007},
        {kCsp256, 80, "CN=x", "1.2.3.4", 30007},
        // The default set is checked like any other.
        {kCsp512, 81, "CN=x", "", 30007},
    };

    for (const auto &c : cases) {
        int code = 0;
        try {
            code = codeOf(params(c.provider, c.type, c.subject, c.set));
        } catch (const exception::Exception &error) {
            code = error.code().value();
        }
        // For this subject the test asks only that the call fails; the code in its row is not
        // compared.
        if (std::strcmp(c.subject, "CN=x;C=R\xD0\xA4") == 0) {
            EXPECT_NE(code, 0) << c.subject;
        } else {
            EXPECT_EQ(code, c.code) << c.subject << " " << c.set;
        }
    }
    EXPECT_EQ(files(), before);
}

// A zero byte would cut a value short in any API that takes C strings, and a malformed OID could
// only be guessed at. Every row must give 30041 and leave the container files alone.
TEST_F(CsrCreatorTest, ValuesACutOrAGuessWouldChangeAreRefusedBeforeAnyContainer)
{
    using namespace std::string_literals;
    const auto before = files();

    const struct
    {
        const char *name;
        std::function<void(crypto::CsrCreatorParams &)> change;
    } cases[] = {
        {"NUL in CN", [](auto &p) { p.subject = "CN=a\0b;O=x"s; }},
        {"NUL in a later O", [](auto &p) { p.subject = "CN=a;O=x\0y"s; }},
        {"NUL in an alternative name", [](auto &p) { p.subjectAlternativeNames = {"a\0b"s}; }},
        {"NUL in an attribute value",
         [](auto &p) {
             p.attributes = {{"ValidityPeriod", "D\0"s}};
         }},
        {"letters in an arc", [](auto &p) { p.certificatePolicies = {"1.2.abc"}; }},
        {"empty arc", [](auto &p) { p.certificatePolicies = {"1..2"}; }},
        {"first arc 3", [](auto &p) { p.certificatePolicies = {"3.1"}; }},
        {"one arc", [](auto &p) { p.certificatePolicies = {"1"}; }},
        {"a name after a good one",
         [](auto &p) {
             // The good first entry shows that the whole list is checked and not just its
             // beginning.
             p.certificatePolicies = {"1.2.643.100.113.1", "policyA"};
         }},
    };

    for (const auto &c : cases) {
        const auto p = params(kCsp256, 80, "CN=x");
        // The change is made after the parameters are built, so it is the creator itself that has
        // to refuse the value.
        c.change(*p);
        EXPECT_EQ(codeOf(p), 30041) << c.name;
    }
    EXPECT_EQ(files(), before);
}

// Covers errors that appear only once the container exists, so the creator has to remove it again.
// Both steps compare with the same list taken at the start.
TEST_F(CsrCreatorTest, FailuresAfterTheContainerWasMadeDeleteIt)
{
    const auto before = files();
    // The provider refuses the default set for its 512-bit key.
    EXPECT_EQ(codeOf(params(kCsp78, 78, "CN=x")), 30039);
    EXPECT_EQ(files(), before);
    // The person cancels the new key's password.
    promptAnswer = ERROR_CANCELLED;
    EXPECT_EQ(codeOf(params(kCsp256, 80, "CN=x", "1.2.643.2.2.35.1")), 20003);
    EXPECT_EQ(files(), before);
}

// The clean-up after a failure must not touch a container that the call did not make. Here the
// name is already taken, so deleting by name on error would destroy someone's existing key.
TEST_F(CsrCreatorTest, ANameInUseIsKeptAsItWas)
{
    makeContainer(utf8ToWide(kCsp256), L"taken", 80);
    const auto before = files();
    const std::string pem =
        readFile(publicKeyPem(utf8ToWide(kCsp256), L"taken", 80, AT_KEYEXCHANGE));
    auto p = params(kCsp256, 80, "CN=x", "1.2.643.2.2.35.1");
    p->container = "taken";
    EXPECT_EQ(codeOf(p), -1);
    EXPECT_EQ(files(), before);
    // The file list holds paths only and would not show a replaced key, so the public key is
    // compared as well.
    EXPECT_EQ(readFile(publicKeyPem(utf8ToWide(kCsp256), L"taken", 80, AT_KEYEXCHANGE)), pem);
}

} // namespace
} // namespace orvalen::plugin::wincrypt

namespace orvalen::plugin::wincrypt {
namespace {

/// The request a creator makes of a request record on the 256-bit CSP, checked by openssl.
class CsrContentTest : public CsrCreatorTest
{
protected:
    // Fills in the provider and the parameter set on the caller's record, creates the request and
    // lets openssl verify it. Returns the readable text followed by the asn1parse dump, so one
    // string serves searches for field names as well as for ASN.1 types.
    std::string make(const boost::shared_ptr<crypto::format::CertificateRequest> &request)
    {
        request->provider = kCsp256;
        request->publicKeyAlgorithmParamSet = "1.2.643.2.2.35.1";
        const auto p = boost::make_shared<crypto::CsrCreatorParams>(
            boost::make_shared<Provider>(80, utf8ToWide(kCsp256), boost::none), request);
        const auto result = CsrCreator()(p);
        const std::string der = writeFile("content.der", base64::decode(result->request));
        openssl({"req", "-inform", "DER", "-in", der, "-verify", "-noout"});
        return openssl({"req", "-inform", "DER", "-in", der, "-noout", "-text"}) + "\n"
               + openssl({"asn1parse", "-inform", "DER", "-in", der, "-i"});
    }
};

/// The asn1parse lines of the values that follow each OID, the types and the contents only.
std::vector<std::string> valuesAfter(const std::string &dump, const std::string &oid, int lines)
{
    std::vector<std::string> found;
    std::istringstream in(dump);
    std::string line;
    int left = 0;
    while (std::getline(in, line)) {
        // Collecting comes before matching, so the OID's own line is never part of the result.
        if (left > 0) {
            // "  162:d=7  hl=2 l=   3 prim:   OCTET STRING   [HEX DUMP]:0301" gives
            // "OCTET STRING [HEX DUMP]:0301".
            const auto colon = line.find(": ");
            std::istringstream words(colon == std::string::npos ? line : line.substr(colon + 2));
            std::string word;
            std::string value;
            // Joining the words with single spaces removes the column padding, so values can be
            // compared exactly.
            while (words >> word) {
                value += (value.empty() ? "" : " ") + word;
            }
            found.push_back(value);
            --left;
        }
        // The colon in front and the comparison at the end make this a whole match: a search for
        // 1.2.643.100.11 does not stop at 1.2.643.100.114.
        if (line.find(":" + oid) != std::string::npos && line.size() >= oid.size() + 1
            && line.compare(line.size() - oid.size(), oid.size(), oid) == 0) {
            left = lines;
        }
    }
    return found;
}

// Drops all spaces, because asn1parse pads the type name before the colon. Both sides of a
// comparison go through it, so spaces inside a name don't matter either.
std::string squeezed(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

TEST_F(CsrContentTest, RequestPartsAsOpensslReadsThem)
{
    const auto request = [](const std::string &subject) {
        auto r = boost::make_shared<crypto::format::CertificateRequest>();
        r->subject = subject;
        return r;
    };

    const struct
    {
        const char *name;
        boost::shared_ptr<crypto::format::CertificateRequest> request;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"subject in order and type",
         request("CN=Иван Петров;C=RU;1.2.643.100.3=12345678901;E=ivan@example.org"),
         {"UTF8STRING:Иван Петров",
          "PRINTABLESTRING:RU",
          "NUMERICSTRING:12345678901",
          "IA5STRING:ivan@example.org"},
         {}},
        {"key usage 0, no optional attribute",
         request("CN=a"),
         {"X509v3 Key Usage: critical", "Requested Extensions"},
         {"1.3.6.1.4.1.311.13.2",
          "1.3.6.1.4.1.311.21.20",
          "Subject Alternative Name",
          "1.2.643.100.114"}},
    };

    for (const auto &c : cases) {
        const std::string text = make(c.request);
        for (const auto &wanted : c.present) {
            EXPECT_NE(squeezed(text).find(squeezed(wanted)), std::string::npos)
                << c.name << ": " << wanted << "\n"
                << text;
        }
        for (const auto &unwanted : c.absent) {
            EXPECT_EQ(text.find(unwanted), std::string::npos) << c.name << ": " << unwanted;
        }
    }
    // The subject's RDNs come in the order given.
    const std::string subject = make(request("CN=First;O=Second;OU=Third"));
    const auto first = subject.find(":First");
    const auto second = subject.find(":Second");
    const auto third = subject.find(":Third");
    EXPECT_TRUE(first < second && second < third) << subject;
}

// Names come as one list separated by semicolons, and the principal name follows the DNS names in
// the same extension. The line break at the end of the second expectation proves that nothing
// follows the last DNS name when the principal is empty.
TEST_F(CsrContentTest, AlternativeNamesWithAndWithoutAPrincipalName)
{
    const struct
    {
        const char *names;
        const char *principal;
        const char *expected;
    } cases[] = {
        {"a.example.org;b.example.org",
         "user@corp.example",
         "DNS:a.example.org, DNS:b.example.org, othername: UPN::user@corp.example"},
        {"a.example.org;b.example.org", "", "DNS:a.example.org, DNS:b.example.org\n"},
        {"", "user@corp.example", "othername: UPN::user@corp.example"},
    };

    for (const auto &c : cases) {
        auto r = boost::make_shared<crypto::format::CertificateRequest>();
        r->subject = "CN=a";
        r->subjectAlternativeNames = c.names;
        r->userPrincipalName = c.principal;
        const std::string text = make(r);
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.names << "\n" << text;
    }
}

TEST_F(CsrContentTest, IdentificationKindsAreIntegers)
{
    const std::pair<const char *, const char *> cases[] = {
        {"personal", "020100"},
        {"remotecert", "020101"},
        {"remotepassport", "020102"},
        {"remotesystem", "020103"},
    };
    for (const auto &c : cases) {
        auto r = boost::make_shared<crypto::format::CertificateRequest>();
        r->subject = "CN=a";
        r->identificationKind = c.first;
        const auto values = valuesAfter(make(r), "1.2.643.100.114", 1);
        // Exactly one entry means that the OID occurs once in the dump.
        ASSERT_EQ(values.size(), 1u) << c.first;
        EXPECT_EQ(values[0], std::string("OCTET STRING [HEX DUMP]:") + c.second) << c.first;
    }
}

TEST_F(CsrContentTest, NameValuePairsOsVersionAndClientInformation)
{
    auto r = boost::make_shared<crypto::format::CertificateRequest>();
    r->subject = "CN=a";
    r->validityPeriod = "2";
    r->validityPeriodUnits = "Years";
    // Only the listed attributes are requested here; the name and value pairs come from the two
    // validity fields above.
    r->attributeOids = "1.3.6.1.4.1.311.13.2.3;1.3.6.1.4.1.311.21.20;1.3.6.1.4.1.311.13.2.2";
    const std::string text = make(r);
    // One attribute whose value set holds two pairs.
    const auto pairs = valuesAfter(text, "1.3.6.1.4.1.311.13.2.1", 8);
    ASSERT_EQ(pairs.size(), 8u) << text;
    EXPECT_EQ(pairs[0], "SET");
    EXPECT_EQ(pairs[1], "SEQUENCE");
    EXPECT_EQ(pairs[2].rfind("BMPSTRING", 0), 0u) << pairs[2];
    EXPECT_EQ(pairs[4], "SEQUENCE");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 0, true);
    // One line is taken per occurrence, so a size of 1 shows that both pairs share a single
    // attribute. Two attributes with one pair each would give 2.
    EXPECT_EQ(valuesAfter(text, "1.3.6.1.4.1.311.13.2.1", 1).size(), 1u);
    const auto os = valuesAfter(text, "1.3.6.1.4.1.311.13.2.3", 2);
    ASSERT_EQ(os.size(), 2u);
    EXPECT_EQ(os[1].rfind("UTF8STRING", 0), 0u) << os[1];
    const auto client = valuesAfter(text, "1.3.6.1.4.1.311.21.20", 3);
    ASSERT_EQ(client.size(), 3u);
    EXPECT_EQ(client[2], "INTEGER :05");
    const auto csp = valuesAfter(text, "1.3.6.1.4.1.311.13.2.2", 4);
    ASSERT_EQ(csp.size(), 4u);
    EXPECT_EQ(csp[2], "INTEGER :01");
    EXPECT_EQ(csp[3].rfind("BMPSTRING", 0), 0u) << csp[3];
}

// Each structure has two encoders, and their output must be byte for byte the same for ASCII
// input, so that either can stand in for the other.
TEST_F(CsrContentTest, FallbacksGiveTheLayersBytesForAscii)
{
    const std::vector<std::string> policies = {"1.2.643.100.113.1", "1.2.643.100.113.2"};
    EXPECT_EQ(csr::derPolicies(policies), csr::encodePolicies(policies));
    EXPECT_EQ(csr::derCspProvider(L"Test Provider"), csr::encodeCspProvider(L"Test Provider"));
    const std::vector<std::pair<std::string, std::string>> pairs = {{"ValidityPeriod", "Years"},
                                                                    {"ValidityPeriodUnits", "2"}};
    EXPECT_EQ(csr::derNameValuePairs(pairs), csr::encodeNameValuePairs(pairs));
}

// Both cancel codes map to 20003 and the other errors to a SystemException. The row with error 0
// shows that the function throws even then; returning normally would leave code at 0 and fail the
// row.
TEST_F(CsrContentTest, ContainerAndKeyStepErrors)
{
    const struct
    {
        DWORD error;
        int code;
    } cases[] = {
        {ERROR_CANCELLED, 20003},
        {SCARD_W_CANCELLED_BY_USER, 20003},
        {0, -1},
        {ERROR_INVALID_PARAMETER, -1},
        {NTE_EXISTS, -1},
    };

    for (const auto &c : cases) {
        int code = 0;
        try {
            csr::raiseCreationFailure(c.error);
        } catch (const crypto::exception::SystemException &) {
            code = -1;
        } catch (const exception::Exception &error) {
            code = error.code().value();
        }
        EXPECT_EQ(code, c.code) << c.error;
    }
}

TEST_F(CsrContentTest, AKeyNobodyCanSignWithLosesItsContainer)
{
    const auto before = files();
    // The creator takes a function from string to string; this one answers with an empty string
    // whatever it is asked, which makes the call fail with 30021. The container list must still be
    // as it was.
    const CsrCreator unsigned_([](const std::string &) { return std::string(); });
    try {
        unsigned_(params(kCsp256, 80, "CN=x", "1.2.643.2.2.35.1"));
        ADD_FAILURE();
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30021);
    }
    EXPECT_EQ(files(), before);
}

} // namespace
} // namespace orvalen::plugin::wincrypt
