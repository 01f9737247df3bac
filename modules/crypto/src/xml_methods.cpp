/*
 * Registers the "normalize" method, whose handler parses the request's JSON, refuses a file that
 * has neither path nor content with error 20009, and passes the rest to normalize().
 */
#include "crypto/crypto_core/request_records.h"
#include "crypto/crypto_core/tools.h"
#include "method_groups.h"
#include "normalize.h"
#include "shared/exception.h"
#include "shared/json_binding.h"

#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module {

void addXmlMethods(IHandler::MethodRegistry &registry, const Module &)
{
    registry.emplace("normalize", [](const boost::shared_ptr<format::Message> &request) {
        auto read =
            json::from_json<crypto::format::Normalize>(std::string_view(request->method.data));
        if (read.file.path.empty() && read.file.content.empty()) {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20009)
                                  << exception::Info_(read.file));
        }
        // Rewrites the algorithm in place, so it has to run before normalize() reads it.
        crypto::tools::resolveAliases(read.algorithm);
        return normalize(read.file, read.algorithm);
    });
}

} // namespace orvalen::plugin::module
