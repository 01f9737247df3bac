#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/log/trivial.hpp>

#include <cstdint>

namespace orvalen::plugin {

/// Replaces every sink of the process-wide logging core: standard error (when `console`) and
/// a log file per start in `logDir`, rotated at `rotationSize` bytes, at most `maxFiles`
/// files kept in the folder (files of earlier runs and of other running hosts count; a file
/// that a running host writes is never removed); a rotation always starts a new file, even
/// within the same second. A log file that cannot be written, or that goes while it is
/// written, never stops the caller: the next record starts a new file. Each message is written with its control characters escaped and cut at
/// `log_field::lineLimit` bytes, so a line never grows past it nor breaks in two. Nothing
/// ever goes to standard output. An empty `logDir` leaves the file sink out.
void initLogging(const boost::filesystem::path &logDir,
                 std::uintmax_t rotationSize,
                 unsigned maxFiles,
                 boost::log::trivial::severity_level minSeverity,
                 bool console);

/// Adds the "LineID", "TimeStamp", "ProcessID" and "ThreadID" attributes to every record.
void addLogAttributes();

} // namespace orvalen::plugin
