#pragma once

#include "shared/file_info.h"

#include <map>
#include <set>
#include <string>

namespace orvalen::plugin::crypto::format {

/// Field name to pattern, the listing filters.
using FieldPatterns = std::map<std::string, std::string>;

/// The request of "providers": only the optional "fields".
struct Providers
{
    FieldPatterns fields;
};

/// The request of "certificates".
struct Certificates
{
    std::string store;
    std::string validCertificates; ///< read and unused: validity is the "cert_validity" option
    FieldPatterns fields;
};

/// The request of "tokens".
struct Tokens
{
    std::string store;
    FieldPatterns fields;
};

/// The request of "certificateFields".
struct CertificateFields
{
    std::string store;
    FileInfo certificate;
    std::set<std::string> fields;
};

/// The request of "addCertificate".
struct AddCertificate
{
    FileInfo certificate;
    std::string container;
    std::string store;
    std::string friendlyName;
};

/// The request of "deleteCertificate".
struct DeleteCertificate
{
    FileInfo certificate;
    std::string store;
};

/// The request of "hash".
struct Hash
{
    FileInfo certificate;
    FileInfo file;
    std::string provider;
    std::string algorithm;
};

/// The request of "normalize".
struct Normalize
{
    FileInfo file;
    std::string algorithm;
};

template <class Io>
void jsonIo(Io &io, Providers &request);
template <class Io>
void jsonIo(Io &io, Certificates &request);
template <class Io>
void jsonIo(Io &io, Tokens &request);
template <class Io>
void jsonIo(Io &io, CertificateFields &request);
template <class Io>
void jsonIo(Io &io, AddCertificate &request);
template <class Io>
void jsonIo(Io &io, DeleteCertificate &request);
template <class Io>
void jsonIo(Io &io, Hash &request);
template <class Io>
void jsonIo(Io &io, Normalize &request);

} // namespace orvalen::plugin::crypto::format
