#pragma once

#include "session/module_loader.h"
#include "session/session_cache.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace orvalen::plugin {

struct FileInfo;

namespace format {
struct Config;
} // namespace format

namespace module {
class IProtocol;
class Module;
} // namespace module

/// The session of one deliverable: the module loader (and through it every loaded module),
/// the current style document and the remembered-secret cache with its switch.
///
/// Each deliverable has its own `instance()`; only the host's loads and attaches modules,
/// and that is the one modules reach through the weak reference handed to them. A module's
/// own `instance()` is a separate session that scans the module files but loads nothing.
/// No lock: the loader changes only during start-up, and the cache's users never run at once.
class Session final : public boost::enable_shared_from_this<Session>
{
public:
    /// This deliverable's session, made on the first call (thread-safe) and destroyed at exit.
    static boost::shared_ptr<Session> instance();

    /// A session over the modules under the modules folder, with the plug-in IID of the core
    /// descriptor and the cache file of the path registry.
    Session();

    /// A session over the modules under `modulesFolder` whose metadata carries `iid`, with
    /// its cache in `cacheFile`.
    Session(std::string_view iid,
            const boost::filesystem::path &modulesFolder,
            const boost::filesystem::path &cacheFile);

    ~Session();

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// The attached module objects, in module type order.
    std::vector<module::Module *> modules() const;

    /// Hands every loaded module of the loader this session's weak reference, creating the
    /// module object where needed, in type order. The session must be held by a shared
    /// pointer (boost::bad_weak_ptr otherwise).
    void attachModules();

    /// Accepts or refuses a configuration before anything is loaded.
    using ConfigCheck = std::function<bool(const boost::shared_ptr<format::Config> &)>;

    /// The host's start-up: unless `check` refuses `config`, loads the modules it needs,
    /// attaches them and sets the current style file as the style (`init(style)`). False when
    /// refused or when the style step gives false.
    bool init(const boost::shared_ptr<format::Config> &config, const ConfigCheck &check);

    /// Sets the style document, or with an empty one resets the user style file from the
    /// shipped one. Applies the style sheet to a running Qt application and sends the style
    /// message through the protocol. False when the reset fails or there is no protocol.
    /// ApplicationException 20009 for a path-only document whose file is missing, 20007 for
    /// a document with content but no path.
    bool init(const boost::shared_ptr<FileInfo> &style);

    /// The protocol of the first attached module, in type order, that offers one; null when
    /// none does.
    module::IProtocol *protocol() const;

    /// Ends the modules while the Qt application still exists: the remembered secrets and the
    /// token modules' lists are dropped, the module objects deleted, then the libraries
    /// unloaded, each in type order. Safe to call more than once.
    void teardown();

    const ModuleLoader &loader() const { return *moduleLoader; }

    ModuleLoader &loader() { return *moduleLoader; }

    /// The current style document; empty until the host sets one.
    const std::unique_ptr<FileInfo> &style() const { return styleDocument; }

    std::unique_ptr<FileInfo> &style() { return styleDocument; }

    const SessionCache &cache() const { return *sessionCache; }

    SessionCache &cache() { return *sessionCache; }

private:
    std::unique_ptr<ModuleLoader> moduleLoader;
    std::unique_ptr<FileInfo> styleDocument;
    std::unique_ptr<SessionCache> sessionCache;
};

} // namespace orvalen::plugin
