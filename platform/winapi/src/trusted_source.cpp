#include "winapi/trusted_source.h"

#include "winapi/installer_script.h"

#include <unistd.h>

namespace orvalen::plugin::winapi {

CheckedSource checkSource(const boost::filesystem::path &source)
{
    const InstallerScript own(source.string(), ::geteuid());
    if (own.refusal().empty()) {
        return {own.path(), {}};
    }
    if (::geteuid() == 0) {
        return {{}, own.refusal()};
    }
    // A file of root's, in folders of root's only, may be used by a user too.
    const InstallerScript rootOwned(source.string(), 0);
    if (rootOwned.refusal().empty()) {
        return {rootOwned.path(), {}};
    }
    return {{}, rootOwned.refusal() == "not owned by root" ? own.refusal() : rootOwned.refusal()};
}

} // namespace orvalen::plugin::winapi
