#pragma once

#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/framework/XSECProvider.hpp>

#include <memory>

namespace orvalen::plugin::xml::internal {

/// Releases a signature made by the library provider on every way out: the provider does not
/// free the signatures it made.
struct SignatureRelease
{
    XSECProvider *library;

    void operator()(DSIGSignature *signature) const { library->releaseSignature(signature); }
};

using ProvidedSignature = std::unique_ptr<DSIGSignature, SignatureRelease>;

} // namespace orvalen::plugin::xml::internal
