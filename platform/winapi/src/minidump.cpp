/*
 * Writes a compact crash record to a descriptor and parses it back. The record is a magic, a fixed
 * header, the raw stack frame pointers and then the text of /proc/self/maps up to the end. The
 * header's frameBytes is what separates the frames from the maps. The writer works with fixed
 * stack buffers, while the reader builds strings and vectors.
 */
#include "winapi/minidump.h"

#include "winapi/signal_safe_writer.h"

#include <boost/stacktrace/safe_dump_to.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace orvalen::plugin::winapi {

namespace {

constexpr std::size_t kMaxFrames = 128;

} // namespace

bool MiniDumpWriteDump(int file, DWORD threadId, const EXCEPTION_POINTERS *pointers)
{
    if (file < 0) {
        return false;
    }
    // The extra slot leaves room for the null frame that ends a Boost dump.
    const void *frames[kMaxFrames + 1];
    const std::size_t count = boost::stacktrace::safe_dump_to(0, frames, sizeof frames);

    MiniDumpHeader header{};
    header.threadId = threadId;
    if (pointers && pointers->ExceptionRecord) {
        header.exceptionCode = pointers->ExceptionRecord->ExceptionCode;
        header.exceptionAddress =
            reinterpret_cast<std::uintptr_t>(pointers->ExceptionRecord->ExceptionAddress);
    }
    // The count includes the terminating null frame, so four real frames give 5 * 8 = 40 bytes on
    // a 64-bit system.
    header.frameBytes = count * sizeof(const void *);
    bool written = writeAll(file, kMiniDumpMagic, sizeof kMiniDumpMagic)
                   && writeAll(file, &header, sizeof header)
                   && writeAll(file, frames, header.frameBytes);

    int maps = -1;
    do {
        maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    } while (maps < 0 && errno == EINTR);
    // The maps are optional: if they cannot be opened, the result still depends on the earlier
    // writes alone.
    if (maps >= 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(maps, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            // writeAll stands first so that copying goes on after a failed write, while the
            // failure still sticks in the result.
            written = writeAll(file, buffer, static_cast<std::size_t>(got)) && written;
        }
        ::close(maps);
    }
    return written;
}

std::optional<MiniDump> readMiniDump(const std::string &bytes)
{
    MiniDumpHeader header{};
    const std::size_t start = sizeof kMiniDumpMagic + sizeof header;
    if (bytes.size() < start
        || std::memcmp(bytes.data(), kMiniDumpMagic, sizeof kMiniDumpMagic) != 0) {
        return std::nullopt;
    }
    // Copied out because the string's bytes need not be aligned for the header type.
    std::memcpy(&header, bytes.data() + sizeof kMiniDumpMagic, sizeof header);
    // Compared by subtraction, as adding start to a huge frameBytes could overflow; the size check
    // above keeps the subtraction from wrapping.
    if (header.frameBytes > bytes.size() - start) {
        return std::nullopt;
    }
    MiniDump dump;
    dump.threadId = header.threadId;
    dump.exceptionCode = header.exceptionCode;
    dump.exceptionAddress = header.exceptionAddress;
    const auto trace = boost::stacktrace::stacktrace::from_dump(
        bytes.data() + start, static_cast<std::size_t>(header.frameBytes));
    for (const auto &frame : trace) {
        dump.frames.push_back(reinterpret_cast<std::uintptr_t>(frame.address()));
    }
    dump.maps = bytes.substr(start + static_cast<std::size_t>(header.frameBytes));
    return dump;
}

} // namespace orvalen::plugin::winapi
