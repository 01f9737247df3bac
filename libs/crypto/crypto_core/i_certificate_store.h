#pragma once

#include "crypto/crypto_core/forward.h"
#include "shared/export.h"

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <set>
#include <string>

namespace orvalen::plugin::crypto {

/// A certificate store: a system store, a memory store over a provider's containers, or a
/// token device.
class PLUGIN_EXPORT ICertificateStore : private boost::noncopyable
{
public:
    enum Type {
        System = 0,
        Memory = 2,
        Device = 3,
    };

    virtual ~ICertificateStore() = default;

    virtual std::set<boost::shared_ptr<ICertificate>> certificates() = 0;
    virtual boost::shared_ptr<ICertificate> findCertificate(const ICertificate &certificate) = 0;
    virtual void addCertificate(const ICertificate &certificate) const = 0;
    virtual bool deleteCertificate(const ICertificate &certificate) const = 0;
    virtual const std::string &name() = 0;
    virtual int type() = 0;
};

} // namespace orvalen::plugin::crypto
