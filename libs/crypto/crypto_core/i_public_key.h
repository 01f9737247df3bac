#pragma once

#include "shared/export.h"

#include <boost/core/noncopyable.hpp>

#include <string>

namespace orvalen::plugin::crypto {

/// A public key: algorithm OID, parameter-set OID and key octets.
class PLUGIN_EXPORT IPublicKey : private boost::noncopyable
{
public:
    virtual ~IPublicKey() = default;

    virtual const std::string &algorithm() = 0;
    virtual const std::string &parameters() = 0;
    virtual const std::string &value() = 0;
};

} // namespace orvalen::plugin::crypto
