/*
 * Turns a signing request into a SignatureContext, reads the document into the form to be signed,
 * and writes it out with its signature. The context decides what the read can save: a digest taken
 * while canonicalising, or children or text kept apart from the tree. readForSigning records the
 * outcome in a SigningDocument together with the output encoding, and writeSigned relies on that
 * record to put the kept parts back into the output. selectElementToSign and
 * requireSigningElements find the target elements in the tree that was read.
 */
#include "xml/xml_dsign/signing_steps.h"

#include "canonical_children.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_hash.h"
#include "crypto/crypto_core/tools.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"
#include "xml/xml_dsign/reparse_canonical.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include <vector>

namespace orvalen::plugin::xml {

namespace {

using crypto::exception::CryptoException;

constexpr int kSignToNotFound = 30027;
constexpr int kElementToSignNotFound = 30028;

const char *const exclusiveC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char *const envelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char *const smevTransform = "urn://smev-gov-ru/xmldsig/transform";

// The canonicalization is always set, so readForSigning brings the document into canonical form
// for each of these contexts. The paths and the reference stay at their defaults unless the caller
// fills them in.
SignatureContext fixedContext(const char *type, std::set<std::string> transforms)
{
    SignatureContext context;
    context.type = type;
    context.canonicalization = exclusiveC14n;
    context.transforms = std::move(transforms);
    context.addKeyInfo = true;
    return context;
}

boost::optional<XmlElement> select(const XmlDocument &document, const std::string &xpath)
{
    // An empty path means that no element was named. A path that selects nothing also ends in
    // none, so requireSigningElements looks at the path again to tell the two apart.
    if (xpath.empty()) {
        return boost::none;
    }
    return document.selectElement(utf8ToWide(xpath));
}

/// The hash the canonical form is digested with on the way; none when the provider has none
/// to give (the signing then digests the document itself, and meets whatever failed there).
boost::shared_ptr<crypto::IHash>
canonicalHash(const SignatureContext &context,
              const boost::shared_ptr<crypto::IProvider> &provider,
              const boost::shared_ptr<crypto::ICertificate> &certificate)
{
    // Each null returned from this function makes readForSigning record no digest and keep no
    // children apart; it is not an error.
    if (!provider || !certificate || !digestsCanonicalForm(context)) {
        return nullptr;
    }
    try {
        return provider->hash({}, referenceDigestAlgorithm(*certificate));
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(info) << "xml signature: no digest on the way: " << error.what();
        return nullptr;
    }
}

/// Whether the document element's content read for signing is kept as text beside the tree,
/// to be written from it: the signing then adds only the signature, at the end of the document
/// element, and the output is UTF-8 as the text is.
bool textBeside(const SignatureContext &context, XmlDocument::Encoding output)
{
    return context.elementToSignXPath.empty() && context.signToElementXPath.empty()
           && output == XmlDocument::Utf8;
}

/// Takes the text kept beside the tree, with the count of the nodes it stands for.
void keepTextBeside(SigningDocument &read, std::shared_ptr<internal::CanonicalChildren> text)
{
    if (!text) {
        return;
    }
    // Counted while the document element holds only what was read. writeSigned takes this many
    // children from the front, so a node inserted among them later would be taken for content that
    // the text already covers.
    read.contentNodes = 0;
    for (const xercesc::DOMNode *node = read.document->root().element()->getFirstChild();
         node != nullptr;
         node = node->getNextSibling()) {
        ++read.contentNodes;
    }
    read.textBeside = std::move(text);
}

} // namespace

SignatureContext requestedContext(const crypto::format::Signature &request)
{
    SignatureContext context;
    context.type = request.xml.type;
    context.canonicalization = request.xml.canonicalization;
    context.referenceNS = request.xml.referenceNS;
    context.referenceURI = request.xml.referenceURI;
    context.elementToSignXPath = request.xml.elementToSignXPath;
    context.signToElementXPath = request.xml.signToElementXPath;
    context.transforms = request.xml.transforms;
    context.addKeyInfo = toBool(request.xml.addKeyInfo);
    // Here a timestamp request switches on xades while xadesT stays off; in xadesContext xades is
    // always on and the timestamp request switches on xadesT.
    context.xades = request.timestamp.required();
    context.xadesT = false;
    return context;
}

SignatureContext gostContext()
{
    return fixedContext("gost", {envelopedSignature, exclusiveC14n});
}

SignatureContext smevContext(const crypto::format::Signature::Xml &xml)
{
    // The smevTransform entry keeps this context from passing digestsCanonicalForm, so no digest
    // is taken on the way.
    auto context = fixedContext("detached", {exclusiveC14n, smevTransform});
    context.referenceNS = xml.referenceNS;
    context.referenceURI = xml.referenceURI;
    context.elementToSignXPath = xml.elementToSignXPath;
    context.signToElementXPath = xml.signToElementXPath;
    return context;
}

SignatureContext xadesContext(const crypto::format::Signature &request)
{
    auto context = fixedContext("detached", {envelopedSignature, exclusiveC14n});
    context.xades = true;
    context.xadesT = request.timestamp.required();
    return context;
}

bool digestsCanonicalForm(const SignatureContext &context)
{
    // The digest on the way covers the whole canonical document, so it can stand for the reference
    // only when no element, URI or further transform changes what is digested. The sets must be
    // equal: order does not matter, but exclusiveC14n alone, or a third transform, gives false. A
    // signature added later does not alter the result, as the enveloped transform takes it out
    // again.
    return !context.canonicalization.empty() && context.elementToSignXPath.empty()
           && context.referenceURI.empty()
           && context.transforms == std::set<std::string>{envelopedSignature, exclusiveC14n};
}

// Zero also when no children were kept apart; signatures in the tree are not looked for.
unsigned SigningDocument::signaturesApart() const
{
    return children ? children->signatures() : 0;
}

SigningDocument readForSigning(std::istream &input,
                               const SignatureContext &context,
                               const boost::shared_ptr<crypto::IProvider> &provider,
                               const boost::shared_ptr<crypto::ICertificate> &certificate,
                               std::optional<XmlDocument::Encoding> output)
{
    SigningDocument read;
    if (!context.canonicalization.empty()) {
        // Straight into the canonical form when the parser's events make it, without a tree
        // of the input at all.
        const auto hash = canonicalHash(context, provider, certificate);
        // Stays empty when there is no hash, and then no digest is recorded.
        std::string value;
        auto streamed = readCanonicalStreamed(
            input,
            hash.get(),
            hash ? &value : nullptr,
            [&](XmlDocument::Encoding declared) {
                // The declared encoding is known only once reading has begun, so the output
                // encoding is settled inside this callback; one asked for by the caller takes
                // precedence. The children may stay apart only with a hash, a signature that goes
                // to the document element, and UTF-8 output.
                read.output = output.value_or(declared);
                return hash && context.signToElementXPath.empty()
                       && read.output == XmlDocument::Utf8;
            },
            [&](XmlDocument::Encoding declared) {
                return textBeside(context, output.value_or(declared));
            });
        if (streamed) {
            read.document.emplace(std::move(streamed->reading.document));
            read.children = std::move(streamed->reading.children);
            keepTextBeside(read, std::move(streamed->reading.textBeside));
            if (!value.empty()) {
                // A value implies a hash, and canonicalHash gives one only with a certificate, so
                // the pointer is not null here.
                read.digest = {referenceDigestAlgorithm(*certificate), std::move(value)};
            }
            return read;
        }
    }
    // The streamed reading gave no result, so the input is parsed into a tree. This relies on
    // readCanonicalStreamed leaving the input readable from its start in that case. The output
    // encoding is settled anew from the parsed document.
    read.document.emplace(input);
    read.output = output.value_or(read.document->encoding());
    if (!context.canonicalization.empty()) {
        // A fresh hash, because the one tried above may already have taken in part of the
        // document.
        const auto hash = canonicalHash(context, provider, certificate);
        // The same condition as in the streamed reading, so that writeSigned can treat the results
        // of both ways alike.
        const bool contentApart =
            hash && context.signToElementXPath.empty() && read.output == XmlDocument::Utf8;
        std::string value;
        // The first tree goes before the second is built.
        XmlDocument first = std::move(*read.document);
        read.document.reset();
        CanonicalReading reading = readCanonical(std::move(first),
                                                 hash.get(),
                                                 hash ? &value : nullptr,
                                                 contentApart,
                                                 textBeside(context, read.output));
        read.document.emplace(std::move(reading.document));
        read.children = std::move(reading.children);
        keepTextBeside(read, std::move(reading.textBeside));
        if (!value.empty()) {
            read.digest = {referenceDigestAlgorithm(*certificate), std::move(value)};
        }
    }
    return read;
}

void writeSigned(const SigningDocument &read, std::ostream &out)
{
    if (read.textBeside) {
        // The nodes the text stands for leave the tree while it is written in their place.
        xercesc::DOMElement *root = read.document->root().element();
        std::vector<xercesc::DOMNode *> content;
        // With contentNodes 2 and a document element holding a, b and a signature, a and b come
        // out and the signature stays to be written from the tree.
        for (std::size_t i = 0; i < read.contentNodes && root->getFirstChild() != nullptr; ++i) {
            content.push_back(root->removeChild(root->getFirstChild()));
        }
        // Puts the nodes back from last to first, each in front of the current first child: b
        // before the signature, then a before b. It must run after a failed write too, or the
        // caller's document would lose its content.
        const auto restore = [&] {
            for (auto it = content.rbegin(); it != content.rend(); ++it) {
                root->insertBefore(*it, root->getFirstChild());
            }
        };
        try {
            read.document->write(
                out, read.output, false, [&](std::ostream &to) { read.textBeside->write(to); });
        } catch (...) {
            restore();
            throw;
        }
        restore();
        return;
    }
    // Without children kept apart the tree is complete and is written as it stands.
    if (!read.children) {
        read.document->write(out, read.output, false);
        return;
    }
    read.document->write(
        out, read.output, false, [&](std::ostream &to) { read.children->write(to); });
}

boost::optional<XmlElement> selectElementToSign(const XmlDocument &document,
                                                const SignatureContext &context)
{
    return select(document, context.elementToSignXPath);
}

XmlElement requireSigningElements(const XmlDocument &document,
                                  const SignatureContext &context,
                                  const boost::optional<XmlElement> &elementToSign)
{
    // Checked first, so when both paths select nothing, kElementToSignNotFound is the error
    // reported. With an empty path a missing element is allowed.
    if (!context.elementToSignXPath.empty() && !elementToSign) {
        BOOST_THROW_EXCEPTION(crypto::attachMessage(CryptoException(kElementToSignNotFound),
                                                    context.elementToSignXPath));
    }
    // An empty path stands for the document element, so only a path that selects nothing leads to
    // the throw below.
    const boost::optional<XmlElement> signTo = context.signToElementXPath.empty()
                                                   ? boost::optional<XmlElement>(document.root())
                                                   : select(document, context.signToElementXPath);
    if (!signTo) {
        BOOST_THROW_EXCEPTION(
            crypto::attachMessage(CryptoException(kSignToNotFound), context.signToElementXPath));
    }
    return *signTo;
}

} // namespace orvalen::plugin::xml
