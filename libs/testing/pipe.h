#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace orvalen::plugin::testing {

/// Both ends of a pipe, closed when the test ends or when a test closes one early.
struct Pipe
{
    Pipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read = ends[0];
        write = ends[1];
    }

    ~Pipe()
    {
        closeRead();
        closeWrite();
    }

    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    void closeRead()
    {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }

    void closeWrite()
    {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }

    int read = -1;
    int write = -1;
};

} // namespace orvalen::plugin::testing
