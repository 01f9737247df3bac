/*
 * Presents the crypto module to the host without loading the code that does the work. One table,
 * built anew by makeDescriptor, supplies both the description the host reads and the names
 * methodRegistry registers. The request and response templates in it are mostly serialized default
 * records. A request runs from its registry entry into MethodsLibrary::call, which loads the
 * working part when needed and passes the request to the method of the same name.
 */
#include "crypto.h"

#include "crypto/crypto_core/certificate_request.h"
#include "crypto/crypto_core/provider_description.h"
#include "crypto/crypto_core/request_records.h"
#include "crypto/crypto_core/result_records.h"
#include "crypto/crypto_core/signature.h"
#include "crypto/crypto_core/verify_signature.h"
#include "crypto/cryptoki/token_info.h"
#include "methods_library.h"
#include "shared/config.h"
#include "shared/file_info_json.h"
#include "shared/json_binding.h"

#include <boost/make_shared.hpp>

#include <forward_list>
#include <set>

namespace orvalen::plugin::module {

namespace {

const char *const signatureDescription = "Получить прикрепленные / открепленные / xmldsig подписи";

/// The token record of a device with nothing filled in: its id is model, blank, serial.
std::string tokenTemplate()
{
    cryptoki::Device device;
    // Model "M" and serial "123" give the id "M 123".
    device.id = device.model + ' ' + device.serial;
    return json::to_json(std::set<cryptoki::TokenInfo>{cryptoki::TokenInfo(device)});
}

boost::shared_ptr<format::Config> makeDescriptor()
{
    namespace records = crypto::format;
    auto config = boost::make_shared<format::Config>();
    config->type = "crypto";
    config->description = "provides crypto operations for plugin";
    config->state = "loaded";
    config->format = {"module", "1.3.12.0", "plugin"};
    // Serialized once, since "signature" and "signatureV2" take the same request record.
    const std::string signatureData = json::to_json(records::Signature());
    // The first field of each entry is the method's type, which becomes its key in methodRegistry.
    // A name listed here but lacking in the working part is still registered, and its requests end
    // in exception 20005.
    config->methods = {
        {"addCertificate",
         "Установить сертификат",
         json::to_json(records::AddCertificate()),
         "container"},
        {"certificateFields",
         "Получить данные сертификата",
         json::to_json(records::CertificateFields()),
         ""},
        {"certificateRequest",
         "Создать запрос на выпуск сертификата",
         json::to_json(records::CertificateRequest()),
         json::to_json(records::CertificateResponse())},
        {"certificates",
         "Получить список сертификатов",
         json::to_json(records::Certificates()),
         json::to_json(crypto::CertificateDescriptions())},
        {"deleteCertificate",
         "Удалить сертификат",
         json::to_json(records::DeleteCertificate()),
         ""},
        {"hash",
         "Получить хэш данных",
         json::to_json(records::Hash()),
         json::to_json(records::HashResponse())},
        {"normalize", "Нормализовать XML документ", json::to_json(records::Normalize()), ""},
        {"providers",
         "Получить список криптопровайдеров",
         "",
         json::to_json(crypto::ProviderDescriptions())},
        {"signature",
         signatureDescription,
         signatureData,
         records::signaturesToJson(std::forward_list<FileInfo>(1))},
        {"signatureV2",
         "Получить прикрепленные / открепленные / xmldsig подписи и сертификат",
         signatureData,
         json::to_json(records::SignatureResponse())},
        {"tokens", "Получить список токенов", json::to_json(records::Tokens()), tokenTemplate()},
        {"verifySignature",
         "Проверить прикрепленную / открепленную / xmldsig подпись",
         json::to_json(records::VerifySignature()),
         ""},
    };
    return config;
}

} // namespace

// Only the module's folder is worked out here; MethodsLibrary stores it and opens nothing. The
// library is held by a shared pointer so that registry entries can watch it through weak ones.
Crypto::Crypto()
    : Module(makeDescriptor())
    , library(std::make_shared<MethodsLibrary>(moduleFolder()))
{}

// Gives up the module's own hold on the library. Registry entries hold it weakly, so they do not
// keep it alive.
Crypto::~Crypto() = default;

ICrypto *Crypto::crypto()
{
    return this;
}

IHandler *Crypto::handler()
{
    return this;
}

boost::shared_ptr<format::Config> Crypto::descriptor()
{
    // A caller that changes the result does not alter the descriptor given to the base class.
    return makeDescriptor();
}

std::string Crypto::type()
{
    return Module::config()->type;
}

IHandler::MethodRegistry Crypto::methodRegistry()
{
    // The working part is loaded by the first request: from then on its back ends serve the
    // session that attached this module. A request that comes after the module went finds
    // no part.
    MethodRegistry registry;
    // A strong pointer here would let any copy of the registry keep the working part alive after
    // the module.
    const std::weak_ptr<MethodsLibrary> part = library;
    // Kept in a variable because the loop refers to its methods: looping over
    // makeDescriptor()->methods directly would let the descriptor go before the first pass.
    const auto described = makeDescriptor();
    for (const auto &method : described->methods) {
        registry.emplace(
            method.type,
            [part, name = method.type, this](const boost::shared_ptr<format::Message> &request) {
                // The strong pointer lasts until the call returns, so the library cannot be
                // destroyed under a running method.
                const std::shared_ptr<MethodsLibrary> held = part.lock();
                if (!held) {
                    BOOST_THROW_EXCEPTION(exception::ApplicationException(20004)
                                          << exception::Module_("crypto"));
                }
                return held->call(name, request, *this);
            });
    }
    return registry;
}

} // namespace orvalen::plugin::module
