#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvalen::plugin::testing {

/// What a child process left behind.
struct ChildResult
{
    int exitCode = -1;  ///< exit status, or 128 + signal number when it was killed
    std::string output; ///< everything written to file descriptor 1
    std::string errors; ///< everything written to file descriptor 2
};

/// Runs `body` in a forked child whose descriptors 1 and 2 are captured; the child exits
/// with the value `body` returns (1 when it throws). Used to test process-wide state
/// (caches, the logging core, descriptor 1) without touching the test process.
ChildResult runInChild(const std::function<int()> &body);

/// What a failing child left, for the message of the test that judges it: its exit code,
/// then its standard output and standard error, each under a heading.
std::string describe(const ChildResult &result);

/// Runs a program with its arguments (no shell), feeding `input` to its standard input.
ChildResult runProgram(const std::string &program,
                       const std::vector<std::string> &arguments,
                       const std::string &input = {});

/// Runs a program built without sanitizers that loads a library of ours (pkcs11-tool given
/// one of the soft token's modules). In an AddressSanitizer build the sanitizer's runtime is
/// preloaded for it, without which it cannot load an instrumented library, and the leaks of
/// the program itself are not reported; elsewhere this is `runProgram`.
ChildResult runProgramLoadingOurLibrary(const std::string &program,
                                        const std::vector<std::string> &arguments,
                                        const std::string &input = {});

} // namespace orvalen::plugin::testing
