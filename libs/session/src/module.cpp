/*
 * Supplies the common base of the plugin modules, which holds a required descriptor, logs the
 * stages of a module's life and answers each interface query with null, so callers must test the
 * result. The session handle arrives through setSession after construction, and is empty until
 * then.
 */
#include "session/module.h"

#include "session/icrypto.h"
#include "session/ihandler.h"
#include "session/inmh.h"
#include "session/iprotocol.h"
#include "session/isystem.h"
#include "session/itoken.h"
#include "shared/config.h"

#include <boost/log/trivial.hpp>

#include <stdexcept>

namespace orvalen::plugin::module {

ICrypto::~ICrypto() = default;

INmh::~INmh() = default;

ISystem::~ISystem() = default;

IProtocol::~IProtocol() = default;

IHandler::~IHandler() = default;

IToken::~IToken() = default;

namespace {

// Runs in the initializer list, so a null descriptor throws before stageText, which dereferences
// it unchecked, can be reached.
const boost::shared_ptr<format::Config> &checked(const boost::shared_ptr<format::Config> &config)
{
    if (!config) {
        throw std::invalid_argument("module: a module needs its descriptor");
    }
    return config;
}

} // namespace

Module::Module(const boost::shared_ptr<format::Config> &config)
    : QObject(nullptr)
    , configuration(checked(config))
{
    BOOST_LOG_TRIVIAL(info) << stageText(0);
}

Module::~Module()
{
    BOOST_LOG_TRIVIAL(info) << stageText(2);
}

QObject *Module::self()
{
    return this;
}

ICrypto *Module::crypto()
{
    return nullptr;
}

INmh *Module::nmh()
{
    return nullptr;
}

ISystem *Module::system()
{
    return nullptr;
}

IProtocol *Module::protocol()
{
    return nullptr;
}

IHandler *Module::handler()
{
    return nullptr;
}

IToken *Module::token()
{
    return nullptr;
}

boost::shared_ptr<format::Config> Module::descriptor()
{
    return {};
}

// Kept as a weak pointer, so a module does not keep its session alive.
void Module::setSession(const boost::weak_ptr<Session> &session)
{
    sessionHandle = session;
    BOOST_LOG_TRIVIAL(info) << stageText(1);
}

// With type "core", index 1 gives "core ready"; an index outside 0 to 2 leaves "core" and a
// trailing space.
std::string Module::stageText(int index) const
{
    static const char *const stages[] = {"start", "ready", "finish"};
    const char *stage = index >= 0 && index < 3 ? stages[index] : "";
    return configuration->type + " " + stage;
}

} // namespace orvalen::plugin::module
