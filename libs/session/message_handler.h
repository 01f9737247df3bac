#pragma once

#include "shared/message.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace orvalen::plugin {

class Session;

namespace module {
class IHandler;
} // namespace module

/// Turns one complete request into its reply: finds the module whose handler type the request
/// names and the method of its registry, runs it on the calling thread, and answers every
/// failure in the system's error form. One per transport worker; `handle` is called by that
/// thread only.
class MessageHandler final
{
public:
    /// Where the handlers come from: by default the handlers of the session's attached
    /// modules. Asked once, on the first dispatched request.
    using HandlerSource = std::function<std::vector<module::IHandler *>(Session &)>;

    /// The largest JSON text of a reply.
    static constexpr std::size_t maxReplySize = 10485760u;

    explicit MessageHandler(const boost::weak_ptr<Session> &session, HandlerSource handlers = {});

    MessageHandler(const MessageHandler &) = delete;
    MessageHandler &operator=(const MessageHandler &) = delete;

    /// The reply to `request`, or none when the session has ended (the transport then stops).
    /// The request is changed in place (decoded data, the method's result). `dataDecoded`
    /// says that the request's data was already decoded from the transfer encoding it names
    /// (a request joined from chunks); the reply still goes back in that encoding.
    boost::shared_ptr<format::Message> handle(const boost::shared_ptr<format::Message> &request,
                                              bool dataDecoded = false) const;

    /// The reply skeleton: a copy of the message template with the request's id, node, mode,
    /// error, module type and version, method type, routes and profile, the user agent, and
    /// one more route for this host.
    static boost::shared_ptr<format::Message> makeResponse(const format::Message &request);

    /// The user-agent record of this process, made once.
    static const std::string &userAgent();

private:
    bool dispatch(Session &session, const boost::shared_ptr<format::Message> &request) const;

    boost::weak_ptr<Session> session;
    HandlerSource handlerSource;
    mutable std::once_flag handlersMade;
    /// The handler set, made on the first dispatched request and then only read.
    mutable std::set<module::IHandler *> handlers;
};

} // namespace orvalen::plugin
