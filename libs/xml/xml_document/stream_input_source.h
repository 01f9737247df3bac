#pragma once

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>

#include <istream>

namespace orvalen::plugin::xml {

// Hands the parser the bytes of a stream as it asks for them, so a large document is never
// held twice.
class StreamInputStream final : public xercesc::BinInputStream
{
public:
    explicit StreamInputStream(std::istream &input)
        : input_(input)
    {}

    XMLFilePos curPos() const override { return position_; }

    XMLSize_t readBytes(XMLByte *const buffer, const XMLSize_t size) override
    {
        input_.read(reinterpret_cast<char *>(buffer), static_cast<std::streamsize>(size));
        const auto count = static_cast<XMLSize_t>(input_.gcount());
        position_ += count;
        return count;
    }

    const XMLCh *getContentType() const override { return nullptr; }

private:
    std::istream &input_;
    XMLFilePos position_ = 0;
};

class StreamInputSource final : public xercesc::InputSource
{
public:
    explicit StreamInputSource(std::istream &input)
        : input_(input)
    {}

    xercesc::BinInputStream *makeStream() const override { return new StreamInputStream(input_); }

private:
    std::istream &input_;
};

} // namespace orvalen::plugin::xml
