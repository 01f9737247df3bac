#include "shared/config_file.h"

#include "shared/json_binding.h"

#include <QFile>
#include <QSaveFile>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

namespace orvalen::plugin::format {

namespace {

QString qtPath(const boost::filesystem::path &path)
{
    return QFile::decodeName(QByteArray(path.c_str()));
}

/// Writes everything `write` produces to a temporary file beside `path` that then replaces
/// it; the target stays as it was unless every step succeeds.
template <class Write>
bool replaceFile(const boost::filesystem::path &path, Write &&write)
{
    QSaveFile file(qtPath(path));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    if (!write(file)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool writeAll(QIODevice &out, const char *data, qint64 size)
{
    return out.write(data, size) == size;
}

} // namespace

boost::shared_ptr<Config> loadConfig(const boost::filesystem::path &path)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error)) {
        return {};
    }
    boost::filesystem::ifstream in(path, std::ios::binary);
    auto config = boost::make_shared<Config>();
    json::from_json(json::detail::readAll(in), *config);
    return config;
}

bool saveConfig(const boost::shared_ptr<Config> &config, const boost::filesystem::path &path)
{
    if (!config || path.empty()) {
        return false;
    }
    try {
        const std::string text = json::to_json(*config);
        return replaceFile(path, [&text](QIODevice &out) {
            return writeAll(out, text.data(), static_cast<qint64>(text.size()));
        });
    } catch (...) {
        return false;
    }
}

bool copyFile(const boost::filesystem::path &source, const boost::filesystem::path &destination)
{
    try {
        QFile in(qtPath(source));
        if (source.empty() || destination.empty() || !in.open(QIODevice::ReadOnly)) {
            return false;
        }
        return replaceFile(destination, [&in](QIODevice &out) {
            char chunk[64 * 1024];
            for (;;) {
                const qint64 size = in.read(chunk, sizeof(chunk));
                if (size < 0) {
                    return false;
                }
                if (size == 0) {
                    return in.atEnd();
                }
                if (!writeAll(out, chunk, size)) {
                    return false;
                }
            }
        });
    } catch (...) {
        return false;
    }
}

} // namespace orvalen::plugin::format
