#pragma once

#include "shared/export.h"

#include <boost/core/noncopyable.hpp>
#include <boost/utility/string_view.hpp>

#include <istream>
#include <string>

namespace orvalen::plugin::crypto {

/// A digest computation, optionally tied to a certificate's key.
class PLUGIN_EXPORT IHash : private boost::noncopyable
{
public:
    virtual ~IHash() = default;

    /// Reads the stream to its end and answers the digest octets.
    virtual std::string create(std::istream &data) = 0;

    /// A signature of the digest made by `create`.
    virtual std::string sign() = 0;
    virtual bool verify(boost::string_view signature) = 0;
};

} // namespace orvalen::plugin::crypto
