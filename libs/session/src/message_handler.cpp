/*
 * Answers one request message with one reply message. The request's data is decoded in place, the
 * handler whose type equals the module type runs on the same message, and the result it leaves
 * there is moved into the reply and encoded as the request was. Exceptions raised on the way
 * become a reply with a code and texts, except an interrupted session, which yields a null
 * pointer. The session is held weakly and locked for each request, while the handler set is
 * gathered once, on the first dispatch, and reused afterwards.
 */
#include "session/message_handler.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/user_agent.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "session/ihandler.h"
#include "session/module.h"
#include "session/session.h"
#include "shared/config.h"
#include "shared/content_encoder.h"
#include "shared/exception.h"
#include "shared/last_error.h"
#include "shared/log_field.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <sstream>
#include <utility>

namespace orvalen::plugin {

namespace {

using exception::ApplicationException;

// These values go into the reply's code as decimal text, so changing one changes what the receiver
// sees.
constexpr int sessionInterrupted = 20002;
constexpr int cancelled = 20003;
constexpr int unsupportedMethod = 20005;
constexpr int unknownEncoding = 20010;
constexpr int replyTooLarge = 20023;
constexpr int generalError = 20001;

/// The encoder of a transfer encoding name: the identity for an empty name, the registered
/// encoder of that name, or none.
boost::shared_ptr<ContentEncoder> contentEncoder(const std::string &name)
{
    const auto &encoders = contentEncoders();
    const auto found = encoders.find(name.empty() ? std::string("binary") : name);
    return found == encoders.end() ? nullptr : found->second;
}

/// A module or method name of the request in double quotes, escaped and bounded; a name
/// that is not attached is written as empty quotes.
std::string quotedName(const std::string *name)
{
    return log_field::quoted(name ? *name : std::string());
}

/// Writes a failure into the reply: the code, the last-error text and the message; a failed
/// reply carries no result.
void fail(format::Message &reply, const std::string &code, const std::string &error)
{
    reply.code = code;
    reply.errorMessage = lastErrorText();
    reply.error = error;
    reply.method.result.clear();
    reply.meta.content.transferEncoding.clear();
}

// Sends the exception's numeric code as decimal text, with its message as the error.
void failWith(format::Message &reply, const plugin::exception::Exception &error)
{
    fail(reply, std::to_string(error.code().value()), error.message());
}

/// An error of the request itself (an error copy of the chunk store, an unreadable request
/// file) keeps its own code and texts; one without a code is a general error.
void answerErrorCopy(format::Message &reply, const format::Message &request)
{
    // An empty code or "0", the success code, must not accompany an error: a request with an error
    // text and code "0" is answered with "20001", one with code "20003" keeps it.
    const bool hasCode = !request.code.empty() && request.code != "0";
    reply.code = hasCode ? request.code : std::to_string(generalError);
    reply.errorMessage = request.errorMessage.empty() ? lastErrorText() : request.errorMessage;
    reply.error = request.error;
    reply.method.result.clear();
    reply.meta.content.transferEncoding.clear();
}

} // namespace

// Holding the session weakly means this object does not keep it alive; handle() finds out at each
// request whether it still exists.
MessageHandler::MessageHandler(const boost::weak_ptr<Session> &session, HandlerSource handlers)
    : session(session)
    , handlerSource(std::move(handlers))
{
    BOOST_LOG_TRIVIAL(info) << "session: message message handler start";
}

const std::string &MessageHandler::userAgent()
{
    // Built on the first call and shared by all later ones; initialization of a local static is
    // thread-safe.
    static const std::string text = [] {
        std::ostringstream out;
        crypto::tools::writeUserAgent(out, crypto::tools::clientInfo());
        return out.str();
    }();
    return text;
}

// Starts from a copy of the message template and takes over what ties the reply to its request.
// The request's code, method data and transfer encoding are not carried over, so those keep the
// template's values until handle() sets them.
boost::shared_ptr<format::Message> MessageHandler::makeResponse(const format::Message &request)
{
    auto reply = boost::make_shared<format::Message>(format::messageTemplate);
    reply->id = request.id;
    reply->node = request.node;
    reply->mode = request.mode;
    reply->error = request.error;
    reply->module.type = request.module.type;
    reply->module.version = request.module.version;
    reply->method.type = request.method.type;
    reply->meta.userAgent = userAgent();
    reply->meta.profile = request.meta.profile;
    reply->meta.routes = request.meta.routes;
    // Adds this component's own stop, with the current route time, to the stops copied from the
    // request.
    reply->meta.routes.insert(
        format::Message::Route{format::coreDescriptor.format.category, format::routeTime()});
    return reply;
}

// Returns false both when no handler has the module type and when the matching one declines the
// request; handle() reports either as an unsupported method. The first match decides, and no
// further handler is tried.
bool MessageHandler::dispatch(Session &current,
                              const boost::shared_ptr<format::Message> &request) const
{
    // Concurrent first requests wait here until the set is filled. If gathering throws, the flag
    // stays unset and the next request tries again. Only the first session passed in is consulted,
    // and the raw pointers kept must stay valid for as long as this object dispatches.
    std::call_once(handlersMade, [&] {
        if (handlerSource) {
            for (module::IHandler *handler : handlerSource(current)) {
                if (handler) {
                    handlers.insert(handler);
                }
            }
            // A supplied source replaces the session's modules entirely, even when it yields no
            // handlers.
            return;
        }
        for (module::Module *attached : current.modules()) {
            if (attached && attached->handler()) {
                handlers.insert(attached->handler());
            }
        }
    });
    for (module::IHandler *handler : handlers) {
        if (handler->type() == request->module.type) {
            return handler->handle(request);
        }
    }
    return false;
}

// The request is modified: its data is decoded, its transfer encoding becomes "binary" and its
// result is moved out. Callers must expect a null reply when the session is interrupted. With
// dataDecoded set, decoding is skipped, yet the reply is still encoded with the encoder the
// request names.
boost::shared_ptr<format::Message>
MessageHandler::handle(const boost::shared_ptr<format::Message> &request, bool dataDecoded) const
{
    auto reply = makeResponse(*request);
    reply->code = "0";
    const bool lastErrorMethod = request->method.type == "lastError";
    try {
        // The locked pointer keeps the session alive until the request has been dispatched and its
        // reply built.
        const auto current = session.lock();
        if (!current) {
            BOOST_THROW_EXCEPTION(ApplicationException(sessionInterrupted));
        }
        // Checked before the encoding, so a request that already carries an error is answered with
        // that error even if its encoding name is unknown.
        if (!request->error.empty()) {
            answerErrorCopy(*reply, *request);
            return reply;
        }
        const auto encoder = contentEncoder(request->meta.content.transferEncoding);
        if (!encoder) {
            BOOST_THROW_EXCEPTION(ApplicationException(unknownEncoding));
        }
        // The binary encoder is the identity: its text is kept instead of copied.
        const std::string binary = "binary";
        const bool identity = encoder->name() == binary;
        // An empty encoding name also enters here: it resolves to the binary encoder, so nothing
        // is decoded and only the name is normalized before the handler sees the request.
        if (request->meta.content.transferEncoding != binary) {
            if (!dataDecoded && !identity) {
                request->method.data = encoder->decode(request->method.data);
            }
            request->meta.content.transferEncoding = binary;
        }
        if (!dispatch(*current, request)) {
            BOOST_THROW_EXCEPTION(ApplicationException(unsupportedMethod)
                                  << exception::Module_(request->module.type)
                                  << exception::Method_(request->method.type));
        }
        // A handler can also report failure by setting the request's error and returning true,
        // without throwing.
        if (!request->error.empty()) {
            answerErrorCopy(*reply, *request);
            return reply;
        }
        reply->method.result = std::move(request->method.result);
        // The encoder was chosen before the request's encoding name was overwritten, so its own
        // name is what labels the reply.
        if (reply->meta.content.transferEncoding != encoder->name()) {
            if (!identity) {
                reply->method.result = encoder->encode(reply->method.result);
            }
            reply->meta.content.transferEncoding = encoder->name();
        }
        // A lastError request leaves the stored error in place, as do failed requests, which leave
        // this path earlier.
        if (!lastErrorMethod) {
            resetLastError();
        }
        // Measured after encoding, on the complete reply. Throwing inside the try block turns an
        // oversized reply into a failure with code 20023 and no result.
        if (format::jsonSize(*reply) > maxReplySize) {
            BOOST_THROW_EXCEPTION(ApplicationException(replyTooLarge));
        }
    } catch (const ApplicationException &error) {
        // Replaces whatever the reply already holds, including a result that was moved in before
        // the size check failed.
        failWith(*reply, error);
        switch (error.code().value()) {
        case sessionInterrupted:
            BOOST_LOG_TRIVIAL(warning)
                << "session: message handler interrupted by orvalen.entension";
            // Drops the reply just filled in. A handler that throws this code takes the same path
            // as a session that could not be locked.
            return {};
        case cancelled:
            BOOST_LOG_TRIVIAL(info) << "session: message handler cancelled. " << error.what();
            break;
        case unsupportedMethod:
            BOOST_LOG_TRIVIAL(info)
                << "session: message handler got unsupported method "
                << quotedName(boost::get_error_info<exception::Method_>(error)) << " for module "
                << quotedName(boost::get_error_info<exception::Module_>(error));
            break;
        default:
            BOOST_LOG_TRIVIAL(warning) << "session: message handler warning: " << error.what();
            break;
        }
    } catch (const crypto::exception::CryptoException &error) {
        failWith(*reply, error);
        BOOST_LOG_TRIVIAL(warning) << "session: message handler crypto warning: " << error.what();
    } catch (const cryptoki::exception::CryptokiException &error) {
        failWith(*reply, error);
        BOOST_LOG_TRIVIAL(warning) << "session: message handler cryptoki warning: " << error.what();
    } catch (const crypto::exception::SystemException &error) {
        failWith(*reply, error);
        BOOST_LOG_TRIVIAL(warning) << "session: message handler system warning: " << error.what();
    } catch (const exception::XmlException &error) {
        failWith(*reply, error);
        BOOST_LOG_TRIVIAL(warning) << "session: message handler xml warning: " << error.what();
    } catch (const std::exception &error) {
        const std::string text = error.what();
        // Serves the log line only; the reply gets the plain text and the general code.
        const ApplicationException general = ApplicationException(generalError)
                                             << exception::Message_(text);
        fail(*reply, std::to_string(generalError), text);
        BOOST_LOG_TRIVIAL(warning) << "session: message handler warning: " << general.what();
    } catch (...) {
        // Libraries such as Xerces raise types of their own.
        const std::string text = "unknown exception";
        const ApplicationException general = ApplicationException(generalError)
                                             << exception::Message_(text);
        fail(*reply, std::to_string(generalError), text);
        BOOST_LOG_TRIVIAL(warning) << "session: message handler warning: " << general.what();
    }
    return reply;
}

} // namespace orvalen::plugin
