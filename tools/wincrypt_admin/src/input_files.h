#pragma once

#include <string>

namespace orvalen::plugin::wincrypt::admin {

/// The bytes of a key file given to create-container: a regular file of at most 1 MiB that
/// holds no encrypted key. Throws std::runtime_error naming the file and what is wrong with it.
std::string readKeyFile(const std::string &path);

/// The DER form of a certificate file, PEM or DER. Throws std::runtime_error naming the file
/// when it cannot be read or holds no X.509 certificate.
std::string readCertificateFile(const std::string &path);

/// A name as a message quotes it; a long one is cut, with its length in bytes.
std::string quoteName(const std::string &name);

} // namespace orvalen::plugin::wincrypt::admin
