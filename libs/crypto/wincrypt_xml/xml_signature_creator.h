#pragma once

#include "crypto/crypto_core/signature.h"
#include "crypto/wincrypt/signature_creator.h"
#include "xml/xml_document/xml_document.h"
#include "xml/xml_document/xml_platform_guard.h"
#include "xml/xml_dsign/made_signature.h"
#include "xml/xml_dsign/sign_xml.h"
#include "xml/xml_dsign/signature_context.h"

#include <memory>
#include <string>

namespace orvalen::plugin::wincrypt {

namespace xmldsig {

/// An XML signature made with the certificate's CryptoAPI key and placed into the document;
/// answers the whole signed document in its declared encoding. The first call sets up the
/// XML signature library for the certificate's provider; the destructor ends that use. It
/// tells which signature of its output it made (for the time stamp that follows).
class Creator
    : public wincrypt::Creator
    , public xml::MadeSignature
{
public:
    explicit Creator(xml::SignatureContext context,
                     std::vector<crypto::SignedAttribute> attributes = {});
    ~Creator() override;

    Creator(const Creator &) = delete;
    Creator &operator=(const Creator &) = delete;

    const xml::SignatureContext &context() const { return context_; }

    /// CryptoException: 30029 without the digital-signature key usage, 30021 for a certificate
    /// that is not GOST, 30028 / 30027 (nothing signed) when elementToSignXPath /
    /// signToElementXPath select nothing, 30036 for a document that does not parse, a
    /// failed signature or a signing step that made none; ApplicationException 20003 when the user cancels a prompt.
    std::unique_ptr<std::stringstream>
    operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
               std::istream &document) const override;

    /// The signed document serialised straight into `out`, with the errors of `operator()`;
    /// a failed write is 30036 and leaves `out` failed.
    bool write(const boost::shared_ptr<crypto::ICertificate> &certificate,
               std::istream &document,
               std::ostream &out) const override;

protected:
    /// The signing step over the prepared document: `xml::signXml` with the elements found,
    /// answering whether the signature got a value, and taking note of the signature made.
    /// `digest` holds the digest of the canonical form the document was read again from,
    /// when one was made on the way. False fails the creator with 30036 and nothing is
    /// returned.
    virtual bool signDocument(xml::XmlDocument &document,
                              boost::optional<xml::XmlElement> &elementToSign,
                              boost::optional<xml::XmlElement> &signTo,
                              const boost::shared_ptr<crypto::ICertificate> &certificate,
                              const xml::CanonicalDigest &digest) const;

private:
    void sign(const boost::shared_ptr<crypto::ICertificate> &certificate,
              std::istream &document,
              std::ostream &out) const;

    // Xerces outlives the XML security library's use, which the destructor ends.
    xml::XmlPlatformGuard platform_;
    xml::SignatureContext context_;
    mutable bool initialised_ = false;
};

namespace gost {
/// The whole document, enveloped, with exclusive canonicalisation, under the root.
class Creator final : public xmldsig::Creator
{
public:
    Creator();
};
} // namespace gost

namespace detached {
/// The SMEV form: exclusive canonicalisation and the SMEV transform over the selected element.
class Creator final : public xmldsig::Creator
{
public:
    explicit Creator(const crypto::format::Signature::Xml &xml);
};
} // namespace detached

namespace xades {
/// The whole document, enveloped, with XAdES properties (and a time stamp when asked).
class Creator final : public xmldsig::Creator
{
public:
    explicit Creator(const crypto::format::Signature &request);
};
} // namespace xades

} // namespace xmldsig

/// The signature context a request's "xml" block gives: its texts and transforms as they
/// are, addKeyInfo read as a boolean, xades on when a time stamp is asked, xadesT off.
xml::SignatureContext makeSignatureContext(const crypto::format::Signature &request);

/// The XML creator for the request's "xml" type: empty, "gost", "detached" or "xades"
/// (exactly); CryptoException 30009 for any other.
std::unique_ptr<wincrypt::Creator> makeXmlCreator(const crypto::format::Signature &request);

} // namespace orvalen::plugin::wincrypt
