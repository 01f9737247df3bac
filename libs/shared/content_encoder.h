#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>

#include <map>
#include <string>

namespace orvalen::plugin {

/// A transfer encoding of a message's method data and result.
class ContentEncoder
{
public:
    virtual ~ContentEncoder() = default;
    virtual std::string name() const = 0;
    virtual std::string encode(boost::string_view data) const = 0;
    virtual std::string decode(boost::string_view data) const = 0;
};

using ContentEncoders = std::map<std::string, boost::shared_ptr<ContentEncoder>>;

/// The deliverable's encoder registry: exactly "base64" and "binary".
const ContentEncoders &contentEncoders();

} // namespace orvalen::plugin
