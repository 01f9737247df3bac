#pragma once

#include "crypto/crypto_core/i_certificate_store.h"
#include "shared/export.h"

#include <boost/shared_ptr.hpp>

#include <string>
#include <unordered_map>

namespace orvalen::plugin::cryptoki {

struct Device;

/// The certificate store of one token. It takes a snapshot of the token's certificates when
/// it is made and keeps it in step with what is added and deleted through it; a certificate
/// is known by its issuer and serial number. Used by one request thread.
class PLUGIN_EXPORT DeviceCertificateStore final : public crypto::ICertificateStore
{
public:
    explicit DeviceCertificateStore(const boost::shared_ptr<cryptoki::Device> &device);
    ~DeviceCertificateStore() override;

    /// The token's certificates, asked anew on every call.
    std::set<boost::shared_ptr<crypto::ICertificate>> certificates() override;
    /// The snapshot's copy of a certificate with the same issuer and serial; null if none.
    boost::shared_ptr<crypto::ICertificate>
    findCertificate(const crypto::ICertificate &certificate) override;
    /// Writes the certificate unless the store or the token already holds it (any copy on
    /// the token, whatever its key); what the token answers is checked before the snapshot
    /// takes it, so a failed write raises and caches nothing: the token's exception, or
    /// CryptoException 30043 when the token has no library to write with.
    void addCertificate(const crypto::ICertificate &certificate) const override;
    /// False without a token call when the snapshot lacks the certificate; otherwise the
    /// token's answer, the snapshot dropping it on true.
    bool deleteCertificate(const crypto::ICertificate &certificate) const override;
    /// The device id.
    const std::string &name() override;

    int type() override { return ICertificateStore::Device; }

private:
    void enter(const crypto::ICertificate &certificate) const;

    boost::shared_ptr<cryptoki::Device> device;
    /// Keyed by issuer name and serial number as canonical DER.
    mutable std::unordered_map<std::string, boost::shared_ptr<crypto::ICertificate>> cache;
};

} // namespace orvalen::plugin::cryptoki
