#pragma once

#include "certificate_block.h"

#include <memory>

namespace orvalen::plugin::wincrypt::standin {

/// The contexts handed to callers, so that a pointer given back is checked before use.
class ContextRegistry final
{
public:
    /// Hands a reference to a caller and answers the context pointer.
    static PCCERT_CONTEXT hand(const std::shared_ptr<CertificateBlock> &block);

    /// The block of a context a caller holds; E_INVALIDARG for any other pointer.
    static std::shared_ptr<CertificateBlock> find(PCCERT_CONTEXT context);

    /// Drops a caller's reference.
    static void release(PCCERT_CONTEXT context);
};

} // namespace orvalen::plugin::wincrypt::standin
