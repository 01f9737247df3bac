/*
 * Writes a document's SMEV canonical form to a stream by pulling chunks from the canonicaliser
 * until it has no more. When the canonicaliser refuses the document, the tree is searched for the
 * first element without a namespace and its name is attached to the error. All of this runs inside
 * the library-failure wrapper, which is given the same error code and operation name that a failed
 * output reports.
 */
#include "xml/xml_dsign/canonicalize_smev.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/system_exception.h"
#include "library_failures.h"
#include "xml/xml_document/xml_error.h"
#include "xml/xml_document/xml_string.h"
#include "xml/xml_dsign/xsec_canon_smev.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNodeFilter.hpp>
#include <xercesc/dom/DOMTreeWalker.hpp>

#include <array>

namespace orvalen::plugin::xml {

namespace {

constexpr int CanonicalizationFailed = 30037;
constexpr std::size_t chunkSize = 1024;

/// The qualified name of the first element, in document order, that has no namespace.
std::string elementWithoutNamespace(xercesc::DOMDocument *document)
{
    xercesc::DOMTreeWalker *walker = document->createTreeWalker(
        document->getDocumentElement(), xercesc::DOMNodeFilter::SHOW_ELEMENT, nullptr, false);
    std::string name;
    // The walker starts on the document element itself, so the root is tested before the first
    // nextNode.
    for (xercesc::DOMNode *node = walker->getCurrentNode(); node; node = walker->nextNode()) {
        const XMLCh *namespaceURI = node->getNamespaceURI();
        // A null and an empty URI both count as no namespace. The name stays empty if no element
        // matches.
        if (!namespaceURI || !*namespaceURI) {
            name = xmlToUtf8(node->getNodeName());
            // Breaks out instead of returning, so that the walker is released below.
            break;
        }
    }
    walker->release();
    return name;
}

} // namespace

void canonicalizeSmev(const XmlDocument &document, std::ostream &out)
{
    internal::convertLibraryFailures(CanonicalizationFailed, "smev canonicalization", [&] {
        try {
            XSECCanonSMEV canonicaliser(document.document());
            std::array<unsigned char, chunkSize> buffer;
            for (XMLSize_t count = canonicaliser.outputBuffer(buffer.data(), buffer.size());
                 count != 0;
                 count = canonicaliser.outputBuffer(buffer.data(), buffer.size())) {
                out.write(reinterpret_cast<const char *>(buffer.data()),
                          static_cast<std::streamsize>(count));
            }
        } catch (const crypto::exception::SystemException &) {
            // The canonicaliser refuses an element in no namespace without saying which; its
            // code would be a stale system error.
            const crypto::exception::CryptoException error(CanonicalizationFailed);
            // Chunks produced before the refusal are already in `out`, so a caller must not use
            // the output after an error.
            error << TagElementName(elementWithoutNamespace(document.document()));
            BOOST_THROW_EXCEPTION(error);
        }
        // Flushed before the check, so that a failure to pass on buffered bytes is seen too.
        out.flush();
        if (!out) {
            internal::failOperation(CanonicalizationFailed,
                                    "smev canonicalization",
                                    "stream-error",
                                    "the output failed");
        }
    });
}

} // namespace orvalen::plugin::xml
