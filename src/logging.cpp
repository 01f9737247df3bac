#include "src/logging.h"

#include "shared/log_field.h"
#include "src/log_files.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/formatters/wrap_formatter.hpp>
#include <boost/log/sinks.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <iostream>
#include <limits>
#include <stdexcept>

namespace orvalen::plugin {

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;
namespace sinks = boost::log::sinks;
using boost::log::trivial::severity_level;

namespace {

const auto kSeverity = expr::attr<severity_level>("Severity");
const auto kTimeStamp = expr::attr<boost::posix_time::ptime>("TimeStamp");
const auto kThreadId = expr::attr<logging::attributes::current_thread_id::value_type>("ThreadID");

// The message of a record as both sinks write it: control characters escaped, so that no
// text from outside starts a line of its own, and cut at the line limit.
void writeMessage(const logging::record_view &record, logging::formatting_ostream &out)
{
    if (const auto message = record[expr::smessage]) {
        out << log_field::loggable(message.get(), log_field::lineLimit);
    }
}

// The file sink's back end, rotating on its own: a rotation always starts a new file. Boost's
// back end names the next file by the second it opens in and appends when that name is taken,
// so that two rotations within one second would keep growing one file. This one claims a
// free name (the next second's when the current one is taken, so every name keeps the
// pattern that the collector scans for) and holds the file locked while it writes it, so
// that the collectors of other hosts leave it alone. A file removed from the folder while
// it is written gives way to a new one.
class RotatingFileBackend final : public sinks::text_file_backend
{
public:
    RotatingFileBackend(const boost::filesystem::path &logDir, std::uintmax_t rotationSize)
        : sinks::text_file_backend(keywords::file_name = (logDir / logFileNamePattern).string(),
                                   keywords::rotation_size =
                                       (std::numeric_limits<std::uintmax_t>::max)(),
                                   keywords::open_mode = std::ios_base::out | std::ios_base::app,
                                   keywords::auto_flush = true)
        , logDir_(logDir)
        , rotationSize_(rotationSize)
    {}

    // Hides the base's `consume`: the sink front end calls this type's.
    void consume(const logging::record_view &record, const string_type &line)
    {
        if (open_
            && ((written_ > 0 && written_ + line.size() >= rotationSize_) || current_.removed())) {
            current_ = LiveLogFile();
            open_ = false;
            rotate_file();
        }
        if (!open_) {
            current_ = LiveLogFile(logDir_);
            if (current_.empty()) {
                BOOST_THROW_EXCEPTION(
                    std::runtime_error("no log file can be created in " + logDir_.string()));
            }
            set_file_name_pattern(current_.path());
            written_ = 0;
            open_ = true;
        }
        try {
            sinks::text_file_backend::consume(record, line);
        } catch (...) {
            // The next record starts a new file; the base class lets go of a file it could
            // not write.
            current_ = LiveLogFile();
            open_ = false;
            try {
                rotate_file();
            } catch (...) {}
            throw;
        }
        written_ += line.size() + 1;
    }

private:
    boost::filesystem::path logDir_;
    std::uintmax_t rotationSize_;
    // Released before the base class closes the file at the end and hands it to the collector.
    LiveLogFile current_;
    std::uintmax_t written_ = 0;
    bool open_ = false;
};

} // namespace

void addLogAttributes()
{
    logging::add_common_attributes();
}

void initLogging(const boost::filesystem::path &logDir,
                 std::uintmax_t rotationSize,
                 unsigned maxFiles,
                 severity_level minSeverity,
                 bool console)
{
    const auto core = logging::core::get();
    core->remove_all_sinks();
    addLogAttributes();

    if (console) {
        logging::add_console_log(
            std::cerr,
            keywords::format = expr::stream << kTimeStamp << " {" << kThreadId << "} <" << kSeverity
                                            << ">: " << expr::wrap_formatter(&writeMessage),
            keywords::filter = kSeverity >= minSeverity);
    }

    if (logDir.empty()) {
        return;
    }
    auto backend = boost::make_shared<RotatingFileBackend>(logDir, rotationSize);
    backend->set_file_collector(boost::make_shared<LogCollector>(logDir, maxFiles));
    backend->scan_for_files(sinks::file::scan_matching, true);

    auto fileSink = boost::make_shared<sinks::synchronous_sink<RotatingFileBackend>>(backend);
    fileSink->set_formatter(expr::stream << "[" << kTimeStamp << "] {" << kThreadId
                                         << "}: " << expr::wrap_formatter(&writeMessage));
    fileSink->set_filter(kSeverity >= minSeverity);
    // A log file that cannot be written never stops the host: its lines still reach
    // standard error, and the next record tries a new file.
    fileSink->set_exception_handler(logging::make_exception_suppressor());
    core->add_sink(fileSink);
}

} // namespace orvalen::plugin
