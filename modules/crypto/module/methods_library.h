#pragma once

#include "crypto_methods_part.h"
#include "session/ihandler.h"
#include "shared/message.h"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace orvalen::plugin::module {

/// The Crypto module's working part, loaded from the module's own folder at the first
/// request; its object lives until this object goes, its code until the process ends. The file is loaded only when it passes the
/// checks of a file the host runs (a regular file of root's or the user's in folders that
/// nobody else may change). Any thread.
class MethodsLibrary final
{
public:
    /// Loads nothing yet. `folder` is the absolute folder of the module; empty when unknown.
    explicit MethodsLibrary(boost::filesystem::path folder);
    /// The part's object goes first, then the library.
    ~MethodsLibrary();

    MethodsLibrary(const MethodsLibrary &) = delete;
    MethodsLibrary &operator=(const MethodsLibrary &) = delete;

    /// Runs the part's method `name` for `request`, loading the part first when it is not
    /// loaded yet; its methods read `module`'s session. A part that cannot be loaded raises
    /// ApplicationException 20004 that names its file and why, and is tried again by the
    /// next request; a method the part lacks raises 20005.
    std::string call(const std::string &name,
                     const boost::shared_ptr<format::Message> &request,
                     const Module &module);

private:
    struct Closer
    {
        void operator()(void *handle) const;
    };

    const IHandler::MethodRegistry &methods(const Module &module);

    const boost::filesystem::path folder;
    std::mutex mutex;
    std::unique_ptr<void, Closer> library;   // guarded by mutex until loaded
    std::unique_ptr<CryptoMethodsPart> part; // made by the library, so it goes first
    IHandler::MethodRegistry registry;       // unchanged once the part is loaded
};

/// The absolute folder of the library that holds this code; empty when it cannot be told.
boost::filesystem::path moduleFolder();

} // namespace orvalen::plugin::module
