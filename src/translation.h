#pragma once

#include <QByteArray>
#include <QTranslator>

#include <boost/filesystem/path.hpp>

namespace orvalen::plugin {

/// The dialogs' translation, installed into the application for as long as this lives.
///
/// The file is loaded only when nobody but root or the running user could have placed or
/// changed it (a regular file, no link, its folders up to "/" included), the rule the host
/// follows for the libraries it copies. Its bytes are read once from the file that was
/// checked and the translator reads them in memory, so what is loaded is what was checked.
/// A file that is refused, unreadable, not a translation, or one that holds none of this
/// program's texts is logged with its reason, then "load translator file failed"; the texts
/// stay in their English source form. Needs the application object.
class Translation final
{
public:
    explicit Translation(const boost::filesystem::path &file);

    Translation(const Translation &) = delete;
    Translation &operator=(const Translation &) = delete;

    /// Whether the translation is installed.
    bool installed() const { return installed_; }

private:
    /// Declared before the translator, which reads it until it is destroyed.
    QByteArray data;
    QTranslator translator;
    bool installed_ = false;
};

} // namespace orvalen::plugin
