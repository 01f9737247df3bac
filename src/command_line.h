#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <boost/shared_ptr.hpp>

namespace orvalen::plugin {

namespace format {
struct Config;
} // namespace format

/// The host's command-line options, registered with a parser in the order the help lists them.
struct HostOptions
{
    QCommandLineOption config{{"c", "config"}, "Configure application runtime environment", "file"};
    QCommandLineOption parentWindow{
        {"p", "parent-window"}, "Set communication with chrome extension", "number"};
    QCommandLineOption request{{"r", "request"}, "Get request from local file", "file"};
    QCommandLineOption agent{{"a", "agent"}, "Print agent info and exit"};
    QCommandLineOption algorithms{{"A", "algorithms"}, "Print algorithms for provider"};

    /// Adds the options, help and version, the description and the browser's positional
    /// argument to `parser`.
    void addTo(QCommandLineParser &parser) const;
};

/// The user configuration, whatever the value: `--parent-window` and `--request` both start
/// the host normally.
boost::shared_ptr<format::Config> configFromCommandLine(const QString &value);

/// The user configuration when the browser started the host: one argument naming the
/// extension ("chrome-extension://..."), or exactly two arguments of any content. Empty
/// otherwise.
boost::shared_ptr<format::Config> configFromPositionalArguments(const QStringList &args);

/// The `--algorithms` option: the algorithms of a token (one argument, its name) or of a
/// cryptographic service provider (two arguments, its name and type), logged line by line.
void printAlgorithms(const QStringList &args);

} // namespace orvalen::plugin
