#pragma once

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <string_view>

namespace orvalen::plugin::ui {

/// The edition-dependent texts, resource paths and names of the dialogs.
///
/// Every deliverable that links this library holds its own registry; the edition is chosen
/// once, on the first `instance()` call, from `format.category` of the user configuration.
/// After construction everything is read-only and may be read from any thread.
class GuiRegistry final
{
public:
    /// One edition: constant texts (UTF-8) and the edition's resource folder.
    class Impl
    {
    public:
        virtual ~Impl() = default;
        /// The product title of the dialogs, the tray and the About box.
        virtual std::string productName() const = 0;
        /// The resource path of the edition's style sheet.
        virtual std::string styleSheet() const = 0;
        /// The edition name, "orvalen.plugin" or "civora.plugin".
        virtual std::string name() const = 0;
        /// The PIN prompt; "%1%" is the token caption.
        virtual std::string pinPrompt() const = 0;
        /// A token's caption; "%1%" is the model, "%2%" the serial number.
        virtual std::string tokenCaption() const = 0;
        /// The label of the box that keeps a token PIN for the session.
        virtual std::string rememberPinText() const = 0;
        /// The text shown while signatures are being made.
        virtual std::string signingTitle() const = 0;
        /// The text shown when the signatures are made.
        virtual std::string signedText() const = 0;
        /// The edition's resource prefix followed by `fileName`; the file is not checked.
        virtual std::string resourcePath(std::string_view fileName) const = 0;
        /// The display name of a signature type; empty for any type not in the table.
        virtual std::string signatureTypeName(std::string_view signatureType) const = 0;
    };

    /// Builds both editions and selects the one named by `category` exactly; any other text
    /// selects the own edition.
    explicit GuiRegistry(std::string_view category);

    GuiRegistry(const GuiRegistry &) = delete;
    GuiRegistry &operator=(const GuiRegistry &) = delete;

    /// The registry of this deliverable, built on the first call from the user configuration.
    /// Throws what reading the configuration throws (std::runtime_error "Не удалось прочитать
    /// файл конфигурации пользователя" when there is none); a later call then tries again.
    static GuiRegistry &instance();

    /// The selected edition.
    const Impl &impl() const { return *selected; }

    /// `impl().resourcePath(fileName)`.
    std::string resourcePath(std::string_view fileName) const;

    /// The editions by name: "orvalen.plugin" and "civora.plugin".
    const std::map<std::string, boost::shared_ptr<Impl>> &editions() const { return impls; }

private:
    std::map<std::string, boost::shared_ptr<Impl>> impls;
    boost::shared_ptr<Impl> selected;
};

/// True exactly when the selected edition of `instance()` is named "civora.plugin".
bool isCivoraEdition();

/// The edition test on a given registry.
bool isCivoraEdition(const GuiRegistry &registry);

/// Makes the edition resources (style sheets, pictures, configuration files) of this library
/// available under ":/orvalen_plugin/" and ":/civora_plugin/"; idempotent.
void initResources();

} // namespace orvalen::plugin::ui
