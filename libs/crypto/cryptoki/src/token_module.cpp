/*
 * Builds a new module descriptor on each call, with the caller's type and description and a fixed
 * "loaded" state and format.
 */
#include "crypto/cryptoki/token_module.h"

namespace orvalen::plugin::cryptoki {

boost::shared_ptr<format::Config> tokenModuleDescriptor(const std::string &type,
                                                        const std::string &description)
{
    auto config = boost::make_shared<format::Config>();
    config->type = type;
    config->description = description;
    config->state = "loaded";
    config->format = {"module", "1.3.12.0", "plugin"};
    return config;
}

} // namespace orvalen::plugin::cryptoki
