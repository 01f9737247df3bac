#include "shared/config.h"
#include "shared/config_file.h"
#include "shared/path_registry.h"
#include "ui/gui_registry.h"

namespace orvalen::plugin::ui {

namespace {

// The edition key of the user configuration: its "format" member's "category".
std::string configuredEdition()
{
    const auto config = format::loadConfig(PathRegistry::currentConfigFile());
    return config ? config->format.category : std::string();
}

} // namespace

GuiRegistry &GuiRegistry::instance()
{
    // A failed first build propagates and leaves the static unmade, so the next call retries.
    static GuiRegistry registry(configuredEdition());
    return registry;
}

bool isCivoraEdition()
{
    return isCivoraEdition(GuiRegistry::instance());
}

} // namespace orvalen::plugin::ui
