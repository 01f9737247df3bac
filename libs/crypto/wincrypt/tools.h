#pragma once

#include "crypto/crypto_core/forward.h"
#include "wincrypt/wincrypt_types.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <cstdint>
#include <istream>
#include <string>

namespace orvalen::plugin::wincrypt {

class Certificate;

namespace tools {

/// Feeds the whole stream, from its beginning, into a CryptoAPI message in pieces of 4096
/// bytes, the last one marked final (an empty stream gives one empty final piece). Answers
/// true; SystemException when the message refuses a piece.
bool read(::HCRYPTMSG message, std::istream &data);

/// A 4-byte message parameter; SystemException when it cannot be read.
DWORD param(::HCRYPTMSG message, DWORD paramType);

/// A signer's CERT_INFO (issuer and serial number; the first signer unless given), in a
/// buffer that must be kept while the structure is used; SystemException when it is missing.
std::string certInfo(::HCRYPTMSG message, DWORD signer = 0);

/// A signer's certificate as the message carries it; null when the message does not carry
/// it. SystemException when the message's certificates cannot be read.
boost::shared_ptr<Certificate> certificate(::HCRYPTMSG message, DWORD signer = 0);

/// Whether a CMS signature (attached, or detached with its content) is valid: it has at least
/// one signer and every signer entry's signature (each checked by its index, so that several
/// entries of one certificate are each checked) is valid for the certificate the message
/// carries.
/// With `expected`, that certificate (same DER) must also be among the signers; the log
/// says which signer it is, or that it is none.
/// Never throws: every failure is logged and answers false.
bool verify(std::istream &signature,
            boost::optional<std::istream &> content,
            const boost::shared_ptr<crypto::ICertificate> &expected = nullptr);

/// The certificate's private key, proven by signing a short text. CryptoException 30001
/// (after a warning) when CryptoAPI refuses the key; other errors (a cancelled password,
/// an unknown provider) pass through.
boost::shared_ptr<crypto::IPrivateKey>
privateKey(const boost::shared_ptr<crypto::ICertificate> &certificate);

/// Whether the certificate is signed with a GOST signature algorithm and holds a GOST key;
/// true without a certificate. Logs a warning for what it refuses; never throws.
bool isSupported(const boost::shared_ptr<crypto::ICertificate> &certificate);

/// Sets the certificate's friendly name (UTF-8 text) on its context; false for an empty
/// name, and false with a warning when CryptoAPI refuses it.
bool setFriendlyName(PCCERT_CONTEXT certificate, boost::string_view name);

} // namespace tools

/// The context's container name as the provider reports it (Windows-1251): the unique name,
/// else the plain one; empty when it has none.
std::string containerName(::HCRYPTPROV provider);

/// Deletes a key container with its keys; false when the provider refuses. Never throws.
bool deleteContainer(const std::wstring &provider, const std::wstring &container, DWORD type);

/// The context's provider type; 0 when it cannot be read.
DWORD providerType(::HCRYPTPROV provider);

/// A Windows FILETIME as a time in whole seconds.
boost::posix_time::ptime toPtime(const FILETIME &time);

/// A time in whole seconds as a FILETIME value (100-nanosecond ticks since 1601).
std::uint64_t toFileTime(const boost::posix_time::ptime &time);

/// The client information attribute value of certificate requests: SEQUENCE { INTEGER 5,
/// UTF8String machine, UTF8String user, UTF8String process }. SystemException when
/// CryptoAPI cannot encode it.
std::string requestClientInfo();

} // namespace orvalen::plugin::wincrypt
