#pragma once

// The shell-folder query of the Windows shell, for Linux. Each folder the system asks for maps
// onto a per-user folder:
//   CSIDL_APPDATA        $XDG_DATA_HOME, else $HOME/.local/share
//   CSIDL_COMMON_APPDATA the same per-user folder (a folder shared by all users is not safe here)
//   CSIDL_SYSTEM         the root folder of the CryptoAPI stand-in: $ORVALEN_WINCRYPT_ROOT,
//                        else the folder "orvalen-wincrypt" of the per-user data folder
// As on Windows, where these folders always exist, a missing folder is created (mode 0700).
// Paths are written as wide text (UTF-32 here), decoded from the UTF-8 of the environment.

#include <cstdint>

#ifndef MAX_PATH
// Room for any Linux path (PATH_MAX), not the 260 characters of Windows.
#define MAX_PATH 4096
#endif

#define CSIDL_APPDATA 0x001a
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_SYSTEM 0x0025

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

#ifndef S_OK
#define S_OK ((std::int32_t)0)
#endif
#ifndef E_FAIL
#define E_FAIL ((std::int32_t)0x80004005)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((std::int32_t)0x80070057)
#endif

#define PLUGIN_WINAPI_EXPORT __attribute__((visibility("default")))

extern "C" {

/// Writes the folder `csidl` names into `path`, a buffer of MAX_PATH wide characters, with a
/// terminating zero. `owner` and `token` are accepted and ignored; `flags` may name the default
/// or the current location, which are the same here. Returns S_OK, E_INVALIDARG for an
/// unknown folder or a null buffer, or E_FAIL when the folder cannot be determined, does not
/// fit or cannot be created (the buffer then holds an empty text).
PLUGIN_WINAPI_EXPORT std::int32_t
SHGetFolderPathW(void *owner, int csidl, void *token, std::uint32_t flags, wchar_t *path);

} // extern "C"
