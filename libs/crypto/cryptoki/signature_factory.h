#pragma once

#include "crypto/crypto_core/signature_factory.h"
#include "shared/export.h"

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

namespace orvalen::plugin::cryptoki {

struct Device;

/// The signature factory of one token device for one signature type: "attached" and
/// "detached" CMS (CAdES-T when the request asks for a time stamp). Other types, "xmldsig"
/// included for now, raise CryptoException 30009. No validator is installed.
class PLUGIN_EXPORT SignatureFactory final : public crypto::SignatureFactory
{
public:
    SignatureFactory(const boost::shared_ptr<Device> &device, boost::string_view type);
};

} // namespace orvalen::plugin::cryptoki
