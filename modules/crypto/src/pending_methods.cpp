/*
 * Registers method names that answer each call with ApplicationException 20005, carrying the
 * module and method types taken from the request.
 */
#include "method_groups.h"

#include "shared/exception.h"

#include <boost/throw_exception.hpp>

namespace orvalen::plugin::module {

void addPendingMethods(IHandler::MethodRegistry &registry, const Module &)
{
    for (const char *name : {"addCertificate", "deleteCertificate"}) {
        // The return type is spelled out because the body only throws; it would otherwise be
        // deduced as void.
        registry.emplace(name, [](const boost::shared_ptr<format::Message> &request) -> std::string {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20005)
                                  << exception::Module_(request->module.type)
                                  << exception::Method_(request->method.type));
        });
    }
}

} // namespace orvalen::plugin::module
