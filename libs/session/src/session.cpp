#include "session/session.h"

#include "session/itoken.h"
#include "session/module.h"
#include "shared/file_info.h"

#include <QPluginLoader>

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

namespace orvalen::plugin {

namespace {

// The module base's class name as its meta-object knows it. Each library has its own copy
// of the base's meta-object, so the cast goes by name, not by meta-object address.
constexpr const char *moduleClassName = "orvalen::plugin::module::Module";

} // namespace

Session::Session(std::string_view iid,
                 const boost::filesystem::path &modulesFolder,
                 const boost::filesystem::path &cacheFile)
    : moduleLoader(std::make_unique<ModuleLoader>(iid, modulesFolder))
    , sessionCache(std::make_unique<SessionCache>(cacheFile))
{}

Session::~Session()
{
    // The cache goes first, then the style, then the loader with the module libraries.
    sessionCache.reset();
    styleDocument.reset();
    moduleLoader.reset();
}

std::vector<module::Module *> Session::modules() const
{
    std::vector<module::Module *> attached;
    for (const auto &[type, entry] : moduleLoader->entries()) {
        if (entry.module) {
            attached.push_back(entry.module);
        }
    }
    return attached;
}

void Session::attachModules()
{
    const boost::weak_ptr<Session> self = shared_from_this();
    for (auto &[type, entry] : moduleLoader->entries()) {
        if (!entry.loader || !entry.loader->isLoaded()) {
            continue;
        }
        QObject *instance = entry.loader->instance();
        auto *module = instance
                           ? static_cast<module::Module *>(instance->qt_metacast(moduleClassName))
                           : nullptr;
        if (!module) {
            continue;
        }
        module->setSession(self);
        entry.module = module;
    }
}

void Session::teardown()
{
    if (sessionCache->secrets) {
        sessionCache->secrets->clear();
    }
    for (auto *module : modules()) {
        try {
            if (auto *token = module->token()) {
                token->setCacheMode(false, false);
            }
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(warning) << "session: dropping module caches failed: " << e.what();
        } catch (...) {
            BOOST_LOG_TRIVIAL(warning) << "session: dropping module caches failed";
        }
    }
    moduleLoader->unloadAll();
}

} // namespace orvalen::plugin
