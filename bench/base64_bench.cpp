// The project's base64 codec next to OpenSSL's EVP block functions over one 64 MiB buffer.
#include "shared/base64.h"

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

namespace {

// 64u << 20 is 67,108,864 bytes, which fits the int lengths the EVP calls take. It is one more
// than a multiple of 3, so the base64 form ends in a padded group.
constexpr std::size_t kSize = 64u << 20;

const std::string &bytes()
{
    // Built on the first call and kept until exit, so every benchmark works on the same bytes.
    static const std::string data = [] {
        std::string text(kSize, '\0');
        std::mt19937_64 random(42);
        // The fixed seed repeats the data from run to run. kSize is a multiple of 8, so the words
        // fill the buffer; otherwise a tail of under 8 bytes would stay zero.
        for (std::size_t i = 0; i + 8 <= text.size(); i += 8) {
            const auto value = random();
            std::memcpy(&text[i], &value, 8);
        }
        return text;
    }();
    return data;
}

const std::string &text()
{
    static const std::string data = orvalen::plugin::base64::encode(bytes());
    return data;
}

void Base64Encode(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvalen::plugin::base64::encode(bytes()));
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void OpensslEncodeBlock(benchmark::State &state)
{
    for (auto _ : state) {
        // EVP_EncodeBlock ends its text with a NUL that n does not count, hence the extra byte,
        // which the resize drops.
        std::string out(text().size() + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                      reinterpret_cast<const unsigned char *>(bytes().data()),
                                      static_cast<int>(bytes().size()));
        out.resize(static_cast<std::size_t>(n));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void Base64Decode(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvalen::plugin::base64::decode(text()));
    }
    // Counts decoded bytes, not characters read, so decoding and encoding rates compare directly.
    state.SetBytesProcessed(state.iterations() * kSize);
}

void OpensslDecodeBlock(benchmark::State &state)
{
    for (auto _ : state) {
        std::string out(text().size() / 4 * 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                      reinterpret_cast<const unsigned char *>(text().data()),
                                      static_cast<int>(text().size()));
        // EVP_DecodeBlock counts padding as zero bytes: 89,478,488 characters of unbroken text
        // give 67,108,866, two more than kSize.
        out.resize(static_cast<std::size_t>(n));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

} // namespace

BENCHMARK(Base64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslEncodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslDecodeBlock)->Unit(benchmark::kMillisecond);
