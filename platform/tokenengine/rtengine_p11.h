#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

// The PKCS#11 entry points of the token engine library: token key pairs as EVP_PKEYs.
extern "C" {

/// An open PKCS#11 session as the engine's keys use it.
typedef struct rt_eng_p11_session rt_eng_p11_session;

/// Wraps an open, logged-in session of the library; the two further arguments are reserved
/// (0). The caller keeps the session open while the wrapper or a key made from it is used.
typedef rt_eng_p11_session *(*rt_eng_p11_session_wrap_fn)(CK_FUNCTION_LIST *functions,
                                                          CK_SESSION_HANDLE session,
                                                          unsigned long reserved1,
                                                          unsigned long reserved2);

/// A key pair of the wrapped session as an EVP_PKEY (owned by the caller) that carries the
/// token's public key and signs by C_Sign: GOST R 34.10-2012 256 and 512 bit keys (the engine
/// must be loaded and default) and RSA keys (PKCS #1 v1.5). Null for other key types or when
/// the public key cannot be read.
typedef EVP_PKEY *(*rt_eng_p11_key_pair_wrap_fn)(rt_eng_p11_session *session,
                                                 CK_OBJECT_HANDLE privateKey,
                                                 CK_OBJECT_HANDLE publicKey);

/// Releases the caller's reference to the wrapper; keys made from it keep their own.
typedef void (*rt_eng_p11_session_free_fn)(rt_eng_p11_session *session);

/// The result of the last token call of the wrapper that failed (CKR_OK when none did), so
/// that a failed signature can report what the token answered.
typedef CK_RV (*rt_eng_p11_session_result_fn)(const rt_eng_p11_session *session);

rt_eng_p11_session *rt_eng_p11_session_wrap(CK_FUNCTION_LIST *functions,
                                            CK_SESSION_HANDLE session,
                                            unsigned long reserved1,
                                            unsigned long reserved2);
EVP_PKEY *rt_eng_p11_key_pair_wrap(rt_eng_p11_session *session,
                                   CK_OBJECT_HANDLE privateKey,
                                   CK_OBJECT_HANDLE publicKey);
void rt_eng_p11_session_free(rt_eng_p11_session *session);
CK_RV rt_eng_p11_session_result(const rt_eng_p11_session *session);
}
