#pragma once

#include "crypto/crypto_core/signature.h"
#include "crypto/cryptoki/signature_creator.h"
#include "shared/export.h"
#include "xml/xml_document/xml_platform_guard.h"
#include "xml/xml_dsign/made_signature.h"
#include "xml/xml_dsign/signature_context.h"

#include <memory>

namespace orvalen::plugin::cryptoki {

namespace xmldsig {

/// An XML signature made with the token key of the certificate and placed into the
/// document; answers the whole signed document in UTF-8, whatever the input declared. The
/// digests and the signature are made on the token through a provider of this creator's own
/// device, whatever object the certificate is. The first call sets up the XML signature
/// library for that provider; the destructor ends that use. It tells which signature of its
/// output it made (for the time stamp that follows).
class PLUGIN_EXPORT Creator
    : public cryptoki::Creator
    , public xml::MadeSignature
{
public:
    Creator(boost::shared_ptr<Device> device,
            xml::SignatureContext context,
            std::vector<crypto::SignedAttribute> attributes);
    ~Creator() override;

    Creator(const Creator &) = delete;
    Creator &operator=(const Creator &) = delete;

    const xml::SignatureContext &context() const { return context_; }

    /// CryptoException 30029 without the digital-signature key usage, 30028 / 30027 when
    /// elementToSignXPath / signToElementXPath select nothing (both before the token signs),
    /// the XML error of a document that does not parse (31006), the token's errors (30043
    /// without a library, 30019, 30017, 30002, 30001, CryptokiException) and 30036 for the
    /// XML libraries' failures.
    std::unique_ptr<std::stringstream>
    operator()(const boost::shared_ptr<crypto::ICertificate> &certificate,
               std::istream &document) const override;

    /// The signed document serialised straight into `out`, with the errors of `operator()`;
    /// a failed write is the XML error 31008 and leaves `out` failed.
    bool write(const boost::shared_ptr<crypto::ICertificate> &certificate,
               std::istream &document,
               std::ostream &out) const override;

private:
    // Xerces outlives the XML security library's use, which the destructor ends.
    xml::XmlPlatformGuard platform_;
    xml::SignatureContext context_;
    mutable bool initialized_ = false;
};

namespace gost {
/// The whole document, enveloped, with exclusive canonicalisation, under the root.
class PLUGIN_EXPORT Creator final : public xmldsig::Creator
{
public:
    Creator(boost::shared_ptr<Device> device, std::vector<crypto::SignedAttribute> attributes);
};
} // namespace gost

namespace detached {
/// The SMEV form: exclusive canonicalisation and the SMEV transform over the selected element.
class PLUGIN_EXPORT Creator final : public xmldsig::Creator
{
public:
    Creator(boost::shared_ptr<Device> device, const crypto::format::Signature &request);
};
} // namespace detached

namespace xades {
/// The whole document, enveloped, with XAdES properties (a time-stamp slot when asked).
class PLUGIN_EXPORT Creator final : public xmldsig::Creator
{
public:
    Creator(boost::shared_ptr<Device> device, const crypto::format::Signature &request);
};
} // namespace xades

} // namespace xmldsig

/// The signature context of a request of empty XML sub-type: the "xml" block's texts and
/// transforms as they are, addKeyInfo read as a boolean, xades on when a time stamp is
/// asked, xadesT off.
PLUGIN_EXPORT xml::SignatureContext makeSignatureContext(const crypto::format::Signature &request);

/// The XML creator for the request's "xml" type: empty, "gost", "detached" or "xades"
/// (exactly); CryptoException 30009 for any other.
PLUGIN_EXPORT std::unique_ptr<cryptoki::Creator>
makeXmlCreator(const boost::shared_ptr<Device> &device, const crypto::format::Signature &request);

} // namespace orvalen::plugin::cryptoki
