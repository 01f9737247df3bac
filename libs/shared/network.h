#pragma once

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <string>

namespace orvalen::plugin::network {

/// The largest reply body `post` takes, far above any time-stamp reply (a few KiB with its
/// certificates).
constexpr std::size_t kReplyLimit = std::size_t(1) << 20;

/// Sends one HTTP POST of `body` (byte for byte, with the Content-Type `contentType`) to the
/// absolute http: or https: `url` and returns the reply body. Synchronous: runs a local event
/// loop on the calling thread, with objects of its own, so any thread may call it (a Qt
/// application object must exist). Redirects are not followed and TLS errors are never
/// ignored. Speaks HTTP/1.1 over a connection of its own, which holds only a small piece of
/// the reply ahead of the reader; the body (by length, in chunks or up to the close) is read as
/// it arrives and never beyond `kReplyLimit` bytes. Raises `exception::TimeoutError` when
/// `timeout` (whole milliseconds) passes before the whole reply has come, however its bytes
/// come, `exception::HttpError` for any final status other than 200 and
/// `exception::NetworkError` for a transport failure, a URL that is not absolute http(s), a
/// content type that is not one header line, a malformed or cut reply, a coding other than
/// chunked or identity, or a body longer than `kReplyLimit`.
std::string post(boost::string_view url,
                 boost::string_view body,
                 boost::string_view contentType,
                 const boost::posix_time::time_duration &timeout);

} // namespace orvalen::plugin::network
