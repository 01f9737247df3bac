#pragma once

#include "shared/message.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvalen::plugin::client {

/// Bytes of `method.data` in one request chunk by default: a chunk of plain text then stays
/// just below 1 MiB of JSON, like the host's own reply frames.
inline constexpr std::size_t defaultPieceSize = 1044480;

/// A request as the extension sends one: a copy of `format::messageTemplate` with the given
/// id, `module.type`, `method.type` and `method.data`.
format::Message makeRequest(const std::string &module,
                            const std::string &method,
                            const std::string &id,
                            std::string data = {});

/// Cuts a request into chunk messages as the browser extension does: copies of the request
/// with the same `id`, `meta.chunk` "1".."N", `meta.chunks` "N", and `method.data` shared out in
/// order, at most `pieceSize` bytes each and never inside a UTF-8 sequence. A request whose
/// data fits into one piece comes back alone and unchanged.
std::vector<format::Message> splitRequest(const format::Message &request,
                                          std::size_t pieceSize = defaultPieceSize);

/// A chunked request carrying one document, made chunk by chunk so that a large document is
/// never held whole. Its joined `method.data` is
/// `prefix` + {"name":<name>,"contentEncoding":"base64","content":"<base64>"[,"hash":{...}]} + `suffix`,
/// sent as: chunk 1 the prefix, chunk 2 the record's head, then the content in pieces of whole
/// base64 groups, then the record's tail, then the suffix. The head, content and tail chunks
/// carry the document id in `meta.id`, so the host's chunk store writes the content to a file
/// of its own and the joined request names that file.
class DocumentRequest final
{
public:
    struct Settings
    {
        /// Module, method, id and meta of every chunk; its `method.data` is ignored.
        format::Message request;
        /// The document's `meta.id` (a UUID: no dot).
        std::string documentId = "0f8fad5b-d9cb-469f-a165-70867728950e";
        /// The document record's "name".
        std::string name = "document.bin";
        /// Size of the document's content in bytes; at least 1.
        std::uint64_t documentBytes = 0;
        /// When set, the content is this file's bytes (`documentBytes` is then its size),
        /// read piece by piece as the chunks are made; else the fixed pattern.
        std::string sourceFile;
        /// Content bytes per content chunk: a multiple of 3, so each chunk is whole base64
        /// groups. The default gives frames just below 1 MiB.
        std::size_t pieceBytes = 783360;
        /// Whether the record carries the MD5 digest of its content chunks (the host then logs
        /// whether they match).
        bool withDigest = false;
        std::string prefix = "{\"files\":[";
        std::string suffix = "]}";
    };

    /// Raises std::invalid_argument for an empty document or a piece size that is no
    /// positive multiple of 3, std::runtime_error for a source file that cannot be read.
    explicit DocumentRequest(Settings settings);

    /// Number of chunks: content chunks + 4.
    std::size_t count() const { return contentChunks_ + 4; }

    /// Chunk `number`, 1..count(); std::out_of_range otherwise.
    format::Message chunk(std::size_t number) const;

    /// The JSON text of the record's tail after the content, as the tail chunk carries it.
    const std::string &tail() const { return tail_; }

    /// The pattern's byte at `offset`: a fixed pattern that uses every byte value.
    static char contentByte(std::uint64_t offset);

    /// The document's bytes from `offset`, at most `size` of them. Raises std::runtime_error
    /// when the source file cannot be read.
    std::string content(std::uint64_t offset, std::size_t size) const;

    const Settings &settings() const { return settings_; }

private:
    format::Message withData(std::string data, bool document, std::size_t number) const;

    Settings settings_;
    std::size_t contentChunks_ = 0;
    std::string tail_;
};

} // namespace orvalen::plugin::client
