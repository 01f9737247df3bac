#pragma once

// The soft token: a PKCS#11 module that presents file-backed tokens with the models of the
// hardware tokens the host supports. Callers load it like a vendor library and reach it only
// through C_GetFunctionList; this header adds the vendor-defined numbers of the GOST R
// 34.10-2012 and 34.11-2012 mechanisms and key types that those tokens use, and the names of
// its configuration.

#include <p11-kit/pkcs11.h>

/// Base of the vendor-defined GOST numbers shared by the Russian token vendors.
#define CK_VENDOR_PKCS11_RU_TEAM (CKM_VENDOR_DEFINED | 0x54321000UL)

/// GOST R 34.10-2012 512-bit keys (256-bit keys use the standard CKK_GOSTR3410).
#define CKK_GOSTR3410_512 (CK_VENDOR_PKCS11_RU_TEAM | 0x003UL)

/// GOST R 34.10-2012 512-bit key pair generation.
#define CKM_GOSTR3410_512_KEY_PAIR_GEN (CK_VENDOR_PKCS11_RU_TEAM | 0x005UL)

/// GOST R 34.10-2012 512-bit signature of a 64-byte digest.
#define CKM_GOSTR3410_512 (CK_VENDOR_PKCS11_RU_TEAM | 0x006UL)

/// GOST R 34.10-2012 512-bit signature with the GOST R 34.11-2012 512-bit digest.
#define CKM_GOSTR3410_WITH_GOSTR3411_12_512 (CK_VENDOR_PKCS11_RU_TEAM | 0x007UL)

/// GOST R 34.10-2012 256-bit signature with the GOST R 34.11-2012 256-bit digest.
#define CKM_GOSTR3410_WITH_GOSTR3411_12_256 (CK_VENDOR_PKCS11_RU_TEAM | 0x008UL)

/// GOST R 34.11-2012 digests, 256 and 512 bits.
#define CKM_GOSTR3411_12_256 (CK_VENDOR_PKCS11_RU_TEAM | 0x012UL)
#define CKM_GOSTR3411_12_512 (CK_VENDOR_PKCS11_RU_TEAM | 0x013UL)

/// The environment variable that names the root folder of the tokens. Without it the root is
/// "orvalen-softtoken" in the per-user data folder ($XDG_DATA_HOME, else ~/.local/share).
#define SOFTTOKEN_ROOT_VARIABLE "ORVALEN_SOFTTOKEN_ROOT"

/// The environment variable that names the call trace: a file to which every call appends one
/// line (library file name, process, function, handles, flags, mechanism numbers, attribute
/// types, result; never a PIN, key or attribute value).
#define SOFTTOKEN_TRACE_VARIABLE "ORVALEN_SOFTTOKEN_TRACE"

/// The environment variable that names the file of injected results, read again on every
/// call: a matching call returns the given result without acting.
#define SOFTTOKEN_INJECT_VARIABLE "ORVALEN_SOFTTOKEN_INJECT"

/// The file name of the module in the build's and the installation's program folder.
#define SOFTTOKEN_LIBRARY_NAME "libplugin_softtoken.so"
