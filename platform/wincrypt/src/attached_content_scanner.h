#pragma once

#include "wincrypt/wincrypt_types.h"

#include <functional>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::standin {

/// Reads a BER SignedData message as it arrives and hands its encapsulated content on in
/// pieces, so that an attached message of any size is decoded in constant memory. What
/// surrounds the content is kept and given back as the same message without its content
/// (indefinite-length BER), for the signer information to be parsed. A message whose
/// structure it does not recognise, or that carries no content, is kept whole.
class AttachedContentScanner final
{
public:
    using Sink = std::function<void(const BYTE *data, std::size_t size)>;

    explicit AttachedContentScanner(Sink content);

    void feed(const BYTE *data, std::size_t size);

    /// After the last bytes: the message without its content, or the whole message as it
    /// came when no content was handed on.
    std::string finish();

    /// Whether content was handed on (the message has attached content).
    bool streamed() const { return stage_ != Stage::Header && stage_ != Stage::Whole; }

    /// The OIDs of the message's digest algorithms, known once content is handed on.
    const std::vector<std::string> &digestAlgorithms() const { return digestAlgorithms_; }

private:
    enum class Stage { Header, Content, Tail, Whole };

    void parseHeader();

    void content(const BYTE *data, std::size_t size);

    Sink sink_;
    Stage stage_ = Stage::Header;
    std::string kept_;   ///< the header while it is read, then everything after the content
    std::string prefix_; ///< version and digest algorithms of the signed data
    std::vector<std::string> digestAlgorithms_;
    std::size_t closers_ = 0; ///< end-of-contents pairs that close the content's wrappers

    bool constructed_ = false;  ///< content in OCTET STRING segments
    bool indefinite_ = false;   ///< segments end with an end-of-contents pair
    std::size_t left_ = 0;      ///< bytes left of the current primitive piece
    std::size_t outerLeft_ = 0; ///< bytes left of a definite constructed content
    std::string segmentHeader_; ///< a segment header split across updates
};

} // namespace orvalen::plugin::wincrypt::standin
