/*
 * Supplies the fixed names, Russian prompts and resource paths of one edition of the interface.
 * The methods keep no state, and texts with %1% or %2% are returned with those marks unfilled.
 */
#include "ui/civora_plugin_gui_registry_impl.h"

#include <map>

namespace orvalen::plugin::ui {

namespace {

// Ends with a slash because resourcePath appends the file name directly. The styleSheet method
// spells the same folder out itself, so a change of folder has to be made in both.
constexpr std::string_view resourcePrefix = ":/civora_plugin/";

} // namespace

std::string CivoraPluginGuiRegistryImpl::productName() const
{
    return "Циворплагин";
}

std::string CivoraPluginGuiRegistryImpl::styleSheet() const
{
    return ":/civora_plugin/style.css";
}

std::string CivoraPluginGuiRegistryImpl::name() const
{
    return "civora.plugin";
}

std::string CivoraPluginGuiRegistryImpl::pinPrompt() const
{
    return "Введите ПИН-код от токена \n%1%";
}

std::string CivoraPluginGuiRegistryImpl::tokenCaption() const
{
    return "%1% (S/N %2%)";
}

std::string CivoraPluginGuiRegistryImpl::rememberPinText() const
{
    return "Запомнить на этот сеанс работы с токеном";
}

std::string CivoraPluginGuiRegistryImpl::signingTitle() const
{
    return "Идет подписание файлов...";
}

std::string CivoraPluginGuiRegistryImpl::signedText() const
{
    return "Файлы подписаны";
}

std::string CivoraPluginGuiRegistryImpl::resourcePath(std::string_view fileName) const
{
    std::string path(resourcePrefix);
    path.append(fileName);
    return path;
}

std::string CivoraPluginGuiRegistryImpl::signatureTypeName(std::string_view signatureType) const
{
    // std::less<> lets find take the string_view without building a std::string.
    static const std::map<std::string, std::string, std::less<>> names = {
        {"xmldsig", "XMLDSig подпись"},
        {"attached", "Присоединенная подпись"},
        {"detached", "Отсоединенная подпись"},
    };
    const auto found = names.find(signatureType);
    // The match is exact and case-sensitive; an unknown type gives an empty string.
    return found == names.end() ? std::string() : found->second;
}

} // namespace orvalen::plugin::ui
