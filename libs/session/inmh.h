#pragma once

#include "shared/export.h"

#include <QtPlugin>

namespace orvalen::plugin::module {

/// Marks the native-messaging transport module.
class PLUGIN_EXPORT INmh
{
public:
    virtual ~INmh();
};

} // namespace orvalen::plugin::module

Q_DECLARE_INTERFACE(orvalen::plugin::module::INmh, "plugin.INmh")
