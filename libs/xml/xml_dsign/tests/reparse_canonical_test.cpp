#include "xml/xml_dsign/reparse_canonical.h"

#include "../src/canonical_children.h"
#include "canonical_testing.h"
#include "dsign_test_environment.h"
#include "shared/exception.h"
#include "xml/xml_dsign/canonicalize_xml.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace orvalen::plugin;
using xml::XmlDocument;

namespace {

const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

using xml::testing::exclusiveForm;
using xml::testing::parse;

/// Keeps what it is given to digest; answers a digest that names its length. With `failAfter`,
/// fails once it has read that many bytes.
class RecordingHash final : public crypto::IHash
{
public:
    explicit RecordingHash(std::size_t failAfter = std::string::npos)
        : failAfter_(failAfter)
    {}

    std::string create(std::istream &data) override
    {
        char buffer[4096];
        while (data.read(buffer, sizeof buffer) || data.gcount() > 0) {
            seen.append(buffer, static_cast<std::size_t>(data.gcount()));
            if (seen.size() >= failAfter_) {
                throw std::runtime_error("the hash failed");
            }
        }
        return "digest of " + std::to_string(seen.size());
    }

    std::string sign() override { return {}; }

    bool verify(boost::string_view) override { return false; }

    std::string seen;

private:
    std::size_t failAfter_;
};

/// Several pieces of the canonical form, with what canonicalisation changes: the declaration,
/// a comment, namespaces declared where they are not used, attribute order, CDATA.
std::string largeDocument()
{
    std::string text = "<?xml version=\"1.0\"?><!-- c --><r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\">";
    for (int i = 0; i < 40000; ++i) {
        text += "<a:e z=\"" + std::to_string(i) + "\" y='1'>значение &amp; <![CDATA[<x>]]></a:e>";
    }
    text += "</r>";
    return text;
}

TEST(ReparseCanonical, GivesTheTreeOfTheExclusiveFormAndDigestsThatForm)
{
    const XmlDocument document = parse(largeDocument());
    const std::string expected = exclusiveForm(document);
    ASSERT_GT(expected.size(), 2U << 20);

    RecordingHash hash;
    std::string digest;
    const XmlDocument again = xml::reparseCanonical(document, &hash, &digest);
    EXPECT_TRUE(hash.seen == expected);
    EXPECT_EQ(digest, "digest of " + std::to_string(expected.size()));
    EXPECT_EQ(again.content<std::string>(), parse(expected).content<std::string>());
    EXPECT_EQ(again.root().children().size(), 40000U);
    EXPECT_EQ(exclusiveForm(again), expected);

    // Without a digest, the same tree.
    const XmlDocument plain = xml::reparseCanonical(document);
    EXPECT_EQ(plain.content<std::string>(), again.content<std::string>());
}

TEST(ReparseCanonical, ADigestThatFailsLeavesNoValueAndTheTreeIsStillRead)
{
    const XmlDocument document = parse(largeDocument());
    for (const std::size_t failAfter : {std::size_t(1), std::size_t(3) << 19}) {
        RecordingHash hash(failAfter);
        std::string digest = "before";
        const XmlDocument again = xml::reparseCanonical(document, &hash, &digest);
        EXPECT_EQ(digest, "") << failAfter;
        EXPECT_EQ(again.root().children().size(), 40000U) << failAfter;
    }
}

TEST(ReparseCanonical, ACanonicalFormThatDoesNotParseIsTheParsersError)
{
    // A control character set through the DOM is written as it is, which XML 1.0 refuses.
    const XmlDocument document = parse("<r><e/></r>");
    document.root().setText(std::wstring(L"a") + wchar_t(1) + L"b");
    RecordingHash hash;
    std::string digest;
    try {
        xml::reparseCanonical(document, &hash, &digest);
        ADD_FAILURE() << "parsed";
    } catch (const exception::Exception &error) {
        EXPECT_EQ(error.code().value(), 31006);
    }
}

/// What a reading holds: the document, and the content kept apart as it is written.
std::string held(const xml::CanonicalReading &reading)
{
    std::ostringstream content;
    if (reading.children) {
        reading.children->write(content);
    }
    return reading.document.content<std::string>() + "|" + content.str();
}

TEST(ReparseCanonical, StreamedReadingIsTheTreeReading)
{
    // Straight from the bytes or through a first tree: the same form digested, the same
    // document read again, whether its content is kept apart or not.
    const std::string documents[] = {
        largeDocument(),
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><?pi x?><r xmlns=\"urn:r\" a=\"&#9;\">"
        "<p:e xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" q:z=\"1\" p:y=\"2\">text<!-- c --></p:e></r>"
        "<!-- after -->",
    };
    for (const std::string &text : documents) {
        for (const bool apart : {false, true}) {
            RecordingHash treeHash;
            std::string treeDigest;
            const xml::CanonicalReading tree =
                xml::readCanonical(parse(text), &treeHash, &treeDigest, apart);
            RecordingHash streamHash;
            std::string streamDigest;
            std::istringstream in(text);
            auto streamed = xml::readCanonicalStreamed(
                in, &streamHash, &streamDigest, [&](XmlDocument::Encoding) { return apart; });
            ASSERT_TRUE(streamed) << text.substr(0, 80);
            EXPECT_TRUE(streamHash.seen == treeHash.seen);
            EXPECT_EQ(streamDigest, treeDigest);
            EXPECT_EQ(static_cast<bool>(streamed->reading.children),
                      static_cast<bool>(tree.children));
            EXPECT_TRUE(held(streamed->reading) == held(tree));
        }
    }
    std::istringstream declared(documents[1]);
    const auto streamed =
        xml::readCanonicalStreamed(declared, nullptr, nullptr, [](auto) { return false; });
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->encoding, XmlDocument::Windows1251);
}

TEST(ReparseCanonical, StreamedReadingGivesUpAndLeavesTheInputWhereItWas)
{
    // A parse error, an empty default namespace, XML 1.1: the input is read again as a tree.
    for (const std::string text : {"<r><unclosed></r>",
                                   "<r xmlns=\"urn:x\"><e xmlns=\"\"/></r>",
                                   "<?xml version=\"1.1\"?><r/>"}) {
        std::istringstream in("  " + text);
        in.seekg(2);
        RecordingHash hash;
        std::string digest;
        EXPECT_FALSE(xml::readCanonicalStreamed(in, &hash, &digest, [](auto) { return true; }))
            << text;
        EXPECT_EQ(in.tellg(), std::istream::pos_type(2)) << text;
        EXPECT_EQ(digest, "") << text;
    }
}

} // namespace
