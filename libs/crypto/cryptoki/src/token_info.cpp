/*
 * Takes a snapshot of a device and its token's contents, gives snapshots a strict order and maps
 * them to and from JSON. The constructor copies the device's texts first, then asks the token, if
 * there is one, for containers and certificates.
 */
#include "crypto/cryptoki/token_info.h"

#include "crypto/crypto_core/i_certificate.h"
#include "session/itoken.h"
#include "shared/json_binding.h"

#include <tuple>

namespace orvalen::plugin::cryptoki {

namespace {

namespace keys {
constexpr json::Key store = "store";
constexpr json::Key provider = "provider";
constexpr json::Key label = "label";
constexpr json::Key serial = "serial";
constexpr json::Key model = "model";
constexpr json::Key containers = "containers";
constexpr json::Key certificates = "certificates";
} // namespace keys

} // namespace

TokenInfo::TokenInfo(const Device &device)
    : store(device.id)
    , provider(device.id)
    , label(device.label)
    , serial(device.serial)
    , model(device.model)
{
    // Without a token both collections keep their initial state and only the device's texts are
    // filled.
    if (device.token != nullptr) {
        auto *token = const_cast<module::IToken *>(device.token);
        containers = token->containers(device);
        certificates = certificateInfos(token->certificates(device));
    }
}

// Containers and certificates take no part, so two snapshots that differ only in them count as
// equivalent in an ordered set.
bool operator<(const TokenInfo &a, const TokenInfo &b)
{
    return std::tie(a.store, a.provider, a.model, a.serial, a.label)
           < std::tie(b.store, b.provider, b.model, b.serial, b.label);
}

crypto::CertificateDescriptions
certificateInfos(const std::set<boost::shared_ptr<crypto::ICertificate>> &certificates)
{
    crypto::CertificateDescriptions infos;
    for (const auto &certificate : certificates) {
        // Null entries are skipped because the description needs a real object.
        if (certificate) {
            infos.insert(crypto::describeCertificate(*certificate));
        }
    }
    return infos;
}

template <class Io>
void jsonIo(Io &io, TokenInfo &info)
{
    io &json::optional(keys::store, info.store) & json::optional(keys::provider, info.provider)
        & json::optional(keys::label, info.label) & json::optional(keys::serial, info.serial)
        & json::optional(keys::model, info.model)
        & json::optional(keys::containers, info.containers)
        & json::optional(keys::certificates, info.certificates);
}

// The template's body is visible only here, so each Io type used elsewhere needs its own
// instantiation.
template void jsonIo(json::Reader &, TokenInfo &);
template void jsonIo(json::Writer &, TokenInfo &);

} // namespace orvalen::plugin::cryptoki
