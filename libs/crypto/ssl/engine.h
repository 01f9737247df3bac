#pragma once

#include "crypto/ssl/scoped_handle.h"

#include <openssl/engine.h>

namespace orvalen::plugin::ssl {

/// The token engine made OpenSSL's default for the life of the object. The engine library
/// is loaded by absolute path from the program folder. Objects that live at the same time
/// share one loaded engine: the first loads it and makes it the default, the last one
/// unloads it. Load failures raise `exception::SslException` 50002, 50003, 50005 or 50006;
/// an unload failure (50004) is logged, never thrown.
class ENGINE final : public scoped_handle<::ENGINE *>
{
public:
    ENGINE();
};

} // namespace orvalen::plugin::ssl
