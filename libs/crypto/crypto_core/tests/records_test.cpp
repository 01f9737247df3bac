/*
 * Checks how request and result records pass between JSON text and C++ structures. Requests are
 * parsed from literal text and compared field by field, by error text, or by writing them back;
 * results are built in memory and compared with the exact text written. Since whole strings are
 * compared, key order and the treatment of absent, empty and NUL-bearing values are part of what
 * is fixed here. The last tests cover which fields decide that two listed entries are the same.
 */
#include "crypto/crypto_core/certificate_description.h"
#include "crypto/crypto_core/certificate_request.h"
#include "crypto/crypto_core/provider_description.h"
#include "crypto/crypto_core/request_records.h"
#include "crypto/crypto_core/signature.h"
#include "crypto/crypto_core/verify_signature.h"
#include "shared/file_info_json.h"
#include "shared/json_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto;

namespace {

// Turns the outcome of a read into text that can be compared. A read that succeeds gives "no
// error", so an input that should have been refused shows up as a mismatch; exceptions of other
// types pass through to the test framework.
std::string readError(const std::function<void()> &read)
{
    try {
        read();
    } catch (const json::Error &error) {
        return error.what();
    }
    return "no error";
}

// Delays the parse until readError calls it, so that the exception is thrown inside its try block.
// The text is captured by value because the returned function outlives the parameter, and T has to
// be named by the caller since no argument mentions it.
template <class T>
std::function<void()> reading(std::string text)
{
    return [text] { (void)json::from_json<T>(text); };
}

} // namespace

TEST(RequestRecords, ReadingErrorsCarryTheBindingsTexts)
{
    // A failure inside a nested object is wrapped once for each level, outermost field first: a
    // boolean "require" inside "timestamp" gives the prefix for "timestamp", then the one for
    // "require", then the cause. Reading ends at the first failure, so the array given for a
    // signature is reported through "files" and no other field. Malformed text, such as an empty
    // document, fails before any field is read and carries a parser message with an offset
    // instead.
    const struct
    {
        std::function<void()> read;
        std::string text;
    } cases[] = {
        {reading<format::Signature>("{}"), R"(error reading field "files": mandatory field doesn't exist)"},
        {reading<format::Signature>(R"({"files":{}})"), R"(error reading field "files": value is not an array)"},
        {reading<format::Signature>("[]"),
         R"(error reading field "files": unable to extract field "files": parent json type must be object)"},
        {reading<format::Signature>(R"({"files":[],"timestamp":{"require":true}})"),
         R"(error reading field "timestamp": error reading field "require": value is not std::string)"},
        {reading<format::CertificateRequest>(R"({"exportable":null})"),
         R"(error reading field "exportable": non nullable field is null)"},
        {reading<format::CertificateFields>(R"({"certificate":{},"store":5})"),
         R"(error reading field "fields": mandatory field doesn't exist)"},
        {reading<format::Certificates>(""), "JSON parse error: 'The document is empty.' (offset: 0)"},
        {reading<format::Certificates>(R"({"fields":{"a":1}})"),
         R"(error reading field "fields": value is not std::string)"},
        {reading<format::VerifySignature>("{}"), R"(error reading field "type": mandatory field doesn't exist)"},
    };
    for (const auto &each : cases) {
        EXPECT_EQ(readError(each.read), each.text);
    }
}

TEST(RequestRecords, AlternativeKeysFillOnlyEmptyFields)
{
    const auto request = json::from_json<format::CertificateRequest>(
        R"({"keyUsage":"own","2.5.29.15":"alt","userPrincipalName":"",)"
        R"("1.3.6.1.4.1.311.20.2.3":"upn","2.5.29.37":"eku"})");
    // A dotted OID key acts as a second name for a field. The plain key wins when it has text, so
    // "own" survives "alt"; a plain key that is empty or absent is filled from the OID key, which
    // gives "upn" and "eku".
    EXPECT_EQ(request.keyUsage, "own");
    EXPECT_EQ(request.userPrincipalName, "upn");
    EXPECT_EQ(request.extendedKeyUsageOids, "eku");
    // An absent "exportable" reads as "true", while an explicit empty text stays empty. The
    // default comes from reading and not from construction: the next test writes a freshly
    // constructed request with an empty value.
    EXPECT_EQ(request.exportable, "true");
    EXPECT_EQ(json::from_json<format::CertificateRequest>(R"({"exportable":""})").exportable, "");
}

TEST(RequestRecords, DefaultTextsAreWrittenByteForByte)
{
    EXPECT_EQ(json::to_json(format::Normalize()),
              R"({"file":{"id":"","name":"","path":"","content":"","contentEncoding":"",)"
              R"("contentFormat":""},"algorithm":""})");
    EXPECT_EQ(json::to_json(format::CertificateRequest()),
              R"({"subject":"","subjectAlternativeNames":"","extendedKeyUsageOids":"",)"
              R"("attributeOids":"","certificatePolicies":"","keyUsage":"",)"
              R"("publicKeyAlgorithmParamSet":"","userPrincipalName":"","validityPeriod":"",)"
              R"("validityPeriodUnits":"","privateKeyValidityPeriod":"",)"
              R"("privateKeyValidityPeriodUnits":"","identificationKind":"","provider":"",)"
              R"("extended":"","exportable":"","2.5.29.15":"","2.5.29.37":"","2.5.29.17":"",)"
              R"("1.2.840.113556.1.4.656":"","1.3.6.1.4.1.311.20.2.3":"","2.5.29.32":"",)"
              R"("1.2.643.100.114":""})");
    // Shared shape of a file entry without a hash. No "hash" key is written for an entry that has
    // none, unlike the text fields, which are written even when empty.
    const std::string emptyFile =
        R"({"id":"","name":"","path":"","content":"","contentEncoding":"","contentFormat":""})";
    EXPECT_EQ(json::to_json(format::Signature()),
              R"({"files":[],"visualization":{"persistent":""},"timestamp":{"tsaUrl":"",)"
              R"("require":""},"certificate":)"
                  + emptyFile
                  + R"(,"provider":"","type":"","xml":{"type":"","addKeyInfo":"",)"
                    R"("referenceNS":"","referenceURI":"","canonicalization":"",)"
                    R"("elementToSignXPath":"","signToElementXPath":"","transforms":[]},)"
                    R"("attributes":[],"filesSignParams":[]})");
}

TEST(RequestRecords, AFullSignatureSurvivesWritingAndReading)
{
    // The text has to list the keys in writing order and spell out the empty fields too, or the
    // comparison with the rewritten text would fail. One file carries a hash and the certificate
    // does not, so both forms are covered.
    const std::string text =
        R"({"files":[{"id":"a","name":"n","path":"p","content":"c","contentEncoding":"base64",)"
        R"("hash":{"algorithm":"h","value":"v"},"contentFormat":"f"}],)"
        R"("visualization":{"persistent":"true"},"timestamp":{"tsaUrl":"u","require":"1"},)"
        R"("certificate":{"id":"","name":"","path":"","content":"x","contentEncoding":"",)"
        R"("contentFormat":""},"provider":"pr","type":"xmldsig","xml":{"type":"t",)"
        R"("addKeyInfo":"k","referenceNS":"ns","referenceURI":"#u","canonicalization":"c",)"
        R"("elementToSignXPath":"e","signToElementXPath":"s","transforms":["a","b"]},)"
        R"("attributes":[{"name":"n","type":"t","value":"v"}],)"
        R"("filesSignParams":[{"id":"a","type":"detached","xml":{"type":"","addKeyInfo":"",)"
        R"("referenceNS":"","referenceURI":"","canonicalization":"","elementToSignXPath":"",)"
        R"("signToElementXPath":"","transforms":[]}}]})";
    EXPECT_EQ(json::to_json(json::from_json<format::Signature>(text)), text);
}

TEST(RequestRecords, FilesSignParamsOfOneIdAndTypeCountOnceAndTextsEndAtNul)
{
    const auto read = json::from_json<format::Signature>(
        R"({"files":[],"type":"at\u0000tached","filesSignParams":[)"
        R"({"id":"a","type":"x","xml":{"type":"1"}},{"id":"a","type":"x","xml":{"type":"2"}}]})");
    ASSERT_EQ(read.filesSignParams.size(), 1u);
    // Both entries share id "a" and type "x" and differ only in their xml part, which does not
    // count for identity. The earlier one is kept and the later one is dropped without an error.
    EXPECT_EQ(read.filesSignParams.begin()->xml.type, "1");
    EXPECT_EQ(read.type, "at");
}

TEST(RequestRecords, ACertificateRequestsValuesKeepANulForTheCreatorsToRefuse)
{
    using namespace std::string_literals;
    const auto read = json::from_json<format::CertificateRequest>(
        R"({"subject":"CN=a\u0000b","2.5.29.32":"1.2\u0000.3","validityPeriodUnits":"1\u00002",)"
        R"("provider":"P\u0000Q","keyUsage":"digitalSignature\u0000x"})");
    // The s suffix keeps the full length of the literal; a plain C string would end at the NUL and
    // the comparison would miss the rest.
    EXPECT_EQ(read.subject, "CN=a\0b"s);
    EXPECT_EQ(read.certificatePolicies, "1.2\0.3"s);
    // An octal escape takes up to three digits, so \000 is the NUL and the 2 after it is a
    // character of its own, giving three characters in all.
    EXPECT_EQ(read.validityPeriodUnits, "1\0002"s);
    // Not every field of the request keeps its NUL: provider and key usage are cut at it, while
    // the three fields above hold the whole text.
    EXPECT_EQ(read.provider, "P");
    EXPECT_EQ(read.keyUsage, "digitalSignature");
}

TEST(ResultRecords, ACertificateDescriptionIsWrittenInListingKeyOrder)
{
    // The values are given in member order, which differs from the order of the written keys. The
    // thumbprint "AB" is the seventeenth value here but the fifth key in the text, and the private
    // key dates 3 and 4 come before provider and container only in the text.
    CertificateDescription d{"r", "v3", "01", "1.2", "f", "CN=s", "CN=i", "1", "2", "ku", "eku",
                             "prov", "cont", "3", "4", "true", "AB"};
    EXPECT_EQ(json::to_json(d),
              R"({"raw":"r","version":"v3","serialNumber":"01","signatureAlgorithm":"1.2",)"
              R"("thumbprint":"AB","friendlyName":"f","subject":"CN=s","issuer":"CN=i",)"
              R"("notBefore":"1","notAfter":"2","hasPrivateKey":"true","keyUsage":"ku",)"
              R"("enhancedKeyUsage":"eku","privateKeyNotBefore":"3","privateKeyNotAfter":"4",)"
              R"("provider":"prov","container":"cont"})");
}

TEST(ResultRecords, ContainersDifferingOnlyInCaseAreTwoEntries)
{
    CertificateDescription upper;
    upper.serialNumber = "01";
    upper.container = "\\\\.\\store\\A";
    CertificateDescription lower = upper;
    // The copy differs in the last letter of the container alone, so the set can tell the two
    // apart only by comparing that field with case.
    lower.container = "\\\\.\\store\\a";
    const CertificateDescriptions both{upper, lower};
    EXPECT_EQ(both.size(), 2u);
}

TEST(ResultRecords, ProvidersDifferingOnlyInTokenAreOneAndTypesSortAsText)
{
    // Types compare as text, so "80" sorts before "9". The token flag takes no part in the
    // comparison: the third entry equals the second and is dropped, leaving "false" in the output.
    const ProviderDescriptions providers{{"P", "9", "", "false"},
                                         {"P", "80", "", "false"},
                                         {"P", "80", "", "true"}};
    EXPECT_EQ(json::to_json(providers),
              R"([{"name":"P","type":"80","version":"","token":"false"},)"
              R"({"name":"P","type":"9","version":"","token":"false"}])");
    EXPECT_EQ(json::to_json(ProviderDescriptions()), "[]");
}
