#include "xml/xml_dsign/txfm.h"

#include "crypto/crypto_core/crypto_exception.h"

#include <boost/throw_exception.hpp>

#include <array>
#include <istream>
#include <streambuf>

namespace orvalen::plugin::xml {

namespace {

// Presents the output of a chain element as a stream, read as the hash asks for it, so the
// canonical form of a large document is never collected in memory. A UTF-8 byte-order mark
// at the very start is skipped.
class ChainBuffer final : public std::streambuf
{
public:
    explicit ChainBuffer(TXFMBase &input)
        : input_(input)
    {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        unsigned int count = read(0);
        if (first_) {
            first_ = false;
            // The mark may arrive split over several reads.
            while (count < 3) {
                const unsigned int more = read(count);
                if (more == 0) {
                    break;
                }
                count += more;
            }
            if (count >= 3 && static_cast<unsigned char>(buffer_[0]) == 0xEF
                && static_cast<unsigned char>(buffer_[1]) == 0xBB
                && static_cast<unsigned char>(buffer_[2]) == 0xBF) {
                setg(buffer_.data(), buffer_.data() + 3, buffer_.data() + count);
                return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : underflow();
            }
        }
        if (count == 0) {
            return traits_type::eof();
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
        return traits_type::to_int_type(*gptr());
    }

private:
    unsigned int read(unsigned int offset)
    {
        return input_.readBytes(reinterpret_cast<XMLByte *>(buffer_.data()) + offset,
                                static_cast<unsigned int>(buffer_.size()) - offset);
    }

    TXFMBase &input_;
    std::array<char, 1024> buffer_{};
    bool first_ = true;
};

} // namespace

TXFM::TXFM(xercesc::DOMDocument *document,
           const boost::shared_ptr<crypto::IProvider> &provider,
           const boost::shared_ptr<crypto::ICertificate> &certificate,
           const char *algorithm,
           std::size_t)
    : TXFMBase(document)
    , certificate_(certificate)
    , hash_(provider->hash(certificate, algorithm))
    , algorithm_(algorithm)
{}

TXFM::~TXFM() = default;

DigestedInput::DigestedInput(xercesc::DOMDocument *document,
                             std::string algorithm,
                             std::string value)
    : TXFMBase(document)
    , algorithm_(std::move(algorithm))
    , value_(std::move(value))
{}

void DigestedInput::setInput(TXFMBase *newInput)
{
    input = newInput;
}

TXFMBase::ioType DigestedInput::getInputType() const
{
    return DOM_NODES;
}

TXFMBase::ioType DigestedInput::getOutputType() const
{
    return BYTE_STREAM;
}

TXFMBase::nodeType DigestedInput::getNodeType() const
{
    return DOM_NODE_NONE;
}

unsigned int DigestedInput::readBytes(XMLByte *const, const unsigned int)
{
    return 0;
}

void TXFM::setInput(TXFMBase *newInput)
{
    input = newInput;
    position_ = 0;
    if (const auto *digested = dynamic_cast<const DigestedInput *>(newInput)) {
        if (digested->algorithm() != algorithm_) {
            BOOST_THROW_EXCEPTION(
                crypto::exception::CryptoException(30036)
                << crypto::exception::Message_("the digest made before is of another algorithm"));
        }
        digest_ = digested->value();
        return;
    }
    ChainBuffer buffer(*input);
    std::istream stream(&buffer);
    digest_ = hash_->create(stream);
}

TXFMBase::ioType TXFM::getInputType() const
{
    return BYTE_STREAM;
}

TXFMBase::ioType TXFM::getOutputType() const
{
    return BYTE_STREAM;
}

TXFMBase::nodeType TXFM::getNodeType() const
{
    return DOM_NODE_NONE;
}

unsigned int TXFM::readBytes(XMLByte *const toFill, const unsigned int maxToFill)
{
    const std::size_t count = std::min<std::size_t>(maxToFill, digest_.size() - position_);
    std::copy_n(digest_.data() + position_, count, reinterpret_cast<char *>(toFill));
    position_ += count;
    return static_cast<unsigned int>(count);
}

xercesc::DOMDocument *TXFM::getDocument() const
{
    return nullptr;
}

xercesc::DOMNode *TXFM::getFragmentNode() const
{
    return nullptr;
}

const XMLCh *TXFM::getFragmentId() const
{
    return nullptr;
}

} // namespace orvalen::plugin::xml
