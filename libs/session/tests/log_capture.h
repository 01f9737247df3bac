/*
 * Registers a text sink with the process-wide Boost.Log core for as long as the object exists and
 * gathers the output in a string stream. The queries share one path: lines() splits the stream's
 * whole text afresh on each call, and the other two search that list.
 */
#pragma once

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace orvalen::plugin::testing {

/// Collects the log records written while it lives, one line per record.
class LogCapture final
{
public:
    LogCapture()
        : stream(boost::make_shared<std::ostringstream>())
    {
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        backend->add_stream(stream);
        backend->auto_flush(true);
        sink = boost::make_shared<Sink>(backend);
        // The core keeps its own shared pointer to the sink, so records go on arriving until the
        // destructor removes it.
        boost::log::core::get()->add_sink(sink);
    }

    ~LogCapture() { boost::log::core::get()->remove_sink(sink); }

    // A copy would share the sink, and the first of the two destroyed would unregister it for
    // both.
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const
    {
        std::vector<std::string> all;
        std::istringstream in(stream->str());
        for (std::string line; std::getline(in, line);) {
            all.push_back(line);
        }
        return all;
    }

    bool contains(const std::string &line) const
    {
        // Whole lines are compared here, while matching() accepts a part of one.
        for (const auto &each : lines()) {
            if (each == line) {
                return true;
            }
        }
        return false;
    }

    /// Lines that contain `text` anywhere.
    std::vector<std::string> matching(const std::string &text) const
    {
        std::vector<std::string> found;
        for (const auto &each : lines()) {
            if (each.find(text) != std::string::npos) {
                found.push_back(each);
            }
        }
        return found;
    }

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

    boost::shared_ptr<std::ostringstream> stream;
    boost::shared_ptr<Sink> sink;
};

} // namespace orvalen::plugin::testing
