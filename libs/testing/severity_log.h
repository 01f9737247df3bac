/*
 * Captures Boost.Log output in a string: the constructor adds a synchronous sink to the
 * process-wide core and the destructor takes it out again. The sink writes each record on the
 * thread that logs it, so the text is there once the logging statement returns.
 */
#pragma once

#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <sstream>
#include <string>

namespace orvalen::plugin::testing {

/// Collects every log record of the process while it lives, one "<severity>: <text>" line
/// per record.
class SeverityLog final
{
public:
    SeverityLog()
        : stream_(boost::make_shared<std::ostringstream>())
    {
        namespace sinks = boost::log::sinks;
        auto backend = boost::make_shared<sinks::text_ostream_backend>();
        backend->add_stream(stream_);
        backend->auto_flush(true);
        sink_ = boost::make_shared<Sink>(backend);
        sink_->set_formatter(
            [](const boost::log::record_view &record, boost::log::formatting_ostream &out) {
                // Empty for a record without the trivial severity attribute, which then reads
                // "none: text".
                const auto severity = record[boost::log::trivial::severity];
                out << (severity ? boost::log::trivial::to_string(*severity) : "none") << ": "
                    << record[boost::log::expressions::smessage];
            });
        boost::log::core::get()->add_sink(sink_);
    }

    // The core shares ownership of the sink, which would otherwise go on collecting after this
    // object is gone.
    ~SeverityLog() { boost::log::core::get()->remove_sink(sink_); }

    // A copy's destructor would remove the sink the first object still uses.
    SeverityLog(const SeverityLog &) = delete;
    SeverityLog &operator=(const SeverityLog &) = delete;

    std::string text() const { return stream_->str(); }

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    boost::shared_ptr<std::ostringstream> stream_;
    boost::shared_ptr<Sink> sink_;
};

} // namespace orvalen::plugin::testing
