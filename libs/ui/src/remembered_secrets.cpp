#include "ui/remembered_secrets.h"

#include "session/session.h"
#include "ui/auth_handle.h"

#include <boost/shared_ptr.hpp>

namespace orvalen::plugin::ui {

boost::optional<Secret> rememberedSecret(AuthHandle &handle)
{
    const boost::shared_ptr<Session> session = handle.session().lock();
    if (!session || !session->cache().enabled()) {
        return boost::none;
    }
    return session->cache().find(handle.category(), handle.id());
}

void rememberSecret(AuthHandle &handle, std::string_view secret)
{
    if (const boost::shared_ptr<Session> session = handle.session().lock()) {
        session->cache().put(handle.category(), handle.id(), secret);
    }
}

void forgetSecret(AuthHandle &handle)
{
    if (const boost::shared_ptr<Session> session = handle.session().lock()) {
        session->cache().erase(handle.category(), handle.id());
    }
}

bool loginWithRememberedSecret(AuthHandle &handle)
{
    const boost::optional<Secret> remembered = rememberedSecret(handle);
    if (!remembered) {
        return false;
    }
    // A failing back end says nothing about the secret: its exception leaves it remembered.
    handle.login(remembered->value());
    if (handle.status() == 0) {
        return true;
    }
    // Rejected: it is wrong now and for good, and trying it again could lock the object.
    forgetSecret(handle);
    return false;
}

} // namespace orvalen::plugin::ui
