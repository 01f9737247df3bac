#pragma once

#include "crypto/crypto_core/csr_creator_params.h"

#include <boost/shared_ptr.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace orvalen::plugin::ssl {

/// A PKCS#10 request for the key, built from the parameters and signed with the key: the PEM
/// text without its BEGIN and END lines (it starts with a line feed, then the base64 lines,
/// each ended by a line feed, then one more line feed). The signature's digest follows the
/// key: GOST R 34.11-2012-512 for a 512-bit GOST key, GOST R 34.11-2012-256 otherwise.
/// Empty parameters give an empty text (and a warning). Throws SslException 50017 for a null
/// key or a failed signature, 50016 when the key is refused, 50018 when the PEM cannot be
/// written, and what the append functions throw.
std::string createCsr(::EVP_PKEY *key, const boost::shared_ptr<crypto::CsrCreatorParams> &params);

// Each adds its part of the parameters to the request. A value OpenSSL refuses raises
// SslException 50014 with a message naming what was refused.

/// The subject entries in order, each a new RDN; the string type is chosen by the entry's
/// OID after its alias is resolved (NumericString for the INN of a person, else UTF8String).
void appendSubject(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params);
/// The Windows version attribute, when the attribute OIDs ask for it.
void appendOsVersion(::X509_REQ *request,
                     const boost::shared_ptr<crypto::CsrCreatorParams> &params);
/// The client information attribute, when the attribute OIDs ask for it.
void appendClientInfo(::X509_REQ *request,
                      const boost::shared_ptr<crypto::CsrCreatorParams> &params);
/// The enrolment provider attribute (the provider's name as a BMPString), when asked for.
void appendCspInfo(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params);
/// The validity name/value pairs, all as values of one attribute; nothing without pairs.
void appendKeysValidity(::X509_REQ *request,
                        const boost::shared_ptr<crypto::CsrCreatorParams> &params);
/// Key usage, extended key usage, certificate policies, the signing tool, the alternative
/// names and the identification kind, added together as the request's extensions; empty
/// pieces of the usage and DNS lists are left out. A DNS name with a non-ASCII byte raises
/// 50014 with the name; a policy that is not a dotted OID raises CryptoException 30041 and an
/// identification kind outside the table 30024, each with the value as message.
void appendExtensions(::X509_REQ *request,
                      const boost::shared_ptr<crypto::CsrCreatorParams> &params);
/// All of the above in this order: subject, OS version, client information, provider,
/// validity, extensions.
void appendAll(::X509_REQ *request, const boost::shared_ptr<crypto::CsrCreatorParams> &params);

/// The extension configuration text of an identification kind: "DER:" and the hexadecimal
/// DER of the kind's number as an INTEGER ("remotecert" gives "DER:020101"). CryptoException
/// 30024 with the kind as message for a kind outside "personal", "remotecert",
/// "remotepassport" and "remotesystem".
std::string identificationKindExtension(const std::string &kind);

/// The OpenSSL key-usage names of the set bits, joined by ","; other bits give nothing.
std::string keyUsageText(int keyUsage);

/// UTF-8 text as the UTF-16 big-endian bytes of a BMPString; SslException 50014 for text
/// that is not well-formed UTF-8.
std::string toBmpString(const std::string &utf8);

} // namespace orvalen::plugin::ssl
