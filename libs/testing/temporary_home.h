#pragma once

#include <string>

namespace orvalen::plugin::testing {

/// A private home for one test process: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME
/// and XDG_RUNTIME_DIR point into a fresh mode-0700 folder that is removed with the object.
class TemporaryHome final
{
public:
    TemporaryHome();
    ~TemporaryHome();

    TemporaryHome(const TemporaryHome &) = delete;
    TemporaryHome &operator=(const TemporaryHome &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace orvalen::plugin::testing
