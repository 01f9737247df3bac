/*
 * Supplies the category and paths a default session runs with, and hands out one shared Session
 * per process, built on the first instance() call.
 */
#include "session/session.h"
#include "shared/config.h"
#include "shared/path_registry.h"

#include <boost/make_shared.hpp>

namespace orvalen::plugin {

Session::Session()
    : Session(format::coreDescriptor.format.category,
              PathRegistry::modulesDir(),
              PathRegistry::cacheFile())
{}

boost::shared_ptr<Session> Session::instance()
{
    static const boost::shared_ptr<Session> session = boost::make_shared<Session>();
    return session;
}

} // namespace orvalen::plugin
