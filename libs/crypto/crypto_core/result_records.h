#pragma once

#include "crypto/crypto_core/certificate_description.h"
#include "shared/file_info.h"

#include <forward_list>
#include <string>

namespace orvalen::plugin::crypto::format {

/// The reply of "certificateRequest".
struct CertificateResponse
{
    FileInfo container; ///< only "path": the new key's container
    FileInfo request;   ///< "content" and "contentEncoding" of the request text
    std::string exportable;
};

/// The reply of "hash".
struct HashResponse
{
    std::string hash;
    std::string provider;
    std::string algorithm;
};

/// The reply of "signatureV2": the signer's certificate, then the signatures.
struct SignatureResponse
{
    CertificateDescription certificate;
    std::forward_list<FileInfo> signatures;
};

template <class Io>
void jsonIo(Io &io, CertificateResponse &response);
template <class Io>
void jsonIo(Io &io, HashResponse &response);
template <class Io>
void jsonIo(Io &io, SignatureResponse &response);

/// The reply of "signature": one document object per signature, in list order.
std::string signaturesToJson(const std::forward_list<FileInfo> &signatures);

} // namespace orvalen::plugin::crypto::format
