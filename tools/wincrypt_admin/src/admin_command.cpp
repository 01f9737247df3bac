/*
 * Carries out one wincrypt-admin command through CryptoAPI calls. run() sorts the arguments into
 * options_, command_ and listWhat_, sets the root folder if one is given and calls the method of
 * the command, which fetches its options by name. Failed calls become exceptions whose text is
 * built from GetLastError(), and run() turns these into a message and an exit code. Context and
 * Store hold their handles for a scope, so a throw releases them too. Text is UTF-8 inside the
 * tool and is converted to wide strings or Windows-1251 at the calls that need it.
 */
#include "admin_command.h"

#include "input_files.h"
#include "wincrypt/wincrypt.h"

#include <boost/locale/encoding.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <openssl/crypto.h>

#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvalen::plugin::wincrypt::admin {

namespace {

// Printed to the output for --help and to the errors when no command is given. The defaults quoted
// here are repeated by hand in the code, such as "exchange" in each command that reads --spec, so
// the two must change together.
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
    "Options:\n"
    "  --root FOLDER        the stand-in's root (default $ORVALEN_WINCRYPT_ROOT, else\n"
    "                       ~/.local/share/orvalen-wincrypt)\n"
    "  --key-file PKCS8     an unencrypted private key, PEM or DER\n"
    "  --password-stdin     the container's password, one line of standard input\n"
    "  --spec               the key's slot in the container (default exchange)\n"
    "  --help               this text\n"
    "Names are UTF-8; a password is read from standard input, never from the command line.\n"
    "A key is stored encrypted under the container's password, or without one sealed with\n"
    "the user's protection key; it is never stored in clear.\n"
    "Exit codes: 0 done, 1 the stand-in refused or a file is wrong, 2 a wrong command line.\n";

/// Options that take a value, without their leading "--".
const std::set<std::string> valueOptions{"root",
                                         "name",
                                         "type",
                                         "key",
                                         "version",
                                         "storage",
                                         "algorithms",
                                         "provider",
                                         "container",
                                         "spec",
                                         "key-file",
                                         "paramset",
                                         "certificate",
                                         "store",
                                         "friendly-name"};

/// What a code of the stand-in means, for the codes whose step has no message of its own.
std::string meaning(DWORD code)
{
    // Codes that call for the same advice share a text. The default can stay vague because both
    // callers print the numeric code after it.
    switch (code) {
    case ERROR_ACCESS_DENIED:
        return "access denied (is the stand-in's root, or a folder in it, a link, another "
               "user's or writable by others?)";
    case ERROR_FILE_NOT_FOUND:
        return "not found";
    case ERROR_INVALID_NAME:
    case NTE_BAD_KEYSET_PARAM:
        return "the name is not valid (1 to 200 bytes of UTF-8, no control characters, no "
               "\"/\", \"\\\" or \"..\")";
    case ERROR_INVALID_PARAMETER:
    case NTE_BAD_DATA:
        return "the stand-in refused the data";
    case NTE_EXISTS:
    case CRYPT_E_EXISTS:
        return "it exists already";
    case NTE_BAD_ALGID:
    case NTE_BAD_KEY:
    case NTE_BAD_PUBLIC_KEY:
        return "the key does not suit the provider's algorithm";
    case NTE_NO_KEY:
        return "the container holds no key of that spec";
    case SCARD_W_WRONG_CHV:
        return "wrong password";
    default:
        return "the stand-in refused it";
    }
}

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
        // Read before the stream is used, so that nothing done while the text is built can replace
        // the code of the failed call.
        const DWORD code = GetLastError();
        std::ostringstream text;
        // The width and fill give all codes eight digits: ERROR_ACCESS_DENIED, which is 5, appears
        // as (0x00000005).
        text << step << " failed: " << meaning(code) << " (0x" << std::hex << std::setw(8)
             << std::setfill('0') << code << ")";
        return text.str();
    }
};

// Failure reads the thread's last error, so the result should come here straight from the call:
// another call in between could replace the code that is reported.
void check(BOOL ok, const std::string &step)
{
    if (!ok) {
        throw Failure(step);
    }
}

std::wstring wide(const std::string &utf8)
{
    // Used for names passed to the W functions. Bytes that are not valid UTF-8 are skipped, which
    // is the default of utf_to_utf.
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
    // The invalid_argument makes run() treat a wrong spec as a command line error, exit code 2.
    throw std::invalid_argument("--spec is exchange or signature, not " + quoteName(name));
}

/// A decimal number of an option.
DWORD number(const std::string &option, const std::string &text)
{
    // Nine digits at most keep the value at 999999999 or below, which fits a 32-bit DWORD and
    // cannot make std::stoul throw. Signs, spaces and the empty string are refused as well;
    // std::stoul alone would accept "-1" or " 7".
    if (text.empty() || text.size() > 9
        || text.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("--" + option + " takes a decimal number, not "
                                    + quoteName(text));
    }
    return static_cast<DWORD>(std::stoul(text));
}

/// The installed providers' names, for a message that names none of them.
std::string installedProviders()
{
    std::string names;
    // Asks for each name twice, first for its size and then for the text, and stops at the first
    // index that fails. A failure on the second call also just ends the list, since this text is
    // part of another error message and must not throw an error of its own.
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) {
            break;
        }
        std::string name(size, '\0');
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, &name[0], &size)) {
            break;
        }
        // The first name brings only its opening quote and later ones a comma as well, so A and B
        // become "A", "B". Going through c_str() drops the terminating zero that the size counts.
        names += (names.empty() ? "\"" : ", \"")
                 + boost::locale::conv::to_utf<char>(name.c_str(), "windows-1251") + "\"";
    }
    return names.empty() ? "none is installed; add one with add-provider"
                         : "the installed ones are " + names;
}

/// Why a context of `container` in `provider` could not be opened, in the words of the steps
/// a person takes.
std::string contextFailure(const std::string &provider, const std::string &container)
{
    // Must be read first: installedProviders() makes provider calls of its own, and the one that
    // ends its loop fails and sets a new code.
    const DWORD code = GetLastError();
    switch (code) {
    case NTE_KEYSET_NOT_DEF:
    case NTE_PROV_TYPE_NOT_DEF:
    case NTE_BAD_PROVIDER:
        return "no provider named " + quoteName(provider) + "; " + installedProviders();
    case NTE_BAD_KEYSET:
        return "the container " + quoteName(container) + " does not exist in " + quoteName(provider)
               + " (list containers --provider NAME lists them)";
    case NTE_EXISTS:
        return "the container " + quoteName(container) + " exists in " + quoteName(provider)
               + " (delete-container removes it)";
    case NTE_BAD_KEYSET_PARAM:
        return "the container name " + quoteName(container)
               + " is not valid: 1 to 200 bytes of UTF-8, no control characters, no \"/\", "
                 "\"\\\" or \"..\"";
    default: {
        std::ostringstream text;
        // The container is empty when only the provider is opened, as list() does for containers;
        // the provider is named then.
        text << "opening " << quoteName(container.empty() ? provider : container)
             << " failed: " << meaning(code) << " (0x" << std::hex << std::setw(8)
             << std::setfill('0') << code << ")";
        return text.str();
    }
    }
}

/// A context that is released when it goes out of scope.
class Context final
{
public:
    // An empty container name is passed as null, which opens the provider without naming a
    // container. A failed call throws from the constructor, so the destructor runs only for a
    // context that was acquired.
    Context(const std::string &provider, const std::string &container, DWORD flags)
    {
        const std::wstring name = wide(provider);
        const std::wstring containerName = wide(container);
        if (!CryptAcquireContextW(&handle_,
                                  container.empty() ? nullptr : containerName.c_str(),
                                  name.c_str(),
                                  0,
                                  flags)) {
            throw std::runtime_error(contextFailure(provider, container));
        }
    }

    ~Context() { CryptReleaseContext(handle_, 0); }

    // A copy would release the same handle a second time.
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    HCRYPTPROV handle() const { return handle_; }

private:
    HCRYPTPROV handle_ = 0;
};

class Store final
{
public:
    // Opens a system store of the current user by its wide name. As in Context, a failure throws
    // here, so the destructor closes only a store that was opened.
    explicit Store(const std::string &name)
    {
        const std::wstring wideName = wide(name);
        handle_ = CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, wideName.c_str());
        check(handle_ != nullptr, "opening the store " + quoteName(name));
    }

    ~Store() { CertCloseStore(handle_, 0); }

    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    HCERTSTORE handle() const { return handle_; }

private:
    HCERTSTORE handle_ = nullptr;
};

/// Throws unless the container's key of the kind `spec` is the certificate's.
void requireKeyOf(HCRYPTPROV context, DWORD spec, PCCERT_CONTEXT certificate)
{
    const char *const specName = spec == AT_SIGNATURE ? "signature" : "exchange";
    DWORD size = 0;
    // Asking for the size with a null buffer also shows whether the container has a key of this
    // kind, so a failure gets its own message with a hint at --spec.
    if (!CryptExportPublicKeyInfo(context, spec, X509_ASN_ENCODING, nullptr, &size)) {
        throw std::runtime_error(std::string("the container holds no ") + specName
                                 + " key (--spec chooses the kind)");
    }
    // Holds the structure together with the data its pointers refer to. It has to outlive info and
    // own, which point into it.
    std::vector<BYTE> buffer(size);
    auto *info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data());
    check(CryptExportPublicKeyInfo(context, spec, X509_ASN_ENCODING, info, &size),
          "reading the container's public key");
    const CRYPT_BIT_BLOB &own = info->PublicKey;
    const CRYPT_BIT_BLOB &certified = certificate->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // Compares the public key bits, first by length and then by content; the length test keeps
    // memcmp inside both buffers. An empty key counts as a mismatch.
    if (own.cbData == 0 || own.cbData != certified.cbData
        || std::memcmp(own.pbData, certified.pbData, own.cbData) != 0) {
        throw std::runtime_error(std::string("the certificate's public key is not the key of the "
                                             "container (spec ")
                                 + specName + "); nothing was added");
    }
}

std::wstring nameOf(PCCERT_CONTEXT certificate)
{
    const DWORD form =
        CERT_OID_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
    // The first call returns the length with the terminating zero: the subject CN=A gives 5. The
    // second fills the string, and returning it through c_str() cuts it at the zero, leaving 4
    // characters.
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

// Returns 0 when the command is done or help is shown, 2 for a wrong command line and 1 for other
// errors. The parsed members are not cleared at the start, so an object serves one run: a second
// one with the same options would report them as given twice.
int AdminCommand::run(const std::vector<std::string> &arguments)
{
    try {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string &argument = arguments[i];
            if (argument == "-h") {
                options_["help"] = "1";
            } else if (argument.rfind("--", 0) == 0) {
                const std::string name = argument.substr(2);
                if (name == "password-stdin" || name == "help") {
                    options_[name] = "1";
                } else if (valueOptions.count(name) == 0) {
                    // An option that takes a value has to be listed in valueOptions, or it ends
                    // here. The two flags without a value are recognised by name above.
                    throw std::invalid_argument("unknown option " + quoteName(argument));
                } else if (options_.count(name) != 0) {
                    throw std::invalid_argument(argument + " is given twice");
                } else if (i + 1 < arguments.size()) {
                    // Takes the next argument whatever it looks like and steps over it, so a value
                    // may itself begin with dashes.
                    options_[name] = arguments[++i];
                } else {
                    throw std::invalid_argument(argument + " needs a value");
                }
            } else if (command_.empty()) {
                // The first plain word is the command, and only list takes a second one: "list
                // providers" sets command_ to list and listWhat_ to providers, and a third word is
                // refused.
                command_ = argument;
            } else if (command_ == "list" && listWhat_.empty()) {
                listWhat_ = argument;
            } else {
                throw std::invalid_argument("unexpected argument " + quoteName(argument));
            }
        }
        // Tested before the command is looked at, so help works with any command or none. A
        // mistake found while parsing still comes first.
        if (flag("help")) {
            output_ << usage;
            return 0;
        }
        // No command is a mistake: the usage goes where mistakes go.
        if (command_.empty()) {
            errors_ << usage;
            return 2;
        }
        // Has to come before the command, whose calls work on what the root folder holds.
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
            throw std::invalid_argument("unknown command " + quoteName(command_));
        }
        return 0;
    } catch (const std::invalid_argument &error) {
        // This handler must stand before the one for std::exception, which is a base class of
        // invalid_argument and would turn every usage error into exit code 1.
        errors_ << "wincrypt-admin: " << error.what() << "\n"
                << "wincrypt-admin --help shows the commands and options\n";
        return 2;
    } catch (const std::exception &error) {
        errors_ << "wincrypt-admin: " << error.what() << "\n";
        return 1;
    }
}

// For options a command cannot do without: a missing or empty one throws invalid_argument. The
// reference points into options_, which run() no longer changes once the commands start.
const std::string &AdminCommand::option(const std::string &name) const
{
    const auto found = options_.find(name);
    if (found == options_.end()) {
        throw std::invalid_argument(command_ + " needs --" + name);
    }
    if (found->second.empty()) {
        throw std::invalid_argument("--" + name + " is empty");
    }
    return found->second;
}

std::string AdminCommand::option(const std::string &name, const std::string &fallback) const
{
    const auto found = options_.find(name);
    // The fallback replaces only an absent option. One given as an empty string stays empty, so an
    // empty --spec reaches keySpec() and is refused there instead of becoming exchange.
    return found == options_.end() ? fallback : found->second;
}

bool AdminCommand::flag(const std::string &name) const
{
    return options_.count(name) != 0;
}

// An empty result means that no password was asked for. An empty line with --password-stdin is
// therefore an error; otherwise the container would be made without the password the user meant to
// give.
std::string AdminCommand::password()
{
    if (!flag("password-stdin")) {
        return {};
    }
    std::string line;
    std::getline(input_, line);
    // std::getline removes only the line feed, so input with Windows line ends would leave a
    // carriage return in the password.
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
    // Without a dot the whole text is the major number and the minor is 0. "5." and "5.0.1" are
    // refused, because number() then gets an empty text or one with a dot in it.
    const auto dot = version.find('.');
    const DWORD major = number("version", version.substr(0, dot));
    const DWORD minor = dot == std::string::npos ? 0 : number("version", version.substr(dot + 1));
    const std::string name = option("name");
    const std::string storage = option("storage", "");
    const std::string algorithms = option("algorithms", "");
    // The structure holds bare pointers into name, algorithms and storage, so these strings are
    // kept in locals until the call returns. The version packs the major number above the low
    // byte: 5.0 becomes 0x500 and 4.12 becomes 0x40C. Options left out are passed as null.
    STANDIN_PROVIDER_INFO info{name.c_str(),
                               number("type", option("type")),
                               (major << 8) | (minor & 0xFF),
                               keys.at(key),
                               algorithms.empty() ? nullptr : algorithms.c_str(),
                               storage.empty() ? nullptr : storage.c_str()};
    check(StandInInstallProvider(&info), "installing the provider " + quoteName(name));
    output_ << "provider installed: " << name << "\n";
}

void AdminCommand::removeProvider()
{
    if (!StandInRemoveProvider(option("name").c_str())) {
        // An unknown name is the likely mistake, so it is answered with the list of installed
        // providers. The code is read before option() or any further provider call runs.
        if (GetLastError() == NTE_KEYSET_NOT_DEF) {
            throw std::runtime_error("no provider named " + quoteName(option("name")) + "; "
                                     + installedProviders());
        }
        // Throws in every case: the call has already failed, and check() adds the code to the
        // message.
        check(FALSE, "removing the provider " + quoteName(option("name")));
    }
    output_ << "provider removed: " << option("name") << "\n";
}

void AdminCommand::createContainer()
{
    // The spec, the key file and the password are dealt with before the container exists, so a
    // mistake in them leaves nothing to remove.
    const DWORD spec = keySpec(option("spec", "exchange"));
    const std::string keyBytes = flag("key-file") ? readKeyFile(option("key-file")) : std::string();
    std::string secret = password();
    // The provider takes its secret in Windows-1251; a password it cannot carry is refused
    // rather than changed.
    std::string pin;
    try {
        pin =
            boost::locale::conv::from_utf<char>(secret, "windows-1251", boost::locale::conv::stop);
    } catch (const boost::locale::conv::conversion_error &) {
        // The throw skips the wipe after the try block, so the password is wiped here as well.
        // OPENSSL_cleanse is used because the compiler may drop an ordinary clearing of memory
        // that is not read again.
        OPENSSL_cleanse(&secret[0], secret.size());
        throw std::invalid_argument("the password has characters outside Windows-1251");
    }
    OPENSSL_cleanse(&secret[0], secret.size());
    // From here on pin holds the password, and the outer handler wipes it on any exception,
    // including one for a missing --provider or --name.
    try {
        const std::string &provider = option("provider");
        const std::string &name = option("name");
        Context context(provider, name, CRYPT_NEWKEYSET | CRYPT_SILENT);
        // The inner try starts only after the context has been created. CRYPT_NEWKEYSET fails when
        // the container exists, and that failure must not reach the handler that deletes the
        // container, or an existing one would be lost with its key.
        try {
            // The password and the parameter set go to the provider before there is a key, because
            // the key is stored under that password and generated with those parameters.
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
            // With --key-file the given key is imported; without it a new one is generated in the
            // same slot.
            if (!keyBytes.empty()) {
                if (!StandInImportPrivateKey(context.handle(),
                                             spec,
                                             reinterpret_cast<const BYTE *>(keyBytes.data()),
                                             static_cast<DWORD>(keyBytes.size()),
                                             &key)) {
                    throw std::runtime_error(
                        "importing the key failed: " + quoteName(option("key-file"))
                        + " holds no unencrypted private key (PKCS#8 or PEM) of the algorithm of "
                        + quoteName(provider));
                }
            } else {
                check(CryptGenKey(context.handle(), spec, 0, &key), "generating the key");
            }
            // Releases the handle only; the key itself stays in the container.
            CryptDestroyKey(key);
        } catch (...) {
            // A container without its key is of no use: it goes again.
            HCRYPTPROV removed = 0;
            // The result is ignored so that the rethrown exception still tells why the key was not
            // made. Its text was fixed when it was thrown, so the error code of this call does not
            // alter it.
            CryptAcquireContextW(
                &removed, wide(name).c_str(), wide(provider).c_str(), 0, CRYPT_DELETEKEYSET);
            throw;
        }
    } catch (...) {
        OPENSSL_cleanse(&pin[0], pin.size());
        throw;
    }
    OPENSSL_cleanse(&pin[0], pin.size());
    // Printed only after every step has succeeded and the password is wiped.
    output_ << "container created: " << option("name") << "\n";
}

void AdminCommand::deleteContainer()
{
    // With CRYPT_DELETEKEYSET the call deletes the container instead of opening it and leaves no
    // usable handle. That is why nothing is released here and the Context class is not used.
    HCRYPTPROV handle = 0;
    if (!CryptAcquireContextW(&handle,
                              wide(option("name")).c_str(),
                              wide(option("provider")).c_str(),
                              0,
                              CRYPT_DELETEKEYSET)) {
        throw std::runtime_error(contextFailure(option("provider"), option("name")));
    }
    output_ << "container deleted: " << option("name") << "\n";
}

void AdminCommand::setCertificate()
{
    // Read first, so a problem with the file is reported before the container is opened.
    const std::string der = readCertificateFile(option("certificate"));
    Context context(option("provider"), option("container"), CRYPT_SILENT);
    HCRYPTKEY key = 0;
    // Fetches the key of the chosen slot, since the certificate is stored as a parameter of that
    // key and not of the container as a whole.
    check(CryptGetUserKey(context.handle(), keySpec(option("spec", "exchange")), &key),
          "opening the key");
    const BOOL set =
        CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE *>(der.data()), 0);
    CryptDestroyKey(key);
    if (!set && GetLastError() == NTE_BAD_PUBLIC_KEY) {
        throw std::runtime_error("the certificate's public key is not the key of the container "
                                 + quoteName(option("container")));
    }
    check(set, "storing the certificate with the key");
    output_ << "certificate stored in container: " << option("container") << "\n";
}

// The link to a container and the friendly name are set as properties of the certificate in
// memory, and only then is it added to the store, which takes the properties along. A failure in
// any earlier step therefore leaves the store as it was.
void AdminCommand::addCertificate()
{
    const std::string der = readCertificateFile(option("certificate"));
    PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                     reinterpret_cast<const BYTE *>(der.data()),
                                     static_cast<DWORD>(der.size()));
    check(certificate != nullptr, "reading the certificate " + quoteName(option("certificate")));
    // Frees the certificate on every way out. The check above has already ruled out null.
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owner(
        certificate, CertFreeCertificateContext);
    // flag() only tests that an option is present, so it serves for options with values too. With
    // --container, --provider becomes required as well.
    if (flag("container")) {
        // Copies that can be written to, because CRYPT_KEY_PROV_INFO takes non-const pointers.
        // They must live until the property is set below.
        std::wstring container = wide(option("container"));
        std::wstring provider = wide(option("provider"));
        const DWORD spec = keySpec(option("spec", "exchange"));
        DWORD type = 0, size = sizeof type;
        {
            // The user names the provider only, so its type is read from an open context for the
            // link. The inner scope releases that context before the certificate is changed.
            Context context(option("provider"), option("container"), CRYPT_SILENT);
            check(CryptGetProvParam(
                      context.handle(), PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0),
                  "reading the provider type");
            // A certificate bound to a container whose key is another would make every
            // signature with it fail; it is refused before anything is stored.
            requireKeyOf(context.handle(), spec, certificate);
        }
        CRYPT_KEY_PROV_INFO info{&container[0], &provider[0], type, 0, 0, nullptr, spec};
        check(CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info),
              "linking the certificate to its container");
    }
    if (flag("friendly-name")) {
        std::wstring name = wide(option("friendly-name"));
        // The size is in bytes and includes the terminating zero: "Test" counts as 5 characters,
        // which is 10 bytes with a two-byte wchar_t and 20 with a four-byte one.
        CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)),
                             reinterpret_cast<BYTE *>(&name[0])};
        check(CertSetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob),
              "setting the friendly name");
    }
    Store store(option("store"));
    // Adding a certificate that the store already holds replaces it instead of failing, so the
    // command can be repeated to change the link or the friendly name.
    check(CertAddCertificateContextToStore(
              store.handle(), certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr),
          "adding the certificate to the store " + quoteName(option("store")));
    output_ << "certificate added to store: " << option("store") << "\n";
}

void AdminCommand::list()
{
    if (listWhat_ == "providers") {
        // The index runs until the size query fails, which marks the end. Unlike in
        // installedProviders(), a name that cannot be read after that is an error here, because
        // the list is the result itself.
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
        // Listing needs no key, so the provider is opened without a container.
        Context context(option("provider"), "", CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
        DWORD size = 0;
        // Asks for the buffer size first. If this call fails, nothing is printed and the command
        // still ends with code 0.
        if (!CryptGetProvParam(context.handle(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST)) {
            return;
        }
        std::vector<BYTE> buffer(size);
        for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
            // Set anew for each name, because the call overwrites it with the length it used and
            // the next name may be longer. CRYPT_FIRST starts the enumeration and CRYPT_NEXT
            // continues it.
            DWORD length = static_cast<DWORD>(buffer.size());
            if (!CryptGetProvParam(
                    context.handle(), PP_ENUMCONTAINERS, buffer.data(), &length, flags)) {
                break;
            }
            output_ << fromCp1251(reinterpret_cast<char *>(buffer.data())) << "\n";
        }
    } else if (listWhat_ == "store") {
        Store store(option("store"));
        // Each call frees the certificate passed to it and returns the next one, so the loop body
        // must not free it. After the last one the call returns null and nothing is left to
        // release.
        for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store.handle(), nullptr);
             certificate != nullptr;
             certificate = CertEnumCertificatesInStore(store.handle(), certificate)) {
            BYTE thumbprint[20];
            DWORD size = sizeof thumbprint;
            CertGetCertificateContextProperty(
                certificate, CERT_SHA1_HASH_PROP_ID, thumbprint, &size);
            std::ostringstream hex;
            for (BYTE byte : thumbprint) {
                // The width applies to one output only and is set again for each byte, so 0x0A
                // gives "0a" and the 20 bytes give 40 digits. The cast makes the stream print a
                // number instead of a character.
                hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte);
            }
            std::string container;
            DWORD infoSize = 0;
            // Only a certificate linked to a container has this property; for others the third
            // column stays empty.
            if (CertGetCertificateContextProperty(
                    certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &infoSize)) {
                std::vector<BYTE> info(infoSize);
                CertGetCertificateContextProperty(
                    certificate, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &infoSize);
                // The structure and the names it points to lie in the same buffer, so they are
                // copied into container before info goes out of scope.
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
        // Also reached by list without a second word, since listWhat_ is empty then.
        throw std::invalid_argument("list takes providers, containers or store");
    }
}

} // namespace orvalen::plugin::wincrypt::admin
