#pragma once

#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_certificate.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::ui {

/// One entry of the signing dialog's certificate menu.
struct CertificateData
{
    boost::shared_ptr<crypto::ICertificate> certificate;
    /// "my" for the personal store, the CSP name for a provider store, the device's alias
    /// for a token certificate.
    std::string store;
    /// The UTF-8 name of the provider that holds the key (a token's device id); may be empty.
    std::string provider;
    /// The UTF-8 name of the key container.
    std::string container;
    /// The UTF-8 HTML of the menu entry.
    std::string card;
    /// The UTF-8 text that the menu's search matches.
    std::string searchText;
    /// The token device; null for CryptoAPI certificates.
    boost::shared_ptr<cryptoki::Device> device;

    /// The entry's identity lines (serial, store, provider, container, device); empty when
    /// the certificate cannot be read.
    std::string tooltipText() const;
};

} // namespace orvalen::plugin::ui
