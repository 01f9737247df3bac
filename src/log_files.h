#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/text_file_backend.hpp>

#include <cstdint>
#include <string>

namespace orvalen::plugin {

/// The name pattern of the host's log files ("%Y-%m-%d_%H%M%S.log"); the collector removes
/// no file of another name.
extern const char *const logFileNamePattern;

/// Whether `name` (a file name without folder) is one the pattern gives.
bool isLogFileName(const std::string &name);

/// A log file that this process writes: created under a free name of the pattern and held
/// under an exclusive lock while the process writes it, so that no collector of another host
/// removes it. Empty when no file could be created.
class LiveLogFile final
{
public:
    LiveLogFile() = default;
    /// Creates the file of the first free name from the current local second on in `dir`.
    explicit LiveLogFile(const boost::filesystem::path &dir);
    ~LiveLogFile();

    LiveLogFile(LiveLogFile &&other) noexcept;
    LiveLogFile &operator=(LiveLogFile &&other) noexcept;
    LiveLogFile(const LiveLogFile &) = delete;
    LiveLogFile &operator=(const LiveLogFile &) = delete;

    bool empty() const { return fd_ < 0; }

    const boost::filesystem::path &path() const { return path_; }

    /// Whether the file was removed from its folder since it was created.
    bool removed() const;

private:
    boost::filesystem::path path_;
    int fd_ = -1;
};

/// Keeps at most `maxFiles` log files in the folder, whatever the number of hosts writing
/// there: every file of the pattern counts, also those other hosts write now; files dated in
/// the future (a clock that ran ahead) are removed first, then the oldest. A file that a
/// running host holds locked, and the file just closed, are never removed.
class LogCollector final : public boost::log::sinks::file::collector
{
public:
    LogCollector(boost::filesystem::path dir, std::uintmax_t maxFiles);

    /// Called when a log file is closed: the file stays in the folder, and the oldest files
    /// beyond the limit go.
    void store_file(const boost::filesystem::path &file) override;

    /// The number of log files in the folder; a file counter is not used.
    std::uintmax_t scan_for_files(boost::log::sinks::file::scan_method method,
                                  const boost::filesystem::path &pattern,
                                  unsigned int *counter) override;

private:
    /// Removes the files beyond the limit, in removal order, that no running host holds and
    /// that are not named `kept`; never raises.
    void collect(const std::string &kept) const;

    boost::filesystem::path dir_;
    std::uintmax_t maxFiles_;
};

} // namespace orvalen::plugin
