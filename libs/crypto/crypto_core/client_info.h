#pragma once

#include <string>

namespace orvalen::plugin::crypto {

/// The user, computer and program on whose behalf the host works, as certificate requests
/// carry it: domain, user and machine in UTF-8, the program's file name.
struct ClientInfo
{
    std::string domain;
    std::string user;
    std::string machine;
    std::string process;
};

} // namespace orvalen::plugin::crypto
