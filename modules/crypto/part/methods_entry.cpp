// The entry of the Crypto module's working part, looked up by the module after loading it.
#include "crypto_methods.h"
#include "shared/export.h"

#include <boost/log/trivial.hpp>

#include <exception>

extern "C" PLUGIN_EXPORT orvalen::plugin::module::CryptoMethodsPart *orvalen_plugin_crypto_methods()
{
    try {
        return new orvalen::plugin::module::CryptoMethods();
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(error) << "crypto: the working part cannot be set up: " << e.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "crypto: the working part cannot be set up";
    }
    return nullptr;
}
