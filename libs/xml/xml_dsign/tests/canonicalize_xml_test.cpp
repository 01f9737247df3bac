/*
 * Compares what canonicalizeXml writes with the output of the xmllint program, checks the form of
 * a single element against fixed strings, and checks how the bytes reach the stream. Text goes
 * through parse() into a document, and from there into a string stream or one of two special
 * buffers: one counts writes and flushes, the other refuses bytes or flushes. The last test adds
 * canonicalizeSmev and expects one error code from every form. The registered environment has to
 * set up the XML libraries before a test parses anything.
 */
#include "xml/xml_dsign/canonicalize_xml.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "dsign_test_environment.h"
#include "testing/child_process.h"
#include "testing/severity_log.h"
#include "xml/xml_dsign/canonicalize_smev.h"

#include <gtest/gtest.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include <functional>
#include <regex>
#include <sstream>
#include <string>

using namespace orvalen::plugin;
namespace plugin = orvalen::plugin;
using xml::XmlDocument;

namespace {

// Initialising this variable registers the environment before main() can reach RUN_ALL_TESTS.
// GoogleTest takes ownership and deletes the object, so nothing here may delete it.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

XmlDocument parse(const std::string &text)
{
    return XmlDocument(text.data(), static_cast<unsigned>(text.size()));
}

// Counts the writes that reach it, so the piecewise output can be seen.
class CountingBuffer final : public std::stringbuf
{
public:
    // Block writes only: a character put singly goes through sputc and does not raise this count.
    int writes = 0;
    int flushes = 0;

protected:
    std::streamsize xsputn(const char *data, std::streamsize count) override
    {
        ++writes;
        return std::stringbuf::xsputn(data, count);
    }

    // std::ostream::flush ends up here. Returning 0 reports success; -1 would set badbit on the
    // stream.
    int sync() override
    {
        ++flushes;
        return 0;
    }
};

std::string canonical(const std::string &text, bool inclusive11, bool exclusive)
{
    std::ostringstream out;
    xml::canonicalizeXml(parse(text), out, inclusive11, exclusive);
    return out.str();
}

// xmllint keeps comments: they are taken out of its input first (a top-level comment with
// its line break), which leaves the canonical form without comments unchanged.
std::string xmllint(const char *mode, const std::string &text)
{
    // In this regex dialect [^] matches any character, line breaks included, which a dot would
    // not. The lazy *? stops at the first closing arrow, so text between two comments survives.
    static const std::regex comment(R"(<!--[^]*?-->\n?)");
    const auto result = plugin::testing::runProgram(
        "/usr/bin/xmllint", {mode, "-"}, std::regex_replace(text, comment, ""));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return result.output;
}

// Inputs chosen for what canonical form changes: quotes, CDATA, empty tags, attribute order and
// character encoding. On the first root, b="2" a:z="1" a="3" has to come out as a="3" b="2"
// a:z="1", since attributes without a namespace go first and are sorted by name.
const char *const documents[] = {
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- a comment before the root -->
<?pi before?>
<root xmlns="urn:default" xmlns:a="urn:a" xmlns:unused="urn:unused" b="2" a:z="1" a="3">
  <a:child attr='single "quoted"' a:x="&lt;&amp;&gt;">text &amp; more<!-- inner --></a:child>
  <empty/>
  <mixed>one<b xmlns="">two</b>three</mixed>
  <![CDATA[cdata <raw> & stuff]]>
  <ru>Привет, мир</ru>
</root>)",
    R"(<doc xmlns:p="urn:p"><p:e xmlns:q="urn:q" q:a="1"><inner xmlns="urn:i"><x/></inner></p:e>)"
    R"(<tab>	tab	and&#13;cr</tab></doc>)",
    R"(<a xml:lang="ru" xmlns:x="urn:x"><b xml:space="preserve" x:k="v">  keep  </b></a>)",
    // Characters beyond the BMP, given as references in a windows-1251 document.
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r a=\"&#x1F600;\xC1\">&#x1F600;\xC1"
    "&#x10FFFF;<e b=\"&#65536;\"/></r>",
};

} // namespace

// The three modes against libxml2's own canonicaliser, an independent implementation.
TEST(CanonicalizeXml, MatchesXmllintInEveryMode)
{
    // The last row pins down precedence: with both flags set the output has to equal plain C14N
    // 1.1, so inclusive11 wins over exclusive.
    const struct
    {
        bool inclusive11;
        bool exclusive;
        const char *mode;
    } modes[] = {
        {false, false, "--c14n"},
        {false, true, "--exc-c14n"},
        {true, false, "--c14n11"},
        {true, true, "--c14n11"},
    };

    for (const char *document : documents) {
        for (const auto &mode : modes) {
            const std::string ours = canonical(document, mode.inclusive11, mode.exclusive);
            EXPECT_EQ(ours, xmllint(mode.mode, document))
                << mode.mode << " exclusive=" << mode.exclusive << "\n"
                << document;
            // Direct checks that comments are gone. The second document has an element called
            // inner, so the search below includes the arrow to match only the end of a comment.
            EXPECT_EQ(ours.find("comment"), std::string::npos);
            EXPECT_EQ(ours.find("inner -->"), std::string::npos);
        }
    }
}

TEST(CanonicalizeXml, ElementFormInExclusiveModeDeclaresOnlyUsedNamespaces)
{
    const auto document =
        parse(R"(<r xmlns="urn:r" xmlns:a="urn:a" xmlns:b="urn:b"><a:e b:x="1"><c xmlns:d="urn:d">)"
              R"(t</c></a:e><!-- c --></r>)");
    const auto element = document.root().children().at(0);
    std::ostringstream exclusive;
    xml::canonicalizeXml(document, element, exclusive, false, true);
    // Prefixes a and b are both used by a:e itself, b through its attribute, so they are declared
    // there. The default namespace first matters at c and is declared there, while the unused d
    // disappears.
    EXPECT_EQ(exclusive.str(),
              R"(<a:e xmlns:a="urn:a" xmlns:b="urn:b" b:x="1"><c xmlns="urn:r">t</c></a:e>)");
    std::ostringstream inclusive;
    xml::canonicalizeXml(document, element, inclusive, false, false);
    // Inclusive mode gives the chosen element every namespace in scope from its ancestors, used or
    // not, and keeps d where it was declared.
    EXPECT_EQ(inclusive.str(),
              R"(<a:e xmlns="urn:r" xmlns:a="urn:a" xmlns:b="urn:b" b:x="1">)"
              R"(<c xmlns:d="urn:d">t</c></a:e>)");
}

TEST(CanonicalizeXml, LargeOutputArrivesInPiecesAndIsFlushed)
{
    std::string text = "<r>";
    // Each item takes at least 35 bytes in UTF-8, 16 of them for the Cyrillic word, so 500 items
    // give over 17,000 bytes, far above the 1024 checked below.
    for (int i = 0; i < 500; ++i) {
        text += "<item n=\"" + std::to_string(i) + "\">значение</item>";
    }
    text += "</r>";
    CountingBuffer buffer;
    std::ostream out(&buffer);
    xml::canonicalizeXml(parse(text), out, false, true);
    EXPECT_EQ(buffer.str(), xmllint("--exc-c14n", text));
    EXPECT_GT(buffer.writes, 1);
    EXPECT_GT(buffer.str().size(), 1024U);
    EXPECT_EQ(buffer.flushes, 1);
}

TEST(CanonicalizeXml, EmptyFormWritesNothingAndFlushes)
{
    // A document element that was taken out of the tree leaves nothing to write.
    const auto document = parse("<r/>");
    // removeChild hands back the detached node, and release() frees it. The order matters: Xerces
    // refuses to release a node that still has a parent.
    document.document()->removeChild(document.document()->getDocumentElement())->release();
    CountingBuffer buffer;
    std::ostream out(&buffer);
    xml::canonicalizeXml(document, out, false, true);
    EXPECT_EQ(buffer.str(), "");
    // The flush is expected even with no bytes written.
    EXPECT_EQ(buffer.flushes, 1);
}

namespace {

/// An output that takes `room` bytes, then fails as a full disk does; `syncFails` makes the
/// flush fail instead.
class FailingBuffer final : public std::streambuf
{
public:
    FailingBuffer(std::size_t room, bool syncFails)
        : room_(room)
        , syncFails_(syncFails)
    {}

    std::size_t taken = 0;

protected:
    std::streamsize xsputn(const char *, std::streamsize count) override
    {
        // taken never passes room_, so the subtraction cannot wrap. With room 20 and 15 taken, a
        // write of 10 accepts 5 and returns 5; std::ostream::write sees the short count and sets
        // badbit.
        const auto accepted = std::min<std::size_t>(room_ - taken, static_cast<std::size_t>(count));
        taken += accepted;
        return static_cast<std::streamsize>(accepted);
    }

    // The buffer has no put area, so each character written singly arrives here and is counted
    // against the same room.
    int_type overflow(int_type c) override
    {
        if (taken >= room_) {
            return traits_type::eof();
        }
        ++taken;
        return traits_type::not_eof(c);
    }

    // A result of -1 makes std::ostream::flush set badbit.
    int sync() override { return syncFails_ ? -1 : 0; }

private:
    std::size_t room_;
    bool syncFails_;
};

} // namespace

// A canonical form that cannot be written whole is a failure, never a shorter result.
TEST(CanonicalizeXml, AFailingOutputIsError30037InEveryForm)
{
    std::string text = "<r:root xmlns:r=\"urn:r\">";
    for (int i = 0; i < 2000; ++i) {
        text += "<r:item n=\"" + std::to_string(i) + "\">значение</r:item>";
    }
    text += "</r:root>";
    const XmlDocument document = parse(text);
    const std::function<void(std::ostream &)> forms[] = {
        [&](std::ostream &out) { xml::canonicalizeXml(document, out, false, true); },
        [&](std::ostream &out) { xml::canonicalizeXml(document, out, false, false); },
        [&](std::ostream &out) { xml::canonicalizeXml(document, out, true, false); },
        [&](std::ostream &out) {
            // One item alone still overruns the 20-byte outputs: with its namespace declaration,
            // item 5 takes 55 bytes.
            xml::canonicalizeXml(document, document.root().children().at(5), out, false, true);
        },
        [&](std::ostream &out) { xml::canonicalizeSmev(document, out); },
    };

    const struct
    {
        const char *name;
        // SIZE_MAX stands for unlimited room, which leaves the flush as the only step that can
        // fail.
        std::size_t room;
        bool syncFails;
        bool exceptions;
    } outputs[] = {
        {"full at once", 0, false, false},
        {"full after 20 bytes", 20, false, false},
        {"failing flush", SIZE_MAX, true, false},
        {"throwing stream", 20, false, true},
    };

    for (std::size_t form = 0; form < std::size(forms); ++form) {
        for (const auto &output : outputs) {
            FailingBuffer buffer(output.room, output.syncFails);
            std::ostream out(&buffer);
            if (output.exceptions) {
                // From here on the stream itself throws std::ios_base::failure when a write fails.
                // The test still expects a CryptoException, so that exception must not reach the
                // caller.
                out.exceptions(std::ios::badbit | std::ios::failbit);
            }
            plugin::testing::SeverityLog log;
            try {
                forms[form](out);
                ADD_FAILURE() << "form " << form << ", " << output.name << ": no error";
            } catch (const crypto::exception::CryptoException &error) {
                EXPECT_EQ(error.code().value(), 30037) << "form " << form << ", " << output.name;
            } catch (const std::exception &error) {
                // A stream exception that escaped unconverted would land here and fail the test.
                ADD_FAILURE() << "form " << form << ", " << output.name << ": " << error.what();
            }
            EXPECT_LE(buffer.taken, output.room);
            EXPECT_NE(log.text().find("canonicalization"), std::string::npos) << log.text();
        }
    }
}
