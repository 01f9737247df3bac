// The project's canonical writer against XML-Security-C's canonicaliser on arbitrary
// documents: wherever the writer takes a tree, the two must give the same bytes, in every
// mode, from the document, from elements the input's last bytes choose, and with each
// signature cut out. The SMEV form of the exclusive form made from the tree must be what the
// exclusive form written, parsed again and written in the SMEV form gives, bytes or error.
#include "canonical_comparison.h"
#include "fuzz_check.h"
#include "shared/exception.h"
#include "smev_comparison.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_platform_guard.h"
#include "xml/xml_dsign/xml_security_guard.h"

#include <xercesc/dom/DOMNodeList.hpp>
#include <xsec/framework/XSECException.hpp>

#include <cstdint>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using xml::testing::CanonicalCase;

namespace {

void compare(xercesc::DOMDocument *document,
             xercesc::DOMNode *start,
             const CanonicalCase &how,
             xercesc::DOMElement *signature = nullptr)
{
    if (!xml::internal::CanonicalWriter::matchesLibrary(
            start, {how.exclusive, how.comments, how.prefixes})) {
        return;
    }
    std::string expected;
    try {
        expected = xml::testing::referenceForm(document, start, how, signature);
    } catch (const XSECException &) {
        return; // the library refuses this node-set; the writer is not asked for it
    }
    FUZZ_CHECK(xml::testing::writerForm(start, how, signature) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const xml::XmlPlatformGuard platform;
    static const xml::XmlSecurityGuard security;

    boost::optional<xml::XmlDocument> parsed;
    try {
        parsed.emplace(reinterpret_cast<const char *>(data), static_cast<unsigned>(size));
    } catch (const exception::Exception &) {
        return 0;
    }
    xercesc::DOMDocument *document = parsed->document();
    std::vector<xercesc::DOMNode *> starts{document};
    xercesc::DOMNodeList *elements = document->getElementsByTagName(u"*");
    for (std::size_t i = 1; i <= 2 && i <= size && elements->getLength() > 0; ++i) {
        starts.push_back(elements->item(data[size - i] % elements->getLength()));
    }
    const CanonicalCase modes[] = {{true, false, {}, {}},
                                   {true, true, {}, {}},
                                   {false, false, {}, {}},
                                   {false, true, {}, {}},
                                   {true, false, "#default a ds", {}}};
    for (xercesc::DOMNode *start : starts) {
        for (const CanonicalCase &how : modes) {
            compare(document, start, how);
        }
        FUZZ_CHECK(xml::testing::smevOutcome(document, start, true)
                   == xml::testing::smevOutcome(document, start, false));
    }
    for (const xercesc::DOMNode *found : xml::testing::outermostSignatures(document)) {
        auto *signature =
            const_cast<xercesc::DOMElement *>(static_cast<const xercesc::DOMElement *>(found));
        for (CanonicalCase how : {modes[0], modes[2]}) {
            how.cut = CanonicalCase::Cut::Enveloped;
            compare(document, document, how, signature);
            how.cut = CanonicalCase::Cut::Filter;
            compare(document, document, how, signature);
            compare(document, signature->getParentNode(), how, signature);
        }
    }
    return 0;
}
