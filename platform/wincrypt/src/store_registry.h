#pragma once

#include "certificate_store.h"

#include <memory>

namespace orvalen::plugin::wincrypt::standin {

/// The open store handles.
class StoreRegistry final
{
public:
    static HCERTSTORE open(const std::shared_ptr<CertificateStore> &store);

    /// The store of an open handle or of a context's store pointer; E_INVALIDARG otherwise.
    static std::shared_ptr<CertificateStore> find(HCERTSTORE handle);

    static void close(HCERTSTORE handle);
};

} // namespace orvalen::plugin::wincrypt::standin
