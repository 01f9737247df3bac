// The chunk store over a sequence of chunk messages built from the input (numbers, counts,
// request and document ids, base64 or raw data), in a private temporary folder: nothing is
// ever written outside the store, and a reply cut into chunks always joins back.
#include "fuzz_check.h"
#include "session/chunk_store.h"
#include "session/reply_cutter.h"
#include "shared/base64.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <QCoreApplication>

#include <cstdint>
#include <string>
#include <vector>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;

namespace {

// A few plain ids recur so that messages can fall into the same request or document; the others
// would climb out of the store or name an absolute path if used as folder names unchanged.
const char *const requestIds[] = {"r1", "r2", "../r1", "/tmp", ".", "..", "a/b", ""};
const char *const documentIds[] = {"", "d1", "d2", "../d1", "/etc/passwd", "d/.."};
// Besides valid numbers there are near misses: 4294967297 is 2^32 + 1 and would wrap to 1 in 32
// bits, while "01", " 2" and "1e3" are forms a lenient parser might accept.
const char *const numbers[] = {"", "1", "2", "3", "0", "-1", "01", "4294967297", "1e3", " 2"};
const char *const encodings[] = {"", "base64", "binary", "gzip"};

// Mixes table values with random text of up to 16 bytes. Once the input is used up, ConsumeBool
// gives false and the random string is empty, so the result is "".
template <std::size_t N>
std::string pick(FuzzedDataProvider &input, const char *const (&table)[N])
{
    if (input.ConsumeBool()) {
        return table[input.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
    }
    return input.ConsumeRandomLengthString(16);
}

/// The entries of a folder, not descending.
std::vector<fs::path> entries(const fs::path &folder)
{
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        found.push_back(it->path().filename());
    }
    return found;
}

// The paths are built from one another, so the order of the fields matters. "store" itself is not
// created here, which is why the final check also accepts an empty "inside".
struct Sandbox
{
    // <temp>/chunks-fuzz-<pid>/inside/store: anything the store writes outside "store" shows
    // up in "inside" or next to it.
    fs::path top = fs::temp_directory_path() / ("chunks-fuzz-" + std::to_string(::getpid()));
    fs::path inside = top / "inside";
    fs::path root = inside / "store";

    Sandbox()
    {
        // A killed process with the same pid may have left its folder behind, and leftovers would
        // break the exact listing checked after each input.
        fs::remove_all(top);
        fs::create_directories(inside);
    }
    ~Sandbox() { fs::remove_all(top); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Shared by all inputs of the process and removed at exit, so files the store leaves behind
    // can be met by later inputs.
    static const Sandbox sandbox;
    FuzzedDataProvider input(data, size);
    {
        // The store lives in this inner block so that it is destroyed before the folders are
        // listed. The callback answers 2^32 for every path, which keeps that figure the same on
        // every machine.
        ChunkStore store(ChunkStore::Settings{
            sandbox.root, [](const fs::path &) { return std::uintmax_t(0x100000000ull); }});
        const unsigned count = input.ConsumeIntegralInRange<unsigned>(1, 8);
        for (unsigned i = 0; i < count && input.remaining_bytes() > 0; ++i) {
            auto message = boost::make_shared<format::Message>(format::messageTemplate);
            message->id = pick(input, requestIds);
            message->module.type = "crypto";
            message->method.type = "signature";
            message->meta.chunk = pick(input, numbers);
            message->meta.chunks = pick(input, numbers);
            message->meta.id = pick(input, documentIds);
            message->meta.content.transferEncoding = pick(input, encodings);
            const std::string bytes = input.ConsumeRandomLengthString(256);
            // The choice is independent of the transferEncoding picked above, so the declared
            // encoding and the data often disagree.
            message->method.data = input.ConsumeBool() ? base64::encode(bytes) : bytes;
            const auto joined = store.join(message);
            // A result that still carries a chunk number and has no code must be the very message
            // passed in, compared by pointer, not a copy.
            if (joined && !joined->meta.chunk.empty() && joined->code.empty()) {
                FUZZ_CHECK(joined == message);
            }
            // Removal can fall between two chunks of one document, so later chunks may arrive
            // after their catalog is gone.
            if (input.ConsumeBool()) {
                store.removeCatalog(*message);
            }
        }

        if (input.ConsumeBool()) {
            // A reply just over the split threshold, its result made of the remaining bytes.
            auto reply = boost::make_shared<format::Message>(format::messageTemplate);
            reply->id = pick(input, requestIds);
            reply->code = "0";
            std::string piece = input.ConsumeRemainingBytesAsString();
            // An empty piece would never lengthen the result, and the loop below would not end.
            if (piece.empty()) {
                piece = "x";
            }
            // Whole pieces are added, so the result may overshoot: with a 3-byte piece it ends 1
            // to 3 bytes above the threshold.
            while (reply->method.result.size() < ReplyCutter::splitThreshold + 1) {
                reply->method.result += piece;
            }
            const auto parts = ReplyCutter().splitIntoChunks(reply);
            FUZZ_CHECK(!parts.empty());
            if (parts.size() > 1) {
                std::string result;
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    // The limit is checked on the JSON text, because escaping and the other fields
                    // make a frame longer than the piece of result it carries.
                    FUZZ_CHECK(format::to_json(*parts[i]).size() <= ReplyCutter::maxFrameSize);
                    FUZZ_CHECK(parts[i]->meta.chunk == std::to_string(i + 1));
                    FUZZ_CHECK(parts[i]->meta.chunks == std::to_string(parts.size()));
                    FUZZ_CHECK(parts[i]->id == reply->id);
                    result += parts[i]->method.result;
                }
                FUZZ_CHECK(result == reply->method.result);
            } else {
                // A reply this long may come back as a single part only when that part carries
                // this code.
                FUZZ_CHECK(parts[0]->code == "20023");
            }
        }
    }
    // Comparing whole lists makes any extra entry a failure, and with one expected name the
    // unspecified order of directory iteration does not matter.
    FUZZ_CHECK(entries(sandbox.top) == std::vector<fs::path>{"inside"});
    const auto inside = entries(sandbox.inside);
    FUZZ_CHECK(inside.empty() || inside == std::vector<fs::path>{"store"});
    return 0;
}
