#pragma once

#include <boost/filesystem/path.hpp>

#include <functional>
#include <mutex>
#include <string>

namespace orvalen::plugin::module {

/// What the ESMART driver check reads and does outside itself, so that tests can replace
/// each part.
struct DriverSeams
{
    /// Whether the driver's registry key has child keys in either registry view.
    std::function<bool()> registered;
    /// Whether the process runs as an administrator.
    std::function<bool()> administrator;
    /// Runs the installation script, elevated when asked; true when it ran and succeeded.
    std::function<bool(const std::string &script, bool elevate)> installer;
    /// Asks the person whether to install the driver; true for Yes. Called off the GUI thread.
    std::function<bool()> question;
    /// Whether the question may be asked now: off the GUI thread, with a person to answer.
    std::function<bool()> canAsk;
};

/// Decides whether the ESMART driver is there, asking once per process to install it.
/// With nobody to ask (or on the GUI thread) only the registry decides: nothing is asked and
/// no marker is written. A No leaves the marker, which keeps the question away for good; a
/// Yes runs the installer on the calling thread and reads the registry again. Two threads
/// that come at once share one question.
class DriverCheck final
{
public:
    DriverCheck(DriverSeams seams, boost::filesystem::path marker, boost::filesystem::path script);

    /// True when the driver is registered after the steps above.
    bool check();

private:
    const DriverSeams seams;
    const boost::filesystem::path marker;
    const boost::filesystem::path script;
    std::mutex mutex; // guards asked, serialises the question
    bool asked = false;
};

/// The seams over the registry stand-in, the administrator test, the installer runner and
/// the question box on the GUI thread.
DriverSeams systemDriverSeams();

} // namespace orvalen::plugin::module
