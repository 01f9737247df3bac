#pragma once

#include "shared/export.h"

#include <boost/exception/exception.hpp>

#include <stdexcept>
#include <string>

namespace orvalen::plugin::network::exception {

/// A failed HTTP exchange: connection, name resolution, TLS, a refused URL. Not one of the
/// system's exceptions: it leaves the last-error store alone.
class PLUGIN_EXPORT NetworkError
    : public std::runtime_error
    , public boost::exception
{
public:
    explicit NetworkError(const std::string &message);
    ~NetworkError() override;
};

/// The time limit passed before the reply was complete.
class PLUGIN_EXPORT TimeoutError : public NetworkError
{
public:
    TimeoutError();
    ~TimeoutError() override;
};

/// The server answered with a status other than 200; the status is kept for the catcher.
class PLUGIN_EXPORT HttpError : public NetworkError
{
public:
    explicit HttpError(int status);
    ~HttpError() override;

    int status() const { return status_; }

private:
    int status_;
};

} // namespace orvalen::plugin::network::exception
