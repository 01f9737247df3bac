#pragma once

#include <boost/optional.hpp>

#include <cstdint>
#include <string>

namespace orvalen::plugin::module::csr {

/// One recorded certificate request: where the key of a public key lives.
struct Row
{
    std::string publicKey; ///< upper-case hexadecimal, bytes in reverse order
    int providerType = 0;
    std::string providerName; ///< UTF-8
    std::string container;    ///< UTF-8
    std::string request;      ///< base64 without line breaks
    bool exportable = false;
};

/// Where a recorded key lives.
struct Location
{
    unsigned providerType = 0;
    std::wstring providerName;
    std::string container; ///< UTF-8
};

/// The public key text of the csrData table: upper-case hexadecimal, bytes in reverse order.
std::string publicKeyText(const std::string &publicKeyBytes);

/// Opens csr.db on Qt's default connection and makes sure the csrData table exists. A file
/// that cannot be opened, or is no database, is logged and left as it is.
void open();

/// Adds one row (every value bound). Logs the outcome; throws only std::exception from
/// outside Qt (a missing data directory).
void record(const Row &row);

/// The oldest row whose public key begins the given key text and whose container is not
/// empty; none when there is no such row or the store cannot be read.
boost::optional<Location> lookUp(const std::string &publicKeyText);

/// Closes and removes Qt's default connection, when there is one.
void close();

} // namespace orvalen::plugin::module::csr
