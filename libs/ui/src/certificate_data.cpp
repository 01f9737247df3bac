/*
 * Builds a certificate entry's tooltip, one labelled line per property; the device line stays
 * blank without a device.
 */
#include "ui/certificate_data.h"

#include "ui/certificate_texts.h"

namespace orvalen::plugin::ui {

std::string CertificateData::tooltipText() const
{
    try {
        return "certificate: " + serialText(certificate) + "\n" + "store: " + store + "\n"
               + "provider: " + provider + "\n" + "container: " + container + "\n"
               + "device: " + (device ? device->id : std::string()) + "\n";
    } catch (...) {
        // The menu sets no tooltip for an empty text.
        return {};
    }
}

} // namespace orvalen::plugin::ui
