// Exclusive canonicalisation of a large namespaced document, streamed from a file into a
// GOST R 34.11-2012 256-bit hash, next to `xmllint --exc-c14n | openssl dgst` on the same
// file in the same run. The digests must agree; times and peak memory are reported.
#include "xml/xml_document/xml_document.h"
#include "xml/xml_dsign/canonicalize_xml.h"

#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>

using namespace orvalen::plugin;

namespace {

/// The benchmark's document, made once and removed when the program ends.
class Document final
{
public:
    Document()
        : path("/tmp/xml_c14n_bench_" + std::to_string(::getpid()) + ".xml")
    {
        std::ofstream out(path, std::ios::binary);
        // Exclusive canonicalisation has real work to do here: "u" and each item's "q" are never
        // used and must vanish, while "o" is declared on the root but first used on an item, so
        // its declaration moves down to every item. The attributes also change order, since "b",
        // having no namespace, sorts before "o:n".
        out << "<?xml version=\"1.0\"?>\n<r:root xmlns:r=\"urn:root\" xmlns:o=\"urn:other\" "
               "xmlns:u=\"urn:unused\">\n";
        std::size_t written = 0;
        // Only item bytes are counted, not the root tags, so the loop ends with the first item
        // that reaches 52,428,800 bytes and the file is slightly larger than 50 MiB.
        for (unsigned i = 0; written < 50u * 1024 * 1024; ++i) {
            std::ostringstream item;
            item << "  <r:item o:n=\"" << i << "\" b=\"x &amp; y\"><o:name>Имя " << i
                 << "</o:name><r:v xmlns:q=\"urn:q\">значение &lt;" << i
                 << "&gt; text text text</r:v></r:item>\n";
            written += item.str().size();
            out << item.str();
        }
        out << "</r:root>\n";
    }

    ~Document() { std::remove(path.c_str()); }

    // A copy would hold the same path, and whichever of the two died first would delete the file
    // under the other.
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    const std::string path;
};

const std::string &documentPath()
{
    // The first call writes the whole file, so each benchmark calls this before its timed loop;
    // later calls only return the path.
    static const Document document;
    return document.path;
}

/// An output stream buffer that feeds a GOST 2012-256 digest.
class DigestBuffer final : public std::streambuf
{
public:
    // No put area is ever set, so nothing waits in the buffer: blocks go through xsputn and single
    // characters through overflow, straight into the hash.
    DigestBuffer()
        : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        ENGINE *engine = ENGINE_by_id("gost");
        if (engine == nullptr || ENGINE_init(engine) != 1) {
            throw std::runtime_error("GOST engine unavailable");
        }
        // The digest is initialised below without naming an engine, so this one has to be the
        // default by then.
        ENGINE_set_default(engine, ENGINE_METHOD_ALL);
        const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
        if (md == nullptr || EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) {
            throw std::runtime_error("no GOST 2012-256 digest");
        }
        // Both references taken above, the functional one from ENGINE_init and the structural one
        // from ENGINE_by_id, are given back; the engine stays usable through the references that
        // the default tables hold.
        ENGINE_finish(engine);
        ENGINE_free(engine);
    }

    // Finalises the context, so it can be called once, after the last byte is written. The 32-byte
    // digest becomes 64 lowercase digits, the length pipelineDigest cuts from its own output.
    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &size);
        std::string text;
        char pair[3];
        for (unsigned i = 0; i < size; ++i) {
            std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
            text += pair;
        }
        return text;
    }

protected:
    std::streamsize xsputn(const char *data, std::streamsize size) override
    {
        EVP_DigestUpdate(context_.get(), data, static_cast<std::size_t>(size));
        return size;
    }

    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char byte = traits_type::to_char_type(c);
            EVP_DigestUpdate(context_.get(), &byte, 1);
        }
        // Called with eof there is no character to hash, and not_eof turns the result into a value
        // that does not read as failure.
        return traits_type::not_eof(c);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Parsing is part of the measured work, as it is for xmllint. The stream holds nothing back, so
// hex() needs no flush first.
std::string libraryDigest()
{
    std::ifstream in(documentPath(), std::ios::binary);
    const xml::XmlDocument document(in);
    DigestBuffer buffer;
    std::ostream out(&buffer);
    xml::canonicalizeXml(document, out, false, true);
    return buffer.hex();
}

std::string pipelineDigest()
{
    const std::string command = "xmllint --exc-c14n '" + documentPath()
                                + "' | openssl dgst -engine gost -md_gost12_256 2>/dev/null";
    // Closing the pipe waits for the shell, and only children that have been waited for are
    // counted under RUSAGE_CHILDREN, which the pipeline benchmark reads. If popen fails, the loop
    // is skipped and the result is empty.
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char chunk[256];
    while (pipe && std::fgets(chunk, sizeof(chunk), pipe.get())) {
        output += chunk;
    }
    const auto at = output.rfind("= ");
    // Takes the 64 digits after the last "= ", as in "name(stdin)= ab12...". Without that mark the
    // raw output is returned, so it shows up in the mismatch message.
    return at == std::string::npos ? output : output.substr(at + 2, 64);
}

double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Linux gives ru_maxrss in KiB, so 51200 reads as 50 MiB. For RUSAGE_CHILDREN it is the largest
// single process, not the sum over the pipeline.
double peakMiB(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_maxrss / 1024.0;
}

struct Platform
{
    Platform()
    {
        // The host's allocator settings (its main sets them before anything else): freed
        // buffers stay in the heap and are reused without fresh page faults.
        ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
        // XML-Security is built on Xerces, so Xerces has to be initialised first.
        xercesc::XMLPlatformUtils::Initialize();
        XSECPlatformUtils::Initialise();
    }
};

void LibraryExclusiveC14nIntoGostHash(benchmark::State &state)
{
    static const Platform platform;
    documentPath();
    std::string digest;
    for (auto _ : state) {
        digest = libraryDigest();
    }
    // Runs after the loop, so the reference pipeline adds nothing to the library's time.
    const std::string expected = pipelineDigest();
    if (digest != expected) {
        state.SkipWithError(("digests differ: " + digest + " vs " + expected).c_str());
    }
    state.counters["peak_rss_MiB"] = peakMiB(RUSAGE_SELF);
    state.SetLabel(digest);
}

void XmllintPipelineExclusiveC14nIntoGostHash(benchmark::State &state)
{
    documentPath();
    std::string digest;
    // Children's time accumulates over the life of the process, so only the difference across the
    // loop belongs to this benchmark.
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        digest = pipelineDigest();
    }
    // The two processes of the pipeline run side by side: their processor time, per run.
    state.counters["child_cpu_s"] =
        (cpuSeconds(RUSAGE_CHILDREN) - cpuBefore) / static_cast<double>(state.iterations());
    state.counters["peak_child_rss_MiB"] = peakMiB(RUSAGE_CHILDREN);
    state.SetLabel(digest);
}

} // namespace

// Wall-clock time is what compares the two: the pipeline's work happens in child processes, which
// this process's own CPU time would not show.
BENCHMARK(XmllintPipelineExclusiveC14nIntoGostHash)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(LibraryExclusiveC14nIntoGostHash)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
