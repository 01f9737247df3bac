#include "session/src/secret_archive.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/tracking.hpp>

#include <cstddef>
#include <streambuf>
#include <string_view>

// A secret is archived as a std::string is: its length as std::size_t, then its bytes. As a
// class without class information or tracking it adds nothing of its own to the archive.
BOOST_CLASS_IMPLEMENTATION(orvalen::plugin::Secret, boost::serialization::object_serializable)
BOOST_CLASS_TRACKING(orvalen::plugin::Secret, boost::serialization::track_never)

namespace boost::serialization {

template <class Archive>
void save(Archive &archive, const orvalen::plugin::Secret &secret, unsigned int)
{
    const std::size_t size = secret.size();
    archive << size;
    archive.save_binary(secret.view().data(), size);
}

template <class Archive>
void load(Archive &archive, orvalen::plugin::Secret &secret, unsigned int)
{
    std::size_t size = 0;
    archive >> size;
    // Read straight into the secret's own buffer, which is wiped should the read fail.
    secret = orvalen::plugin::Secret::ofSize(size);
    if (size > 0) {
        archive.load_binary(secret.data(), size);
    }
}

template <class Archive>
void serialize(Archive &archive, orvalen::plugin::Secret &secret, unsigned int version)
{
    split_free(archive, secret, version);
}

} // namespace boost::serialization

namespace orvalen::plugin {

namespace {

constexpr unsigned archiveFlags = boost::archive::no_header | boost::archive::no_tracking;

// Counts what is written and keeps none of it.
class CountingBuffer final : public std::streambuf
{
public:
    std::size_t count() const { return written; }

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            ++written;
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char_type *, std::streamsize n) override
    {
        written += static_cast<std::size_t>(n);
        return n;
    }

private:
    std::size_t written = 0;
};

// Writes into a fixed range of bytes that someone else owns; never grows.
class RangeWriter final : public std::streambuf
{
public:
    RangeWriter(char *begin, std::size_t size) { setp(begin, begin + size); }

    std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }
};

// Reads from a fixed range of bytes that someone else owns.
class RangeReader final : public std::streambuf
{
public:
    explicit RangeReader(std::string_view bytes)
    {
        // The get area is only ever read.
        char *start = const_cast<char *>(bytes.data());
        setg(start, start, start + bytes.size());
    }
};

} // namespace

Secret writeSecrets(const SessionCache::Secrets &secrets)
{
    // Measured first, so that the bytes go once into a buffer of the right size.
    CountingBuffer counter;
    {
        boost::archive::binary_oarchive archive(counter, archiveFlags);
        archive << secrets;
    }
    Secret bytes = Secret::ofSize(counter.count());
    RangeWriter out(bytes.data(), bytes.size());
    {
        boost::archive::binary_oarchive archive(out, archiveFlags);
        archive << secrets;
    }
    if (out.written() != bytes.size()) {
        throw boost::archive::archive_exception(
            boost::archive::archive_exception::output_stream_error);
    }
    return bytes;
}

SessionCache::Secrets readSecrets(std::string_view bytes)
{
    RangeReader in(bytes);
    SessionCache::Secrets secrets;
    boost::archive::binary_iarchive archive(in, archiveFlags);
    archive >> secrets;
    return secrets;
}

} // namespace orvalen::plugin
