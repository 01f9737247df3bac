// Chunked requests through the real program: the folder they are kept in, and chunk numbers
// that are not plain numbers.
#include "frame_check.h"
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "nmh_client/request_chunks.h"
#include "shared/base64.h"
#include "shared/message.h"
#include "testing/child_process.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using namespace std::chrono_literals;
namespace host = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

const char *const kGost256 = "1.2.643.7.1.1.2.2";
const char *const kProvider = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

std::string readFile(const fs::path &file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path &file, const std::string &bytes)
{
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << bytes;
}

mode_t modeOf(const fs::path &path)
{
    struct stat info
    {};

    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

/// Runs a program with `variables` set in its environment.
host::ChildResult runWith(const std::map<std::string, std::string> &variables,
                          const std::string &program,
                          const std::vector<std::string> &arguments)
{
    std::vector<std::string> command;
    for (const auto &[name, value] : variables) {
        command.push_back(name + "=" + value);
    }
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return host::runProgram("/usr/bin/env", command);
}

/// A tmpfs of the given size mounted on a fresh folder, unmounted and removed with the object.
class TmpfsMount final
{
public:
    TmpfsMount(const fs::path &folder, const std::string &size)
        : folder_(folder)
    {
        fs::create_directories(folder_);
        const auto result = host::runProgram(
            "/usr/bin/env",
            {"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder_.string()});
        mounted_ = result.exitCode == 0;
        failure_ = result.errors + result.output;
    }

    ~TmpfsMount()
    {
        if (mounted_
            && host::runProgram("/usr/bin/env", {"umount", folder_.string()}).exitCode != 0) {
            // Something still holds it: detach it now, the kernel frees it when released.
            host::runProgram("/usr/bin/env", {"umount", "-l", folder_.string()});
        }
        boost::system::error_code ignored;
        fs::remove(folder_, ignored);
    }

    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    bool mounted() const { return mounted_; }

    const std::string &failure() const { return failure_; }

private:
    fs::path folder_;
    bool mounted_ = false;
    std::string failure_;
};

class ChunkedRequests : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tree = new host::HostTree;
        work = new fs::path(fs::path(std::getenv("HOME")) / fs::unique_path("chunked-%%%%-%%%%"));
        fs::create_directories(*work);
        // A GOST key and certificate for the CryptoAPI stand-in, and openssl's GOST set-up.
        const auto setUp = runWith({{"ORVALEN_WINCRYPT_ROOT", (*work / "wincrypt").string()}},
                                   "/bin/bash",
                                   {std::string(EXAMPLES_DIR) + "/set-up-key.sh",
                                    PLUGIN_BIN_DIR,
                                    (*work / "key").string()});
        keyReady = setUp.exitCode == 0;
        keyFailure = new std::string(setUp.errors);
    }

    static void TearDownTestSuite()
    {
        delete tree;
        tree = nullptr;
        boost::system::error_code ignored;
        fs::remove_all(*work, ignored);
        delete work;
        work = nullptr;
        delete keyFailure;
        keyFailure = nullptr;
    }

    static fs::path key(const std::string &name) { return *work / "key" / name; }

    /// A started host whose three start-up frames have been read; `cacheHome` is its
    /// $XDG_CACHE_HOME.
    static std::unique_ptr<client::HostProcess>
    start(const fs::path &cacheHome, std::map<std::string, std::string> environment = {})
    {
        auto options = host::headlessHost(tree->program().string(), {"chrome-extension://x/"});
        environment["XDG_CACHE_HOME"] = cacheHome.string();
        environment["ORVALEN_WINCRYPT_ROOT"] = (*work / "wincrypt").string();
        environment["OPENSSL_CONF"] = key("openssl.cnf").string();
        options.environment = std::move(environment);
        auto process = std::make_unique<client::HostProcess>(std::move(options));
        for (const char *method : {"style", "handshake", "style"}) {
            const auto message = process->readMessage(60s);
            EXPECT_TRUE(message) << process->stderrText();
            if (message) {
                EXPECT_EQ(message->method.type, method);
            }
        }
        return process;
    }

    /// The data of a signature request of `type` ("attached" or "detached") for `document`,
    /// by content, with the set-up key's certificate.
    static std::string signatureData(const std::string &document, const std::string &type)
    {
        const auto der = runWith({},
                                 "openssl",
                                 {"x509",
                                  "-in",
                                  key("signer.pem").string(),
                                  "-outform",
                                  "DER",
                                  "-out",
                                  key("signer.der").string()});
        EXPECT_EQ(der.exitCode, 0) << der.errors;
        return "{\"files\":[{\"id\":\"document\",\"content\":\"" + base64::encode(document)
               + "\",\"contentEncoding\":\"base64\"}],\"certificate\":{\"content\":\""
               + base64::encode(readFile(key("signer.der")))
               + "\",\"contentEncoding\":\"base64\"},\"type\":\"" + type + "\"}";
    }

    /// `openssl cms -verify` of the DER signature in `signature` against the set-up CA, with
    /// the further options `more`.
    static host::ChildResult verifySignature(const fs::path &signature,
                                             const std::vector<std::string> &more)
    {
        std::vector<std::string> arguments = {"cms",
                                              "-verify",
                                              "-binary",
                                              "-inform",
                                              "DER",
                                              "-in",
                                              signature.string(),
                                              "-CAfile",
                                              key("ca.pem").string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return runWith({{"OPENSSL_CONF", key("openssl.cnf").string()}}, "openssl", arguments);
    }

    /// Sends the messages and reads one reply; fails the test when none comes.
    static format::Message exchange(client::HostProcess &process,
                                    const std::vector<format::Message> &messages)
    {
        process.sendAll(messages, 60s);
        const auto reply = process.readReply(120s);
        EXPECT_TRUE(reply) << process.stderrText();
        return reply ? reply->message : format::Message{};
    }

    /// An echo answered after whatever came before: the host goes on, and nothing else of
    /// the earlier request is still waiting to be answered.
    static void expectEchoAnswered(client::HostProcess &process, const std::string &id)
    {
        const auto reply =
            exchange(process, {client::makeRequest("system", "echo", id, "still here")});
        EXPECT_EQ(reply.id, id);
        EXPECT_EQ(reply.code, "0") << reply.error;
        EXPECT_EQ(reply.method.result, "still here");
    }

    static host::HostTree *tree;
    static fs::path *work;
    static bool keyReady;
    static std::string *keyFailure;
};

host::HostTree *ChunkedRequests::tree = nullptr;
fs::path *ChunkedRequests::work = nullptr;
bool ChunkedRequests::keyReady = false;
std::string *ChunkedRequests::keyFailure = nullptr;

} // namespace

// A desktop session's runtime folder is a small tmpfs: chunked requests must not depend on
// it, and the temporary folder lies in the cache home instead.
TEST_F(ChunkedRequests, WorkWithASmallRuntimeFolderAndKeepTheirFilesInTheCacheHome)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs for the runtime folder needs root";
    }
    const TmpfsMount runtime(*work / "run", "1600m");
    if (!runtime.mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << runtime.failure();
    }
    ASSERT_TRUE(keyReady) << *keyFailure;
    ::chmod((*work / "run").c_str(), 0700);
    const fs::path cacheHome = *work / "cache";
    const auto process = start(cacheHome, {{"XDG_RUNTIME_DIR", (*work / "run").string()}});

    std::vector<format::Message> chunks;
    const char *pieces[] = {"hello ", "chunked ", "world"};
    for (int i = 0; i < 3; ++i) {
        auto chunk = client::makeRequest("system", "echo", "three", pieces[i]);
        chunk.meta.chunk = std::to_string(i + 1);
        chunk.meta.chunks = "3";
        chunks.push_back(chunk);
    }
    const auto echo = exchange(*process, chunks);
    EXPECT_EQ(echo.code, "0") << echo.error << " " << echo.errorMessage;
    EXPECT_EQ(echo.method.result, "hello chunked world");

    // A detached signature of a small document sent by content in chunks.
    std::string document;
    while (document.size() < 3000) {
        document += "Документ для подписи; ";
    }
    auto request =
        client::makeRequest("crypto", "signature", "signed", signatureData(document, "detached"));
    const auto signatureChunks = client::splitRequest(request, request.method.data.size() / 3 + 1);
    ASSERT_GE(signatureChunks.size(), 3u);
    const auto signed_ = exchange(*process, signatureChunks);
    ASSERT_EQ(signed_.code, "0") << signed_.error << " " << signed_.errorMessage;
    rapidjson::Document result;
    result.Parse(signed_.method.result.c_str());
    ASSERT_TRUE(result.IsArray() && result.Size() == 1u) << signed_.method.result;
    writeFile(*work / "document.txt", document);
    writeFile(*work / "document.sig", base64::decode(result[0]["content"].GetString()));
    const auto verified =
        verifySignature(*work / "document.sig",
                        {"-content", (*work / "document.txt").string(), "-out", "/dev/null"});
    EXPECT_EQ(verified.exitCode, 0) << verified.errors;
    EXPECT_NE(verified.errors.find("Verification successful"), std::string::npos)
        << verified.errors;

    // The temporary folder is the private one in the cache home; nothing went to the tmpfs.
    const fs::path temp = cacheHome / "orvalen-plugin" / "tmp";
    EXPECT_TRUE(fs::is_directory(temp / "orvalen.plugin"));
    EXPECT_EQ(modeOf(temp), 0700u);
    EXPECT_TRUE(fs::is_empty(*work / "run"));
    process->closeInput();
    EXPECT_EQ(process->wait(60s).code, 0);
}

// Chunk numbers are plain numbers: "05" or a count of "03" cannot fill a gap or stand for the
// last chunk. Each bad table is answered once with 20024, and the host goes on.
TEST_F(ChunkedRequests, NumbersWithLeadingZerosAnswer20024AndCanonicalOnesTheHash)
{
    ASSERT_TRUE(keyReady) << *keyFailure;
    const fs::path cacheHome = *work / "zero-cache";
    const auto process = start(cacheHome);

    // A hash request whose document comes in content chunks: twelve chunks in all.
    client::DocumentRequest::Settings settings;
    settings.request = client::makeRequest("crypto", "hash", "hash");
    settings.prefix = "{\"file\":";
    settings.suffix = std::string(",\"algorithm\":\"") + kGost256 + "\"}";
    settings.pieceBytes = 3000;
    settings.documentBytes = 8 * settings.pieceBytes;
    const client::DocumentRequest document(settings);
    ASSERT_EQ(document.count(), 12u);
    writeFile(*work / "hashed.bin", document.content(0, settings.documentBytes));
    const auto digest = runWith({{"OPENSSL_CONF", key("openssl.cnf").string()}},
                                "openssl",
                                {"dgst", "-md_gost12_256", "-r", (*work / "hashed.bin").string()});
    ASSERT_EQ(digest.exitCode, 0) << digest.errors;
    std::string expected = digest.output.substr(0, digest.output.find(' '));
    for (char &c : expected) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }

    // Chunk `number` of the document under `id`, its numbers written as given.
    const auto chunk = [&](const std::string &id,
                           std::size_t number,
                           const std::string &written = {},
                           const std::string &count = {}) {
        auto message = document.chunk(number);
        message.id = id;
        if (!written.empty()) {
            message.meta.chunk = written;
        }
        if (!count.empty()) {
            message.meta.chunks = count;
        }
        return message;
    };
    const fs::path catalogs = cacheHome / "orvalen-plugin" / "tmp" / "orvalen.plugin"
                              / std::to_string(process->pid()) / "catalogs";

    const struct
    {
        std::string name;
        std::vector<format::Message> chunks;
        std::string field;
    } cases[] = {
        {"the fourth missing, the fifth also as \"05\"",
         {chunk("gap", 1),
          chunk("gap", 2),
          chunk("gap", 3),
          chunk("gap", 5),
          chunk("gap", 5, "05"),
          chunk("gap", 6),
          chunk("gap", 7),
          chunk("gap", 8),
          chunk("gap", 9),
          chunk("gap", 10),
          chunk("gap", 11),
          chunk("gap", 12)},
         "meta.chunk \"05\""},
        {"chunks 1, 2, 3 of \"03\"",
         {chunk("count", 1, "1", "03"), chunk("count", 2, "2", "03"), chunk("count", 3, "3", "03")},
         "meta.chunks \"03\""},
        {"chunks 1, 2, \"03\" of 3",
         {chunk("last", 1, "1", "3"), chunk("last", 2, "2", "3"), chunk("last", 3, "03", "3")},
         "meta.chunk \"03\""},
    };

    int n = 0;
    for (const auto &c : cases) {
        const auto reply = exchange(*process, c.chunks);
        EXPECT_EQ(reply.id, c.chunks.front().id) << c.name;
        EXPECT_EQ(reply.code, "20024") << c.name << ": " << reply.method.result;
        EXPECT_EQ(reply.method.result, "") << c.name;
        EXPECT_EQ(reply.error, "Ошибка при формировании файла") << c.name;
        EXPECT_NE(reply.errorMessage.find(c.field), std::string::npos)
            << c.name << ": " << reply.errorMessage;
        expectEchoAnswered(*process, "after-" + std::to_string(++n));
        EXPECT_TRUE(fs::is_empty(catalogs)) << c.name;
    }

    std::vector<format::Message> canonical;
    for (std::size_t i = 1; i <= document.count(); ++i) {
        canonical.push_back(chunk("whole", i));
    }
    const auto hashed = exchange(*process, canonical);
    ASSERT_EQ(hashed.code, "0") << hashed.error << " " << hashed.errorMessage;
    rapidjson::Document result;
    result.Parse(hashed.method.result.c_str());
    ASSERT_TRUE(result.IsObject()) << hashed.method.result;
    EXPECT_STREQ(result["algorithm"].GetString(), kGost256);
    EXPECT_EQ(std::string(result["hash"].GetString()), expected);
    expectEchoAnswered(*process, "after-hash");
    process->closeInput();
    EXPECT_EQ(process->wait(60s).code, 0);
}

// A signature reply of some 3 MiB leaves in chunks written byte for byte as the host has always
// written them, and the chunks together carry a signature that openssl verifies.
TEST_F(ChunkedRequests, ALargeSignatureReplyIsCutAndWrittenAsEver)
{
    ASSERT_TRUE(keyReady) << *keyFailure;
    const auto process = start(*work / "large-cache");
    std::string document;
    while (document.size() < 2400u * 1024) {
        document += "Документ для подписи \"в кавычках\" \\ и с переводом строки\n;\t ";
    }
    process->send(
        client::makeRequest("crypto", "signature", "large", signatureData(document, "attached")),
        60s);
    std::vector<std::string> bodies;
    std::size_t count = 1;
    while (bodies.size() < count) {
        const auto body = process->readFrame(120s);
        ASSERT_TRUE(body) << process->stderrText();
        bodies.push_back(*body);
        format::Message chunk;
        format::from_json(*body, chunk);
        ASSERT_EQ(chunk.code, "0") << chunk.error << " " << chunk.errorMessage;
        count = chunk.meta.chunks.empty() ? 1 : std::stoul(chunk.meta.chunks);
    }
    EXPECT_GE(bodies.size(), 3u);
    EXPECT_EQ(host::replyFramesFault(bodies), "");

    std::string joined;
    for (const auto &body : bodies) {
        format::Message chunk;
        format::from_json(body, chunk);
        joined += chunk.method.result;
    }
    rapidjson::Document result;
    result.Parse(joined.c_str());
    ASSERT_TRUE(result.IsArray() && result.Size() == 1u) << joined.substr(0, 200);
    writeFile(*work / "large.sig", base64::decode(result[0]["content"].GetString()));
    const auto verified =
        verifySignature(*work / "large.sig", {"-out", (*work / "large.out").string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.errors;
    EXPECT_EQ(readFile(*work / "large.out"), document);
    expectEchoAnswered(*process, "after-large");
    process->closeInput();
    EXPECT_EQ(process->wait(60s).code, 0);
}

namespace {

std::size_t filesUnder(const fs::path &folder)
{
    std::size_t count = 0;
    boost::system::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        count += fs::is_regular_file(entry->symlink_status()) ? 1 : 0;
    }
    return count;
}

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

// One host alive throughout, with the wait for the next chunk shortened to 20 s: 40 requests
// abandoned after 2 of their 3 chunks leave no files once the wait has passed, a request whose
// chunks keep coming within it is joined whole, a late chunk of a dropped request is answered
// as one of an unknown request, and the store is empty when the host ends.
TEST_F(ChunkedRequests, RequestsWithoutChunksForTheIdleLimitAreDroppedWithTheirFiles)
{
    constexpr auto limit = 20s;
    const fs::path cacheHome = *work / "idle-cache";
    const auto process = start(cacheHome, {{"ORVALEN_CHUNK_IDLE_SECONDS", "20"}});
    const fs::path processFolder =
        cacheHome / "orvalen-plugin" / "tmp" / "orvalen.plugin" / std::to_string(process->pid());
    constexpr std::size_t piece = 256 * 1024;
    const auto chunksOf = [&](const std::string &id) {
        const auto chunks = client::splitRequest(
            client::makeRequest("system", "echo", id, std::string(3 * piece - 1, 'a')), piece);
        EXPECT_EQ(chunks.size(), 3u);
        return chunks;
    };

    std::vector<std::vector<format::Message>> abandoned;
    for (int i = 0; i < 40; ++i) {
        abandoned.push_back(chunksOf("abandoned-" + std::to_string(i)));
        process->sendAll({abandoned.back()[0], abandoned.back()[1]}, 60s);
    }
    const auto kept = chunksOf("kept");
    process->send(kept[0], 60s);
    const auto abandonedAt = std::chrono::steady_clock::now();
    expectEchoAnswered(*process, "while-waiting");
    EXPECT_EQ(filesUnder(processFolder), 81u);

    // Half the wait later the kept request's next chunk comes; the abandoned ones get none.
    std::this_thread::sleep_until(abandonedAt + limit / 2);
    process->send(kept[1], 60s);
    const std::string dropped = "s, it is dropped with its files";
    const auto deadline = std::chrono::steady_clock::now() + 5min;
    while (occurrences(process->stderrText(), dropped) < 40
           && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - abandonedAt, limit);
    ASSERT_EQ(occurrences(process->stderrText(), dropped), 40u);
    EXPECT_NE(process->stderrText().find("nmh: chunked request id: \"abandoned-7\" got no chunk "
                                         "for 20 s, it is dropped with its files"),
              std::string::npos);

    const auto joined = exchange(*process, {kept[2]});
    EXPECT_EQ(joined.id, "kept");
    EXPECT_EQ(joined.code, "0") << joined.error;
    EXPECT_EQ(joined.method.result, std::string(3 * piece - 1, 'a'));
    // The background removals end soon; nothing of the dropped requests is left.
    while (filesUnder(processFolder) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(filesUnder(processFolder), 0u);

    // The last chunk of a dropped request finds none of its others.
    const auto late = exchange(*process, {abandoned[3][2]});
    EXPECT_EQ(late.id, "abandoned-3");
    EXPECT_EQ(late.code, "20024");
    expectEchoAnswered(*process, "after-the-drop");

    process->closeInput();
    EXPECT_EQ(process->wait(60s).code, 0);
    EXPECT_FALSE(fs::exists(processFolder));
}
