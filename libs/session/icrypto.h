#pragma once

#include "shared/export.h"

#include <QtPlugin>

namespace orvalen::plugin::module {

/// Marks the Crypto module.
class PLUGIN_EXPORT ICrypto
{
public:
    virtual ~ICrypto();
};

} // namespace orvalen::plugin::module

Q_DECLARE_INTERFACE(orvalen::plugin::module::ICrypto, "plugin.ICrypto")
