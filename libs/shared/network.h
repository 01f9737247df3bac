#pragma once

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/utility/string_view.hpp>

#include <string>

namespace orvalen::plugin::network {

/// Sends one HTTP POST of `body` (byte for byte, with the Content-Type `contentType`) to the
/// absolute http: or https: `url` and returns the reply body. Synchronous: runs a local event
/// loop on the calling thread, with objects of its own, so any thread may call it (a Qt
/// application object must exist). Redirects are not followed and TLS errors are never
/// ignored. Raises `exception::TimeoutError` when `timeout` (whole milliseconds) passes,
/// `exception::HttpError` for any status other than 200 and `exception::NetworkError` for a
/// transport failure or a URL that is not absolute http(s).
std::string post(boost::string_view url,
                 boost::string_view body,
                 boost::string_view contentType,
                 const boost::posix_time::time_duration &timeout);

} // namespace orvalen::plugin::network
