#pragma once

#include "winapi/crash_handler.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <string>

#include <loki/Singleton.h>

namespace orvalen::plugin {

/// Turns a crash anywhere in the process (a fatal signal or an uncaught C++ exception) into
/// two files in the dump folder: a frame dump (".dmp", no process memory) and a plain-text
/// report (".err"). Both are created empty by `init` under a free numbered name, mode 0600 in
/// a mode-0700 folder, and deleted again at a normal exit when nothing was written into them.
/// After a crash it tells the user where the dump is and passes the crash on to the filter
/// installed before it.
///
/// A process-wide singleton with longevity 9; asking for it after it was destroyed raises
/// std::logic_error "Dead Reference Detected". Set it up on the GUI thread at start-up;
/// nothing else touches it afterwards.
class CrashDumper final
{
public:
    /// Results of `init`.
    enum InitResult {
        InitOk = 0,
        InitAlreadyDone = 1,
        InitBadArguments = 2,     ///< no message format, or a message box without a caption
        InitNoHandlers = 3,       ///< the crash handlers could not be installed
        InitNoAlternateStack = 4, ///< crashes could not be given a stack of their own
        InitNoDumpFile = 5,       ///< no free numbered dump file
        InitNoReportFile = 6,     ///< no free numbered report file
    };

    /// Notification modes after a dump.
    enum Mode {
        ModeSilent = 1,
        ModeMessageBox = 2, ///< caption and message as one line on standard error
        ModeConsole = 3,    ///< the message as one line on standard error
    };

    /// The instance; the first call installs the crash filter.
    static CrashDumper &instance();

    /// The title of the notification.
    void setCaption(const std::wstring &caption);

    /// Prepares the two files in `dumpFolder` (created when missing) and fills the message
    /// (`messageFormat` with "%s" replaced by the dump file's path). Returns an `InitResult`.
    int init(const std::wstring &applicationName,
             const std::wstring &dumpFolder,
             const std::wstring &messageFormat,
             int mode,
             bool removeFolder);

    /// The installed filter. Runs inside a signal handler: async-signal-safe calls only.
    static winapi::LONG unhandledExceptionFilter(winapi::EXCEPTION_POINTERS *pointers);

    /// Paths of the two files; empty before `init` made them.
    const std::string &dumpPath() const { return dumpPath_; }

    const std::string &reportPath() const { return reportPath_; }

    CrashDumper(const CrashDumper &) = delete;
    CrashDumper &operator=(const CrashDumper &) = delete;

private:
    template <class>
    friend struct Loki::CreateUsingNew;

    CrashDumper();
    ~CrashDumper();

    /// Serialises crashes of several threads; a crash inside the filter on the thread that
    /// holds it goes on (the filter then skips the dump). Spins with nanosleep, so it can be
    /// taken in a signal handler.
    void lock();
    void unlock();

    void notify() const;

    int createNumberedFile(const char *extension, std::string &path) const;

    std::atomic<winapi::DWORD> owner_{0};
    int recursion_ = 0;

    int mode_ = 0;
    bool inFilter_ = false;
    winapi::LPTOP_LEVEL_EXCEPTION_FILTER previousFilter_ = nullptr;
    std::string applicationName_;
    std::string version_;
    boost::filesystem::path dumpFolder_;
    std::string dumpPath_;
    int dumpFile_ = -1;
    std::string reportPath_;
    int reportFile_ = -1;
    bool removeFolder_ = false;
    std::string caption_;
    std::string message_;
    std::string notification_; ///< the line written on standard error after a dump
};

/// The destruction order of the singleton among the process's Loki singletons.
inline unsigned int GetLongevity(CrashDumper *)
{
    return 9;
}

/// The crash dumper set-up of the host's start-up: creates `dumpDir`, sets the caption
/// "Unexpected program exception" and initialises the dumper for "plugin" with the message
/// "dump location: %s", the message-box mode and the folder kept. Never throws; answers the
/// result of `init` (the host carries on without dumps when it fails).
int setupCrashDumper(const boost::filesystem::path &dumpDir);

/// The same with the host's dump folder, `PathRegistry::dumpDir()`: the crash dumper step of
/// the host's start-up.
int setupCrashDumper();

} // namespace orvalen::plugin
