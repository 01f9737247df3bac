#pragma once

// What the stand-in adds to the CryptoAPI surface: its root folder, the installed-provider
// list, the password prompt that the providers use for locked keys, and the set-up calls of
// the admin command. Texts here are UTF-8, not Windows-1251.

#include "wincrypt/wincrypt_types.h"

/// Environment variable naming the root folder when no setting is made.
#define STANDIN_ROOT_VARIABLE "ORVALEN_WINCRYPT_ROOT"

/// Sets the root folder for this process (UTF-8 path); null returns to the environment
/// variable, else "$XDG_DATA_HOME/orvalen-wincrypt" (~/.local/share when unset).
WINCRYPT_API BOOL StandInSetRootFolder(LPCSTR pszPath);

/// The root folder in use, size-then-data, zero-terminated UTF-8.
WINCRYPT_API BOOL StandInGetRootFolder(LPSTR pszPath, DWORD *pcbPath);

/// The path of the installed-provider list under the root folder (whether it exists or not).
WINCRYPT_API BOOL StandInGetProviderListPath(LPSTR pszPath, DWORD *pcbPath);

/// What the prompt is asked for.
#define STANDIN_PROMPT_UNLOCK 1u       ///< the password of an existing key container
#define STANDIN_PROMPT_NEW_PASSWORD 2u ///< a password for a container that gets its first key

struct STANDIN_PROMPT_INFO
{
    DWORD dwReason;         ///< STANDIN_PROMPT_UNLOCK or STANDIN_PROMPT_NEW_PASSWORD
    LPCSTR pszProvider;     ///< provider name, UTF-8
    LPCSTR pszContainer;    ///< container name, UTF-8
    DWORD dwFailedAttempts; ///< wrong passwords given for this context so far
};

/// Asks a person for a password. Writes the zero-terminated UTF-8 password into pszPassword
/// (cchPassword bytes) and answers ERROR_SUCCESS, or answers ERROR_CANCELLED. An empty answer
/// to STANDIN_PROMPT_NEW_PASSWORD leaves the container without a password. The callback runs
/// on the thread that uses the key; it must not call back into the stand-in.
typedef DWORD (*STANDIN_PASSWORD_PROMPT)(const STANDIN_PROMPT_INFO *pInfo,
                                         LPSTR pszPassword,
                                         DWORD cchPassword,
                                         void *pvContext);

/// Registers the process's prompt (null removes it). Without a prompt, a locked key that is
/// used in a context that is not silent fails with ERROR_CANCELLED.
WINCRYPT_API void StandInSetPasswordPrompt(STANDIN_PASSWORD_PROMPT pfnPrompt, void *pvContext);

/// Key algorithms a provider generates.
#define STANDIN_KEY_GOST2001 1u
#define STANDIN_KEY_GOST2012_256 2u
#define STANDIN_KEY_GOST2012_512 3u
#define STANDIN_KEY_RSA 4u

/// A provider to install. pszAlgorithms may be null: the algorithms then follow from the key
/// algorithm. Otherwise it lists "id:bits:name" items separated by ";" (id in hex or decimal).
/// pszStorage names the container folder; providers with the same storage share containers
/// (null: the provider's own).
struct STANDIN_PROVIDER_INFO
{
    LPCSTR pszName;
    DWORD dwProvType;
    DWORD dwVersion; ///< PP_VERSION: major in bits 8 to 15, minor in bits 0 to 7
    DWORD dwKeyAlgorithm;
    LPCSTR pszAlgorithms;
    LPCSTR pszStorage;
};

/// Adds a provider to the installed list, or replaces the entry of the same name.
WINCRYPT_API BOOL StandInInstallProvider(const STANDIN_PROVIDER_INFO *pInfo);

/// Removes a provider from the installed list; its containers stay on disk.
WINCRYPT_API BOOL StandInRemoveProvider(LPCSTR pszName);

/// Puts an existing private key (unencrypted PKCS#8, DER or PEM) into the context's container
/// under the key spec; the container's password, when it has one, protects it as for a
/// generated key.
WINCRYPT_API BOOL StandInImportPrivateKey(
    HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE *pbKey, DWORD cbKey, HCRYPTKEY *phKey);
