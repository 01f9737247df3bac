// The Crypto module's working part through the real host: the XML libraries are not loaded by
// the start, only by the first crypto request; a working part that is missing or that others
// could have changed is not loaded, and its requests get a clear error reply.
#include "host_tree.h"
#include "nmh_client/host_process.h"
#include "nmh_client/request_chunks.h"
#include "shared/message.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using namespace std::chrono_literals;
namespace fs = boost::filesystem;
namespace host = orvalen::plugin::testing;

namespace {

const char *const workingPart = "veldra_methods.so";
// The XML libraries, by the start of their file names.
const std::vector<std::string> xmlLibraries = {"libxerces-c", "libxalan-c", "libxml-security-c"};

/// The file names of what the process has mapped, read from /proc.
std::vector<std::string> mappedFiles(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> names;
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos) {
            names.push_back(fs::path(line.substr(slash)).filename().string());
        }
    }
    return names;
}

/// The mapped files whose names begin with one of `prefixes`, each once, in the order given.
std::vector<std::string> mappedOf(pid_t pid, const std::vector<std::string> &prefixes)
{
    const auto names = mappedFiles(pid);
    std::vector<std::string> found;
    for (const auto &prefix : prefixes) {
        for (const auto &name : names) {
            if (name.rfind(prefix, 0) == 0) {
                found.push_back(prefix);
                break;
            }
        }
    }
    return found;
}

/// A normalize request over a small namespaced XML document carried inline.
format::Message normalizeRequest(const std::string &id)
{
    rapidjson::Document data(rapidjson::kObjectType);
    auto &allocator = data.GetAllocator();
    rapidjson::Value file(rapidjson::kObjectType);
    file.AddMember("content", "<a:r xmlns:a=\"urn:x\"><a:b>text</a:b></a:r>", allocator);
    data.AddMember("file", file, allocator);
    data.AddMember("algorithm", "urn://smev-gov-ru/xmldsig/transform", allocator);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    data.Accept(writer);
    return client::makeRequest("crypto", "normalize", id, text.GetString());
}

/// A host of `tree` with its three start-up frames read and one echo answered.
std::unique_ptr<client::HostProcess> startAndEcho(const host::HostTree &tree)
{
    auto process = std::make_unique<client::HostProcess>(
        host::headlessHost(tree.program().string(), {"chrome-extension://x/"}));
    for (const char *method : {"style", "handshake", "style"}) {
        const auto message = process->readMessage(60s);
        EXPECT_TRUE(message) << process->stderrText();
        if (message) {
            EXPECT_EQ(message->method.type, method);
        }
    }
    process->send(client::makeRequest("system", "echo", "echo", "small"));
    const auto reply = process->readReply(60s);
    EXPECT_TRUE(reply) << process->stderrText();
    if (reply) {
        EXPECT_EQ(reply->message.method.result, "small");
    }
    return process;
}

/// Ends a host by closing its input; it exits normally.
void finish(client::HostProcess &process)
{
    process.closeInput();
    const auto status = process.wait(60s);
    EXPECT_FALSE(status.timedOut);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0) << process.stderrText();
}

} // namespace

TEST(CryptoWorkingPart, TheXmlLibrariesComeWithTheFirstCryptoRequestNotWithTheStart)
{
    const host::HostTree tree;
    ASSERT_TRUE(fs::exists(tree.folder() / "modules" / workingPart));
    const auto process = startAndEcho(tree);
    EXPECT_EQ(mappedOf(process->pid(), xmlLibraries), std::vector<std::string>{});
    EXPECT_EQ(mappedOf(process->pid(), {workingPart}), std::vector<std::string>{});

    // The first XML request and one after it are answered alike.
    std::vector<std::string> results;
    for (const char *id : {"first", "second"}) {
        process->send(normalizeRequest(id));
        const auto reply = process->readReply(120s);
        ASSERT_TRUE(reply) << process->stderrText();
        EXPECT_EQ(reply->message.code, "0") << reply->message.errorMessage;
        EXPECT_NE(reply->message.method.result, "");
        results.push_back(reply->message.method.result);
        EXPECT_EQ(mappedOf(process->pid(), xmlLibraries), xmlLibraries);
        EXPECT_EQ(mappedOf(process->pid(), {workingPart}), std::vector<std::string>{workingPart});
    }
    EXPECT_EQ(results[0], results[1]);
    finish(*process);
}

struct UnusablePart
{
    const char *name;
    const char *refusal; // a word of the reason the reply gives
    std::function<void(const fs::path &part)> spoil;
};

TEST(CryptoWorkingPart, AMissingOrUnsafeWorkingPartIsNotLoadedAndItsRequestsAnswerAnError)
{
    const UnusablePart cases[] = {
        {"missing", "No such file", [](const fs::path &part) { fs::remove(part); }},
        {"writable by others",
         "writable by group or others",
         [](const fs::path &part) {
             fs::permissions(part, fs::owner_all | fs::group_all | fs::others_all);
         }},
        {"a link to the real file",
         "not a regular file",
         [](const fs::path &part) {
             const fs::path real = part.parent_path() / "real-part.so";
             fs::rename(part, real);
             fs::create_symlink(real, part);
         }},
        {"in a folder others may write",
         "modules writable by group or others",
         [](const fs::path &part) {
             fs::permissions(part.parent_path(), fs::owner_all | fs::group_all | fs::others_all);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const host::HostTree tree;
        const fs::path part = tree.folder() / "modules" / workingPart;
        c.spoil(part);
        const auto process = startAndEcho(tree);
        for (const char *id : {"first", "again"}) {
            process->send(normalizeRequest(id));
            const auto reply = process->readReply(120s);
            ASSERT_TRUE(reply) << process->stderrText();
            EXPECT_EQ(reply->message.code, "20004") << reply->message.errorMessage;
            // The reply names the file and why it is not loaded.
            EXPECT_NE(reply->message.errorMessage.find(workingPart), std::string::npos)
                << reply->message.errorMessage;
            EXPECT_NE(reply->message.errorMessage.find(c.refusal), std::string::npos)
                << reply->message.errorMessage;
        }
        EXPECT_EQ(mappedOf(process->pid(), xmlLibraries), std::vector<std::string>{});
        // The host goes on answering.
        process->send(client::makeRequest("system", "echo", "after", "still here"));
        const auto reply = process->readReply(60s);
        ASSERT_TRUE(reply) << process->stderrText();
        EXPECT_EQ(reply->message.method.result, "still here");
        finish(*process);
    }
}
