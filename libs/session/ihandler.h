#pragma once

#include "shared/application_category.h"
#include "shared/exception.h"
#include "shared/export.h"
#include "shared/message.h"

#include <QtPlugin>

#include <boost/shared_ptr.hpp>
#include <boost/throw_exception.hpp>

#include <functional>
#include <map>
#include <string>

namespace orvalen::plugin::module {

/// A module that serves requests: its module type and its methods by name.
class PLUGIN_EXPORT IHandler
{
public:
    /// Serves one request and returns the result text.
    using Method = std::function<std::string(const boost::shared_ptr<format::Message> &)>;
    using MethodRegistry = std::map<std::string, Method>;

    virtual ~IHandler();
    /// The module type that requests name ("crypto", "system").
    virtual std::string type() = 0;
    /// The request methods, built anew on each call.
    virtual MethodRegistry methodRegistry() = 0;

    /// Runs the method that the request names and moves its result text into the request's
    /// `method.result`. The registry is taken once, on the first call. An unknown method
    /// raises application error 20005 with the module and method names attached; whatever
    /// the method raises passes through.
    bool handle(const boost::shared_ptr<format::Message> &request)
    {
        if (methods.empty()) {
            methods = methodRegistry();
        }
        const auto found = methods.find(request->method.type);
        if (found == methods.end()) {
            BOOST_THROW_EXCEPTION(exception::ApplicationException(20005)
                                  << exception::Module_(request->module.type)
                                  << exception::Method_(request->method.type));
        }
        request->method.result = found->second(request);
        return true;
    }

private:
    MethodRegistry methods;
};

} // namespace orvalen::plugin::module

Q_DECLARE_INTERFACE(orvalen::plugin::module::IHandler, "plugin.IHandler")
