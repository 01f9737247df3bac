// nmh-passthrough: the reference native-messaging peer of the transport benchmark. Reads frames
// from standard input and writes each back unchanged, until the input ends or a frame length of
// 2 or less arrives (the host's own end-of-conversation rule).
#include "nmh_client/frame.h"

#include <csignal>
#include <exception>
#include <iostream>

#include <unistd.h>

int main()
{
    using namespace orvalen::plugin::client;
    std::signal(SIGPIPE, SIG_IGN);
    try {
        while (auto frame = readFrame(STDIN_FILENO)) {
            if (frame->size() <= 2) {
                break;
            }
            writeFrame(STDOUT_FILENO, *frame);
        }
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "nmh-passthrough: " << error.what() << '\n';
        return 1;
    }
}
