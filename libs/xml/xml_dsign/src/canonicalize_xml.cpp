/*
 * Writes a document, or the part of it below one element, in canonical form without comments. Both
 * public overloads go through the failure wrapper to one function, which picks the project's
 * writer or the library's canonicaliser. Either way the stream is flushed and then checked, so a
 * failed output ends as an error.
 */
#include "xml/xml_dsign/canonicalize_xml.h"

#include "canonical_writer.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "library_failures.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xsec/canon/XSECC14n20010315.hpp>

#include <array>

namespace orvalen::plugin::xml {

namespace {

using crypto::exception::CryptoException;

constexpr int CanonicalizationFailed = 30037;

/// The stream is checked once everything is written: a write or flush that fails is a failed
/// canonicalisation, not a shorter result.
void checkStream(const std::ostream &out)
{
    if (!out) {
        internal::failOperation(
            CanonicalizationFailed, "xml canonicalization", "stream-error", "the output failed");
    }
}

template <class Canonicalise>
void guarded(Canonicalise canonicalise)
{
    internal::convertLibraryFailures(CanonicalizationFailed, "xml canonicalization", canonicalise);
}

/// The form without comments from `start`: written by the project's writer where that gives the
/// library's bytes (Exclusive and Canonical XML 1.0), else by the library's canonicaliser.
void canonicalizeFrom(xercesc::DOMDocument *document,
                      xercesc::DOMNode *start,
                      std::ostream &out,
                      bool inclusive11,
                      bool exclusive)
{
    // No comments and no inclusive prefixes, the same settings the library path uses, so the
    // choice between the two does not show in the bytes.
    const internal::CanonicalWriter::Options options{exclusive, false, {}};
    // The check scans the tree before anything is written, so `out` is still untouched when the
    // library has to take over. Version 1.1 goes straight to the library, as the writer knows only
    // the 1.0 forms.
    if (!inclusive11 && internal::CanonicalWriter::matchesLibrary(start, options)) {
        internal::CanonicalWriter writer(start, options);
        writer.write(out);
        out.flush();
        checkStream(out);
        return;
    }
    // The whole document and a subtree need different constructors: only the second is given a
    // start node.
    if (start == document) {
        XSECC14n20010315 canonicaliser(document);
        canonicalizeXmlImpl(canonicaliser, out, inclusive11, exclusive);
    } else {
        XSECC14n20010315 canonicaliser(document, start);
        canonicalizeXmlImpl(canonicaliser, out, inclusive11, exclusive);
    }
}

} // namespace

void canonicalizeXmlImpl(XSECC14n20010315 &canonicaliser,
                         std::ostream &out,
                         const bool inclusive11,
                         const bool exclusive)
{
    canonicaliser.setCommentsProcessing(false);
    // The project's writer reproduces the bytes of this mode, so both paths depend on it staying
    // on.
    canonicaliser.setUseNamespaceStack(true);
    // With both flags set, inclusive 1.1 wins. With neither, the canonicaliser keeps the mode it
    // was constructed with.
    if (inclusive11) {
        canonicaliser.setInclusive11();
    } else if (exclusive) {
        canonicaliser.setExclusive();
    }
    std::array<unsigned char, 8 * 1024> buffer;
    // A count of 0 marks the end; a short chunk does not.
    for (XMLSize_t count = canonicaliser.outputBuffer(buffer.data(), buffer.size()); count != 0;
         count = canonicaliser.outputBuffer(buffer.data(), buffer.size())) {
        out.write(reinterpret_cast<const char *>(buffer.data()),
                  static_cast<std::streamsize>(count));
    }
    out.flush();
    checkStream(out);
}

void canonicalizeXml(const XmlDocument &document,
                     std::ostream &out,
                     bool inclusive11,
                     bool exclusive)
{
    guarded([&] {
        canonicalizeFrom(document.document(), document.document(), out, inclusive11, exclusive);
    });
}

void canonicalizeXml(const XmlDocument &document,
                     const XmlElement &from,
                     std::ostream &out,
                     bool inclusive11,
                     bool exclusive)
{
    guarded([&] {
        canonicalizeFrom(document.document(), from.element(), out, inclusive11, exclusive);
    });
}

} // namespace orvalen::plugin::xml
