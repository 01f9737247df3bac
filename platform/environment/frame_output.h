#pragma once

// Standard output carries only native-messaging frames. At start-up the host moves the real
// standard output to a private descriptor for the transport and points descriptor 1 at
// standard error, so that nothing any library prints can corrupt the frame stream. The
// descriptor is one per process, shared by the host and the transport module.

#define PLUGIN_FRAME_API __attribute__((visibility("default")))

extern "C" {

/// Moves standard output to a private close-on-exec descriptor and points descriptor 1 at
/// descriptor 2. Answers the private descriptor; later calls answer the same one. -1 when the
/// descriptor cannot be duplicated (standard output is then left as it was).
PLUGIN_FRAME_API int plugin_reserve_frame_output(void);

/// The descriptor frames are written to: the reserved one, else 1.
PLUGIN_FRAME_API int plugin_frame_output(void);

} // extern "C"
