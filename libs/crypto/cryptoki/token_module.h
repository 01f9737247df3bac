#pragma once

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "shared/config.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/throw_exception.hpp>

#include <string>

namespace orvalen::plugin::cryptoki {

/// The run-time descriptor of a token module: a new record on every call, state "loaded",
/// no methods, dependencies or provider.
boost::shared_ptr<format::Config> tokenModuleDescriptor(const std::string &type,
                                                        const std::string &description);

/// The module's library wrapper; whatever stops it being made (above all a missing library
/// file) becomes `CryptoException` 30042 with `message`.
template <class Wrapper>
boost::shared_ptr<ICryptoki> makeCryptoki(const char *message)
{
    try {
        return boost::make_shared<Wrapper>();
    } catch (...) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30042)
                              << crypto::exception::Message_(message));
    }
}

} // namespace orvalen::plugin::cryptoki
