#pragma once

#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/operations.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace orvalen::plugin::iostreams {

/// A Boost.Iostreams input filter that reads its whole source, converts it once with
/// `Converter` and then serves the result. Copyable as the filter chain requires; the copies
/// share one state, and a filter is used for one stream only.
template <class Converter>
class Filter
{
public:
    using char_type = char;
    using category = boost::iostreams::multichar_input_filter_tag;

    Filter()
        : state_(std::make_shared<State>())
    {}

    template <class Source>
    std::streamsize read(Source &source, char *s, std::streamsize n)
    {
        State &state = *state_;
        if (!state.converted) {
            char chunk[4096];
            while (true) {
                const std::streamsize got = boost::iostreams::read(source, chunk, sizeof chunk);
                if (got < 0) {
                    break;
                }
                state.input.append(chunk, static_cast<std::size_t>(got));
            }
            state.result = state.converter.convert(state.input.data(), state.input.size());
            std::string().swap(state.input);
            state.position = 0;
            state.converted = true;
        }
        const std::uint64_t left = state.result.size() - state.position;
        if (left == 0) {
            return -1;
        }
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n)));
        std::memcpy(s, state.result.data() + state.position, count);
        state.position += count;
        return static_cast<std::streamsize>(count);
    }

private:
    struct State
    {
        Converter converter;
        std::string input;
        std::string result;
        std::uint64_t position = 0;
        bool converted = false;
    };

    std::shared_ptr<State> state_;
};

} // namespace orvalen::plugin::iostreams
