#pragma once

#include <openssl/engine.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstddef>

struct rt_eng_p11_session
{
    CK_FUNCTION_LIST *functions = nullptr;
    CK_SESSION_HANDLE session = 0;
    std::atomic<long> references{1};
    std::atomic<CK_RV> lastFailure{CKR_OK};
};

/// A file to which each engine call appends one line (event and process; no key material).
#define TOKENENGINE_TRACE_VARIABLE "ORVALEN_TOKENENGINE_TRACE"

namespace orvalen::plugin::tokenengine {

/// Appends "rtengine pid=<pid> <event>" to the trace file, when one is named.
void trace(const char *event) noexcept;

/// A private key on the token as the engine's signing methods see it.
struct WrappedKey
{
    rt_eng_p11_session *session = nullptr;
    CK_OBJECT_HANDLE privateKey = 0;
    CK_MECHANISM_TYPE mechanism = 0;
    std::size_t signatureSize = 0;
};

/// A new engine (one structural reference) over Debian's GOST engine: its digests, ciphers
/// and key formats, with GOST key signing that goes to the token for wrapped keys. Null when
/// the GOST engine cannot be started.
ENGINE *makeEngine();

/// The engine of the current load, without a new reference; null when none is loaded.
ENGINE *currentEngine();

/// The wrapped key a GOST EVP_PKEY carries; null for an ordinary key.
const WrappedKey *wrappedGostKey(const EVP_PKEY *key);

/// Signs prepared input (a digest, or a DigestInfo for RSA) with C_Sign on the key's session:
/// the OpenSSL sign convention (a null output asks for the size); 1 on success, else 0 with
/// the token's result kept in the session wrapper.
int signOnToken(const WrappedKey &key,
                unsigned char *signature,
                std::size_t *signatureLength,
                const unsigned char *input,
                std::size_t inputLength);

} // namespace orvalen::plugin::tokenengine
