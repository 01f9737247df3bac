// Per-document parameters of a signature request as the dialog reads them.
#include "ui/signing_request.h"

#include <gtest/gtest.h>

namespace orvalen::plugin::ui {
namespace {

TEST(SigningRequestFileParams, TheFirstEntryInSetOrderGivesTypeAndHighlight)
{
    const SigningRequest request = parseSigningRequest(
        R"({"type":"attached","xml":{"referenceURI":"request"},"files":[)"
        R"({"id":"a","path":"/a.xml"},{"id":"b","path":"/b.xml"},{"id":"c","path":"/c.xml"},)"
        R"({"id":"d","path":"/d.xml"}],"filesSignParams":[)"
        // For "a" the set puts "detached" before "xmldsig", whatever the order written.
        R"({"id":"a","type":"xmldsig","xml":{"referenceURI":"late"}},)"
        R"({"id":"a","type":"detached","xml":{"referenceURI":"first","elementToSignXPath":"//p"}},)"
        // For "b" one id and type twice: the first read stays.
        R"({"id":"b","type":"xmldsig","xml":{"elementToSignXPath":"//kept"}},)"
        R"({"id":"b","type":"xmldsig","xml":{"elementToSignXPath":"//dropped"}},)"
        // For "c" an entry without an xml block: no element to show.
        R"({"id":"c","type":"xmldsig"}]})");
    struct Case
    {
        size_t file;
        const char *type;
        const char *referenceURI;
        const char *xpath;
    };
    const Case cases[] = {{0, "detached", "first", "//p"},
                          {1, "xmldsig", "", "//kept"},
                          {2, "xmldsig", "", ""},
                          {3, "attached", "request", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(request.files[c.file].id);
        const auto &document = request.files[c.file];
        EXPECT_EQ(request.signatureType(document), c.type);
        EXPECT_EQ(request.signatureXml(document).referenceURI, c.referenceURI);
        EXPECT_EQ(request.signatureXml(document).elementToSignXPath, c.xpath);
    }
}

TEST(SigningRequestFileParams, ABadEntryIsAnApplicationError)
{
    for (const char *json : {R"({"filesSignParams":[1]})",
                             R"({"filesSignParams":[{"id":"a","type":"t","xml":5}]})"}) {
        SCOPED_TRACE(json);
        EXPECT_ANY_THROW(parseSigningRequest(json));
    }
}

} // namespace
} // namespace orvalen::plugin::ui
