#pragma once

// The project header first: it drops the compatibility macros of the standard header.
#include "crypto/cryptoki/pkcs11.h"
#include "tokenengine/rtengine_p11.h"

namespace orvalen::plugin::cryptoki {

/// The key functions of the token engine library (the one `ssl::ENGINE` loads from the
/// program folder), opened once per process. SslException 50003 when the library or one of
/// its functions is missing.
struct EngineKeys
{
    rt_eng_p11_session_wrap_fn wrapSession = nullptr;
    rt_eng_p11_key_pair_wrap_fn wrapKeyPair = nullptr;
    rt_eng_p11_session_free_fn freeSession = nullptr;
    rt_eng_p11_session_result_fn sessionResult = nullptr;

    static const EngineKeys &get();
};

} // namespace orvalen::plugin::cryptoki
