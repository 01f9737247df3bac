#pragma once

#include "crypto/crypto_core/client_info.h"

#include <ostream>
#include <string>

namespace orvalen::plugin::crypto::tools {

// The client information of the running process and its user-agent record.

/// The record of the running process: the user name (USER, else LOGNAME, else the password
/// database), an empty domain, the host name and the program's file name. Never raises; a
/// value that cannot be found is empty.
ClientInfo clientInfo();

/// Builds the record from raw values: with a domain other than empty or "(none)" the user
/// becomes "<domain>\<user>" and the machine "<machine>.<domain in lower case>".
ClientInfo
makeClientInfo(std::string domain, std::string user, std::string machine, std::string process);

/// The kernel's version as four decimal numbers joined by full stops ("6.1.0.13"); missing
/// numbers are 0, and "0.0.0.0" when it cannot be read.
std::string osVersion();

/// Reads up to four leading version numbers of a release text ("6.1.0-13-amd64" gives
/// "6.1.0.13"), padding with 0.
std::string dottedVersion(const std::string &release);

/// Writes the user-agent record: compact JSON {"user":...,"pc":...,"process":...}.
void writeUserAgent(std::ostream &out, const ClientInfo &info);

} // namespace orvalen::plugin::crypto::tools
