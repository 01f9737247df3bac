#pragma once

#include <openssl/engine.h>

// The entry points of the token engine library, as its users import them by name.
extern "C" {

/// Loads the engine; 0 on failure. Every successful call must be paired with one
/// `rt_eng_unload_engine`.
typedef int (*rt_eng_load_engine_fn)();

/// The loaded engine with one structural reference for the caller (released with
/// `ENGINE_free`); null when no engine is loaded.
typedef ENGINE *(*rt_eng_get0_engine_fn)();

/// Undoes one `rt_eng_load_engine`; 0 when nothing was loaded.
typedef int (*rt_eng_unload_engine_fn)();

int rt_eng_load_engine();
ENGINE *rt_eng_get0_engine();
int rt_eng_unload_engine();
}
