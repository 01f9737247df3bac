#pragma once

#include "crypto/crypto_core/certificate_description.h"
#include "crypto/crypto_core/device.h"

#include <boost/shared_ptr.hpp>

#include <set>
#include <string>

namespace orvalen::plugin::cryptoki {

/// One token in the "tokens" reply. Token texts are UTF-8 as the token module read them.
struct TokenInfo
{
    std::string store;    ///< the device id
    std::string provider; ///< the device id
    std::string label;
    std::string serial;
    std::string model;
    std::set<std::string> containers;
    crypto::CertificateDescriptions certificates;

    TokenInfo() = default;
    /// The device's texts; with a token module, its containers and certificates.
    explicit TokenInfo(const Device &device);
};

/// By store, then provider, model, serial and label.
bool operator<(const TokenInfo &a, const TokenInfo &b);

/// The listing records of the certificates, in listing order.
crypto::CertificateDescriptions
certificateInfos(const std::set<boost::shared_ptr<crypto::ICertificate>> &certificates);

/// JSON: "store", "provider", "label", "serial", "model", "containers", "certificates".
template <class Io>
void jsonIo(Io &io, TokenInfo &info);

} // namespace orvalen::plugin::cryptoki
