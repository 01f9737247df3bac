#pragma once

// The certificate viewer of the CryptoAPI user interface, as the signing dialog calls it.
// Here the viewer is a modal Qt dialog that shows the certificate's fields and its decoded
// text as plain text. It opens no network connection and gives no trust verdict.

#include "wincrypt/wincrypt_types.h"

#define CRYPTUI_API extern "C" __attribute__((visibility("default")))

/// A window handle: the value of a widget's `winId()`.
typedef void *HWND;

struct CRYPTUI_VIEWCERTIFICATE_STRUCTW
{
    DWORD dwSize; ///< sizeof the structure
    HWND hwndParent; ///< the window the viewer is modal over; none for a free window
    DWORD dwFlags;
    LPCWSTR szTitle; ///< the window title; a default title when null
    PCCERT_CONTEXT pCertContext; ///< the certificate shown
    LPCSTR *rgszPurposes;
    DWORD cPurposes;
    const void *pCryptProviderData;
    BOOL fpCryptProviderDataTrustedUsage;
    DWORD idxSigner;
    DWORD idxCert;
    BOOL fCounterSigner;
    DWORD idxCounterSigner;
    DWORD cStores;
    void **rghStores;
    DWORD cPropSheetPages;
    const void *rgPropSheetPages;
    DWORD nStartPage;
};

typedef CRYPTUI_VIEWCERTIFICATE_STRUCTW *PCRYPTUI_VIEWCERTIFICATE_STRUCTW;
typedef const CRYPTUI_VIEWCERTIFICATE_STRUCTW *PCCRYPTUI_VIEWCERTIFICATE_STRUCTW;

/// Shows the certificate modally and returns when the viewer is closed. Call on the GUI
/// thread of a widget application. FALSE with the last error ERROR_INVALID_PARAMETER for a
/// null or short structure, no certificate context, bytes that are no certificate, or a
/// call off the GUI thread. `pfPropertiesChanged` (optional) is set to FALSE: the viewer
/// changes nothing.
CRYPTUI_API BOOL CryptUIDlgViewCertificateW(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW pCertViewInfo,
                                            BOOL *pfPropertiesChanged);
