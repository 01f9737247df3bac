#include "src/logging.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/make_shared.hpp>

#include <iostream>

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
        logging::add_console_log(std::cerr,
                                 keywords::format = expr::stream << kTimeStamp << " {" << kThreadId
                                                                 << "} <" << kSeverity
                                                                 << ">: " << expr::smessage,
                                 keywords::filter = kSeverity >= minSeverity);
    }

    auto fileSink = logging::add_file_log(
        keywords::file_name = (logDir / "%Y-%m-%d_%H%M%S.log").string(),
        keywords::rotation_size = rotationSize,
        keywords::open_mode = std::ios_base::out | std::ios_base::app,
        keywords::auto_flush = true,
        keywords::format = expr::stream << "[" << kTimeStamp << "] {" << kThreadId
                                        << "}: " << expr::smessage,
        keywords::filter = kSeverity >= minSeverity);

    auto backend = fileSink->locked_backend();
    backend->set_file_collector(sinks::file::make_collector(
        keywords::target = logDir,
        keywords::max_size = (std::numeric_limits<std::uintmax_t>::max)(),
        keywords::min_free_space = 0,
        keywords::max_files = maxFiles));
    backend->scan_for_files(sinks::file::scan_matching, true);
}

} // namespace orvalen::plugin
