#pragma once

#include "wincrypt/wincrypt.h"

#include <memory>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// The memory behind one PCCERT_CHAIN_CONTEXT: the context (first member, so the pointer
/// callers hold is the block's address), its one simple chain, the elements and the
/// certificate contexts they hold, which are released with the block.
class CertificateChain final
{
public:
    /// Builds the chain of a certificate at a time (seconds since 1970) from local data.
    static std::unique_ptr<CertificateChain>
    build(PCCERT_CONTEXT certificate, long long time, HCERTSTORE additional);

    ~CertificateChain();

    CertificateChain(const CertificateChain &) = delete;
    CertificateChain &operator=(const CertificateChain &) = delete;

    const CERT_CHAIN_CONTEXT *context() const { return &context_; }

private:
    CertificateChain() = default;

    CERT_CHAIN_CONTEXT context_{};
    CERT_SIMPLE_CHAIN simple_{};
    PCERT_SIMPLE_CHAIN chains_[1]{};
    std::vector<CERT_CHAIN_ELEMENT> elements_;
    std::vector<PCERT_CHAIN_ELEMENT> elementPointers_;
};

} // namespace orvalen::plugin::wincrypt::standin
