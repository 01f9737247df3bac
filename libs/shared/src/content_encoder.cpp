/*
 * Provides the available content encoders as a table keyed by the name each encoder reports for
 * itself. One encoder converts bytes to base64 text and back; the other copies them unchanged, so
 * callers can treat both forms alike. The table is filled on the first request and is then shared
 * by const reference.
 */
#include "shared/content_encoder.h"

#include "shared/base64.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin {

namespace {

class Base64ContentEncoder final : public ContentEncoder
{
public:
    std::string name() const override { return "base64"; }

    std::string encode(boost::string_view data) const override { return base64::encode(data); }

    std::string decode(boost::string_view data) const override { return base64::decode(data); }
};

class BinaryContentEncoder final : public ContentEncoder
{
public:
    std::string name() const override { return "binary"; }

    std::string encode(boost::string_view data) const override { return std::string(data); }

    std::string decode(boost::string_view data) const override { return std::string(data); }
};

ContentEncoders makeEncoders()
{
    ContentEncoders encoders;
    for (boost::shared_ptr<ContentEncoder> encoder :
         {boost::shared_ptr<ContentEncoder>(boost::make_shared<Base64ContentEncoder>()),
          boost::shared_ptr<ContentEncoder>(boost::make_shared<BinaryContentEncoder>())}) {
        encoders.emplace(encoder->name(), encoder);
    }
    return encoders;
}

} // namespace

const ContentEncoders &contentEncoders()
{
    // Initialisation of a local static runs once even when several threads arrive together, and
    // the reference stays valid for later callers.
    static const ContentEncoders encoders = makeEncoders();
    return encoders;
}

} // namespace orvalen::plugin
