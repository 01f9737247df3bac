#include "admin_command.h"

#include "wincrypt/wincrypt.h"

#include <boost/locale/encoding.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace orvalen::plugin::wincrypt::admin {

namespace {

const char *const usage =
    "usage: wincrypt-admin [--root FOLDER] COMMAND [OPTIONS]\n"
    "  add-provider --name NAME --type TYPE --key gost2001|gost2012_256|gost2012_512|rsa\n"
    "               [--version MAJOR.MINOR] [--storage FOLDER] [--algorithms ID:BITS:NAME;...]\n"
    "  remove-provider --name NAME\n"
    "  create-container --provider NAME --name CONTAINER [--spec exchange|signature]\n"
    "               [--key-file PKCS8] [--paramset OID] [--password-stdin]\n"
    "  delete-container --provider NAME --name CONTAINER\n"
    "  set-certificate --provider NAME --container CONTAINER --certificate FILE\n"
    "               [--spec exchange|signature]\n"
    "  add-certificate --store STORE --certificate FILE [--provider NAME --container CONTAINER\n"
    "               [--spec exchange|signature]] [--friendly-name TEXT]\n"
    "  list providers | list containers --provider NAME | list store --store STORE\n"
    "Names are UTF-8; a password is read from standard input, never from the command line.\n"
    "A key is stored encrypted under the container's password, or without one sealed with\n"
    "the user's protection key; it is never stored in clear.\n";

/// A failed step, with the Windows error code that the stand-in reported.
class Failure final : public std::runtime_error
{
public:
    explicit Failure(const std::string &step)
        : std::runtime_error(describe(step))
    {}

private:
    static std::string describe(const std::string &step)
    {
        std::ostringstream text;
        text << step << " failed: 0x" << std::hex << std::setw(8) << std::setfill('0')
             << GetLastError();
        return text.str();
    }
};

void check(BOOL ok, const std::string &step)
{
    if (!ok) {
        throw Failure(step);
    }
}

std::wstring wide(const std::string &utf8)
{
    return boost::locale::conv::utf_to_utf<wchar_t>(utf8);
}

std::string fromCp1251(const std::string &text)
{
    return boost::locale::conv::to_utf<char>(text, "windows-1251");
}

DWORD keySpec(const std::string &name)
{
    if (name == "exchange") {
        return AT_KEYEXCHANGE;
    }
    if (name == "signature") {
        return AT_SIGNATURE;
    }
    throw std::invalid_argument("unknown key spec: " + name);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// A certificate file, PEM or DER, as DER.
std::string certificateDer(const std::string &path)
{
    const std::string bytes = readFile(path);
    if (bytes.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return bytes;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    unsigned char *der = nullptr;
    const int length = certificate ? i2d_X509(certificate.get(), &der) : -1;
    if (length <= 0) {
        throw std::runtime_error("not a certificate: " + path);
    }
    std::string result(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return result;
}

/// A context that is released when it goes out of scope.
class Context final
{
public:
    Context(const std::string &provider, const std::string &container, DWORD flags)
    {
        const std::wstring name = wide(provider);
        const std::wstring containerName = wide(container);
        check(CryptAcquireContextW(&handle_,
                                   container.empty() ? nullptr : containerName.c_str(),
                                   name.c_str(),
                                   0,
                                   flags),
              "opening " + (container.empty() ? provider : container));
    }

    ~Context() { CryptReleaseContext(handle_, 0); }

    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    HCRYPTPROV handle() const { return handle_; }

private:
    HCRYPTPROV handle_ = 0;
};

class Store final
{
public:
    explicit Store(const std::string &name)
    {
        const std::wstring wideName = wide(name);
        handle_ = CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, wideName.c_str());
        check(handle_ != nullptr, "opening store " + name);
    }

    ~Store() { CertCloseStore(handle_, 0); }

    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    HCERTSTORE handle() const { return handle_; }

private:
    HCERTSTORE handle_ = nullptr;
};

std::wstring nameOf(PCCERT_CONTEXT certificate)
{
    const DWORD form =
        CERT_OID_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
    const DWORD count =
        CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, form, nullptr, 0);
    std::wstring text(count, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, form, &text[0], count);
    return text.c_str();
}

} // namespace

AdminCommand::AdminCommand(std::istream &input, std::ostream &output, std::ostream &errors)
    : input_(input)
    , output_(output)
    , errors_(errors)
{}

int AdminCommand::run(const std::vector<std::string> &arguments)
{
    try {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string &argument = arguments[i];
            if (argument.rfind("--", 0) == 0) {
                const std::string name = argument.substr(2);
                if (name == "password-stdin" || name == "help") {
                    options_[name] = "1";
                } else if (i + 1 < arguments.size()) {
                    options_[name] = arguments[++i];
                } else {
                    throw std::invalid_argument("missing value of " + argument);
                }
            } else if (command_.empty()) {
                command_ = argument;
            } else if (command_ == "list" && listWhat_.empty()) {
                listWhat_ = argument;
            } else {
                throw std::invalid_argument("unexpected argument " + argument);
            }
        }
        if (flag("help") || command_.empty()) {
            output_ << usage;
            return command_.empty() && !flag("help") ? 2 : 0;
        }
        if (options_.count("root")) {
            check(StandInSetRootFolder(options_.at("root").c_str()), "setting the root folder");
        }
        if (command_ == "add-provider") {
            addProvider();
        } else if (command_ == "remove-provider") {
            removeProvider();
        } else if (command_ == "create-container") {
            createContainer();
        } else if (command_ == "delete-container") {
            deleteContainer();
        } else if (command_ == "set-certificate") {
            setCertificate();
        } else if (command_ == "add-certificate") {
            addCertificate();
        } else if (command_ == "list") {
            list();
        } else {
            throw std::invalid_argument("unknown command " + command_);
        }
        return 0;
    } catch (const std::invalid_argument &error) {
        errors_ << "wincrypt-admin: " << error.what() << "\n" << usage;
        return 2;
    } catch (const std::exception &error) {
        errors_ << "wincrypt-admin: " << error.what() << "\n";
        return 1;
    }
}

const std::string &AdminCommand::option(const std::string &name) const
{
    const auto found = options_.find(name);
    if (found == options_.end() || found->second.empty()) {
        throw std::invalid_argument("missing --" + name);
    }
    return found->second;
}

std::string AdminCommand::option(const std::string &name, const std::string &fallback) const
{
    const auto found = options_.find(name);
    return found == options_.end() ? fallback : found->second;
}

bool AdminCommand::flag(const std::string &name) const
{
    return options_.count(name) != 0;
}

std::string AdminCommand::password()
{
    if (!flag("password-stdin")) {
        return {};
    }
    std::string line;
    std::getline(input_, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        throw std::invalid_argument("empty password on standard input");
    }
    return line;
}

void AdminCommand::addProvider()
{
    const std::string key = option("key");
    const std::map<std::string, DWORD> keys = {{"gost2001", STANDIN_KEY_GOST2001},
                                               {"gost2012_256", STANDIN_KEY_GOST2012_256},
                                               {"gost2012_512", STANDIN_KEY_GOST2012_512},
                                               {"rsa", STANDIN_KEY_RSA}};
    if (!keys.count(key)) {
        throw std::invalid_argument("unknown key algorithm " + key);
    }
    const std::string version = option("version", "5.0");
    const auto dot = version.find('.');
    const DWORD major = static_cast<DWORD>(std::stoul(version.substr(0, dot)));
    const DWORD minor =
        dot == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(version.substr(dot + 1)));
    const std::string name = option("name");
    const std::string storage = option("storage", "");
    const std::string algorithms = option("algorithms", "");
    STANDIN_PROVIDER_INFO info{name.c_str(),
                               static_cast<DWORD>(std::stoul(option("type"))),
                               (major << 8) | (minor & 0xFF),
                               keys.at(key),
                               algorithms.empty() ? nullptr : algorithms.c_str(),
                               storage.empty() ? nullptr : storage.c_str()};
    check(StandInInstallProvider(&info), "installing provider " + name);
    output_ << "provider installed: " << name << "\n";
}

void AdminCommand::removeProvider()
{
    check(StandInRemoveProvider(option("name").c_str()), "removing provider " + option("name"));
    output_ << "provider removed: " << option("name") << "\n";
}

void AdminCommand::createContainer()
{
    const DWORD spec = keySpec(option("spec", "exchange"));
    const std::string keyBytes = flag("key-file") ? readFile(option("key-file")) : std::string();
    std::string secret = password();
    // The provider takes its secret in Windows-1251; a password it cannot carry is refused
    // rather than changed.
    std::string pin;
    try {
        pin =
            boost::locale::conv::from_utf<char>(secret, "windows-1251", boost::locale::conv::stop);
    } catch (const boost::locale::conv::conversion_error &) {
        OPENSSL_cleanse(&secret[0], secret.size());
        throw std::invalid_argument("the password has characters outside Windows-1251");
    }
    OPENSSL_cleanse(&secret[0], secret.size());
    try {
        Context context(option("provider"), option("name"), CRYPT_NEWKEYSET | CRYPT_SILENT);
        try {
            if (!pin.empty()) {
                check(CryptSetProvParam(context.handle(),
                                        PP_KEYEXCHANGE_PIN,
                                        reinterpret_cast<const BYTE *>(pin.c_str()),
                                        0),
                      "setting the container password");
            }
            const std::string paramSet = option("paramset", "");
            if (!paramSet.empty()) {
                check(CryptSetProvParam(context.handle(),
                                        PP_KEY_PARAMSET_OID,
                                        reinterpret_cast<const BYTE *>(paramSet.c_str()),
                                        0),
                      "setting the parameter set");
            }
            HCRYPTKEY key = 0;
            if (!keyBytes.empty()) {
                check(StandInImportPrivateKey(context.handle(),
                                              spec,
                                              reinterpret_cast<const BYTE *>(keyBytes.data()),
                                              static_cast<DWORD>(keyBytes.size()),
                                              &key),
                      "importing the key");
            } else {
                check(CryptGenKey(context.handle(), spec, 0, &key), "generating the key");
            }
            CryptDestroyKey(key);
        } catch (...) {
            // A container without its key is of no use: it goes again.
            HCRYPTPROV removed = 0;
            CryptAcquireContextW(&removed,
                                 wide(option("name")).c_str(),
                                 wide(option("provider")).c_str(),
                                 0,
                                 CRYPT_DELETEKEYSET);
            throw;
        }
    } catch (...) {
        OPENSSL_cleanse(&pin[0], pin.size());
        throw;
    }
    OPENSSL_cleanse(&pin[0], pin.size());
    output_ << "container created: " << option("name") << "\n";
}

void AdminCommand::deleteContainer()
{
    HCRYPTPROV handle = 0;
    check(CryptAcquireContextW(&handle,
                               wide(option("name")).c_str(),
                               wide(option("provider")).c_str(),
                               0,
                               CRYPT_DELETEKEYSET),
          "deleting container " + option("name"));
    output_ << "container deleted: " << option("name") << "\n";
}

void AdminCommand::setCertificate()
{
    const std::string der = certificateDer(option("certificate"));
    Context context(option("provider"), option("container"), CRYPT_SILENT);
    HCRYPTKEY key = 0;
    check(CryptGetUserKey(context.handle(), keySpec(option("spec", "exchange")), &key),
          "opening the key");
    const BOOL set =
        CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(der.data()), 0);
    CryptDestroyKey(key);
    check(set, "storing the certificate with the key");
    output_ << "certificate stored in container: " << option("container") << "\n";
}

void AdminCommand::addCertificate()
{
    const std::string der = certificateDer(option("certificate"));
    PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                     reinterpret_cast<const BYTE *>(der.data()),
                                     static_cast<DWORD>(der.size()));
    check(certificate != nullptr, "reading the certificate");
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owner(
        certificate, CertFreeCertificateContext);
    if (flag("container")) {
        std::wstring container = wide(option("container"));
        std::wstring provider = wide(option("provider"));
        DWORD type = 0, size = sizeof type;
        {
            Context context(option("provider"), option("container"), CRYPT_SILENT);
            check(CryptGetProvParam(
                      context.handle(), PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0),
                  "reading the provider type");
        }
        CRYPT_KEY_PROV_INFO info{
            &container[0], &provider[0], type, 0, 0, nullptr, keySpec(option("spec", "exchange"))};
        check(CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info),
              "linking the certificate to its container");
    }
    if (flag("friendly-name")) {
        std::wstring name = wide(option("friendly-name"));
        CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)),
                             reinterpret_cast<BYTE *>(&name[0])};
        check(CertSetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob),
              "setting the friendly name");
    }
    Store store(option("store"));
    check(CertAddCertificateContextToStore(
              store.handle(), certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr),
          "adding the certificate to " + option("store"));
    output_ << "certificate added to store: " << option("store") << "\n";
}

void AdminCommand::list()
{
    if (listWhat_ == "providers") {
        for (DWORD index = 0;; ++index) {
            DWORD type = 0, size = 0;
            if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) {
                break;
            }
            std::string name(size, '\0');
            check(CryptEnumProvidersA(index, nullptr, 0, &type, &name[0], &size),
                  "listing providers");
            output_ << type << "\t" << fromCp1251(name.c_str()) << "\n";
        }
    } else if (listWhat_ == "containers") {
        Context context(option("provider"), "", CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
        DWORD size = 0;
        if (!CryptGetProvParam(context.handle(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST)) {
            return;
        }
        std::vector<BYTE> buffer(size);
        for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
            DWORD length = static_cast<DWORD>(buffer.size());
            if (!CryptGetProvParam(
                    context.handle(), PP_ENUMCONTAINERS, buffer.data(), &length, flags)) {
                break;
            }
            output_ << fromCp1251(reinterpret_cast<char *>(buffer.data())) << "\n";
        }
    } else if (listWhat_ == "store") {
        Store store(option("store"));
        for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store.handle(), nullptr);
             certificate != nullptr;
             certificate = CertEnumCertificatesInStore(store.handle(), certificate)) {
            BYTE thumbprint[20];
            DWORD size = sizeof thumbprint;
            CertGetCertificateContextProperty(
                certificate, CERT_SHA1_HASH_PROP_ID, thumbprint, &size);
            std::ostringstream hex;
            for (BYTE byte : thumbprint) {
                hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte);
            }
            std::string container;
            DWORD infoSize = 0;
            if (CertGetCertificateContextProperty(
                    certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &infoSize)) {
                std::vector<BYTE> info(infoSize);
                CertGetCertificateContextProperty(
                    certificate, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &infoSize);
                const auto *keyInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data());
                container =
                    boost::locale::conv::utf_to_utf<char>(std::wstring(keyInfo->pwszProvName))
                    + "\\"
                    + boost::locale::conv::utf_to_utf<char>(
                        std::wstring(keyInfo->pwszContainerName));
            }
            output_ << hex.str() << "\t"
                    << boost::locale::conv::utf_to_utf<char>(nameOf(certificate)) << "\t"
                    << container << "\n";
        }
    } else {
        throw std::invalid_argument("list providers, containers or store");
    }
}

} // namespace orvalen::plugin::wincrypt::admin
