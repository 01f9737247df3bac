// Reading and writing a wire message that carries a 32 MiB document, through the binding and
// through plain RapidJSON (a Document parse and a Writer) on the same text.
#include "shared/message.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>

using namespace orvalen::plugin;

namespace {

// The one input of all the benchmarks here, built on the first call. It is written by the binding
// itself, so both parsers read exactly the same JSON.
const std::string &messageText()
{
    static const std::string text = [] {
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::mt19937 random(12345);
        format::Message message = format::messageTemplate;
        message.module.type = "crypto";
        message.method.type = "signature";
        message.method.data.resize(32u << 20);
        for (char &c : message.method.data) {
            // The index stays within 0 to 63, so the array's closing NUL is never picked. None of
            // these characters has to be escaped in JSON, so the payload is one long plain string.
            c = alphabet[random() % 64];
        }
        message.meta.routes.insert({"node", "01.01.2026, 00:00:00"});
        return format::to_json(message);
    }();
    return text;
}

void setBytes(benchmark::State &state)
{
    // Call this after the loop, when iterations() holds the final count. The text is counted once
    // per iteration, also where a benchmark both reads and writes it, so a round trip's rate
    // covers the two steps together.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageText().size()));
}

void plainParse(rapidjson::Document &document)
{
    const std::string &text = messageText();
    // Parse with a pointer and a length leaves its input untouched and copies strings into the
    // document, so the shared text can be parsed again on the next iteration.
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) {
        throw std::runtime_error("parse failed");
    }
}

void PlainRapidJsonParseAndWrite(benchmark::State &state)
{
    for (auto _ : state) {
        rapidjson::Document document;
        plainParse(document);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        // Accept walks the parsed tree and sends each value to the writer, which appends JSON text
        // to the buffer.
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetSize());
    }
    setBytes(state);
}

void BindingReadAndWrite(benchmark::State &state)
{
    for (auto _ : state) {
        format::Message message;
        // The view lends the shared text without giving it away; compare BindingReadInPlace, which
        // hands over a string of its own.
        format::from_json(std::string_view(messageText()), message);
        const std::string text = format::to_json(message);
        benchmark::DoNotOptimize(text.size());
    }
    setBytes(state);
}

void PlainRapidJsonParse(benchmark::State &state)
{
    for (auto _ : state) {
        rapidjson::Document document;
        plainParse(document);
        benchmark::DoNotOptimize(document.MemberCount());
    }
    setBytes(state);
}

void BindingRead(benchmark::State &state)
{
    for (auto _ : state) {
        format::Message message;
        format::from_json(std::string_view(messageText()), message);
        benchmark::DoNotOptimize(message.method.data.size());
    }
    setBytes(state);
}

// The transport's case: the frame's buffer is handed over and parsed in place.
void BindingReadInPlace(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // The call below takes the frame over, so each iteration needs a fresh copy. It is made
        // with the clock stopped, because copying over 32 MiB would otherwise be counted as
        // reading.
        std::string frame = messageText();
        state.ResumeTiming();
        format::Message message;
        format::from_json(std::move(frame), message);
        benchmark::DoNotOptimize(message.method.data.size());
    }
    setBytes(state);
}

void PlainRapidJsonWrite(benchmark::State &state)
{
    // Parsed once ahead of the loop, so that only writing is timed.
    rapidjson::Document document;
    plainParse(document);
    for (auto _ : state) {
        // A new buffer per iteration starts empty, so the cost of growing it to the full text is
        // part of the result.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetSize());
    }
    setBytes(state);
}

void BindingWrite(benchmark::State &state)
{
    format::Message message;
    // The message is filled before timing starts and is only read by to_json afterwards.
    format::from_json(std::string_view(messageText()), message);
    for (auto _ : state) {
        const std::string text = format::to_json(message);
        benchmark::DoNotOptimize(text.size());
    }
    setBytes(state);
}

} // namespace

BENCHMARK(PlainRapidJsonParseAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BindingReadAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainRapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BindingRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BindingReadInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainRapidJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BindingWrite)->Unit(benchmark::kMillisecond);
