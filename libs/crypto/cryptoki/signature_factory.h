#pragma once

#include "crypto/crypto_core/signature_factory.h"
#include "shared/export.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <functional>
#include <memory>

namespace orvalen::plugin::cryptoki {

struct Device;

/// The makers of the "xmldsig" column. They live with the XML signature layer, which this
/// library does not link, and are handed in once when the back end is set up.
struct XmlSignatureMakers
{
    /// The XML creator for the request's XML sub-type; raises 30009 for an unknown one.
    std::function<std::unique_ptr<crypto::SignatureFactory::Creator>(
        const boost::shared_ptr<Device> &, const crypto::format::Signature &)>
        creator;
    /// Called only when the request asks for a time stamp.
    std::function<std::unique_ptr<crypto::SignatureFactory::Transformer>(
        const crypto::format::Signature &)>
        transformer;
};

/// Makes "xmldsig" known to every token factory made afterwards.
PLUGIN_EXPORT void setXmlSignatureMakers(XmlSignatureMakers makers);

/// The signature factory of one token device for one signature type: "attached" and
/// "detached" CMS (CAdES-T when the request asks for a time stamp) and "xmldsig" (XAdES-T
/// when asked) once its makers are set. Other types, and "xmldsig" without makers, raise
/// CryptoException 30009. No validator is installed.
class PLUGIN_EXPORT SignatureFactory final : public crypto::SignatureFactory
{
public:
    SignatureFactory(const boost::shared_ptr<Device> &device, boost::string_view type);
};

} // namespace orvalen::plugin::cryptoki
