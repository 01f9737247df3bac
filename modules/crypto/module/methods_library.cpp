/*
 * Loads the working part on demand and runs its methods. Each call goes through methods(), which
 * under the mutex either returns the registry already filled or checks, opens and sets up the
 * library. A set part pointer marks the load as done, so the members are filled only after every
 * step that may fail. Objects made by the library must be destroyed before its handle is closed.
 */
#include "methods_library.h"

#include "shared/application_category.h"
#include "shared/exception.h"
#include "winapi/trusted_source.h"

#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <utility>

#include <dlfcn.h>

namespace orvalen::plugin::module {

namespace {

// Logs the reason and throws 20004 with the same text. It never returns, so the checks in
// methods() need no return after it.
[[noreturn]] void failToLoad(const boost::filesystem::path &file, const std::string &reason)
{
    BOOST_LOG_TRIVIAL(error) << "crypto: cannot load " << file.string() << ": " << reason;
    BOOST_THROW_EXCEPTION(exception::ApplicationException(20004)
                          << exception::Module_("crypto")
                          << exception::Message_("cannot load " + file.string() + ": " + reason));
}

} // namespace

void MethodsLibrary::Closer::operator()(void *handle) const
{
    ::dlclose(handle);
}

MethodsLibrary::MethodsLibrary(boost::filesystem::path folder)
    : folder(std::move(folder))
{}

MethodsLibrary::~MethodsLibrary()
{
    // The part's code lives in the library: the part goes before the library is closed.
    registry.clear();
    part.reset();
}

std::string MethodsLibrary::call(const std::string &name,
                                 const boost::shared_ptr<format::Message> &request,
                                 const Module &module)
{
    const IHandler::MethodRegistry &loaded = methods(module);
    const auto found = loaded.find(name);
    if (found == loaded.end()) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(20005)
                              << exception::Module_(request->module.type)
                              << exception::Method_(request->method.type));
    }
    // Runs outside the mutex, so a long request does not hold up others. This relies on the
    // registry staying unchanged once loaded.
    return found->second(request);
}

const IHandler::MethodRegistry &MethodsLibrary::methods(const Module &module)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (part) {
        return registry;
    }
    const boost::filesystem::path file = folder / cryptoMethodsFile;
    // With an empty folder the joined path is the bare file name, which would depend on the
    // current directory.
    if (!folder.is_absolute()) {
        failToLoad(file, "the module's folder is not known");
    }
    // Loaded by the real path that was checked: nobody but root or the user can change it.
    const winapi::CheckedSource checked = winapi::checkSource(file);
    if (!checked.refusal.empty()) {
        failToLoad(file, checked.refusal);
    }
    // Kept mapped for the life of the process, as the host keeps its modules: Qt holds on to
    // what the part registered (resources, fonts, meta-objects) until the application goes.
    std::unique_ptr<void, Closer> opened(
        ::dlopen(checked.real.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    // RTLD_NOW resolves all functions during loading, so a missing one fails here and not in the
    // middle of a request.
    if (!opened) {
        const char *error = ::dlerror();
        failToLoad(file, error != nullptr ? error : "the library cannot be loaded");
    }
    const auto make =
        reinterpret_cast<MakeCryptoMethods>(::dlsym(opened.get(), cryptoMethodsEntry));
    if (make == nullptr) {
        failToLoad(file, std::string("no function ") + cryptoMethodsEntry);
    }
    std::unique_ptr<CryptoMethodsPart> made(make());
    // The entry function catches its exceptions, logs them and answers null.
    if (!made) {
        failToLoad(file, "the part cannot be set up");
    }
    // May throw while the members are still untouched; the locals then clean up and the next
    // request starts over.
    IHandler::MethodRegistry methods = made->methodRegistry(module);
    library = std::move(opened);
    part = std::move(made);
    registry = std::move(methods);
    return registry;
}

boost::filesystem::path moduleFolder()
{
    ::Dl_info info{};
    // Asks the loader which file holds this very function: "/opt/p/libx.so" gives "/opt/p". A
    // relative answer counts as unknown, and methods() then refuses to load.
    if (::dladdr(reinterpret_cast<const void *>(&moduleFolder), &info) == 0
        || info.dli_fname == nullptr) {
        return {};
    }
    const boost::filesystem::path file(info.dli_fname);
    return file.is_absolute() ? file.parent_path() : boost::filesystem::path();
}

} // namespace orvalen::plugin::module
