#pragma once

#include "crypto/crypto_core/forward.h"
#include "shared/export.h"

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::crypto {

/// Makes a key pair in a new container and a PKCS#10 request for it.
class PLUGIN_EXPORT ICsrCreator : private boost::noncopyable
{
public:
    struct Result
    {
        std::string request;
        std::string container;
        std::string publicKey;
        bool exportable = true;
    };

    virtual boost::shared_ptr<Result>
    operator()(const boost::shared_ptr<CsrCreatorParams> &params) const = 0;
    virtual ~ICsrCreator() = default;
};

} // namespace orvalen::plugin::crypto
