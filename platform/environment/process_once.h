#pragma once

// Events that the process tells once, whichever deliverable (the host or a module, each with
// its own statics) meets them first: a refused folder is logged once, not once per library.

#include "environment/environment_lock.h"

extern "C" {

/// Nonzero for the first call with `key` in the process, zero afterwards; thread-safe.
PLUGIN_ENV_API int plugin_first_in_process(const char *key);

} // extern "C"
