#pragma once

#include <QObject>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QPluginLoader;

namespace orvalen::plugin::format {
struct Config;
} // namespace orvalen::plugin::format

namespace orvalen::plugin::module {
class Module;
} // namespace orvalen::plugin::module

namespace orvalen::plugin {

/// Finds the module libraries of a folder tree, reads each one's descriptor from its Qt
/// plug-in metadata without loading it, settles which file serves each module type, puts
/// modules with missing dependencies in conflict, loads what a configuration needs and
/// unloads it again.
///
/// Nothing throws for a bad module file: it is logged and skipped. Made, filled and loaded
/// on the GUI thread at start-up; afterwards the entries are only read.
class ModuleLoader final : public QObject
{
public:
    /// The load states written into descriptors and log lines.
    enum class State {
        None = 0,
        Loaded = 1,
        LoadFailed = 2,
        NotFound = 3,
        Conflict = 4,
        Disabled = 5,
    };

    /// The text of a load state ("" for none).
    static const std::string &stateText(State state);

    /// One module type.
    struct Entry
    {
        /// The descriptor read from the file's metadata; the loader writes its state.
        boost::shared_ptr<format::Config> config;
        /// The module object once attached; null before.
        module::Module *module = nullptr;
        /// The plug-in loader of the file, a child of the ModuleLoader; null after a
        /// dependency conflict.
        QPluginLoader *loader = nullptr;
    };

    using Entries = std::map<std::string, Entry>;

    /// Finds, reads and checks the module files under `folder` whose metadata carries `iid`.
    ModuleLoader(std::string_view iid, const boost::filesystem::path &folder);

    /// Unloads what is still loaded, in type order.
    ~ModuleLoader() override;

    ModuleLoader(const ModuleLoader &) = delete;
    ModuleLoader &operator=(const ModuleLoader &) = delete;

    /// Loads the libraries that `config` needs: its own type and its dependencies, each with
    /// its own dependencies one level deep.
    void load(const boost::shared_ptr<format::Config> &config);

    /// The types of the descriptor's dependencies that are not "disabled"; empty for none.
    static std::set<std::string> dependencyTypes(const boost::shared_ptr<format::Config> &config);

    /// Deletes every attached module object in type order, then unloads every library that
    /// this loader loaded, in type order. Safe to call more than once.
    void unloadAll();

    const Entries &entries() const { return entriesByType; }

    /// The entries, for attaching modules.
    Entries &entries() { return entriesByType; }

    /// The library files found for `iid` under `folder`, in the order they are read: the
    /// files of a folder by name, then its subfolders by name; links are not followed.
    static std::vector<std::string> findEntries(std::string_view iid,
                                                const boost::filesystem::path &folder);

private:
    void readEntries(const std::vector<std::string> &paths);
    void resolveConflicts();
    void loadModule(const std::string &type);

    Entries entriesByType;
};

} // namespace orvalen::plugin
