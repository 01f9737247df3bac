#pragma once

#include "shared/export.h"

#include <QtPlugin>

namespace orvalen::plugin::module {

/// Marks the System module.
class PLUGIN_EXPORT ISystem
{
public:
    virtual ~ISystem();
};

} // namespace orvalen::plugin::module

Q_DECLARE_INTERFACE(orvalen::plugin::module::ISystem, "plugin.ISystem")
