#include "shared/config_file.h"

#include "shared/atomic_file.h"
#include "shared/json_binding.h"
#include "shared/src/regular_file.h"

#include <QFile>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <sys/stat.h>

namespace orvalen::plugin::format {

namespace {

QString qtPath(const boost::filesystem::path &path)
{
    return QFile::decodeName(QByteArray(path.c_str()));
}

/// Writes everything `write` produces to a file beside `path` that then replaces it. Every
/// write, the flush to disk and the close are checked before the rename, so a full disk or a
/// file-size limit leaves the target as it was. A target that is there keeps its permission
/// bits. A folder or another entry that is no regular file under the name is left alone.
template <class Write>
bool replaceFile(const boost::filesystem::path &path, Write &&write)
{
    struct stat entry
    {};

    if (::lstat(path.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
        return false;
    }
    try {
        AtomicFileOptions options;
        options.keepReplacedAttributes = true;
        AtomicFile file(path, options);
        if (!write(file)) {
            return false;
        }
        file.commit();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

boost::shared_ptr<Config> loadConfig(const boost::filesystem::path &path)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error)) {
        return {};
    }
    // A FIFO or a folder under the name is refused at once, never waited for.
    const std::unique_ptr<std::istream> in = detail::openRegularFile(path);
    auto config = boost::make_shared<Config>();
    json::from_json(json::detail::readAll(*in), *config);
    return config;
}

bool saveConfig(const boost::shared_ptr<Config> &config, const boost::filesystem::path &path)
{
    if (!config || path.empty()) {
        return false;
    }
    try {
        const std::string text = json::to_json(*config);
        return replaceFile(path, [&text](AtomicFile &out) {
            out.write(text.data(), text.size());
            return true;
        });
    } catch (...) {
        return false;
    }
}

void copyConfigFile(const boost::filesystem::path &source,
                    const boost::filesystem::path &destination)
{
    const std::unique_ptr<std::istream> in = detail::openRegularFile(source);
    const std::string text = json::detail::readAll(*in);
    Config parsed;
    json::from_json(std::string(text), parsed);
    AtomicFileOptions options;
    options.mode = 0600;
    options.keepReplacedAttributes = true;
    AtomicFile file(destination, options);
    file.write(text.data(), text.size());
    file.commit();
}

bool copyFile(const boost::filesystem::path &source, const boost::filesystem::path &destination)
{
    try {
        QFile in(qtPath(source));
        if (source.empty() || destination.empty() || !in.open(QIODevice::ReadOnly)) {
            return false;
        }
        return replaceFile(destination, [&in](AtomicFile &out) {
            char chunk[64 * 1024];
            for (;;) {
                const qint64 size = in.read(chunk, sizeof(chunk));
                if (size < 0) {
                    return false;
                }
                if (size == 0) {
                    return in.atEnd();
                }
                out.write(chunk, static_cast<std::size_t>(size));
            }
        });
    } catch (...) {
        return false;
    }
}

} // namespace orvalen::plugin::format
