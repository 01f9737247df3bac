/*
 * Builds request messages and cuts them into numbered chunks. Data already in memory is split into
 * pieces in one go; a document request instead makes each chunk when asked, reading or generating
 * just the content bytes it needs. Its constructor settles the sizes and the closing text, with a
 * digest if wanted, and chunk() relies on them. In order, the chunks carry the prefix, the head of
 * a JSON record, the base64 content, the record's tail and the suffix.
 */
#include "nmh_client/request_chunks.h"

#include "shared/base64.h"

#include <QCryptographicHash>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace orvalen::plugin::client {

namespace {

/// Where a piece that should end at `end` may end: not before a UTF-8 continuation byte.
std::size_t sequenceEnd(const std::string &text, std::size_t begin, std::size_t end)
{
    if (end >= text.size()) {
        return text.size();
    }
    // text[end] would start the next piece. With the bytes 61 D0 9F and a piece size of 2, text[2]
    // is 9F, a continuation byte, so the cut moves back to 1 and the two-byte character stays
    // whole in the next piece.
    std::size_t at = end;
    while (at > begin && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        --at;
    }
    // A run of continuation bytes longer than the piece: cut where asked.
    return at == begin ? end : at;
}

/// A JSON string literal of `text`.
std::string quoted(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out + '"';
}

/// The record's text up to the content's opening quote.
std::string recordHead(const std::string &name)
{
    // The content string is left open here: the base64 chunks continue it, and tail_ starts with
    // the quote that closes it.
    return "{\"name\":" + quoted(name) + ",\"contentEncoding\":\"base64\",\"content\":\"";
}

} // namespace

format::Message makeRequest(const std::string &module,
                            const std::string &method,
                            const std::string &id,
                            std::string data)
{
    format::Message request = format::messageTemplate;
    request.id = id;
    request.module.type = module;
    request.method.type = method;
    request.method.data = std::move(data);
    return request;
}

std::vector<format::Message> splitRequest(const format::Message &request, std::size_t pieceSize)
{
    if (pieceSize == 0) {
        throw std::invalid_argument("request piece size must be positive");
    }
    const std::string &data = request.method.data;
    // Data that fits in one piece goes out as it came, with the chunk fields of the request
    // untouched.
    if (data.size() <= pieceSize) {
        return {request};
    }
    std::vector<std::size_t> ends;
    // Each end lies past its begin, since the piece size is positive, so the loop always advances.
    // The cuts are found first because each chunk has to carry the total.
    for (std::size_t begin = 0; begin < data.size();) {
        const std::size_t end = sequenceEnd(data, begin, begin + pieceSize);
        ends.push_back(end);
        begin = end;
    }
    // Copies of the request without its data, so the data is copied once, piece by piece.
    format::Message frame = request;
    frame.method.data.clear();
    std::vector<format::Message> chunks;
    chunks.reserve(ends.size());
    const std::string count = std::to_string(ends.size());
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        format::Message &chunk = chunks.emplace_back(frame);
        chunk.meta.chunk = std::to_string(i + 1);
        chunk.meta.chunks = count;
        chunk.method.data.assign(data, begin, ends[i] - begin);
        begin = ends[i];
    }
    return chunks;
}

DocumentRequest::DocumentRequest(Settings settings)
    : settings_(std::move(settings))
{
    // Each chunk starts as a copy of this request and gets its own data, so data left here would
    // be copied for nothing.
    settings_.request.method.data.clear();
    if (!settings_.sourceFile.empty()) {
        // Opened at its end, so that tellg() gives the file's size, which replaces any
        // documentBytes the caller set.
        std::ifstream source(settings_.sourceFile, std::ios::binary | std::ios::ate);
        if (!source) {
            throw std::runtime_error("cannot read " + settings_.sourceFile);
        }
        settings_.documentBytes = static_cast<std::uint64_t>(source.tellg());
    }
    if (settings_.documentBytes == 0) {
        throw std::invalid_argument("a document request needs at least one content byte");
    }
    // Three bytes make four base64 characters without padding. With pieces in whole groups, "="
    // can occur only at the end of the last piece, and the joined chunks equal the encoding of the
    // whole content.
    if (settings_.pieceBytes == 0 || settings_.pieceBytes % 3 != 0) {
        throw std::invalid_argument("document piece size must be a positive multiple of 3");
    }
    // Rounds up: 7 bytes in pieces of 3 give (7 + 2) / 3 = 3 chunks, the last with one byte.
    contentChunks_ = static_cast<std::size_t>((settings_.documentBytes + settings_.pieceBytes - 1)
                                              / settings_.pieceBytes);
    tail_ = "\"";
    if (settings_.withDigest) {
        QCryptographicHash md5(QCryptographicHash::Md5);
        // The digest covers the base64 text, not the raw bytes. It is fed with the same pieces
        // that chunk() encodes later, so a source file is read once here and again for sending,
        // and must not change in between.
        for (std::size_t i = 0; i < contentChunks_; ++i) {
            const std::string text = base64::encode(content(
                static_cast<std::uint64_t>(i) * settings_.pieceBytes, settings_.pieceBytes));
            md5.addData(text.data(), static_cast<int>(text.size()));
        }
        tail_ += ",\"hash\":{\"algorithm\":\"md5\",\"value\":\""
                 + md5.result().toHex().toStdString() + "\"}";
    }
    tail_ += "}";
}

char DocumentRequest::contentByte(std::uint64_t offset)
{
    // Not periodic at any base64 group size, and every byte value occurs.
    return static_cast<char>((offset * 131u + (offset >> 9)) & 0xFFu);
}

// Gives fewer bytes than asked at the document's end and none past it. The file is opened anew for
// each call, so chunks can be made in any order and more than once.
std::string DocumentRequest::content(std::uint64_t offset, std::size_t size) const
{
    if (offset >= settings_.documentBytes) {
        return {};
    }
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, settings_.documentBytes - offset));
    std::string bytes(length, '\0');
    if (!settings_.sourceFile.empty()) {
        std::ifstream source(settings_.sourceFile, std::ios::binary);
        source.seekg(static_cast<std::streamoff>(offset));
        if (!source.read(&bytes[0], static_cast<std::streamsize>(length))) {
            throw std::runtime_error("cannot read " + settings_.sourceFile);
        }
        return bytes;
    }
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = contentByte(offset + i);
    }
    return bytes;
}

format::Message DocumentRequest::withData(std::string data, bool document, std::size_t number) const
{
    format::Message message = settings_.request;
    message.method.data = std::move(data);
    // Only the chunks of the record itself carry the document's id; prefix and suffix go with an
    // empty one.
    message.meta.id = document ? settings_.documentId : std::string();
    message.meta.chunk = std::to_string(number);
    message.meta.chunks = std::to_string(count());
    return message;
}

format::Message DocumentRequest::chunk(std::size_t number) const
{
    if (number < 1 || number > count()) {
        throw std::out_of_range("no document request chunk " + std::to_string(number));
    }
    if (number == 1) {
        return withData(settings_.prefix, false, number);
    }
    if (number == 2) {
        return withData(recordHead(settings_.name), true, number);
    }
    if (number == count() - 1) {
        return withData(tail_, true, number);
    }
    if (number == count()) {
        return withData(settings_.suffix, false, number);
    }
    // Chunks 1 and 2 are prefix and head, so content starts at chunk 3 with offset 0; with pieces
    // of 3 bytes, chunk 5 starts at offset 6. The last piece may ask for more than is left, which
    // content() cuts down.
    const std::uint64_t offset = static_cast<std::uint64_t>(number - 3) * settings_.pieceBytes;
    return withData(base64::encode(content(offset, settings_.pieceBytes)), true, number);
}

} // namespace orvalen::plugin::client
