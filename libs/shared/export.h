#pragma once

/// Marks a class whose identity crosses deliverables (exceptions caught by type in another
/// library, the module base class and interfaces); everything else stays hidden.
#define PLUGIN_EXPORT __attribute__((visibility("default")))
