// The project's canonical writer against XML-Security-C's canonicaliser: byte-identical output
// over the project's XML documents and a generated corpus, in every mode, over whole
// documents, subtrees and the node-sets the transforms cut.
#include "../src/streamed_canonical_form.h"
#include "canonical_comparison.h"
#include "dsign_test_environment.h"
#include "project_documents.h"
#include "shared/exception.h"
#include "xml/xml_document/xml_document.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xsec/framework/XSECException.hpp>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using xml::XmlDocument;
using xml::testing::CanonicalCase;

namespace {

// The variable exists only so that the registration runs during static initialisation, before any
// test starts. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto *const environment =
    ::testing::AddGlobalTestEnvironment(new xml::testing::DsignEnvironment);

/// The modes compared on every start node.
std::vector<CanonicalCase> modes()
{
    // Four cases come from the two flags, then two more carry a prefix list, which applies to
    // exclusive mode only. The uneven spaces in the last list make both sides split it themselves.
    // The cut stays None here because compareAll sets the cuts on cases of its own.
    std::vector<CanonicalCase> all;
    for (const bool exclusive : {true, false}) {
        for (const bool comments : {false, true}) {
            all.push_back({exclusive, comments, {}, CanonicalCase::Cut::None});
        }
    }
    all.push_back({true, false, "#default a", CanonicalCase::Cut::None});
    all.push_back({true, true, " b  c ds xml ", CanonicalCase::Cut::None});
    return all;
}

std::string describe(const CanonicalCase &how)
{
    std::string text = how.exclusive ? "exclusive" : "inclusive";
    text += how.comments ? " with comments" : " without comments";
    if (!how.prefixes.empty()) {
        // The brackets make leading and trailing spaces of the list visible in a failure message.
        text += " prefixes [" + how.prefixes + "]";
    }
    if (how.cut == CanonicalCase::Cut::Enveloped) {
        text += " enveloped";
    } else if (how.cut == CanonicalCase::Cut::Filter) {
        text += " filtered";
    }
    return text;
}

std::string shortened(const std::string &text)
{
    // The cut counts bytes, so it may fall inside a multi-byte character. That is acceptable
    // because the result goes into failure messages and is never compared.
    return text.size() <= 2000 ? text : text.substr(0, 2000) + "...";
}

/// Compares the two on `start`; true when they agree (a failure is reported once per call).
bool agree(const std::string &name,
           xercesc::DOMDocument *document,
           xercesc::DOMNode *start,
           const CanonicalCase &how,
           xercesc::DOMElement *signature = nullptr)
{
    // The question is asked about the start node and the mode alone, without the cut. A case that
    // is skipped counts as agreement.
    if (!xml::internal::CanonicalWriter::matchesLibrary(
            start, {how.exclusive, how.comments, how.prefixes})) {
        return true; // left to the library by its users
    }
    std::string expected;
    try {
        expected = xml::testing::referenceForm(document, start, how, signature);
    } catch (const XSECException &error) {
        // transcode allocates the message for the caller, so it has to be given back with
        // XMLString::release once the failure has been recorded.
        char *message = xercesc::XMLString::transcode(error.getMsg());
        ADD_FAILURE() << name << ", " << describe(how) << ", start "
                      << (start == document ? "document" : "element")
                      << ": the library failed: " << message;
        xercesc::XMLString::release(&message);
        return false;
    }
    // The writer runs second, on the same tree. For a filter cut, referenceForm takes the
    // signatures out and puts them back before it returns, so the writer meets the full tree and
    // has to leave them out by itself.
    const std::string actual = xml::testing::writerForm(start, how, signature);
    if (expected == actual) {
        return true;
    }
    // Finds the first differing byte. When one form is a prefix of the other, the loop stops at
    // the end of the shorter one.
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
        ++at;
    }
    // The message starts up to 200 bytes before the difference: a difference at byte 250 is shown
    // from byte 50, one at byte 120 from byte 0. The test avoids an unsigned wrap below zero. As
    // `from` is never greater than `at`, it lies within both strings and substr cannot throw.
    const std::size_t from = at > 200 ? at - 200 : 0;
    ADD_FAILURE() << name << ", " << describe(how) << ", start "
                  << (start == document ? "document" : "element") << ": differ at byte " << at
                  << "\nXML-Security-C: " << shortened(expected.substr(from))
                  << "\nwriter: " << shortened(actual.substr(from));
    return false;
}

std::vector<xercesc::DOMElement *> elementsOf(xercesc::DOMDocument *document)
{
    // The DOM list is live and follows changes to the tree. Copying it gives a fixed set of
    // pointers that can be indexed at random.
    std::vector<xercesc::DOMElement *> elements;
    xercesc::DOMNodeList *all = document->getElementsByTagName(u"*");
    for (XMLSize_t i = 0; i < all->getLength(); ++i) {
        elements.push_back(static_cast<xercesc::DOMElement *>(all->item(i)));
    }
    return elements;
}

/// The form made from the parser's events against the library's over the tree, where the
/// events make it; false when they differ.
bool streamedAgrees(const std::string &name,
                    const std::string &text,
                    xercesc::DOMDocument *document)
{
    std::istringstream in(text);
    std::ostringstream out;
    // A false result means the events make no form for this text. Whatever is in `out` is then
    // ignored and the document counts as agreeing.
    if (!xml::internal::writeStreamedExclusiveForm(in, out)) {
        return true;
    }
    // The streamed form is compared in one mode only: exclusive, without comments, without a
    // prefix list and over the whole document. The empty braces for the cut give its zero value,
    // None.
    const std::string expected =
        xml::testing::referenceForm(document, document, CanonicalCase{true, false, {}, {}});
    if (out.str() == expected) {
        return true;
    }
    ADD_FAILURE() << name << ", from the parser's events:\nXML-Security-C: " << shortened(expected)
                  << "\nstreamed: " << shortened(out.str());
    return false;
}

/// Every comparison of one document: each mode over the document and over some of its
/// elements, and each signature cut out (alone, and with every other signature).
bool compareAll(const std::string &name, const std::string &text, std::mt19937 &random)
{
    XmlDocument parsed(text.data(), static_cast<unsigned>(text.size()));
    xercesc::DOMDocument *document = parsed.document();
    const std::vector<xercesc::DOMElement *> elements = elementsOf(document);
    std::vector<xercesc::DOMNode *> starts{document};
    // Up to three elements are drawn with repetition, so a document with a single element has its
    // root compared three times. The draws come from the caller's generator, which makes them
    // repeatable for a given seed.
    for (int i = 0; i < 3 && !elements.empty(); ++i) {
        starts.push_back(elements[random() % elements.size()]);
    }
    bool same = streamedAgrees(name, text, document);
    for (xercesc::DOMNode *start : starts) {
        for (const CanonicalCase &how : modes()) {
            // The call stands before `&& same` so that it is made even after a failure. The other
            // way round, the first difference would skip the remaining comparisons.
            same = agree(name, document, start, how) && same;
        }
    }
    for (const xercesc::DOMNode *found : xml::testing::outermostSignatures(document)) {
        auto *signature =
            const_cast<xercesc::DOMElement *>(static_cast<const xercesc::DOMElement *>(found));
        // The signature's own subtree is cut from the whole document (the library's
        // enveloped-signature transform takes no other input), and every signature from the
        // document and from the element holding this one (the filter after a reference by Id).
        for (CanonicalCase how : {CanonicalCase{true, false, {}, {}},
                                  CanonicalCase{false, false, {}, {}},
                                  CanonicalCase{true, false, "#default a", {}}}) {
            // The case is a copy, so its cut can be changed between the calls. Only the enveloped
            // cut uses `signature`. For the filter cut both sides collect the outermost signatures
            // below the start node themselves, so starting from the parent removes this signature
            // and any others under that parent.
            how.cut = CanonicalCase::Cut::Enveloped;
            same = agree(name, document, document, how, signature) && same;
            how.cut = CanonicalCase::Cut::Filter;
            same = agree(name, document, document, how, signature) && same;
            same = agree(name, document, signature->getParentNode(), how, signature) && same;
        }
    }
    return same;
}

/// Random well-formed namespaced documents made to reach every rule of the two
/// canonicalisations; each is made from its number alone.
class DocumentMaker
{
public:
    // The standard fixes the sequence mt19937 gives for a seed, and the choices are made with a
    // plain remainder rather than a library distribution, whose results may differ between
    // implementations.
    explicit DocumentMaker(unsigned seed)
        : random_(seed)
    {}

    // Starts the output, scopes and signature count afresh but not the generator, so a second call
    // on the same maker gives a different document. The order of the pieces follows XML:
    // declaration, then comments and instructions, then the document type, then one root element,
    // after which only comments and instructions may follow.
    std::string make()
    {
        out_.str({});
        const bool entities = chance(3);
        out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (chance(3)) {
            out_ << "<?top first?><!-- before -->\n";
        }
        if (entities) {
            // The entities are declared but no generated text refers to them, since text() uses
            // only predefined entities and character references. A reference would make the parser
            // refuse the document, as a later test shows.
            out_ << "<!DOCTYPE r [<!ENTITY e \"en&#38;&#38;t &#60;i&#62;ty\"><!ENTITY w \"Ж\t"
                    "\xF0\x9F\x98\x80\">]>\n";
        }
        // One document in eight may go 150 levels deep; the others have a limit of 1 to 6. The
        // root is at depth 0, so a limit of 1 gives a root whose child elements hold no children.
        depthLimit_ = chance(8) ? 150 : 1 + static_cast<int>(random_() % 6);
        wide_ = chance(10);
        signatures_ = 0;
        scopes_.assign(1, {});
        element(0);
        if (chance(3)) {
            out_ << "<!-- after --><?end?>";
        }
        return out_.str();
    }

private:
    using Scope = std::vector<std::pair<std::string, std::string>>; // prefix, namespace

    // True about once in `oneIn` calls. Each call uses up one number, so adding or removing a call
    // changes everything generated after it for the same seed.
    bool chance(unsigned oneIn) { return random_() % oneIn == 0; }

    template <class T, std::size_t N>
    const T &pick(const T (&items)[N])
    {
        return items[random_() % N];
    }

    /// The namespace a prefix has where the innermost scope is; none when undeclared.
    const std::string *bound(const std::string &prefix) const
    {
        // Searches from the innermost element outwards, so the nearest declaration hides outer
        // ones. A default namespace undeclared with an empty value is found as an empty string,
        // which differs from the null returned for a prefix that was never declared.
        for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
            for (auto it = scope->rbegin(); it != scope->rend(); ++it) {
                if (it->first == prefix) {
                    return &it->second;
                }
            }
        }
        return nullptr;
    }

    std::string text(bool attribute)
    {
        // The pieces are markup, already escaped where needed. Whitespace appears both literally
        // and as character references because parsers treat the two differently: a literal tab in
        // an attribute becomes a space, while &#9; stays a tab. Likewise a literal carriage return
        // and line feed become one line feed, while &#13; survives.
        static const char *const pieces[] = {"a",
                                             " ",
                                             "&amp;",
                                             "&lt;",
                                             "&gt;",
                                             ">",
                                             "\"",
                                             "'",
                                             "&quot;",
                                             "&#9;",
                                             "&#10;",
                                             "&#13;",
                                             "&#xD;&#xA;",
                                             "\t",
                                             "\n",
                                             "\r\n",
                                             "\xC3\xA9",
                                             "\xD0\x96",
                                             "\xE4\xB8\xAD",
                                             "\xEE\x80\x80",
                                             "\xEF\xBF\xBD",
                                             "\xF0\x90\x80\x80",
                                             "\xF0\x9F\x98\x80",
                                             "\xF0\xA0\x80\x80",
                                             "\xF0\xB0\x80\x80",
                                             "\xF3\xA0\x80\x81",
                                             "\xF3\xB0\x80\x80",
                                             "\xF4\x8F\xBF\xBD",
                                             "]]&gt;",
                                             "&#x10FFFD;",
                                             "&#xFFFD;",
                                             "text"};
        std::string value;
        const unsigned count = random_() % 6;
        for (unsigned i = 0; i < count; ++i) {
            std::string piece = pick(pieces);
            // Attribute values are written between double quotes, so a bare quote here would end
            // the value early.
            if (attribute && (piece == "\"" || piece == "&gt;")) {
                piece = "&quot;";
            }
            if (!attribute && piece == "\"") {
                piece = "'";
            }
            value += piece;
        }
        return value;
    }

    void declare(Scope &scope, const std::string &prefix, const std::string &uri)
    {
        // Repeating a declaration in one tag would not be well-formed, so the first one for a
        // prefix wins. Only this element's scope is checked: a nested element may bind the same
        // prefix again to another namespace.
        for (const auto &declared : scope) {
            if (declared.first == prefix) {
                return;
            }
        }
        // The namespace is kept in its escaped spelling, as written to the output. Each one is
        // spelled in a single way, so comparing the strings is enough to tell namespaces apart.
        scope.emplace_back(prefix, uri);
        out_ << (prefix.empty() ? " xmlns" : " xmlns:" + prefix) << "=\"" << uri << '"';
    }

    // Writes one element and, by recursion, its content. The declarations are chosen first,
    // because the prefixes of the element and its attributes may only be ones in scope, and the
    // scope is removed again on both ways out.
    void element(int depth)
    {
        static const char *const prefixes[] = {"", "a", "b", "c", "x"};
        static const char *const uris[] = {"urn:a",
                                           "urn:ab",
                                           "urn:a:b",
                                           "http://example.org/\xC3\xA9",
                                           "urn:\xEF\xBC\xA1",
                                           "urn:\xF0\x90\x80\x80",
                                           "urn:a&amp;b&lt;&#9;&#13;"};
        static const char *const names[] = {"e", "item", "z", "Ab", "\xD0\x96", "\xCE\xA9x", "a-b"};
        // A document gets at most three signatures and the root is never one. A signature may lie
        // inside another, which gives outermostSignatures something to leave out.
        const bool signature = signatures_ < 3 && depth > 0 && chance(12);
        scopes_.emplace_back();
        // This reference is good only until the recursive calls below, which add to scopes_ and
        // may move its storage. It is used for the declarations alone, before any child is
        // written.
        Scope &scope = scopes_.back();
        std::string name;
        std::ostringstream tag;
        // The name comes first in a tag but depends on the declarations that follow it. So `tag`
        // holds the document so far while out_ collects declarations and attributes; the second
        // swap restores them. With `a` bound to urn:a and the name a:item, the collected text is `
        // xmlns:a="urn:a"` and is written after `<a:item`.
        std::swap(tag, out_);
        if (signature) {
            ++signatures_;
            name = "ds:Signature";
            declare(scope, "ds", "http://www.w3.org/2000/09/xmldsig#");
        } else {
            const unsigned declarations = random_() % 4;
            for (unsigned i = 0; i < declarations; ++i) {
                const std::string prefix = pick(prefixes);
                // Only the default namespace may be undeclared with an empty value; Namespaces in
                // XML 1.0 forbids that for a named prefix.
                const bool empty = prefix.empty() && chance(3);
                declare(scope, prefix, empty ? "" : pick(uris));
            }
            std::string prefix = pick(prefixes);
            // An undeclared prefix would not be namespace-well-formed, so the element falls back
            // to the default namespace, or to none.
            if (!prefix.empty() && bound(prefix) == nullptr) {
                prefix.clear();
            }
            name = (prefix.empty() ? "" : prefix + ":") + pick(names);
        }
        // Attributes, unique by name and by namespace and local name.
        std::set<std::string> qualified;
        // Two attributes may share neither a written name nor a namespace and local name. With `a`
        // and `b` both bound to urn:a, a:z and b:z are written differently but clash here, and the
        // second is dropped.
        std::set<std::pair<std::string, std::string>> expanded;
        const unsigned attributes = random_() % 5;
        for (unsigned i = 0; i < attributes; ++i) {
            std::string prefix = chance(2) ? std::string(pick(prefixes)) : std::string();
            const std::string *uri = prefix.empty() ? nullptr : bound(prefix);
            // The xml prefix needs no declaration. Inclusive canonicalisation of a subtree takes
            // such attributes over from its ancestors, so they matter when the start is an inner
            // element.
            if (chance(6)) {
                prefix = "xml";
            } else if (uri == nullptr || uri->empty()) {
                prefix.clear();
            }
            const std::string local =
                prefix == "xml" ? (chance(2) ? "lang" : "space") : pick(names);
            // The pointer is read only for a prefix other than xml, and the step above has cleared
            // every such prefix without a namespace, so it is not null here. An attribute without
            // a prefix is in no namespace, whatever the default is.
            const std::string space = prefix == "xml" ? "xml" : prefix.empty() ? "" : *uri;
            const std::string qname = prefix.empty() ? local : prefix + ":" + local;
            if (!qualified.insert(qname).second || !expanded.insert({space, local}).second) {
                continue;
            }
            out_ << ' ' << qname << "=\"" << text(true) << '"';
        }
        std::swap(tag, out_);
        out_ << '<' << name << tag.str();
        // The depth limit comes first, so a wide document with a limit of 1 gets no 300 children.
        // Otherwise an element has 0 to 4 pieces of content.
        const unsigned children = depth >= depthLimit_  ? 0
                                  : wide_ && depth == 1 ? 300
                                                        : random_() % 5;
        // A childless element is written in either spelling, since the canonical form has to turn
        // both into a start and an end tag. In a deep document this return also ends the chain
        // before the limit.
        if (children == 0 && !signature && chance(2)) {
            out_ << "/>";
            scopes_.pop_back();
            return;
        }
        out_ << '>';
        if (signature) {
            // Gives the signature a first child, from which envelopedReference lets the library's
            // transform find the signature.
            out_ << "<ds:SignedInfo/>";
        }
        for (unsigned i = 0; i < children; ++i) {
            switch (random_() % 7) {
            case 0:
                // The space after the hyphen is needed: a comment may not contain two hyphens in a
                // row or end in one.
                out_ << "<!--" << (chance(2) ? " note - " : "\xD0\x96") << "-->";
                break;
            case 1:
                out_ << "<?pi" << (chance(2) ? "" : " data &amp; <x>") << "?>";
                break;
            case 2:
                // Canonical XML has no CDATA sections, so the content must come out as escaped
                // text, and an empty section as nothing.
                out_ << "<![CDATA[" << (chance(2) ? "<raw> & \r\n" : "") << "]]>";
                break;
            case 3:
                out_ << text(false);
                break;
            default:
                // A deep tree is one chain, with no branches to multiply.
                if (depthLimit_ > 100) {
                    out_ << text(false);
                } else {
                    element(depth + 1);
                }
                break;
            }
        }
        // In a deep document the loop above wrote only text, so this is the one child element of
        // each level.
        if (depthLimit_ > 100 && depth < depthLimit_) {
            element(depth + 1);
        }
        out_ << "</" << name << '>';
        scopes_.pop_back();
    }

    std::mt19937 random_;
    std::ostringstream out_;
    // One scope for each open element, the innermost last, above an empty one for the document
    // itself.
    std::vector<Scope> scopes_;
    bool wide_ = false;
    int depthLimit_ = 0;
    unsigned signatures_ = 0;
};

TEST(CanonicalWriter, AgreesWithTheLibraryOnTheProjectsDocuments)
{
    const auto documents = xml::testing::projectXmlDocuments();
    // Without a minimum, a search that found no documents would compare nothing and still pass.
    ASSERT_GE(documents.size(), 8u);
    std::mt19937 random(80);
    for (const auto &document : documents) {
        // The result is not needed, as agree and streamedAgrees have already recorded each
        // failure.
        compareAll(document.name, document.text, random);
    }
}

TEST(CanonicalWriter, AgreesWithTheLibraryOnGeneratedDocuments)
{
    // The seed of each document is its number: a failure names it.
    constexpr unsigned kDocuments = 400;
    // Stops after five differing documents, which keeps the output readable when one fault affects
    // many.
    unsigned failures = 0;
    for (unsigned seed = 1; seed <= kDocuments && failures < 5; ++seed) {
        DocumentMaker maker(seed);
        const std::string text = maker.make();
        // A second generator with the same seed chooses the start nodes, so the number in a
        // failure message reproduces both the document and the starts.
        std::mt19937 random(seed);
        if (!compareAll("generated document " + std::to_string(seed), text, random)) {
            ++failures;
            ADD_FAILURE() << "document " << seed << ":\n" << shortened(text);
        }
    }
}

TEST(CanonicalWriter, DocumentsReferringToDeclaredEntitiesNeverReachIt)
{
    // The parser expands no entity of an internal subset: such a document is refused before
    // anything is canonicalised, so the writer never meets an entity reference.
    const std::string text = "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>";
    EXPECT_ANY_THROW(XmlDocument(text.data(), static_cast<unsigned>(text.size())));
}

TEST(CanonicalWriter, LeavesTheLibrarysOwnRulesToTheLibrary)
{
    // The library takes any name beginning with "xmlns" for a declaration, and writes an
    // empty default namespace in exclusive mode by rules of its own: such trees are left to it.
    struct Case
    {
        const char *text;
        bool exclusive;
        bool inclusive;
    };

    // The two flags are the expected answers of matchesLibrary for each mode. In the second case
    // the empty default namespace rules out exclusive mode only; in the third the default
    // namespace is not empty, and both modes match.
    const Case cases[] = {
        {"<r xmlnsb=\"x\"><c/></r>", false, false},
        {"<r xmlns=\"urn:x\"><b xmlns=\"\"><c/></b></r>", false, true},
        {"<r xmlns:p=\"urn:p\" xmlns=\"urn:x\"><p:c/></r>", true, true},
    };
    for (const Case &item : cases) {
        const std::string text = item.text;
        XmlDocument parsed(text.data(), static_cast<unsigned>(text.size()));
        // The start is the first child of the document element, not that element. In the first
        // case the odd attribute therefore stands on an ancestor of the start, and still has to be
        // noticed.
        const auto *root = parsed.document()->getDocumentElement()->getFirstChild();
        using Writer = xml::internal::CanonicalWriter;
        EXPECT_EQ(Writer::matchesLibrary(root, {true, false, {}}), item.exclusive) << text;
        EXPECT_EQ(Writer::matchesLibrary(root, {false, false, {}}), item.inclusive) << text;
        std::istringstream in(text);
        std::ostringstream out;
        // The streamed form covers the whole document, but has to decline the same texts as the
        // writer does in exclusive mode.
        EXPECT_EQ(static_cast<bool>(xml::internal::writeStreamedExclusiveForm(in, out)),
                  item.exclusive)
            << text;
    }
}

TEST(CanonicalWriter, OversizedDeclarationsAndDepthKeepTheParsersError)
{
    // Beyond the parser's limits the events make no form, and reading the document as a tree
    // gives the error it always gave. (The scanner's check of repeated attributes takes time
    // growing with the square of their number, before any limit is applied.)
    std::string declarations = "<r";
    for (int i = 0; i < 3000; ++i) {
        declarations += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    }
    declarations += "/>";
    std::string nested;
    for (int i = 0; i < 100000; ++i) {
        // Neighbouring levels bind the prefix to different namespaces, urn:0 to urn:6 in turn, so
        // no declaration merely repeats the one around it.
        nested += "<p:e xmlns:p=\"urn:" + std::to_string(i % 7) + "\">";
    }
    for (int i = 0; i < 100000; ++i) {
        nested += "</p:e>";
    }
    for (const std::string *text : {&declarations, &nested}) {
        std::istringstream in(*text);
        std::ostringstream out;
        // The streamed form has to report failure by its result and not by an exception, while the
        // tree parser below has to throw.
        EXPECT_FALSE(xml::internal::writeStreamedExclusiveForm(in, out));
        EXPECT_THROW(XmlDocument(text->data(), static_cast<unsigned>(text->size())),
                     exception::XmlException);
    }
}

TEST(CanonicalWriter, LargeNodeSetCutAsTheLibraryCutsIt)
{
    std::string text = "<d:doc xmlns:d=\"urn:d\">";
    for (int i = 0; i < 20000; ++i) {
        text += "<d:i n=\"" + std::to_string(i) + "\">&amp;<d:j/></d:i>";
    }
    text += "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/>"
            "</ds:Signature></d:doc>";
    XmlDocument parsed(text.data(), static_cast<unsigned>(text.size()));
    xercesc::DOMDocument *document = parsed.document();
    // The cast relies on the signature being directly followed by the end tag of the root.
    // Whitespace between them would make the last child a text node.
    auto *signature =
        static_cast<xercesc::DOMElement *>(document->getDocumentElement()->getLastChild());
    for (const bool exclusive : {true, false}) {
        const CanonicalCase how{exclusive, false, {}, CanonicalCase::Cut::Enveloped};
        EXPECT_EQ(xml::testing::writerForm(document, how, signature),
                  xml::testing::referenceForm(document, document, how, signature));
    }
}

TEST(CanonicalWriter, TheLibrarysTransformLeavesOutCommentsTheInputKept)
{
    // The exclusive transform without comments writes none even when the nodes it is given
    // keep them (a same-document XPointer does): the writer stands in for it without comments.
    const std::string text = "<!-- a --><r><!-- b --><e/><ds:Signature "
                             "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/>"
                             "</ds:Signature></r>";
    XmlDocument parsed(text.data(), static_cast<unsigned>(text.size()));
    xercesc::DOMDocument *document = parsed.document();
    auto *signature =
        static_cast<xercesc::DOMElement *>(document->getDocumentElement()->getLastChild());
    // In envelopedReference the comments flag only decides whether comments are stripped from the
    // input; the canonicalising transform is set up the same way in both cases.
    const CanonicalCase kept{true, true, {}, CanonicalCase::Cut::Enveloped};
    const CanonicalCase without{true, false, {}, CanonicalCase::Cut::Enveloped};
    EXPECT_EQ(xml::testing::referenceForm(document, document, kept, signature), "<r><e></e></r>");
    EXPECT_EQ(xml::testing::writerForm(document, without, signature), "<r><e></e></r>");
}

TEST(CanonicalWriter, WritesWholeFormInPieces)
{
    const std::string text = "<r xmlns=\"urn:r\"><a:b xmlns:a=\"urn:a\" z=\"1\" a:y=\"&#9;\"/>"
                             + std::string(100000, 'x') + "</r>";
    XmlDocument parsed(text.data(), static_cast<unsigned>(text.size()));
    xml::internal::CanonicalWriter writer(parsed.document(), {true, false, {}});
    std::ostringstream out;
    // Exercises write(), where the other comparisons go through read() with a small buffer.
    writer.write(out);
    // The attribute without a namespace comes before a:y, and the tab reference comes out as
    // &#x9;. The default namespace is not repeated on a:b, and xmlns:a appears there because that
    // element uses it.
    EXPECT_EQ(out.str(),
              "<r xmlns=\"urn:r\"><a:b xmlns:a=\"urn:a\" z=\"1\" a:y=\"&#x9;\"></a:b>"
                  + std::string(100000, 'x') + "</r>");
}

} // namespace
