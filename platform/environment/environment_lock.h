#pragma once

// One lock over the process environment, shared by every deliverable loaded into the
// process (the host and each module), so that a group of reads or writes of related
// variables is seen whole by other threads.

#define PLUGIN_ENV_API __attribute__((visibility("default")))

extern "C" {

PLUGIN_ENV_API void plugin_environment_lock(void);

PLUGIN_ENV_API void plugin_environment_unlock(void);

} // extern "C"
