// Joining a 64 MiB document that arrives as chunk messages into its content file, next to
// writing the same decoded bytes to a file (the limit). The document is never built whole:
// its content is a few random blocks repeated, so the peak resident size shows what the join
// itself holds.
#include "session/chunk_store.h"
#include "shared/base64.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace {

namespace fs = boost::filesystem;
using namespace orvalen::plugin;

constexpr std::size_t kDocument = 64u << 20;
/// Decoded bytes per middle chunk: 768 KiB, 1 MiB of base64 text.
constexpr std::size_t kBlock = 768u << 10;
constexpr std::size_t kBlocks = kDocument / kBlock + (kDocument % kBlock ? 1 : 0);
constexpr const char *kDocumentId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Blocks
{
    std::vector<std::string> bytes;
    std::vector<std::string> text;
    /// The base64 text of the shorter last block.
    std::string lastText;
};

const Blocks &blocks()
{
    static const Blocks value = [] {
        Blocks made;
        std::mt19937_64 random(7);
        for (int i = 0; i < 4; ++i) {
            std::string data(kBlock, '\0');
            for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
                const auto word = random();
                std::memcpy(&data[k], &word, 8);
            }
            made.text.push_back(base64::encode(data));
            made.bytes.push_back(std::move(data));
        }
        const std::size_t last = kDocument - kBlock * (kBlocks - 1);
        made.lastText = base64::encode(std::string(made.bytes[(kBlocks - 1) % 4], 0, last));
        return made;
    }();
    return value;
}

std::size_t blockSize(std::size_t index)
{
    return index + 1 < kBlocks ? kBlock : kDocument - kBlock * (kBlocks - 1);
}

/// The benchmark's private folder, removed when the program ends.
struct BenchFolder
{
    BenchFolder()
        : path(fs::temp_directory_path() / fs::unique_path("chunk-bench-%%%%"))
    {
        fs::create_directories(path);
        fs::permissions(path, fs::owner_all);
    }

    ~BenchFolder()
    {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }

    fs::path path;
};

const fs::path &benchFolder()
{
    static const BenchFolder folder;
    return folder.path;
}

long peakResidentKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

boost::shared_ptr<format::Message>
chunk(std::size_t number, std::size_t count, std::string data, const char *documentId)
{
    auto message = boost::make_shared<format::Message>(format::messageTemplate);
    message->id = "bench";
    message->module.type = "crypto";
    message->method.type = "signature";
    message->method.data = std::move(data);
    message->meta.chunk = std::to_string(number);
    message->meta.chunks = std::to_string(count);
    message->meta.id = documentId;
    return message;
}

void WriteDecodedFile(benchmark::State &state)
{
    const Blocks &source = blocks();
    const fs::path file = benchFolder() / "plain.bin";
    for (auto _ : state) {
        fs::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < kBlocks; ++i) {
            out.write(source.bytes[i % 4].data(), static_cast<std::streamsize>(blockSize(i)));
        }
        out.close();
        benchmark::DoNotOptimize(out.good());
    }
    fs::remove(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocument));
    state.counters["peak_rss_MiB"] = static_cast<double>(peakResidentKiB()) / 1024.0;
}

void JoinChunkedDocument(benchmark::State &state)
{
    const Blocks &source = blocks();
    ChunkStore store(ChunkStore::Settings{
        benchFolder() / "store", [](const fs::path &) { return std::uintmax_t(1) << 40; }});
    // The request text, the document record's head, the content, its tail, the request's end.
    const std::size_t count = kBlocks + 4;
    // With a digest in the record the store also computes the MD5 of the content's text.
    const std::string tail =
        state.range(0) ? "\",\"hash\":{\"algorithm\":\"md5\",\"value\":\"00\"}}" : "\"}";
    for (auto _ : state) {
        std::size_t number = 0;
        store.join(chunk(++number, count, "{\"files\":[", ""));
        store.join(chunk(++number,
                         count,
                         "{\"name\":\"doc.bin\",\"contentEncoding\":\"base64\",\"content\":\"",
                         kDocumentId));
        for (std::size_t i = 0; i < kBlocks; ++i) {
            store.join(chunk(++number,
                             count,
                             i + 1 < kBlocks ? source.text[i % 4] : source.lastText,
                             kDocumentId));
        }
        store.join(chunk(++number, count, tail, kDocumentId));
        const auto joined = store.join(chunk(++number, count, "]}", ""));
        if (!joined || !joined->error.empty()) {
            state.SkipWithError("join failed");
            break;
        }
        state.PauseTiming();
        store.removeCatalog(*joined);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocument));
    state.counters["peak_rss_MiB"] = static_cast<double>(peakResidentKiB()) / 1024.0;
}

BENCHMARK(WriteDecodedFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JoinChunkedDocument)
    ->ArgName("digest")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
