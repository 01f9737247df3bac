/*
 * Keeps secrets in memory under a 32-bit number made from a category and an id, and can mirror the
 * whole map to a protected file. put() and erase() change the map first and, when persistent is
 * set, save() then writes all of it again; the constructor calls load() to read it back. While the
 * cache is off the map does not exist, and put, erase, find, save and load do nothing. File
 * trouble does not reach the caller: save() logs it, and load() treats the file as missing.
 */
#include "session/session_cache.h"

#include "session/src/secret_archive.h"
#include "winapi/dpapi.h"

#include <boost/log/trivial.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace {

constexpr std::uint32_t rotateLeft(std::uint32_t value, unsigned bits)
{
    return (value << bits) | (value >> (32 - bits));
}

// One step of Boost's 32-bit hash_combine (MurmurHash3's mixing).
constexpr std::uint32_t mix(std::uint32_t seed, std::uint32_t value)
{
    std::uint32_t k = value * 0xCC9E2D51u;
    k = rotateLeft(k, 15);
    k *= 0x1B873593u;
    seed ^= k;
    seed = rotateLeft(seed, 13);
    return seed * 5u + 0xE6546B64u;
}

// Writes `data` to a private temporary file beside `target` and renames it over the target,
// so that a reader sees the old file or the new one, never a part.
bool replaceFile(const boost::filesystem::path &target, const std::string &data)
{
    // The same folder keeps both names on one file system, which rename() needs to swap them in
    // one step.
    std::string temporary = target.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as a failure, else the loop would never end; a short write
        // only moves done forward.
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // The data must be on disk before the rename, or a crash could leave the target name on an
    // incomplete file. The call stands before ok so that it and close() run after a failed write
    // too.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
    }
    return ok;
}

} // namespace

SessionCache::SessionCache(boost::filesystem::path file)
    : secrets(Secrets())
    , cacheFile(std::move(file))
{
    if (persistent) {
        load();
    }
}

unsigned int SessionCache::hash(std::string_view text)
{
    // An empty text hashes to 0. A byte 0xFF enters the mixing as 0xFFFFFFFF, not as 0xFF.
    std::uint32_t seed = 0;
    for (const char byte : text) {
        // Bytes enter as signed values widened with their sign, as Boost hashes a char.
        seed = mix(
            seed,
            static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(byte))));
    }
    return seed;
}

unsigned int SessionCache::key(std::string_view category, std::string_view id)
{
    // The order counts: swapping category and id gives another number in general. Saved entries
    // are found by this number after a load, so a change to the mixing loses them.
    return mix(mix(0, hash(category)), hash(id));
}

void SessionCache::setEnabled(bool on)
{
    if (on) {
        secrets = Secrets();
    } else {
        secrets = boost::none;
    }
}

void SessionCache::put(std::string_view category, std::string_view id, std::string_view secret)
{
    if (!secrets) {
        return;
    }
    const unsigned int entry = key(category, id);
    if (capacity != -1 && capacity <= 0) {
        // Nothing may be remembered; a secret kept from before is stale now.
        if (secrets->erase(entry) != 0 && persistent) {
            save();
        }
        return;
    }
    if (capacity != -1) {
        // Makes room before the insert: with a capacity of 3 and 3 entries, one goes and a new one
        // makes 3 again. The entry dropped is the first in the map's own order, not one chosen by
        // age.
        while (!secrets->empty() && secrets->size() >= static_cast<size_t>(capacity)) {
            secrets->erase(secrets->begin());
        }
    }
    (*secrets)[entry] = Secret(secret);
    if (persistent) {
        save();
    }
}

void SessionCache::erase(std::string_view category, std::string_view id)
{
    if (!secrets) {
        return;
    }
    secrets->erase(key(category, id));
    if (persistent) {
        save();
    }
}

boost::optional<Secret> SessionCache::find(std::string_view category, std::string_view id) const
{
    if (!secrets) {
        return boost::none;
    }
    const auto found = secrets->find(key(category, id));
    if (found == secrets->end()) {
        return boost::none;
    }
    return Secret(found->second.view());
}

void SessionCache::save() const
{
    if (!secrets) {
        return;
    }
    try {
        const Secret archive = writeSecrets(*secrets);
        if (!replaceFile(cacheFile, winapi::protectData(archive.view()))) {
            BOOST_LOG_TRIVIAL(warning) << "session: cache not saved";
        }
    } catch (const std::exception &e) {
        BOOST_LOG_TRIVIAL(warning) << "session: cache not saved: " << e.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(warning) << "session: cache not saved";
    }
}

void SessionCache::load()
{
    if (!persistent || !secrets) {
        return;
    }
    try {
        std::ifstream in(cacheFile.string(), std::ios::binary);
        if (!in) {
            return;
        }
        const std::string blob((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        auto opened = winapi::unprotectData(blob);
        if (!opened) {
            return;
        }
        // The plain archive goes straight into a wiping buffer.
        const Secret archive(std::move(*opened));
        // Parsed into a local map, so an exception midway leaves secrets as they were. Entries
        // over the capacity are dropped here but stay in the file until the next save.
        Secrets read = readSecrets(archive.view());
        if (capacity != -1) {
            while (!read.empty()
                   && (capacity <= 0 || read.size() > static_cast<size_t>(capacity))) {
                read.erase(read.begin());
            }
        }
        *secrets = std::move(read);
    } catch (...) {
        // The cache is a convenience: an unreadable file counts as missing.
    }
}

} // namespace orvalen::plugin
