/*
 * Prepares a dump file and a report file while the process is healthy, so that the crash filter
 * only has to write to descriptors that are already open. The constructor hooks the filter in;
 * `init` checks the conditions, opens both files and builds the notification text, and sets
 * `mode_` last, which is what lets the filter write a dump. The filter writes the dump, notifies
 * the user, writes the report and then hands on to the filter it replaced. At a normal exit the
 * destructor unhooks it and removes files that stayed empty.
 */
#include "src/crash_dumper.h"

#include "shared/path_registry.h"
#include "src/crash_report.h"
#include "winapi/minidump.h"
#include "winapi/signal_safe_writer.h"

#include <boost/filesystem/operations.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/log/trivial.hpp>

#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

using Holder =
    Loki::SingletonHolder<CrashDumper, Loki::CreateUsingNew, Loki::SingletonWithLongevity>;

constexpr int kMaxIndex = 100;

std::string utf8(const std::wstring &text)
{
    return boost::locale::conv::utf_to_utf<char>(text);
}

// The last part of the program's version ("0" for 1.3.12.0).
std::string versionText()
{
    return std::to_string(PLUGIN_VERSION_TWEAK);
}

// Makes `folder` a mode-0700 folder of the current user, creating it when missing; false
// when it is not a folder of ours (a symbolic link, another user's folder).
bool preparePrivateFolder(const fs::path &folder)
{
    boost::system::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) {
        const fs::path parent = folder.parent_path();
        if (!parent.empty()) {
            // A failure here needs no check of its own: without the parent the mkdir below fails
            // too.
            fs::create_directories(parent, error);
        }
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }

    struct stat info
    {};

    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid()) {
        return false;
    }
    // The mask also covers the set-id and sticky bits, so a folder with mode 02700 is put back to
    // 0700.
    return (info.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

// Closes `fd` and deletes `path` when the file stayed empty.
void closeAndRemoveEmpty(int &fd, const std::string &path)
{
    if (fd >= 0) {
        struct stat info
        {};

        if (!path.empty() && ::fstat(fd, &info) == 0 && info.st_size == 0) {
            ::unlink(path.c_str());
        }
        ::close(fd);
        fd = -1;
    } else if (!path.empty()) {
        // The descriptor was closed earlier, by the filter or by an `init` that got no report
        // file; the path is still known, so an empty file left there is removed.
        struct stat info
        {};

        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
            ::unlink(path.c_str());
        }
    }
}

} // namespace

CrashDumper &CrashDumper::instance()
{
    return Holder::Instance();
}

CrashDumper::CrashDumper()
    : previousFilter_(winapi::SetUnhandledExceptionFilter(&CrashDumper::unhandledExceptionFilter))
{}

CrashDumper::~CrashDumper()
{
    // Unhooked first, so that a crash during the clean-up does not enter a filter whose object is
    // going away.
    winapi::SetUnhandledExceptionFilter(previousFilter_);
    closeAndRemoveEmpty(dumpFile_, dumpPath_);
    closeAndRemoveEmpty(reportFile_, reportPath_);
    if (removeFolder_ && !dumpFolder_.empty()) {
        ::rmdir(dumpFolder_.c_str());
    }
}

// Must be called before `init` in message-box mode: `init` checks the caption and copies it into
// the notification line, which a later change does not reach.
void CrashDumper::setCaption(const std::wstring &caption)
{
    caption_ = utf8(caption);
}

int CrashDumper::init(const std::wstring &applicationName,
                      const std::wstring &dumpFolder,
                      const std::wstring &messageFormat,
                      int mode,
                      bool removeFolder)
{
    if (mode_ != 0) {
        return InitAlreadyDone;
    }
    if ((mode != ModeSilent && messageFormat.empty())
        || (mode == ModeMessageBox && caption_.empty())) {
        return InitBadArguments;
    }
    if (!winapi::crashHandlersInstalled()) {
        return InitNoHandlers;
    }
    if (!winapi::alternateStackReady()) {
        return InitNoAlternateStack;
    }
    dumpFolder_ = fs::path(utf8(dumpFolder));
    applicationName_ = utf8(applicationName);
    version_ = versionText();

    if (!preparePrivateFolder(dumpFolder_)) {
        return InitNoDumpFile;
    }
    dumpFile_ = createNumberedFile("dmp", dumpPath_);
    if (dumpFile_ < 0) {
        return InitNoDumpFile;
    }
    reportFile_ = createNumberedFile("err", reportPath_);
    if (reportFile_ < 0) {
        ::close(dumpFile_);
        dumpFile_ = -1;
        return InitNoReportFile;
    }
    if (mode != ModeSilent) {
        // The format is the caller's text: only its "%s" is filled, nothing else in it is
        // interpreted.
        message_ = utf8(messageFormat);
        const auto slot = message_.find("%s");
        if (slot != std::string::npos) {
            message_.replace(slot, 2, dumpPath_);
        }
        // Built now because the filter must not allocate. With caption "C", format "dump location:
        // %s" and path "/d/plugin.0.0.vlm.dmp" it is "C: dump location: /d/plugin.0.0.vlm.dmp" and
        // a line end; console mode leaves out "C: ".
        notification_ =
            (mode == ModeMessageBox ? caption_ + ": " : std::string()) + message_ + "\n";
    }
    removeFolder_ = removeFolder;
    // The failed returns above leave this at 0, so `init` may be tried again.
    mode_ = mode;
    return InitOk;
}

// Each call counts from 0 on its own, so the numbers of the pair can differ: with content in
// ".dmp" file 0 and none in ".err" file 0, the pair is 1 and 0.
int CrashDumper::createNumberedFile(const char *extension, std::string &path) const
{
    for (int index = 0; index < kMaxIndex; ++index) {
        const std::string name =
            applicationName_ + "." + version_ + "." + std::to_string(index) + ".vlm." + extension;
        const std::string candidate = (dumpFolder_ / name).string();
        // Without O_EXCL an empty file left over from an earlier run is used again; O_NOFOLLOW
        // refuses a symbolic link under that name.
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            continue;
        }

        // The lock stands for the exclusive opening: a file that another process holds is
        // skipped, as is one with content (the files of an earlier crash).
        struct stat info
        {};

        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
            || info.st_uid != ::geteuid() || info.st_size != 0 || ::fchmod(fd, 0600) != 0) {
            ::close(fd);
            continue;
        }
        path = candidate;
        return fd;
    }
    return -1;
}

void CrashDumper::lock()
{
    const winapi::DWORD self = winapi::GetCurrentThreadId();
    if (owner_.load() == self) {
        ++recursion_;
        return;
    }
    winapi::DWORD expected = 0;
    while (!owner_.compare_exchange_weak(expected, self)) {
        // A failed exchange stores the current owner in `expected`; without the reset the next try
        // would match that owner and take the lock from it.
        expected = 0;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    recursion_ = 1;
}

void CrashDumper::unlock()
{
    if (--recursion_ == 0) {
        owner_.store(0);
    }
}

void CrashDumper::notify() const
{
    if (mode_ == ModeMessageBox || mode_ == ModeConsole) {
        winapi::writeAll(2, notification_.data(), notification_.size());
    }
}

winapi::LONG CrashDumper::unhandledExceptionFilter(winapi::EXCEPTION_POINTERS *pointers)
{
    CrashDumper &self = instance();
    self.lock();
    const winapi::DWORD thread = winapi::GetCurrentThreadId();
    // A crash while the dump is being written re-enters here on the same thread and goes straight
    // to the report.
    if (self.mode_ != 0 && !self.inFilter_) {
        self.inFilter_ = true;
        winapi::MiniDumpWriteDump(self.dumpFile_, thread, pointers);
        if (self.dumpFile_ >= 0) {
            ::close(self.dumpFile_);
            self.dumpFile_ = -1;
        }
        self.notify();
        self.inFilter_ = false;
    }
    writeCrashReport(self.reportFile_, pointers, thread);
    if (self.reportFile_ >= 0) {
        ::close(self.reportFile_);
        self.reportFile_ = -1;
    }
    self.unlock();
    // Called after the unlock: a previous filter that does not return would otherwise keep other
    // crashing threads waiting.
    return self.previousFilter_ ? self.previousFilter_(pointers)
                                : winapi::EXCEPTION_CONTINUE_SEARCH;
}

int setupCrashDumper(const fs::path &dumpDir)
{
    try {
        CrashDumper &dumper = CrashDumper::instance();
        dumper.setCaption(L"Unexpected program exception");
        return dumper.init(L"plugin",
                           boost::locale::conv::utf_to_utf<wchar_t>(dumpDir.string()),
                           L"dump location: %s",
                           CrashDumper::ModeMessageBox,
                           false);
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning) << "crash dumper set-up failed, reason: " << e.what();
        return CrashDumper::InitNoDumpFile;
    }
}

int setupCrashDumper()
{
    try {
        // This try is for `dumpDir()`; the overload catches standard exceptions of its own.
        return setupCrashDumper(PathRegistry::dumpDir());
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning) << "crash dumper set-up failed, reason: " << e.what();
        return CrashDumper::InitNoDumpFile;
    }
}

} // namespace orvalen::plugin
