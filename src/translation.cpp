/*
 * Loads a translation file through memory and installs it into the application, or logs why it did
 * not. The constructor passes through source check, bounded read, translator load and a probe for
 * a known text, each step running only while `refusal` is empty. The first reason found is
 * therefore the one logged, and nothing is installed after it.
 */
#include "src/translation.h"

#include "winapi/trusted_source.h"

#include <QCoreApplication>
#include <QFile>

#include <boost/log/trivial.hpp>

#include <sstream>
#include <string>

namespace orvalen::plugin {

namespace {

/// A translation of this program is a few KiB; anything near this is something else.
constexpr qint64 maximumSize = 4 * 1024 * 1024;

/// A text every translation of this program holds: the signing dialog's button.
constexpr const char *probeContext = "QObject";
constexpr const char *probeText = "Sign files";

std::string quoted(const boost::filesystem::path &path)
{
    std::ostringstream out;
    out << path;
    return out.str();
}

/// The file's bytes, or why they cannot be had.
std::string readChecked(const boost::filesystem::path &real, QByteArray &bytes)
{
    QFile file(QString::fromStdString(real.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return file.errorString().toStdString();
    }
    if (file.size() > maximumSize) {
        return "larger than " + std::to_string(maximumSize) + " bytes";
    }
    // Asks for one byte more than the limit, so a file that grew after the size check shows up as
    // 4194305 bytes and is still refused below.
    bytes = file.read(maximumSize + 1);
    if (file.error() != QFileDevice::NoError) {
        return file.errorString().toStdString();
    }
    if (bytes.size() > maximumSize) {
        return "larger than " + std::to_string(maximumSize) + " bytes";
    }
    return {};
}

} // namespace

Translation::Translation(const boost::filesystem::path &file)
{
    const winapi::CheckedSource checked = winapi::checkSource(file);
    std::string refusal = checked.refusal;
    if (refusal.empty()) {
        refusal = readChecked(checked.real, data);
    }
    if (refusal.empty()
        && !translator.load(reinterpret_cast<const uchar *>(data.constData()), data.size())) {
        refusal = "not a translation file";
    }
    // A translation of another program loads without error; the empty result for a text it lacks
    // is what gives it away.
    if (refusal.empty() && translator.translate(probeContext, probeText).isEmpty()) {
        refusal = "holds none of this program's texts";
    }
    if (!refusal.empty()) {
        BOOST_LOG_TRIVIAL(warning)
            << "localization file " << quoted(file) << " is not loaded: " << refusal;
        BOOST_LOG_TRIVIAL(warning) << "load translator file failed";
        return;
    }
    // `installed_` stays false on every earlier return, so it is true only when Qt accepted the
    // translator.
    installed_ = QCoreApplication::installTranslator(&translator);
    if (!installed_) {
        BOOST_LOG_TRIVIAL(warning) << "install translator failed";
    }
}

} // namespace orvalen::plugin
