/*
 * Collects the chunks of long requests in private folders on disk and joins them into one message
 * when the last chunk arrives. A chunk goes through join, which validates it, writes it to the
 * request's catalog and, on the last number, builds the message, moving the content of large
 * documents into files of their own. The maps of counts, staged spans and waiting requests
 * describe those catalogs and change under storeMutex_. A watch thread drops requests that stay
 * idle, and removed catalogs are renamed into a trash folder and deleted by background tasks.
 */
#include "session/chunk_store.h"

#include "chunk_names.h"
#include "file_handle.h"
#include "shared/application_category.h"
#include "shared/base64.h"
#include "shared/config.h"
#include "shared/config_file.h"
#include "shared/crypto_file.h"
#include "shared/exception.h"
#include "shared/last_error.h"
#include "shared/log_field.h"
#include "shared/path_registry.h"
#include "streaming_base64.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace orvalen::plugin {

namespace fs = boost::filesystem;

namespace {

// The edition's name, chosen as the dialogs' registry chooses it: the portal edition when the
// user configuration's category names it, else the own edition. Documents read from the
// store's folder are told by this name (FileInfo), so the store and they must agree.
std::string editionName()
{
    try {
        const auto config = format::loadConfig(PathRegistry::currentConfigFile());
        if (config && config->format.category == "civora.plugin") {
            return "civora.plugin";
        }
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(warning) << "nmh: the edition is unknown, reason: " << error.what();
    }
    return "orvalen.plugin";
}

using detail::chunkNumber;
using detail::fileFailure;
using detail::FileHandle;
using detail::groupKey;
using detail::isPlainName;
using detail::isPlainNumber;
using exception::ApplicationException;

// Raised when chunk 1 of a request finds too little free space; join copies it into the answer's
// code.
constexpr int noFreeSpace = 20019;
constexpr int fileError = 20024;
/// Middle chunks are copied into a content file in blocks of this size.
constexpr std::size_t copyBlock = 1u << 20;
/// Staged bytes are re-encoded in blocks of this size: a multiple of three, so that the text
/// of each block is the text of the same bytes encoded at once.
constexpr std::size_t stagedBlock = 3u << 18;
/// The catalog's folder of staging files, one per document.
constexpr const char *stagingFolder = "staged";

/// A text of the request for a log line: in double quotes, escaped and bounded.
std::string quoted(const std::string &text)
{
    return log_field::quoted(text);
}

/// A path as Boost writes it to a stream (in double quotes, '"' and '&' escaped by '&'),
/// escaped and bounded like any text of the request, since a request id is part of it.
std::string ampersandQuoted(const std::string &text)
{
    return log_field::quoted(text, '&');
}

// Ends the current step with error 20024 and the given text. In join this becomes an error answer;
// in the constructor it is logged.
[[noreturn]] void refuse(const std::string &what)
{
    BOOST_THROW_EXCEPTION(ApplicationException(fileError) << exception::Message_(what));
}

/// The idle limit the environment sets, else the default.
std::chrono::milliseconds idleLimitFromEnvironment()
{
    const char *text = std::getenv(ChunkStore::idleLimitVariable);
    if (text == nullptr || !isPlainNumber(text)) {
        return ChunkStore::defaultIdleLimit;
    }
    errno = 0;
    const unsigned long long seconds = std::strtoull(text, nullptr, 10);
    // Zero and anything above 366 days, which is 31622400 seconds, give the default: 3600 is taken
    // as one hour, 40000000 is not taken.
    if (errno != 0 || seconds == 0 || seconds > 366ull * 24 * 3600) {
        return ChunkStore::defaultIdleLimit;
    }
    return std::chrono::seconds(seconds);
}

// Whether the process that a folder is named after still exists. A name that is not a positive
// decimal number gives true, so the caller leaves that entry alone: 4711 is looked up, while 12ab
// counts as running.
bool processRuns(const std::string &name)
{
    char *end = nullptr;
    errno = 0;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || pid <= 0) {
        return true;
    }
    // Signal 0 delivers nothing and just tests for the process; EPERM means that it exists but
    // belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace

// Prepares the folders first, since the clean-up lists folders made by that step. A failure does
// not stop construction: join checks the folders again and answers chunked requests with an error
// while they are unusable.
ChunkStore::ChunkStore(Settings settings)
    : settings_(std::move(settings))
    , processFolder_(settings_.root / std::to_string(::getpid()))
    , catalogs_(processFolder_ / "catalogs")
    , trash_(processFolder_ / "trash")
{
    BOOST_LOG_TRIVIAL(info) << "nmh: chunkStore root: " << processFolder_.string();
    try {
        prepareFolders();
        removeStaleProcessFolders();
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(warning) << "nmh: chunk store unusable, reason: " << error.what();
    }
}

ChunkStore::ChunkStore()
    : ChunkStore(defaultSettings())
{}

// When no temporary folder can be found the root stays empty, hence not absolute, which the
// file-system steps test as the mark of an unusable store.
ChunkStore::Settings ChunkStore::defaultSettings()
{
    Settings settings;
    try {
        settings.root = PathRegistry::tempDir() / editionName();
    } catch (const std::exception &error) {
        BOOST_LOG_TRIVIAL(warning) << "nmh: no folder for chunks, reason: " << error.what();
    }
    settings.idleLimit = idleLimitFromEnvironment();
    return settings;
}

// Stops the watch thread, moves the catalogs to the trash, waits for the background removals and
// then deletes the process folder, in that order, because the earlier steps still work inside it.
// An exception leaving a destructor would end the program, so none gets out.
ChunkStore::~ChunkStore()
{
    try {
        {
            // Set under the lock, so that the watch thread cannot test the flag and then miss the
            // wake-up. The lock is released before the thread is joined, because the thread needs
            // it to finish.
            const std::lock_guard<std::mutex> lock(storeMutex_);
            ending_ = true;
        }
        idleWake_.notify_all();
        if (idleWatch_.joinable()) {
            idleWatch_.join();
        }
        const std::lock_guard<std::mutex> lock(storeMutex_);
        removeStore();
        std::vector<std::future<void>> running;
        {
            std::lock_guard<std::mutex> lock(removalsMutex_);
            running.swap(running_);
        }
        for (auto &removal : running) {
            removal.wait();
        }
        if (settings_.root.is_absolute()) {
            boost::system::error_code ignored;
            fs::remove_all(processFolder_, ignored);
        }
    } catch (...) {}
}

// The id becomes a path element, so it must have passed isPlainName before.
fs::path ChunkStore::catalog(const std::string &id) const
{
    return catalogs_ / id;
}

// Raises error 20024 unless the folder is a real directory of the effective user, and removes
// group and other rights: mode 0755 masked with 0077 gives 0055, so it is set to 0700. Links are
// told by lstat, which does not follow them.
void ChunkStore::checkPrivateFolder(const fs::path &folder) const
{
    if (!settings_.root.is_absolute()) {
        refuse("no usable folder for chunks");
    }

    struct stat info
    {};

    if (::lstat(folder.c_str(), &info) != 0) {
        refuse("cannot inspect " + folder.string() + ": " + std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        refuse(folder.string() + " is not a directory");
    }
    if (info.st_uid != ::geteuid()) {
        refuse(folder.string() + " belongs to another user");
    }
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        refuse("cannot make " + folder.string() + " private: " + std::strerror(errno));
    }
}

void ChunkStore::prepareFolders()
{
    if (!settings_.root.is_absolute()) {
        refuse("no usable folder for chunks");
    }
    // From the outside in, because create_directory needs an existing parent; the root may also
    // need missing parents made.
    for (const fs::path &folder : {settings_.root, processFolder_, catalogs_, trash_}) {
        if (folder == settings_.root && !fs::exists(fs::symlink_status(folder))) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::owner_all);
        } else if (!fs::exists(fs::symlink_status(folder))) {
            fs::create_directory(folder);
            fs::permissions(folder, fs::owner_all);
        }
        checkPrivateFolder(folder);
    }
}

// Removes the folders of processes that are gone, then empties this process's own catalogs and
// trash. Needs prepareFolders to have run, as it lists those folders.
void ChunkStore::removeStaleProcessFolders()
{
    for (const auto &entry : fs::directory_iterator(settings_.root)) {
        const fs::path path = entry.path();
        const std::string name = path.filename().string();
        if (path == processFolder_ || processRuns(name)) {
            continue;
        }
        boost::system::error_code ignored;
        if (fs::is_directory(fs::symlink_status(path))) {
            fs::remove_all(path, ignored);
        }
    }
    // A folder with this process's id was left by an earlier process that had the same id.
    for (const fs::path &folder : {catalogs_, trash_}) {
        for (const auto &entry : fs::directory_iterator(folder)) {
            boost::system::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

// Moves the folder into the trash and deletes it on another thread, so the caller waits for the
// rename alone. A missing folder is no error; a failed rename is logged and leaves the folder
// where it was.
void ChunkStore::removeInBackground(const fs::path &folder)
{
    if (!settings_.root.is_absolute()) {
        return;
    }
    boost::system::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) {
        return;
    }
    // Renamed first, so the name is free again at once for the next request.
    const fs::path target = trash_ / std::to_string(++removals_);
    fs::rename(folder, target, error);
    if (error) {
        BOOST_LOG_TRIVIAL(warning)
            << "nmh: cannot move " << folder.string() << " for removal: " << error.message();
        return;
    }
    std::lock_guard<std::mutex> lock(removalsMutex_);
    running_.erase(std::remove_if(running_.begin(),
                                  running_.end(),
                                  [](std::future<void> &removal) {
                                      return removal.wait_for(std::chrono::seconds(0))
                                             == std::future_status::ready;
                                  }),
                   running_.end());
    // The future is kept because one made by std::async blocks in its destructor until the task
    // ends; dropping it here would make the caller wait for the deletion. The path is captured by
    // value since the task may outlive this call.
    running_.push_back(std::async(std::launch::async, [target] {
        boost::system::error_code ignored;
        fs::remove_all(target, ignored);
    }));
}

// Drops the catalogs of unfinished requests too. Counts, spans and idle records go with them,
// since they describe files that have moved away. The caller holds storeMutex_.
void ChunkStore::removeStore()
{
    if (!settings_.root.is_absolute()) {
        return;
    }
    boost::system::error_code error;
    if (!fs::is_directory(catalogs_, error)) {
        return;
    }
    for (const auto &entry : fs::directory_iterator(catalogs_, error)) {
        removeInBackground(entry.path());
    }
    counts_.clear();
    staged_.clear();
    waiting_.clear();
}

// The maps are cleared before the name check, so the records go even when the id cannot name a
// folder; just the file-system step is skipped then.
void ChunkStore::removeCatalog(const format::Message &message)
{
    const std::lock_guard<std::mutex> lock(storeMutex_);
    forget(message.id);
    counts_.erase(message.id);
    staged_.erase(message.id);
    if (!isPlainName(message.id)) {
        return;
    }
    removeInBackground(catalog(message.id));
}

// The free amount must exceed the limit, equality is not enough, and a failed measurement counts
// as too little.
bool ChunkStore::enoughFreeSpace() const
{
    try {
        if (settings_.freeSpace) {
            return settings_.freeSpace(settings_.root) > requiredFreeSpace;
        }

        struct statvfs info
        {};

        if (::statvfs(settings_.root.c_str(), &info) != 0) {
            return false;
        }
        return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize > requiredFreeSpace;
    } catch (...) {
        return false;
    }
}

// Runs before the message's numbers are converted and its ids become part of a path; the later
// steps of join rely on it. Refuses with error 20024 and changes nothing.
void ChunkStore::validate(const format::Message &message) const
{
    const auto &meta = message.meta;
    for (const auto &[field, text] :
         {std::make_pair("meta.chunk", &meta.chunk), std::make_pair("meta.chunks", &meta.chunks)}) {
        if (!isPlainNumber(*text)) {
            refuse(std::string(field) + " " + quoted(*text)
                   + " is not a decimal number without leading zeros");
        }
    }
    const unsigned long chunk = std::stoul(meta.chunk);
    const unsigned long chunks = std::stoul(meta.chunks);
    if (chunk < 1 || chunk > chunks) {
        refuse("meta.chunk " + meta.chunk + " is outside 1.." + meta.chunks);
    }
    // The count is fixed by the first accepted chunk: after chunk 1 of 5, a chunk 2 of 6 is
    // refused.
    const auto known = counts_.find(message.id);
    if (known != counts_.end() && known->second != chunks) {
        refuse("chunk count " + meta.chunks + " differs from " + std::to_string(known->second));
    }
    if (!isPlainName(message.id)) {
        refuse("invalid request id " + quoted(message.id));
    }
    // A dot is refused because groupKey takes the text after the last dot: a file 2.5.a.b would be
    // grouped under b instead of a.b.
    if (!meta.id.empty() && (meta.id.find('.') != std::string::npos || !isPlainName(meta.id))) {
        refuse("invalid document id " + quoted(meta.id));
    }
    const std::string name = std::to_string(chunk) + "." + std::to_string(chunks) + "."
                             + (meta.id.empty() ? "data" : meta.id);
    // The parts can be valid while the whole is too long: a document id of 255 characters passes
    // above, yet with the prefix 2.5. the name has 259.
    if (!isPlainName(name)) {
        refuse("invalid chunk file name " + quoted(name));
    }
}

// Returns the message itself when it is not chunked, an empty pointer after a chunk that is not
// the last, the joined message after the last one, or on failure a copy that carries the error
// fields and no data. The chunked path holds storeMutex_ throughout, so chunks are handled one at
// a time. The message must not be null.
boost::shared_ptr<format::Message>
ChunkStore::join(const boost::shared_ptr<format::Message> &message)
{
    if (message->meta.chunks.empty() || message->meta.chunks == "1") {
        return message;
    }
    const std::lock_guard<std::mutex> lock(storeMutex_);
    try {
        try {
            validate(*message);
            checkPrivateFolder(settings_.root);
            checkPrivateFolder(processFolder_);
            checkPrivateFolder(catalogs_);
            const fs::path folder = catalog(message->id);
            // Space is measured on chunk 1. When it is short the whole store is cleared, other
            // waiting requests included, before error 20019 is raised.
            if (std::stoul(message->meta.chunk) == 1) {
                if (!enoughFreeSpace()) {
                    removeStore();
                    BOOST_THROW_EXCEPTION(ApplicationException(noFreeSpace));
                }
                BOOST_LOG_TRIVIAL(warning)
                    << "nmh: create catalog for chunks: " << ampersandQuoted(folder.string());
            }
            if (!fs::exists(fs::symlink_status(folder))) {
                // Spans left from an earlier catalog under the same id would point into a staging
                // file that is gone.
                staged_.erase(message->id);
                fs::create_directory(folder);
                fs::permissions(folder, fs::owner_all);
            }
            checkPrivateFolder(folder);
            counts_.emplace(message->id, std::stoul(message->meta.chunks));
            writeChunk(*message, folder);
            auto joined = messageFromChunks(*message, folder);
            // A joined request leaves the idle watch, whose clean-up would otherwise delete the
            // content files that the message now names; a waiting one has its time renewed.
            if (joined) {
                forget(message->id);
            } else {
                noteChunk(*message);
            }
            return joined;
        } catch (const ApplicationException &) {
            // Passed on unchanged to keep its own code, such as 20019; the next handler would
            // replace it with 20024.
            throw;
        } catch (const std::exception &error) {
            // Bad base64, a document record that does not parse, a file-system failure: the
            // request still gets an answer.
            BOOST_THROW_EXCEPTION(ApplicationException(fileError)
                                  << exception::Message_(error.what()));
        }
    } catch (const ApplicationException &error) {
        // The request is answered now; the transport then removes its catalog.
        forget(message->id);
        auto copy = boost::make_shared<format::Message>(*message);
        copy->code = std::to_string(error.code().value());
        copy->errorMessage = exception::LastError().what();
        copy->error = error.message();
        copy->method.data.clear();
        BOOST_LOG_TRIVIAL(warning) << "nmh: receive message failed, reason: " << error.what();
        return copy;
    }
}

// Tells by pointer identity whether the message is the one that join built last. The null test is
// needed because an expired weak reference also locks to null and would equal a null message.
bool ChunkStore::isDecoded(const boost::shared_ptr<format::Message> &message) const
{
    const std::lock_guard<std::mutex> lock(storeMutex_);
    return message && joined_.lock() == message;
}

// Renews the request's time, remembers its document and starts the watch thread with the first
// waiting chunk. The caller holds storeMutex_, so a new thread stops at its lock until the caller
// has finished. A limit of zero or less starts no thread.
void ChunkStore::noteChunk(const format::Message &message)
{
    Waiting &waiting = waiting_[message.id];
    waiting.lastChunk = settings_.clock ? settings_.clock() : std::chrono::steady_clock::now();
    if (!message.meta.id.empty()) {
        waiting.documents.insert(message.meta.id);
    }
    if (settings_.idleLimit.count() <= 0) {
        return;
    }
    if (!idleWatch_.joinable()) {
        idleWatch_ = std::thread([this] { watchIdleRequests(); });
    }
    idleWake_.notify_all();
}

void ChunkStore::forget(const std::string &id)
{
    waiting_.erase(id);
}

void ChunkStore::dropIdleRequests(std::chrono::steady_clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(storeMutex_);
    dropIdleLocked(now);
}

// Needs storeMutex_ held. With a limit of 60 s, a request last heard of 59 s ago stays and one at
// 60 s is dropped, along with its count, spans, running digests and folder.
void ChunkStore::dropIdleLocked(std::chrono::steady_clock::time_point now)
{
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (settings_.idleLimit.count() <= 0 || now - it->second.lastChunk < settings_.idleLimit) {
            ++it;
            continue;
        }
        const std::string id = it->first;
        BOOST_LOG_TRIVIAL(warning)
            << "nmh: chunked request id: " << quoted(id) << " got no chunk for "
            << std::chrono::duration_cast<std::chrono::seconds>(settings_.idleLimit).count()
            << " s, it is dropped with its files";
        for (const std::string &document : it->second.documents) {
            checksums_.erase(document);
        }
        it = waiting_.erase(it);
        counts_.erase(id);
        staged_.erase(id);
        // This also runs on the watch thread, where an exception that got out would end the
        // program.
        try {
            removeInBackground(catalog(id));
        } catch (const std::exception &error) {
            BOOST_LOG_TRIVIAL(warning)
                << "nmh: the files of " << quoted(id) << " cannot be removed: " << error.what();
        }
    }
}

std::set<std::string> ChunkStore::waitingRequests() const
{
    const std::lock_guard<std::mutex> lock(storeMutex_);
    std::set<std::string> ids;
    for (const auto &entry : waiting_) {
        ids.insert(entry.first);
    }
    return ids;
}

// Body of the watch thread. It holds storeMutex_ except while it waits: without a deadline when no
// request is waiting, otherwise until the oldest one falls due. A wake-up leads back to the loop's
// start, so new chunks and the end of the store are noticed.
void ChunkStore::watchIdleRequests()
{
    std::unique_lock<std::mutex> lock(storeMutex_);
    while (!ending_) {
        if (waiting_.empty()) {
            idleWake_.wait(lock);
            continue;
        }
        auto earliest = waiting_.begin()->second.lastChunk;
        for (const auto &entry : waiting_) {
            earliest = std::min(earliest, entry.second.lastChunk);
        }
        const auto due = earliest + settings_.idleLimit;
        // After a notification the deadline is worked out anew. A chunk may also come in just as
        // the time runs out, so dropIdleLocked compares each entry with the limit again.
        if (idleWake_.wait_until(lock, due) == std::cv_status::timeout && !ending_) {
            dropIdleLocked(std::chrono::steady_clock::now());
        }
    }
}

// Stores one validated chunk. Its bytes end up either in its own file or in the document's staging
// file, with a span that says where; stagedSpan tells the two cases apart for the join.
void ChunkStore::writeChunk(const format::Message &message, const fs::path &folder)
{
    const auto &meta = message.meta;
    const std::string name =
        meta.chunk + "." + meta.chunks + "." + (meta.id.empty() ? std::string("data") : meta.id);
    const fs::path file = folder / name;
    std::string transferDecoded;
    if (meta.content.transferEncoding == "base64") {
        transferDecoded = base64::decode(message.method.data);
    }
    const std::string &bytes = transferDecoded.empty() ? message.method.data : transferDecoded;

    // A document chunk made of whole base64 groups is most likely the middle of its content:
    // its decoded bytes go straight to the document's staging file, so that the join needs
    // neither a second copy nor a second decoding. Its own file stays as an empty mark.
    auto &spans = staged_[message.id];
    // A chunk sent again replaces its former self, so the old span must not outlive it: the new
    // bytes go to another place or to the chunk's own file.
    spans.erase(name);
    std::string &decoded = decodeBuffer_;
    std::uint64_t written = bytes.size();
    if (!meta.id.empty() && detail::decodeWholeGroups(bytes, decoded)) {
        const fs::path staging = folder / stagingFolder;
        if (!fs::exists(fs::symlink_status(staging))) {
            fs::create_directory(staging);
            fs::permissions(staging, fs::owner_all);
        }
        checkPrivateFolder(staging);
        FileHandle out(
            staging / meta.id, O_WRONLY | O_CREAT | O_APPEND, "cannot create staging file");
        // The size is read before the write, since appending puts the bytes at the old end: with
        // 600 bytes staged, 300 more get offset 600 and size 300.
        const Span span{out.size(), decoded.size()};
        out.write(decoded.data(), decoded.size());
        out.close();
        // messageFromChunks counts regular files, so a staged chunk needs this mark to count as
        // present.
        FileHandle mark(file, O_WRONLY | O_CREAT | O_TRUNC, "cannot create chunk file");
        mark.close();
        spans[name] = span;
        written = decoded.size();
    } else {
        FileHandle out(file, O_WRONLY | O_CREAT | O_TRUNC, "cannot create chunk file");
        out.write(bytes.data(), bytes.size());
        out.close();
    }
    BOOST_LOG_TRIVIAL(info) << "nmh: written chunk id: " << quoted(message.id)
                            << ", file: " << quoted(file.filename().string())
                            << ", size: " << written;

    // The digest covers the chunk texts as they came. Untransformed chunks are digested from
    // their files when the document turns out to carry a digest; transfer-decoded ones have to
    // be digested now.
    if (!meta.id.empty() && meta.content.transferEncoding == "base64") {
        // The digest runs one chunk behind. The first chunk just creates the entry, and a later
        // one is held in pending until its successor arrives. With chunks 1 to 5 in order, 2, 3
        // and 4 are added and 5 stays pending, so the digest covers the content and leaves out the
        // first and last chunks, which carry the document's record.
        auto found = checksums_.find(meta.id);
        if (found == checksums_.end()) {
            checksums_.emplace(
                meta.id,
                Checksum{{}, std::make_unique<QCryptographicHash>(QCryptographicHash::Md5)});
        } else {
            if (!found->second.pending.empty()) {
                found->second.digest->addData(found->second.pending.data(),
                                              static_cast<int>(found->second.pending.size()));
            }
            found->second.pending = message.method.data;
        }
    }
}

// Gives null unless the message is the last chunk, and raises error 20024 when that one arrives
// while others are missing. The chunk must have been written already, as files are counted.
boost::shared_ptr<format::Message> ChunkStore::messageFromChunks(const format::Message &message,
                                                                 const fs::path &folder)
{
    if (message.meta.chunk != message.meta.chunks) {
        return {};
    }
    const unsigned long count = std::stoul(message.meta.chunks);
    // Every number from 1 to the count must have exactly one chunk file.
    std::vector<bool> present(count + 1, false);
    std::size_t files = 0;
    bool complete = true;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (!fs::is_regular_file(entry.symlink_status())) {
            continue;
        }
        ++files;
        const unsigned long number = chunkNumber(entry.path().filename().string());
        if (number < 1 || number > count || present[number]) {
            complete = false;
        } else {
            present[number] = true;
        }
    }
    BOOST_LOG_TRIVIAL(info) << "nmh: got last chunk: " << message.meta.chunk
                            << ", real chunks count: " << files;
    // A gap shows in the number of files: with 1, 2, 4 and 5 of 5 no file is wrong by itself, but
    // 4 differs from 5.
    if (!complete || files != count) {
        BOOST_THROW_EXCEPTION(ApplicationException(fileError));
    }
    auto joined = boost::make_shared<format::Message>();
    joined->id = message.id;
    joined->node = message.node;
    joined->mode = message.mode;
    joined->code = message.code;
    joined->errorMessage = message.errorMessage;
    joined->error = message.error;
    joined->module = message.module;
    joined->method.type = message.method.type;
    joined->method.result = message.method.result;
    joined->meta = message.meta;
    joined->meta.chunk.clear();
    joined->meta.chunks.clear();
    joined->method.data = joinData(folder);
    joined_ = joined;
    return joined;
}

// Orders the chunks by number, splits them into runs of one key and joins their texts. For
// 1.6.data, 2.6.a to 5.6.a and 6.6.data, the output is the text of 1, the record of document a and
// the text of 6, while chunks 3 and 4 become a content file.
std::string ChunkStore::joinData(const fs::path &folder)
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (fs::is_regular_file(entry.symlink_status())) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path &a, const fs::path &b) {
        return chunkNumber(a.filename().string()) < chunkNumber(b.filename().string());
    });

    std::string output;
    std::size_t documents = 0;
    std::size_t at = 0;
    while (at < files.size()) {
        const std::string key = groupKey(files[at]);
        std::size_t end = at + 1;
        while (end < files.size() && groupKey(files[end]) == key) {
            ++end;
        }
        const std::vector<fs::path> run(files.begin() + static_cast<std::ptrdiff_t>(at),
                                        files.begin() + static_cast<std::ptrdiff_t>(end));
        // Only a document group cut into three or more chunks becomes a content file; the
        // request's own text and the last run stay inline.
        if (run.size() >= 3 && key != "data" && end < files.size()) {
            writeDocument(folder, run, key, ++documents, output);
        } else {
            for (const fs::path &file : run) {
                output += chunkText(folder, file);
            }
        }
        at = end;
    }
    return output;
}

// The first and last chunks of the run together give the document's JSON record, and the chunks
// between them are its content. The content goes to a file, and the output gets the record with
// that file's path and the encoding temp.
void ChunkStore::writeDocument(const fs::path &folder,
                               const std::vector<fs::path> &files,
                               const std::string &key,
                               std::size_t documentNumber,
                               std::string &output)
{
    std::string head = chunkText(folder, files.front()) + chunkText(folder, files.back());
    bool comma = false;
    // A leading comma separates the record from what precedes it. The parser gets a space in its
    // place, and the comma is written back before the new record.
    if (!head.empty() && head.front() == ',') {
        head.front() = ' ';
        comma = true;
    }
    auto record = crypto::format::from_json<crypto::format::File>(std::move(head));
    const bool base64Content = record.contentEncoding == "base64";
    record.contentEncoding = "temp";
    const std::string fileName = record.name.empty() ? key : record.name;
    if (!isPlainName(fileName)) {
        refuse("invalid document name " + quoted(fileName));
    }
    // Each document gets a folder of its own, so two documents with one name stay apart.
    const fs::path documentFolder = folder / ("content-" + std::to_string(documentNumber));
    fs::create_directory(documentFolder);
    fs::permissions(documentFolder, fs::owner_all);
    const fs::path contentFile = documentFolder / fileName;
    record.path = contentFile.string();

    if (comma) {
        output += ',';
    }
    output += crypto::format::to_json(record);

    // Transfer-decoded chunks already have a running digest; without one the texts are digested
    // while they are copied, which rules out the rename below.
    const bool digestFiles = !record.hash.value.empty() && checksums_.count(key) == 0;
    const auto fileDigest = std::make_unique<QCryptographicHash>(QCryptographicHash::Md5);
    const fs::path staging = folder / stagingFolder / key;

    // When every middle chunk was staged, in order and nothing else, the staging file already
    // is the decoded content.
    bool staged = base64Content && !digestFiles;
    std::uint64_t stagedSize = 0;
    // Middle chunks of 300, 300 and 150 bytes at offsets 0, 300 and 600 add up to 750. If the
    // first was sent again it lies at 750 instead of the expected 0, and the copying path is
    // taken.
    for (std::size_t i = 1; staged && i + 1 < files.size(); ++i) {
        const Span *span = stagedSpan(folder, files[i]);
        staged = span && span->offset == stagedSize;
        stagedSize += span ? span->size : 0;
    }
    boost::system::error_code missing;
    // Equal sizes show that the file holds no further bytes, such as those of a last chunk that
    // was staged too.
    if (staged && stagedSize > 0 && fs::file_size(staging, missing) == stagedSize && !missing) {
        fs::rename(staging, contentFile);
        auto &spans = staged_[folder.filename().string()];
        for (std::size_t i = 1; i + 1 < files.size(); ++i) {
            spans.erase(files[i].filename().string());
        }
    } else {
        FileHandle out(contentFile, O_WRONLY | O_CREAT | O_TRUNC, "cannot create content file");
        detail::StreamingBase64 decoder;
        std::string block;
        std::string text;
        // Staged bytes are written as they are while the content decodes in step with them;
        // otherwise their text is made again and taken like any other chunk text.
        const auto take = [&](const char *data, std::size_t size, bool decodedBytes) {
            if (decodedBytes && base64Content && decoder.idle()) {
                if (digestFiles) {
                    text = base64::encode(boost::string_view(data, size));
                    fileDigest->addData(text.data(), static_cast<int>(text.size()));
                }
                out.write(data, size);
                return;
            }
            if (decodedBytes) {
                text = base64::encode(boost::string_view(data, size));
                data = text.data();
                size = text.size();
            }
            if (digestFiles) {
                fileDigest->addData(data, static_cast<int>(size));
            }
            if (base64Content) {
                const std::string bytes = decoder.feed(data, size);
                out.write(bytes.data(), bytes.size());
            } else {
                out.write(data, size);
            }
        };
        std::unique_ptr<FileHandle> stagedFile;
        for (std::size_t i = 1; i + 1 < files.size(); ++i) {
            if (const Span *span = stagedSpan(folder, files[i])) {
                if (!stagedFile) {
                    stagedFile =
                        std::make_unique<FileHandle>(staging, O_RDONLY, "cannot open staging file");
                }
                // Reads 786432 bytes at a time, which encode to 1048576 characters without
                // padding; a span of 800000 bytes takes a second read of 13568.
                for (std::uint64_t at = 0; at < span->size; at += stagedBlock) {
                    const auto size = static_cast<std::size_t>(
                        std::min<std::uint64_t>(stagedBlock, span->size - at));
                    stagedFile->read(span->offset + at, size, block);
                    take(block.data(), size, true);
                }
                continue;
            }
            fs::ifstream in(files[i], std::ios::binary);
            if (!in) {
                fileFailure("cannot open chunk file", files[i]);
            }
            block.resize(copyBlock);
            while (in) {
                // The last read may come up short and end the loop, so gcount tells how much
                // arrived: a file of 2.5 MiB gives two full blocks and one of 0.5 MiB.
                in.read(&block[0], static_cast<std::streamsize>(block.size()));
                const auto got = static_cast<std::size_t>(in.gcount());
                if (got == 0) {
                    break;
                }
                take(block.data(), got, false);
            }
            if (in.bad()) {
                fileFailure("cannot read chunk file", files[i]);
            }
        }
        if (base64Content) {
            const std::string bytes = decoder.finish();
            out.write(bytes.data(), bytes.size());
        }
        out.close();
    }

    if (!record.hash.value.empty()) {
        std::string digest = fileDigest->result().toHex().toStdString();
        // The running digest takes the place of the one made from the files, and its entry is
        // erased so that a later document with the same id starts afresh.
        const auto found = checksums_.find(key);
        if (found != checksums_.end()) {
            digest = found->second.digest->result().toHex().toStdString();
            checksums_.erase(found);
        }
        if (digest == record.hash.value) {
            BOOST_LOG_TRIVIAL(info)
                << "nmh: checksums for uuid: " << key << " equal"
                << ", value: " << record.hash.value << ", algorithm: " << record.hash.algorithm;
        } else {
            BOOST_LOG_TRIVIAL(warning)
                << "nmh: checksums for uuid: " << key << " not equal"
                << ", expected: " << record.hash.value << ", calculated: " << digest
                << ", algorithm: " << record.hash.algorithm;
        }
    }
}

// Null means that the chunk's text is in its own file. The pointer leads into staged_ and holds
// until that entry is erased.
const ChunkStore::Span *ChunkStore::stagedSpan(const fs::path &folder, const fs::path &file) const
{
    const auto catalog = staged_.find(folder.filename().string());
    if (catalog == staged_.end()) {
        return nullptr;
    }
    const auto found = catalog->second.find(file.filename().string());
    return found == catalog->second.end() ? nullptr : &found->second;
}

// Staged bytes are encoded back to base64, because the chunk's own file is then just an empty mark
// and reading it would lose the text.
std::string ChunkStore::chunkText(const fs::path &folder, const fs::path &file) const
{
    const Span *span = stagedSpan(folder, file);
    if (!span) {
        return detail::readWholeFile(file);
    }
    const FileHandle in(
        folder / stagingFolder / groupKey(file), O_RDONLY, "cannot open staging file");
    std::string bytes;
    in.read(span->offset, static_cast<std::size_t>(span->size), bytes);
    return base64::encode(bytes);
}

} // namespace orvalen::plugin
