#pragma once

#include "shared/message.h"

#include <QCryptographicHash>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvalen::plugin {

/// Joins a request that arrives as chunk messages through the browser's frame limit: keeps
/// each chunk in a file of the request's catalog and writes a document cut into several
/// chunks to a content file of its own. Large replies are cut by `ReplyCutter`.
///
/// Layout: <root>/<process id>/catalogs/<request id>/<chunk files and content folders>, and
/// "staged/<document id>" there: the decoded bytes of the document's chunks that were whole
/// base64 groups, in arrival order (their chunk files stay empty).
/// The root is private to the user (mode 0700, owned by the user, never a symbolic link);
/// each host process works in its own subfolder, so two processes never touch each other's
/// files. Used by the transport's worker thread; a watch of its own drops the requests that a
/// page abandoned (no chunk for `Settings::idleLimit`), also while the worker waits.
class ChunkStore final
{
public:
    /// Bytes available to the user on the file system that holds a path; 0 when unknown.
    using FreeSpaceProbe = std::function<std::uintmax_t(const boost::filesystem::path &)>;

    struct Settings
    {
        explicit Settings(boost::filesystem::path root = {}, FreeSpaceProbe freeSpace = {})
            : root(std::move(root))
            , freeSpace(std::move(freeSpace))
        {}

        /// The per-user store root.
        boost::filesystem::path root;
        /// Measures the space left for chunks; `statvfs` of the root when empty.
        FreeSpaceProbe freeSpace;
        /// A chunked request that gets no chunk for this long is dropped with its files; zero
        /// keeps every request until the store ends, with no watch thread (for a process that
        /// forks).
        std::chrono::milliseconds idleLimit = defaultIdleLimit;
        /// When a chunk comes; `std::chrono::steady_clock::now` when empty.
        std::function<std::chrono::steady_clock::time_point()> clock;
    };

    /// How long a chunked request waits for its next chunk.
    static constexpr std::chrono::milliseconds defaultIdleLimit = std::chrono::minutes(10);

    /// The environment variable that sets the wait for the next chunk in whole seconds
    /// instead (a positive number; anything else is ignored).
    static constexpr const char *idleLimitVariable = "ORVALEN_CHUNK_IDLE_SECONDS";

    /// More than this many bytes must be free when a chunked request starts.
    static constexpr std::uintmax_t requiredFreeSpace = 0xC0000000u;

    /// Prepares this process's folder under the root and removes the folders that processes
    /// no longer running left behind. A root that cannot be used is logged; chunked requests
    /// are then answered with an error.
    explicit ChunkStore(Settings settings);

    /// The store of the host: the edition's folder in the private temporary folder.
    ChunkStore();

    /// The root `PathRegistry::tempDir()` / the application name ("orvalen.plugin" when none
    /// is set), the `statvfs` probe and the idle limit (`idleLimitVariable`, else ten
    /// minutes); an empty root when the temporary folder is unusable.
    static Settings defaultSettings();

    /// Stops the idle watch, removes this process's folder and waits for every removal still
    /// running. Never raises.
    ~ChunkStore();

    ChunkStore(const ChunkStore &) = delete;
    ChunkStore &operator=(const ChunkStore &) = delete;

    /// A message that is not a chunk comes back as it is. A chunk is stored; the result is
    /// null while chunks are missing, the joined request when the last one arrives, or an
    /// error copy (a copy with `code`, `errorMessage` and `error` set and no data) when the
    /// chunk is refused or the request cannot be joined.
    boost::shared_ptr<format::Message> join(const boost::shared_ptr<format::Message> &message);

    /// Whether `message` is a joined request made by this store: its data is already decoded
    /// from the transfer encoding that its `meta.content.transferEncoding` still names, so that
    /// the reply goes back in that encoding.
    bool isDecoded(const boost::shared_ptr<format::Message> &message) const;

    /// Removes the catalog of a request in the background: it is renamed away at once, so a
    /// later request with the same id starts afresh.
    void removeCatalog(const format::Message &message);

    /// Drops every request still waiting for chunks whose last chunk came `idleLimit` or
    /// more before `now`: its catalog is removed in the background and the log says so, and a
    /// later chunk of it is taken as one of an unknown request. The store's watch calls this
    /// when the earliest such moment comes. Thread-safe.
    void dropIdleRequests(std::chrono::steady_clock::time_point now);

    /// The ids of the requests that wait for chunks. Thread-safe.
    std::set<std::string> waitingRequests() const;

    /// This process's folder.
    const boost::filesystem::path &processFolder() const { return processFolder_; }

    /// The catalog of a request id (not checked).
    boost::filesystem::path catalog(const std::string &id) const;

private:
    /// Where the decoded bytes of a chunk stored in its document's staging file lie.
    struct Span
    {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };

    struct Checksum
    {
        std::string pending;
        std::unique_ptr<QCryptographicHash> digest;
    };

    /// A request that waits for chunks: when its last chunk came, and its documents.
    struct Waiting
    {
        std::chrono::steady_clock::time_point lastChunk;
        std::set<std::string> documents;
    };

    void noteChunk(const format::Message &message);
    void dropIdleLocked(std::chrono::steady_clock::time_point now);
    void forget(const std::string &id);
    /// The idle watch: sleeps until the earliest waiting request passes the limit.
    void watchIdleRequests();
    void prepareFolders();
    void checkPrivateFolder(const boost::filesystem::path &folder) const;
    void removeStaleProcessFolders();
    void removeInBackground(const boost::filesystem::path &folder);
    void removeStore();
    void validate(const format::Message &message) const;
    void writeChunk(const format::Message &message, const boost::filesystem::path &catalog);
    boost::shared_ptr<format::Message> messageFromChunks(const format::Message &message,
                                                         const boost::filesystem::path &catalog);
    std::string joinData(const boost::filesystem::path &catalog);
    void writeDocument(const boost::filesystem::path &catalog,
                       const std::vector<boost::filesystem::path> &files,
                       const std::string &groupKey,
                       std::size_t documentNumber,
                       std::string &output);
    bool enoughFreeSpace() const;
    /// The text of a chunk as it came, whether its file holds it or the staging file does.
    std::string chunkText(const boost::filesystem::path &catalog,
                          const boost::filesystem::path &file) const;
    /// The staged span of a chunk file; null when the file holds the chunk's text itself.
    const Span *stagedSpan(const boost::filesystem::path &catalog,
                           const boost::filesystem::path &file) const;

    Settings settings_;
    /// Guards everything below but the removals: the worker's calls and the idle watch take
    /// it for their whole work.
    mutable std::mutex storeMutex_;
    /// Request id -> its wait for chunks.
    std::map<std::string, Waiting> waiting_;
    /// Wakes the idle watch when a wait begins or the store ends.
    std::condition_variable idleWake_;
    bool ending_ = false;
    std::thread idleWatch_;
    boost::filesystem::path processFolder_;
    boost::filesystem::path catalogs_;
    boost::filesystem::path trash_;
    /// Request id -> the chunk count its first stored chunk named.
    std::map<std::string, unsigned long> counts_;
    /// Document id -> the digest of its chunks so far.
    std::map<std::string, Checksum> checksums_;
    /// Request id -> chunk file name -> the span of its bytes in the staging file of its
    /// document. Document chunks that are whole base64 groups are decoded when they arrive and
    /// appended to one staging file per document, which usually becomes the content file.
    std::map<std::string, std::map<std::string, Span>> staged_;
    /// The decoded bytes of the chunk being staged; kept to reuse its memory.
    std::string decodeBuffer_;
    /// The joined request last returned by `join`.
    boost::weak_ptr<format::Message> joined_;
    std::uint64_t removals_ = 0;
    /// Removals still running; guarded by `removalsMutex_`.
    std::vector<std::future<void>> running_;
    mutable std::mutex removalsMutex_;
};

} // namespace orvalen::plugin
