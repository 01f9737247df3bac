#include "xml/xml_dsign/signing_steps.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/tools.h"
#include "shared/encoding.h"
#include "shared/text_tools.h"
#include "xml/xml_dsign/reparse_canonical.h"

#include <boost/throw_exception.hpp>

#include <malloc.h>

namespace orvalen::plugin::xml {

namespace {

using crypto::exception::CryptoException;

constexpr int kSignToNotFound = 30027;
constexpr int kElementToSignNotFound = 30028;

const char *const exclusiveC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char *const envelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char *const smevTransform = "urn://smev-gov-ru/xmldsig/transform";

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
    if (xpath.empty()) {
        return boost::none;
    }
    return document.selectElement(utf8ToWide(xpath));
}

/// How many bytes a seekable stream has left; 0 when it cannot tell.
std::size_t remainingLength(std::istream &input)
{
    const std::istream::pos_type start = input.tellg();
    if (start == std::istream::pos_type(-1)) {
        return 0;
    }
    input.seekg(0, std::ios::end);
    const std::istream::pos_type end = input.tellg();
    input.clear();
    input.seekg(start);
    return end == std::istream::pos_type(-1) || end < start ? 0
                                                            : static_cast<std::size_t>(end - start);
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

SigningDocument readForSigning(std::istream &input, const SignatureContext &context)
{
    const std::size_t length = remainingLength(input);
    SigningDocument read;
    read.document.emplace(input);
    read.encoding = read.document->encoding();
    if (!context.canonicalization.empty()) {
        // Room for the canonical form at once (only what is written is ever touched): it is
        // about as long as the document, longer by the namespace declarations it repeats.
        read.canonical.reserve(length * 2);
        // The first tree goes before the second is built.
        XmlDocument first = std::move(*read.document);
        read.document.reset();
        read.document = reparseCanonical(std::move(first), read.canonical);
    }
    return read;
}

void releaseCanonical(SigningDocument &read)
{
    // The host keeps large freed blocks in its heap; the output grows in steps that could not
    // reuse this one, so a large text is handed back instead. A small one is not worth the
    // walk over the heap.
    constexpr std::size_t trimFrom = std::size_t(1) << 20;
    const bool large = read.canonical.capacity() >= trimFrom;
    std::string().swap(read.canonical);
    if (large) {
        ::malloc_trim(0);
    }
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
    if (!context.elementToSignXPath.empty() && !elementToSign) {
        BOOST_THROW_EXCEPTION(crypto::attachMessage(CryptoException(kElementToSignNotFound),
                                                    context.elementToSignXPath));
    }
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
