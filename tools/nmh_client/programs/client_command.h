#pragma once

#include "nmh_client/host_process.h"
#include "nmh_client/reply_assembler.h"
#include "shared/message.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvalen::plugin::client {

/// The command line of nmh-client: starts a host, prints its start-up frames, sends the
/// requests asked for, prints each reply, closes the host's input and gives its exit code.
class ClientCommand final
{
public:
    /// Exit code of a failure on the client's side (bad options, a broken reply, a timeout).
    static constexpr int clientFailure = 2;

    /// `in` serves the requests of the "-" argument.
    ClientCommand(std::ostream &out, std::ostream &err, std::istream &in = std::cin);

    /// `defaultHost` is the host used without --host.
    int run(const std::vector<std::string> &arguments, const std::string &defaultHost);

private:
    struct Settings
    {
        std::string host;
        std::vector<std::string> hostArguments;
        bool hostArgumentsGiven = false;
        std::vector<std::string> requestFiles;
        /// "-" was given: after the files, requests come from standard input.
        bool requestsFromInput = false;
        bool startup = true;
        bool passthrough = false;
        std::optional<std::uint64_t> echoBytes;
        std::optional<std::uint64_t> documentBytes;
        std::string documentFile;
        std::string documentRequest;
        bool time = false;
        bool summary = false;
        bool pretty = false;
        /// --help was given: the usage is printed and nothing else is done.
        bool help = false;
        std::chrono::milliseconds timeout{60000};
    };

    bool parse(const std::vector<std::string> &arguments, Settings &settings);
    void usage(std::ostream &stream) const;
    /// Reads and prints the style, handshake and style frames; false when the output ended.
    bool readStartup(HostProcess &host);
    /// Sends the frames of one request and prints what comes back; false when the host's
    /// output ended instead of a reply.
    bool exchange(HostProcess &host,
                  const std::vector<std::string> &frames,
                  const std::string *expectedResult);
    static std::vector<std::string> frameTexts(const std::vector<format::Message> &messages);
    bool exchangeDocument(HostProcess &host);
    /// Sends each line of standard input as one request once the reply before it is printed,
    /// so that a caller can make a request from an earlier reply; false when the host's output
    /// ended.
    bool exchangeInput(HostProcess &host);
    void printReply(const Reply &reply);
    void printMessage(const format::Message &message, std::size_t frames);

    std::ostream &out_;
    std::ostream &err_;
    std::istream &in_;
    Settings settings_;
    /// Time spent sending requests and reading their replies.
    std::chrono::steady_clock::duration exchangeTime_{};
};

} // namespace orvalen::plugin::client
