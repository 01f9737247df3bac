#include "xml/xml_dsign/reparse_canonical.h"

#include "xml/xml_dsign/canonicalize_xml.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <istream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>

namespace orvalen::plugin::xml {

namespace {

/// The canonical bytes as they grow, shared by the writing and the reading thread.
struct Channel
{
    explicit Channel(std::string &target)
        : bytes(target)
    {}

    std::mutex mutex;
    std::condition_variable grown;
    std::string &bytes;
    bool done = false;
    std::exception_ptr error;
};

/// The writing end: every write is appended and announced.
class ChannelWriter final : public std::streambuf
{
public:
    explicit ChannelWriter(Channel &channel)
        : channel_(channel)
    {}

protected:
    std::streamsize xsputn(const char *data, std::streamsize count) override
    {
        {
            const std::lock_guard<std::mutex> lock(channel_.mutex);
            channel_.bytes.append(data, static_cast<std::size_t>(count));
        }
        channel_.grown.notify_one();
        return count;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }

private:
    Channel &channel_;
};

/// The reading end: waits for bytes beyond those read until the writer is done.
class ChannelReader final : public std::streambuf
{
public:
    /// Reads what is appended after the first `from` bytes.
    ChannelReader(Channel &channel, std::size_t from)
        : channel_(channel)
        , read_(from)
    {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        std::unique_lock<std::mutex> lock(channel_.mutex);
        channel_.grown.wait(lock,
                            [this] { return channel_.bytes.size() > read_ || channel_.done; });
        const std::size_t count = std::min(channel_.bytes.size() - read_, buffer_.size());
        if (count == 0) {
            return traits_type::eof();
        }
        std::memcpy(buffer_.data(), channel_.bytes.data() + read_, count);
        read_ += count;
        setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
        return traits_type::to_int_type(*gptr());
    }

private:
    Channel &channel_;
    std::size_t read_;
    std::array<char, 64 * 1024> buffer_{};
};

/// Joins the writing thread however the reading ends.
class Joined
{
public:
    explicit Joined(std::thread thread)
        : thread_(std::move(thread))
    {}

    ~Joined() { join(); }

    Joined(const Joined &) = delete;
    Joined &operator=(const Joined &) = delete;

    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread thread_;
};

} // namespace

XmlDocument reparseCanonical(const XmlDocument &document, std::string &canonical)
{
    const std::size_t from = canonical.size();
    Channel channel(canonical);
    Joined writer(std::thread([&channel, &document] {
        try {
            ChannelWriter sink(channel);
            std::ostream out(&sink);
            canonicalizeXml(document, out, false, true);
        } catch (...) {
            channel.error = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(channel.mutex);
            channel.done = true;
        }
        channel.grown.notify_all();
    }));

    ChannelReader source(channel, from);
    std::istream in(&source);
    std::exception_ptr parseError;
    boost::optional<XmlDocument> parsed;
    try {
        parsed.emplace(in);
    } catch (...) {
        parseError = std::current_exception();
    }
    writer.join();
    // A canonical form cut short by its own failure is not the parser's fault.
    if (channel.error) {
        std::rethrow_exception(channel.error);
    }
    if (parseError) {
        std::rethrow_exception(parseError);
    }
    return *parsed;
}

} // namespace orvalen::plugin::xml
