/*
 * Feeds small SOAP messages to removeOasisExtensions, which swaps the SecurityTokenReference in a
 * signature's KeyInfo for an X509Data that holds the text of the matching BinarySecurityToken. The
 * tests start from a Message whose defaults resolve, alter a field, and let soap build the text
 * that is then parsed and rewritten. Three outcomes are covered: the reference is replaced, the
 * message is left as it was, or an XmlException names the element and the missing attribute.
 */
#include "xml/xml_dsign/remove_oasis_extensions.h"

#include "dsign_test_environment.h"
#include "shared/exception.h"
#include "xml/xml_document/xml_error.h"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <string>

using namespace orvalen::plugin;
using xml::XmlDocument;

namespace {

const std::wstring wsse =
    L"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

// Registered while statics are initialised, before the tests run; GoogleTest takes ownership of
// the object, so it is not deleted here.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

const std::string x509v3 = "http://docs.oasis-open.org/wss/2004/01/"
                           "oasis-200401-wss-x509-token-profile-1.0#X509v3";

// The knobs of one test message. Left at their defaults they give a SOAP 1.1 header whose token
// and reference agree on id "x" and on the X509v3 type, so a test needs to set just the part it
// wants to break.
struct Message
{
    std::string envelope = "http://schemas.xmlsoap.org/soap/envelope/";
    bool header = true;
    std::string tokenAttributes = R"(wsu:Id="x" ValueType=")" + x509v3 + R"(")";
    std::string referenceAttributes = R"(URI="#x" ValueType=")" + x509v3 + R"(")";
    // Markup placed in KeyInfo ahead of the token reference.
    std::string keyInfoBefore;
    // Markup placed right after the first token, so that token stays first in document order.
    std::string secondToken;
    bool signatureInBody = false;
};

// Builds the message by joining strings, with no escaping: the fields must already be valid
// markup. The signature goes into the Security header or into the Body, according to
// signatureInBody.
std::string soap(const Message &m)
{
    const std::string signature =
        R"(<ds:Signature><ds:SignedInfo/><ds:KeyInfo>)" + m.keyInfoBefore
        + R"(<wsse:SecurityTokenReference><wsse:Reference )" + m.referenceAttributes
        + R"(/></wsse:SecurityTokenReference></ds:KeyInfo></ds:Signature>)";
    std::string text =
        R"(<soap:Envelope xmlns:soap=")" + m.envelope
        + R"(" xmlns:ds="http://www.w3.org/2000/09/xmldsig#")"
          R"( xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd")"
          R"( xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">)";
    // With no header and signatureInBody false, the signature is left out together with the token.
    if (m.header) {
        text += R"(<soap:Header><wsse:Security><wsse:BinarySecurityToken )" + m.tokenAttributes
                + R"(>TUlJQ0VSVA==</wsse:BinarySecurityToken>)" + m.secondToken
                + (m.signatureInBody ? "" : signature) + "</wsse:Security></soap:Header>";
    }
    text += "<soap:Body>" + (m.signatureInBody ? signature : std::string()) + "</soap:Body>";
    return text + "</soap:Envelope>";
}

XmlDocument parse(const std::string &text)
{
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

std::string rewritten(const Message &message)
{
    auto document = parse(soap(message));
    xml::removeOasisExtensions(document);
    return document.content<std::string>();
}

// The new elements bring their own dsig prefix and declaration although the message already binds
// ds to the same namespace. The text is the default token's text, copied unchanged.
const std::string certificateData = "<dsig:X509Data xmlns:dsig=\"http://www.w3.org/2000/09/"
                                    "xmldsig#\"><dsig:X509Certificate>TUlJQ0VSVA=="
                                    "</dsig:X509Certificate></dsig:X509Data>";

} // namespace

TEST(RemoveOasisExtensions, ReplacesAMatchingTokenReference)
{
    const std::string text = rewritten(Message{});
    EXPECT_NE(text.find("<ds:KeyInfo>" + certificateData + "</ds:KeyInfo>"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("SecurityTokenReference"), std::string::npos);
}

TEST(RemoveOasisExtensions, LeavesMessagesItCannotResolve)
{
    Message otherType;
    otherType.referenceAttributes = R"(URI="#x" ValueType="urn:other")";
    Message noNumberSign;
    noNumberSign.referenceAttributes = R"(URI="x" ValueType=")" + x509v3 + R"(")";
    Message otherId;
    // "#X" against the token's "x": ids are compared with case.
    otherId.referenceAttributes = R"(URI="#X" ValueType=")" + x509v3 + R"(")";
    Message soap12;
    soap12.envelope = "http://www.w3.org/2003/05/soap-envelope";
    Message noHeader;
    noHeader.header = false;
    Message inBody;
    inBody.signatureInBody = true;

    const struct
    {
        const char *name;
        Message message;
    } cases[] = {{"other ValueType", otherType},
                 {"URI without number sign", noNumberSign},
                 {"other id", otherId},
                 {"SOAP 1.2", soap12},
                 {"no header", noHeader},
                 {"signature in the body", inBody}};

    for (const auto &row : cases) {
        // The expected text also goes through parse and content, so differences made by
        // serialising alone do not count as a rewrite.
        const auto original = parse(soap(row.message)).content<std::string>();
        EXPECT_EQ(rewritten(row.message), original) << row.name;
    }
}

TEST(RemoveOasisExtensions, NewCertificateGoesAfterExistingKeyInfoChildren)
{
    Message message;
    message.keyInfoBefore = "<ds:X509Data><ds:X509SubjectName>CN=a</ds:X509SubjectName>"
                            "</ds:X509Data>";
    const std::string text = rewritten(message);
    EXPECT_NE(text.find("<ds:KeyInfo>" + message.keyInfoBefore + certificateData + "</ds:KeyInfo>"),
              std::string::npos)
        << text;
}

TEST(RemoveOasisExtensions, MissingAttributesRaiseNoAttribute)
{
    Message noUri;
    noUri.referenceAttributes = R"(ValueType=")" + x509v3 + R"(")";
    Message noReferenceType;
    noReferenceType.referenceAttributes = R"(URI="#x")";
    Message noId;
    // An Id without the wsu namespace does not count: the token is reported as lacking its Id.
    noId.tokenAttributes = R"(Id="x" ValueType=")" + x509v3 + R"(")";
    Message noTokenType;
    noTokenType.tokenAttributes = R"(wsu:Id="x")";
    // The default first token still matches, so the second one, with neither wsu:Id nor ValueType,
    // is there to show whether the search went on.
    Message laterTokenWithoutId;
    laterTokenWithoutId.secondToken = "<wsse:BinarySecurityToken>AA==</wsse:BinarySecurityToken>";

    const struct
    {
        const char *name;
        Message message;
        const char *element;
        const char *attribute;
    } cases[] = {
        {"reference without URI", noUri, "wsse:Reference", "URI"},
        {"reference without ValueType", noReferenceType, "wsse:Reference", "ValueType"},
        {"token without wsu:Id", noId, "wsse:BinarySecurityToken", "Id"},
        {"token without ValueType", noTokenType, "wsse:BinarySecurityToken", "ValueType"},
    };

    for (const auto &row : cases) {
        auto document = parse(soap(row.message));
        try {
            xml::removeOasisExtensions(document);
            ADD_FAILURE() << row.name;
        } catch (const exception::XmlException &error) {
            EXPECT_EQ(error.code().value(), 31001) << row.name;
            const auto *element = boost::get_error_info<xml::TagElementName>(error);
            const auto *attribute = boost::get_error_info<xml::TagAttributeName>(error);
            // Both details must be attached before they are dereferenced below; the assertion
            // leaves the test if one is absent.
            ASSERT_TRUE(element && attribute) << row.name;
            EXPECT_EQ(*element, row.element) << row.name;
            EXPECT_EQ(*attribute, row.attribute) << row.name;
        }
    }
    // The rewrite stops at the first matching token: a later one is not examined.
    auto later = parse(soap(laterTokenWithoutId));
    EXPECT_NO_THROW(xml::removeOasisExtensions(later));
    EXPECT_EQ(later.elements(L"http://www.w3.org/2000/09/xmldsig#", L"X509Certificate").size(), 1U);
    // Without a Reference in the KeyInfo, tokens are not examined at all.
    auto document = parse(soap(noId));
    const auto holder = document.elements(wsse, L"SecurityTokenReference").at(0);
    // The message is the one that raised an error for the missing wsu:Id above; with the Reference
    // gone the same token causes none.
    holder.removeChild(document.elements(wsse, L"Reference").at(0));
    EXPECT_NO_THROW(xml::removeOasisExtensions(document));
}

TEST(RemoveOasisExtensions, SecondMatchingTokenIsLeftAlone)
{
    Message message;
    // Same id and type as the first token but other content, so both would match the reference
    // "#x".
    message.secondToken = R"(<wsse:BinarySecurityToken wsu:Id="x" ValueType=")" + x509v3
                          + R"(">AA==</wsse:BinarySecurityToken>)";
    auto document = parse(soap(message));
    EXPECT_NO_THROW(xml::removeOasisExtensions(document));
    // The first match is the one applied.
    EXPECT_EQ(document.elements(L"http://www.w3.org/2000/09/xmldsig#", L"X509Certificate").size(),
              1U);
}
