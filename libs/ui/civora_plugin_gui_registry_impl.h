/*
 * Supplies the portal edition's texts, resource paths and signature type names, which callers read
 * through `GuiRegistry::impl()` once the configured category has selected this edition.
 */
#pragma once

#include "ui/gui_registry.h"

namespace orvalen::plugin::ui {

/// The e-government portal edition, "civora.plugin".
class CivoraPluginGuiRegistryImpl final : public GuiRegistry::Impl
{
public:
    std::string productName() const override;
    std::string styleSheet() const override;
    // `isCivoraEdition` tests this text, so any other value would make the portal edition count as
    // the own one.
    std::string name() const override;
    std::string pinPrompt() const override;
    std::string tokenCaption() const override;
    std::string rememberPinText() const override;
    std::string signingTitle() const override;
    std::string signedText() const override;
    std::string resourcePath(std::string_view fileName) const override;
    std::string signatureTypeName(std::string_view signatureType) const override;
};

} // namespace orvalen::plugin::ui
