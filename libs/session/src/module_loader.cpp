/*
 * Finds plugin libraries under a folder, reads their embedded descriptors, and loads and unloads
 * them by module type. Construction scans the files, fills the type-keyed entry map and drops
 * modules whose dependencies are missing, all without loading a library; load() later maps what a
 * configuration needs. The entry map is the shared state: a null loader in it marks a module in
 * conflict, while the module pointer is filled in by Session::attachModules and deleted in
 * unloadAll.
 */
#include "session/module_loader.h"

#include "session/module.h"
#include "shared/config.h"
#include "shared/json_binding.h"
#include "shared/path_registry.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <array>
#include <sstream>

namespace orvalen::plugin {

namespace {

const std::string disabledState = "disabled";

// Pairs with QFile::encodeName in sortedNames, so a name read from disk leads back to the same
// file.
QString qtPath(const std::string &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

// The names of a folder's entries that `filters` selects, sorted byte-wise so the order does
// not depend on the file system.
std::vector<std::string> sortedNames(const QDir &folder, QDir::Filters filters)
{
    std::vector<std::string> names;
    for (const QString &name : folder.entryList(filters, QDir::Unsorted)) {
        names.push_back(QFile::encodeName(name).toStdString());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Appends a folder's matching files before descending into its subfolders, both in sorted order.
// This order matters later, because readEntries keeps the first file it meets for a type.
void listFolder(const std::string &folder, const QStringList &mask, std::vector<std::string> &out)
{
    QDir dir(qtPath(folder));
    dir.setNameFilters(mask);
    for (const auto &name : sortedNames(dir, QDir::Files | QDir::NoSymLinks | QDir::Hidden)) {
        out.push_back(folder + "/" + name);
    }
    // The name mask would apply to directories too, and subfolders whose names do not match it
    // would be skipped.
    dir.setNameFilters({});
    // Linked folders are not followed: a link can point anywhere, and a loop would never end.
    for (const auto &name :
         sortedNames(dir, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden)) {
        listFolder(folder + "/" + name, mask, out);
    }
}

} // namespace

// The enumerator's value is the index, so the order of the texts must follow that of State; the
// cast is not range checked. The array is static, so the returned reference stays valid after the
// call.
const std::string &ModuleLoader::stateText(State state)
{
    static const std::array<std::string, 6> texts = {"",
                                                     "loaded",
                                                     "load failed",
                                                     "not found",
                                                     "conflict [ not found dependencies ]",
                                                     "disabled"};
    return texts[static_cast<size_t>(state)];
}

// Conflicts can only be judged once all descriptors are read, since a dependency may sit in a
// later file.
ModuleLoader::ModuleLoader(std::string_view iid, const boost::filesystem::path &folder)
    : QObject(nullptr)
{
    readEntries(findEntries(iid, folder));
    resolveConflicts();
}

ModuleLoader::~ModuleLoader()
{
    unloadAll();
}

std::vector<std::string> ModuleLoader::findEntries(std::string_view iid,
                                                   const boost::filesystem::path &folder)
{
    BOOST_LOG_TRIVIAL(info) << "find entries in: " << folder << " by iid: " << iid;
    std::vector<std::string> files;
    const QStringList mask = {QString::fromStdString(PathRegistry::moduleFileMask().string())};
    // A path that is missing or is not a directory yields an empty list rather than an error.
    if (QFileInfo(qtPath(folder.string())).isDir()) {
        listFolder(folder.string(), mask, files);
    }
    std::vector<std::string> found;
    for (const auto &file : files) {
        const QString path = qtPath(file);
        // Qt judges this by the file name's suffix alone; the metadata check below decides whether
        // the file is really a plugin for this iid.
        if (!QLibrary::isLibrary(path)) {
            continue;
        }
        // Reading the metadata does not load the library, so none of the plugin's code runs during
        // the scan.
        const QJsonObject metaData = QPluginLoader(path).metaData();
        if (metaData.isEmpty() || metaData.value("IID").toString().toStdString() != iid) {
            continue;
        }
        BOOST_LOG_TRIVIAL(info) << "found entry: " << file;
        found.push_back(file);
    }
    return found;
}

// Builds one entry per module type. A descriptor that fails to parse is logged and skipped, and
// the remaining paths are still read. For a repeated type the first path wins, whatever the
// versions say.
void ModuleLoader::readEntries(const std::vector<std::string> &paths)
{
    BOOST_LOG_TRIVIAL(info) << "read entries ...";
    entriesByType.clear();
    for (const auto &path : paths) {
        try {
            // Parented to this object, so Qt deletes the loader with it at the latest.
            auto *loader = new QPluginLoader(qtPath(path), this);
            const QJsonObject metaData = loader->metaData().value("MetaData").toObject();
            auto config = boost::make_shared<format::Config>(json::from_json<format::Config>(
                QJsonDocument(metaData).toJson(QJsonDocument::Compact).toStdString()));
            const auto existing = entriesByType.find(config->type);
            if (existing == entriesByType.end()) {
                BOOST_LOG_TRIVIAL(info)
                    << "read module: " << config->type << ", version: " << config->format.version;
                // Copied beforehand because the next line moves config away, and the order in
                // which call arguments are evaluated is not fixed.
                const std::string type = config->type;
                entriesByType.emplace(type, Entry{std::move(config), nullptr, loader});
            } else {
                BOOST_LOG_TRIVIAL(warning)
                    << "ignore module: " << config->type << " version: " << config->format.version
                    << " as dublicate of: " << existing->second.config->format.version;
            }
        } catch (const std::exception &e) {
            BOOST_LOG_TRIVIAL(error)
                << "read module from entry: " << boost::filesystem::path(path).filename().string()
                << " failed: " << e.what();
        }
    }
}

// Suppose A needs B, and B needs C, which has no file. Round one drops B, while A still passes
// because the available set was taken at the start of the round; round two drops A; round three
// changes nothing and ends the loop. Every further round costs at least one loader, so it must
// end. Modules that depend on each other both stay.
void ModuleLoader::resolveConflicts()
{
    // Until nothing changes: a module whose dependency is itself in conflict cannot work
    // either, so it is put in conflict in a later round.
    for (bool changed = true; changed;) {
        changed = false;
        std::set<std::string> available;
        for (const auto &[type, entry] : entriesByType) {
            if (entry.loader) {
                available.insert(type);
            }
        }
        for (auto &[type, entry] : entriesByType) {
            if (!entry.loader) {
                continue;
            }
            std::vector<std::string> missing;
            for (const auto &dependency : dependencyTypes(entry.config)) {
                if (available.count(dependency) == 0) {
                    missing.push_back(dependency);
                }
            }
            if (missing.empty()) {
                continue;
            }
            entry.loader->deleteLater();
            // The entry itself stays in the map with its descriptor, so the conflict state remains
            // readable; the null loader keeps loadModule and later rounds away from it.
            entry.loader = nullptr;
            entry.config->state = stateText(State::Conflict);
            std::ostringstream line;
            line << "remove module: " << type << " as conflicted, missed dependencies:";
            for (const auto &dependency : missing) {
                line << " " << dependency;
            }
            BOOST_LOG_TRIVIAL(error) << line.str();
            changed = true;
        }
    }
}

// Disabled dependencies are left out, so they neither cause a conflict nor get loaded. A null
// descriptor has no dependencies.
std::set<std::string> ModuleLoader::dependencyTypes(const boost::shared_ptr<format::Config> &config)
{
    std::set<std::string> types;
    if (!config) {
        return types;
    }
    for (const auto &dependency : config->dependencies) {
        if (dependency.state != disabledState) {
            types.insert(dependency.type);
        }
    }
    return types;
}

// Collects the configuration's own type and its enabled dependencies, then adds the direct
// dependencies of those that have an entry. The set removes duplicates, and loading follows the
// sorted type names, not the dependency order.
void ModuleLoader::load(const boost::shared_ptr<format::Config> &config)
{
    if (!config) {
        return;
    }
    auto wanted = dependencyTypes(config);
    wanted.insert(config->type);
    std::set<std::string> needed;
    for (const auto &type : wanted) {
        const auto found = entriesByType.find(type);
        // A dependency without a file is still reported, as "not found"; the configuration's
        // own type (the host's "core") is only loaded when a file offers it.
        if (found != entriesByType.end() || type != config->type) {
            needed.insert(type);
        }
        if (found != entriesByType.end()) {
            const auto dependencies = dependencyTypes(found->second.config);
            needed.insert(dependencies.begin(), dependencies.end());
        }
    }
    for (const auto &type : needed) {
        loadModule(type);
    }
}

void ModuleLoader::loadModule(const std::string &type)
{
    // Stays NotFound both for a type without an entry and for one in conflict. In the second case
    // only the log line says so: the descriptor keeps its conflict text, as it is written only
    // inside the branch below.
    State state = State::NotFound;
    const auto found = entriesByType.find(type);
    if (found != entriesByType.end() && found->second.loader) {
        QPluginLoader &loader = *found->second.loader;
        // A library that is already loaded counts as success without another load call, so load()
        // may be repeated.
        state = loader.isLoaded() || loader.load() ? State::Loaded : State::LoadFailed;
        found->second.config->state = stateText(state);
    }
    BOOST_LOG_TRIVIAL(info) << "load module: " << type << ", state: " << stateText(state);
}

// Runs from Session::teardown and again from the destructor. The second pass finds null module
// pointers and unloaded libraries, and so does nothing.
void ModuleLoader::unloadAll()
{
    // Every module object goes first, while every library is still mapped, so that no
    // destructor calls into code that is already gone; then the libraries, in type order.
    for (auto &[type, entry] : entriesByType) {
        if (entry.module) {
            delete entry.module;
            // Cleared so that Session::modules() no longer returns the deleted object and a
            // repeated call does not delete it twice.
            entry.module = nullptr;
        }
    }
    for (auto &[type, entry] : entriesByType) {
        if (entry.loader && entry.loader->isLoaded()) {
            entry.loader->unload();
        }
    }
}

} // namespace orvalen::plugin
