#pragma once

#include "../src/canonical_writer.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xsec/canon/XSECC14n20010315.hpp>
#include <xsec/transformers/TXFMC14n.hpp>
#include <xsec/transformers/TXFMChain.hpp>
#include <xsec/transformers/TXFMDocObject.hpp>
#include <xsec/transformers/TXFMEnvelope.hpp>
#include <xsec/utils/XSECSafeBuffer.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// The project's canonical writer and XML-Security-C's canonicaliser side by side, set up alike:
// what the differential test and the fuzz target compare.
namespace orvalen::plugin::xml::testing {

/// What is canonicalised, and how.
struct CanonicalCase
{
    bool exclusive = true;
    bool comments = false;
    std::string prefixes; ///< exclusive only; empty: no inclusive prefix list
    /// The node-set: none -> the start node's subtree; enveloped -> without the signature
    /// holding `signature`; filter -> without every signature element (the XPath filter).
    enum class Cut { None, Enveloped, Filter } cut = Cut::None;
};

inline const char16_t kSignatureNamespace[] = u"http://www.w3.org/2000/09/xmldsig#";

/// Every signature element not inside another, in document order, below `top`.
inline std::vector<const xercesc::DOMNode *> outermostSignatures(xercesc::DOMNode *top)
{
    std::vector<const xercesc::DOMNode *> found;
    xercesc::DOMNodeList *list =
        top->getNodeType() == xercesc::DOMNode::DOCUMENT_NODE
            ? static_cast<xercesc::DOMDocument *>(top)->getElementsByTagNameNS(kSignatureNamespace,
                                                                               u"Signature")
            : static_cast<xercesc::DOMElement *>(top)->getElementsByTagNameNS(kSignatureNamespace,
                                                                              u"Signature");
    for (XMLSize_t i = 0; i < list->getLength(); ++i) {
        const xercesc::DOMNode *node = list->item(i);
        bool inner = false;
        for (const xercesc::DOMNode *up = node->getParentNode(); up != nullptr && !inner;
             up = up->getParentNode()) {
            inner = std::find(found.begin(), found.end(), up) != found.end();
        }
        if (!inner) {
            found.push_back(node);
        }
    }
    return found;
}

struct Place
{
    xercesc::DOMNode *parent;
    xercesc::DOMNode *next;
    xercesc::DOMNode *node;
};

/// The library's enveloped-signature transform and canonicalisation transform over the
/// start node's subtree: an XPath node-set without the signature.
inline std::string envelopedReference(xercesc::DOMDocument *document,
                                      xercesc::DOMNode *start,
                                      const CanonicalCase &how,
                                      xercesc::DOMElement *signature)
{
    auto *source = new TXFMDocObject(document);
    if (start == document) {
        source->setInput(document);
    } else {
        source->setInput(document, start);
    }
    if (!how.comments) {
        source->stripComments();
    }
    TXFMChain chain(source);
    auto *envelope = new TXFMEnvelope(document);
    chain.appendTxfm(envelope);
    // The transform finds its signature from a node inside it.
    envelope->evaluateEnvelope(signature->getFirstChild() != nullptr ? signature->getFirstChild()
                                                                     : signature);
    auto *c14n = new TXFMC14n(document);
    chain.appendTxfm(c14n);
    if (how.exclusive) {
        if (how.prefixes.empty()) {
            c14n->setExclusive();
        } else {
            safeBuffer list;
            list.sbStrcpyIn(how.prefixes.c_str());
            c14n->setExclusive(list);
        }
    }
    std::string result;
    unsigned char buffer[4096];
    for (unsigned count = chain.getLastTxfm()->readBytes(buffer, sizeof buffer); count != 0;
         count = chain.getLastTxfm()->readBytes(buffer, sizeof buffer)) {
        result.append(reinterpret_cast<const char *>(buffer), count);
    }
    return result;
}

/// XML-Security-C's form, as the project uses its canonicaliser: namespace-stack mode, over the
/// subtree of `start` (a document or an element), or through the library's own transforms for
/// a node-set. `signature` names the signature an enveloped cut removes.
inline std::string referenceForm(xercesc::DOMDocument *document,
                                 xercesc::DOMNode *start,
                                 const CanonicalCase &how,
                                 xercesc::DOMElement *signature = nullptr)
{
    if (how.cut == CanonicalCase::Cut::Enveloped) {
        return envelopedReference(document, start, how, signature);
    }
    if (how.cut == CanonicalCase::Cut::Filter) {
        // The filter stands in the chain as the signatures taken out of the tree while the
        // library canonicalises the rest (the library has no XPath of its own here).
        std::vector<Place> places;
        for (const xercesc::DOMNode *found : outermostSignatures(start)) {
            auto *node = const_cast<xercesc::DOMNode *>(found);
            places.push_back({node->getParentNode(), node->getNextSibling(), node});
            node->getParentNode()->removeChild(node);
        }
        CanonicalCase whole = how;
        whole.cut = CanonicalCase::Cut::None;
        std::string result = referenceForm(document, start, whole);
        for (auto it = places.rbegin(); it != places.rend(); ++it) {
            it->parent->insertBefore(it->node, it->next);
        }
        return result;
    }
    std::unique_ptr<XSECC14n20010315> canonicaliser =
        start == document ? std::make_unique<XSECC14n20010315>(document)
                          : std::make_unique<XSECC14n20010315>(document, start);
    canonicaliser->setCommentsProcessing(how.comments);
    canonicaliser->setUseNamespaceStack(true);
    if (how.exclusive) {
        if (how.prefixes.empty()) {
            canonicaliser->setExclusive();
        } else {
            std::string list = how.prefixes;
            canonicaliser->setExclusive(list.data());
        }
    }
    std::string result;
    unsigned char buffer[4096];
    for (XMLSize_t count = canonicaliser->outputBuffer(buffer, sizeof buffer); count != 0;
         count = canonicaliser->outputBuffer(buffer, sizeof buffer)) {
        result.append(reinterpret_cast<const char *>(buffer), count);
    }
    return result;
}

/// The project's writer on the same case.
inline std::string writerForm(xercesc::DOMNode *start,
                              const CanonicalCase &how,
                              xercesc::DOMElement *signature = nullptr)
{
    std::vector<const xercesc::DOMNode *> excluded;
    if (how.cut == CanonicalCase::Cut::Enveloped) {
        excluded.push_back(signature);
    } else if (how.cut == CanonicalCase::Cut::Filter) {
        excluded = outermostSignatures(start);
    }
    internal::CanonicalWriter writer(
        start, {how.exclusive, how.comments, how.prefixes}, std::move(excluded));
    std::string result;
    char buffer[777]; // an odd size, so that pieces end anywhere
    for (std::size_t count = writer.read(buffer, sizeof buffer); count != 0;
         count = writer.read(buffer, sizeof buffer)) {
        result.append(buffer, count);
    }
    return result;
}

} // namespace orvalen::plugin::xml::testing
