#include "ui/gui_registry.h"

#include "ui/civora_plugin_gui_registry_impl.h"
#include "ui/orvalen_plugin_gui_registry_impl.h"

#include <QtGlobal>

#include <boost/make_shared.hpp>

#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace; it also pulls the compiled resources
// out of this static library into the deliverable that uses the registry.
static void initUiResources()
{
    Q_INIT_RESOURCE(ui_resources);
}

namespace orvalen::plugin::ui {

namespace {

constexpr const char *orvalenEdition = "orvalen.plugin";
constexpr const char *civoraEdition = "civora.plugin";

} // namespace

void initResources()
{
    static std::once_flag once;
    std::call_once(once, initUiResources);
}

GuiRegistry::GuiRegistry(std::string_view category)
{
    initResources();
    impls.emplace(orvalenEdition, boost::make_shared<OrvalenPluginGuiRegistryImpl>());
    impls.emplace(civoraEdition, boost::make_shared<CivoraPluginGuiRegistryImpl>());
    const auto found = impls.find(std::string(category));
    // An unknown edition is no error: the own edition serves it.
    selected =
        found != impls.end() ? found->second : boost::make_shared<OrvalenPluginGuiRegistryImpl>();
}

std::string GuiRegistry::resourcePath(std::string_view fileName) const
{
    return impl().resourcePath(fileName);
}

bool isCivoraEdition(const GuiRegistry &registry)
{
    return registry.impl().name() == civoraEdition;
}

} // namespace orvalen::plugin::ui
