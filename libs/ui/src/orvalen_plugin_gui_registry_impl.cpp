/*
 * Supplies one edition's texts, style sheet path and resource paths to the GUI, each as a fixed or
 * freshly built string with no state kept between calls.
 */
#include "ui/orvalen_plugin_gui_registry_impl.h"

#include <map>

namespace orvalen::plugin::ui {

namespace {

constexpr std::string_view resourcePrefix = ":/orvalen_plugin/";

} // namespace

std::string OrvalenPluginGuiRegistryImpl::productName() const
{
    return "OrvalenPlugin";
}

std::string OrvalenPluginGuiRegistryImpl::styleSheet() const
{
    return ":/orvalen_plugin/style.css";
}

std::string OrvalenPluginGuiRegistryImpl::name() const
{
    // Must stay equal to the key under which GuiRegistry stores this class, since editions are
    // told apart by this string.
    return "orvalen.plugin";
}

std::string OrvalenPluginGuiRegistryImpl::pinPrompt() const
{
    // The "%1%" marker is left in the returned text for the caller to fill.
    return "Введите ПИН пользователя от токена \n%1%";
}

std::string OrvalenPluginGuiRegistryImpl::tokenCaption() const
{
    return "%1% \u2022 S/N %2%";
}

std::string OrvalenPluginGuiRegistryImpl::rememberPinText() const
{
    return "Запомнить ПИН на сеанс работы с этим токеном";
}

std::string OrvalenPluginGuiRegistryImpl::signingTitle() const
{
    return "Создание электронной подписи";
}

std::string OrvalenPluginGuiRegistryImpl::signedText() const
{
    return "Электронная подпись создана";
}

std::string OrvalenPluginGuiRegistryImpl::resourcePath(std::string_view fileName) const
{
    // Plain joining, with no check that the resource exists: "a.png" gives
    // ":/orvalen_plugin/a.png".
    std::string path(resourcePrefix);
    path.append(fileName);
    return path;
}

std::string OrvalenPluginGuiRegistryImpl::signatureTypeName(std::string_view signatureType) const
{
    // The transparent comparator std::less<> lets find take the string_view without building a
    // std::string.
    static const std::map<std::string, std::string, std::less<>> names = {
        {"xmldsig", "XMLDSig"},
        {"attached", "присоединенная"},
        {"detached", "отсоединенная"},
    };
    const auto found = names.find(signatureType);
    // Matching is exact and case-sensitive, so "XMLDSig" or an unknown type yields an empty
    // string.
    return found == names.end() ? std::string() : found->second;
}

} // namespace orvalen::plugin::ui
