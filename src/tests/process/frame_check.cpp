/*
 * Checks the frames of one reply by rebuilding them. Each body is first tested alone for encoding,
 * JSON syntax and exact compact writing. If there are several, their results are joined, cut again
 * by the greedy rule and written into a copy of the first frame, which must then match each body
 * byte for byte. The first fault found is returned as text, and an empty string means there is
 * none.
 */
#include "frame_check.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include <iconv.h>

namespace orvalen::plugin::testing {

namespace {

// The limit of 1048575 bytes counts the whole JSON text of a chunk, not just its share of the
// result.
constexpr std::size_t largestChunkText = 0xFFFFF;

// Serves both to compare a frame with its own rewriting and to measure the message around the
// result, so the two use the same escapes and spacing.
std::string written(const rapidjson::Value &value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void setString(rapidjson::Document &document,
               const char *object,
               const char *key,
               const std::string &text)
{
    // Passing the allocator makes the document copy the text, so the caller's string may go away
    // afterwards. The object and key must already exist, because this lookup does not add them.
    document[object][key].SetString(
        text.data(), static_cast<rapidjson::SizeType>(text.size()), document.GetAllocator());
}

// The size of a byte of the result in the JSON text: the writer's escapes.
std::size_t escapedSize(unsigned char c)
{
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
        return 2;
    }
    return c < 0x20 ? 6 : 1;
}

// The bytes of the UTF-8 sequence at `at` (a lead byte and its continuation bytes), 1 for a
// byte that starts no whole sequence.
std::size_t sequenceAt(const std::string &text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    // 0xC0, 0xC1 and bytes from 0xF5 up start no valid sequence and count as 1, as does a stray
    // continuation byte.
    const std::size_t size = lead >= 0xF0 && lead <= 0xF4   ? 4
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                                                            : 1;
    if (at + size > text.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return size;
}

// The pieces of `result` whose escaped text takes at most `room` bytes each, filled greedily.
std::vector<std::string> shareOut(const std::string &result, std::size_t room)
{
    // With room 3, the text ab"c gives two pieces: a and b use 2 bytes, the escaped quote would
    // make 4, so the cut falls before it, and the quote and c fill the next piece with 3.
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    std::size_t used = 0;
    for (std::size_t at = 0; at < result.size();) {
        const std::size_t size = sequenceAt(result, at);
        // Sequences of several bytes are written unescaped, so they cost their own length.
        const std::size_t cost = size == 1 ? escapedSize(result[at]) : size;
        if (used + cost > room) {
            pieces.push_back(result.substr(begin, at - begin));
            begin = at;
            used = 0;
        }
        used += cost;
        at += size;
    }
    // The last piece is added even when it is empty, so an empty result still makes one piece.
    pieces.push_back(result.substr(begin));
    return pieces;
}

} // namespace

bool decodesAsUtf8(std::string_view bytes)
{
    // The output is thrown away, as only the success of the conversion matters.
    const iconv_t decoder = ::iconv_open("UTF-32LE", "UTF-8");
    if (decoder == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    bool valid = true;
    while (inLeft > 0 && valid) {
        char wide[4096];
        char *out = wide;
        std::size_t outLeft = sizeof wide;
        if (::iconv(decoder, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) {
            // E2BIG only means that `wide` is full, after 1024 characters, and the loop goes on
            // from where `in` stopped. An invalid sequence or one cut off at the end sets another
            // error and ends it.
            valid = errno == E2BIG;
        }
    }
    ::iconv_close(decoder);
    return valid;
}

std::string replyFramesFault(const std::vector<std::string> &bodies)
{
    if (bodies.empty()) {
        return "no frames";
    }
    std::vector<rapidjson::Document> frames(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const std::string where = "frame " + std::to_string(i + 1) + ": ";
        if (!decodesAsUtf8(bodies[i])) {
            return where + "not UTF-8";
        }
        if (frames[i].Parse(bodies[i].data(), bodies[i].size()).HasParseError()) {
            return where + "no JSON text";
        }
        // Catches what parsing forgives, such as blanks between tokens or a needlessly escaped
        // slash.
        if (written(frames[i]) != bodies[i]) {
            return where + "not as RapidJSON writes its value";
        }
        // The limit binds only chunks: a reply in a single frame may be longer.
        if (bodies[i].size() > largestChunkText && bodies.size() > 1) {
            return where + "a chunk of " + std::to_string(bodies[i].size()) + " bytes";
        }
    }
    if (bodies.size() == 1) {
        return {};
    }

    // The chunks as the first one, its result and numbers changed, make them.
    std::string result;
    for (const auto &frame : frames) {
        // The explicit length keeps a result with a zero character in it whole.
        result.append(frame["method"]["result"].GetString(),
                      frame["method"]["result"].GetStringLength());
    }
    rapidjson::Document model;
    model.CopyFrom(frames[0], model.GetAllocator());
    const std::string count = std::to_string(bodies.size());
    // For 12 chunks this is 99. Reserving the widest number gives all chunks the same room, so
    // chunk 1 of 12 may end up one byte below the limit.
    const std::string widest(count.size(), '9');
    setString(model, "method", "result", "");
    setString(model, "meta", "chunk", widest);
    setString(model, "meta", "chunks", widest);
    const std::size_t overhead = written(model).size();
    // With an overhead of 200 bytes, for example, each piece may take 1048375 bytes of escaped
    // text.
    const auto pieces = shareOut(result, largestChunkText - overhead);
    if (pieces.size() != bodies.size()) {
        return "the result makes " + std::to_string(pieces.size()) + " chunks, not " + count;
    }
    // The true total has as many digits as the placeholder, so the measured overhead still holds.
    setString(model, "meta", "chunks", count);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        setString(model, "method", "result", pieces[i]);
        setString(model, "meta", "chunk", std::to_string(i + 1));
        if (written(model) != bodies[i]) {
            return "chunk " + std::to_string(i + 1) + " differs from the greedy cut";
        }
    }
    return {};
}

} // namespace orvalen::plugin::testing
