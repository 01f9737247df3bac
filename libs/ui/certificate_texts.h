#pragma once

#include "crypto/crypto_core/i_certificate.h"

#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::ui {

/// The owner of a certificate as plain lines: the common name and the surname with the given
/// name, one line when they agree or one is missing; `shorten` cuts each part longer than 65
/// characters to 64 and "...". None for a null certificate.
QStringList ownerLines(const boost::shared_ptr<crypto::ICertificate> &certificate, bool shorten);

/// The owner lines as UTF-8 HTML, the certificate's texts escaped (a two-line owner as two
/// blocks). Empty for a null certificate.
std::string ownerText(const boost::shared_ptr<crypto::ICertificate> &certificate, bool shorten);

/// Owner lines (as `ownerLines` gives them) as HTML, each line escaped.
QString ownerHtml(const QStringList &lines);

/// The serial number in upper-case hexadecimal, most significant byte first.
std::string serialText(const boost::shared_ptr<crypto::ICertificate> &certificate);

/// The validity period in local time, "dd.MM.yyyy hh:mm", from and to joined by " - " (own
/// edition) or " -\n" (portal edition).
std::string validityText(const boost::shared_ptr<crypto::ICertificate> &certificate);

/// The same with the separator given, for either edition.
std::string validityText(const boost::shared_ptr<crypto::ICertificate> &certificate,
                         const std::string &separator);

} // namespace orvalen::plugin::ui
