#include "admin_command.h"

#include "softtoken/src/key_material.h"
#include "softtoken/src/object_templates.h"
#include "softtoken/src/root_folder.h"
#include "softtoken/src/token.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::softtoken {

namespace {

const std::set<std::string> &valueOptions()
{
    static const std::set<std::string> names{
        "--root",      "--slot",       "--model",      "--label",    "--serial", "--hardware",
        "--firmware",  "--max-tries",  "--type",       "--paramset", "--bits",   "--id",
        "--id-hex",    "--public-out", "--key",        "--cert",     "--out",    "--manufacturer",
        "--label-hex", "--model-hex",  "--serial-hex", "--pad"};
    return names;
}

/// Options that take no value.
const std::set<std::string> &flagOptions()
{
    static const std::set<std::string> names{"--protected-path"};
    return names;
}

const char *const synopsis =
    "usage: softtoken-admin [--root DIR] COMMAND [OPTIONS]\n"
    "  init-token --slot N --model M --serial S [--label L] [--hardware X.Y] [--firmware X.Y]\n"
    "             [--max-tries N] [--manufacturer T] [--label-hex|--model-hex|--serial-hex HEX]\n"
    "             [--pad nul|blank] [--protected-path]\n"
    "             (standard input: the SO PIN, then the user PIN, one a line)\n"
    "  generate-key --slot N --type gost2012-256|gost2012-512|rsa [--paramset OID] [--bits N]\n"
    "             [--id TEXT | --id-hex HEX] [--label L] [--public-out FILE]\n"
    "             (standard input: the user PIN)\n"
    "  import-key --slot N --key FILE [--id TEXT | --id-hex HEX] [--label L]\n"
    "             (an unencrypted PEM key; standard input: the user PIN)\n"
    "  import-cert --slot N --cert FILE [--id TEXT | --id-hex HEX] [--label L]\n"
    "  export-public --slot N (--id TEXT | --id-hex HEX) --out FILE\n"
    "  list\n"
    "  delete-token --slot N\n"
    "  unlock --slot N      (standard input: the SO PIN; resets the user PIN's counter)\n"
    "Options:\n"
    "  --root DIR           the tokens' folder (default $ORVALEN_SOFTTOKEN_ROOT, else\n"
    "                       ~/.local/share/orvalen-softtoken)\n"
    "  --help, -h           this text\n"
    "PINs are read from standard input, never from the command line.\n"
    "Exit codes: 0 done, 1 the token or a file refused it, 2 a wrong command line.\n";

/// A file's bytes when it is a regular file; else `problem` says what it is. Opened without
/// blocking, so a FIFO is refused rather than waited on.
bool readRegularFile(const std::string &path, std::string &bytes, std::string &problem)
{
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = path.empty() ? "no path is given" : std::strerror(errno);
        return false;
    }

    struct stat status
    {};

    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!regular || status.st_size > 1024 * 1024) {
        problem = regular ? "it is larger than 1 MiB" : "it is not a regular file";
        ::close(fd);
        return false;
    }
    const bool read = RootFolder::readDescriptor(fd, bytes);
    problem = read ? "" : std::strerror(errno);
    ::close(fd);
    return read;
}

/// A path as a message quotes it; a long one is cut, with its length in bytes.
std::string quoted(const std::string &path)
{
    constexpr std::size_t shown = 60;
    if (path.size() <= shown + 20) {
        return "\"" + path + "\"";
    }
    std::size_t cut = shown;
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "\"" + path.substr(0, cut) + "…\" (" + std::to_string(path.size()) + " bytes)";
}

bool isEncryptedKey(const std::string &bytes)
{
    return bytes.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos
           || bytes.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

/// One PIN line of standard input, without its line end.
bool readPin(std::istream &in, std::string &pin)
{
    if (!std::getline(in, pin)) {
        return false;
    }
    if (!pin.empty() && pin.back() == '\r') {
        pin.pop_back();
    }
    return true;
}

bool parseVersion(const std::string &text, CK_VERSION &version)
{
    TokenConfig probe;
    const std::string file =
        "model=x\nlabel=x\nserial=x\nso-pin-wrap=00\nhardware-version=" + text + "\n";
    if (!TokenConfig::parse(file, probe)) {
        return false;
    }
    version = probe.hardware;
    return true;
}

/// A certificate file in PEM or DER, as DER.
bool certificateDer(const std::string &bytes, std::string &der)
{
    if (bytes.find("-----BEGIN") == std::string::npos) {
        der = bytes;
        return true;
    }
    BIO *bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    X509 *certificate =
        bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (certificate == nullptr) {
        return false;
    }
    const int length = i2d_X509(certificate, nullptr);
    der.assign(static_cast<std::size_t>(std::max(length, 0)), '\0');
    auto *out = reinterpret_cast<unsigned char *>(&der[0]);
    i2d_X509(certificate, &out);
    X509_free(certificate);
    return length > 0;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string hex(const std::string &bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 0x0F]);
    }
    return text;
}

std::string oidDer(const std::string &text)
{
    ASN1_OBJECT *object = OBJ_txt2obj(text.c_str(), 1);
    const int length = object != nullptr ? i2d_ASN1_OBJECT(object, nullptr) : 0;
    std::string der;
    if (length > 0) {
        der.resize(static_cast<std::size_t>(length));
        auto *out = reinterpret_cast<unsigned char *>(&der[0]);
        i2d_ASN1_OBJECT(object, &out);
    }
    ASN1_OBJECT_free(object);
    return der;
}

/// Logs the user in and adds a key pair with its identifier and label.
int storeKeyPair(Token &token,
                 EVP_PKEY *key,
                 bool generated,
                 CK_MECHANISM_TYPE mechanism,
                 const std::string &id,
                 const std::string &label,
                 std::istream &in,
                 std::ostream &err)
{
    std::string pin;
    if (!readPin(in, pin)) {
        err << "softtoken-admin: the user PIN is expected on standard input\n";
        return 2;
    }
    const CK_RV rv = token.login(CKU_USER, pin);
    key_material::wipe(pin);
    if (rv != CKR_OK) {
        err << "softtoken-admin: the user PIN is not accepted (0x" << std::hex << rv << std::dec
            << ")\n";
        return 1;
    }
    auto publicKey = std::make_shared<TokenObject>();
    auto privateKey = std::make_shared<TokenObject>();
    object_templates::describeKeyPair(key, generated, mechanism, *publicKey, *privateKey);
    for (TokenObject *object : {publicKey.get(), privateKey.get()}) {
        object->attributes[CKA_ID] = id;
        object->attributes[CKA_LABEL] = label;
    }
    CK_OBJECT_HANDLE publicHandle = 0;
    CK_OBJECT_HANDLE privateHandle = 0;
    const bool ok = token.addKeyPair(key, publicKey, privateKey, publicHandle, privateHandle);
    token.logout();
    if (!ok) {
        err << "softtoken-admin: the key pair cannot be stored\n";
        return 1;
    }
    return 0;
}

} // namespace

AdminCommand::AdminCommand(std::vector<std::string> arguments)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            help_ = true;
        } else if (valueOptions().count(argument) != 0) {
            if (options_.count(argument) != 0) {
                usageError_ = argument + " is given twice";
                return;
            }
            if (i + 1 >= arguments.size()) {
                usageError_ = argument + " needs a value";
                return;
            }
            options_[argument] = arguments[++i];
        } else if (flagOptions().count(argument) != 0) {
            if (options_.count(argument) != 0) {
                usageError_ = argument + " is given twice";
                return;
            }
            options_[argument] = "1";
        } else if (argument.rfind("-", 0) == 0 && argument.size() > 1) {
            usageError_ = "unknown option " + argument;
            return;
        } else if (command_.empty()) {
            command_ = argument;
        } else {
            usageError_ = "unexpected argument " + argument;
            return;
        }
    }
}

std::string AdminCommand::option(const std::string &name) const
{
    const auto found = options_.find(name);
    return found != options_.end() ? found->second : std::string();
}

bool AdminCommand::slot(unsigned long &slot, std::ostream &err) const
{
    const std::string text = option("--slot");
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos
        || (text.size() > 1 && text[0] == '0')) {
        err << "softtoken-admin: --slot takes a decimal slot number\n";
        return false;
    }
    slot = std::stoul(text);
    return true;
}

bool AdminCommand::hexOption(const std::string &name, std::string &bytes) const
{
    const std::string text = option(name);
    bytes.clear();
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            break;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes.size() * 2 == text.size();
}

bool AdminCommand::tokenText(const std::string &name,
                             std::size_t size,
                             std::string &value,
                             std::ostream &err) const
{
    const std::string hexName = name + "-hex";
    if (options_.count(name) && options_.count(hexName)) {
        err << "softtoken-admin: give " << name << " or " << hexName << ", not both\n";
        return false;
    }
    if (options_.count(hexName)) {
        if (!hexOption(hexName, value)) {
            err << "softtoken-admin: " << hexName << " takes hexadecimal digits\n";
            return false;
        }
    } else {
        value = option(name);
        if (!TokenConfig::isFieldText(value, value.size())) {
            err << "softtoken-admin: " << name << " holds a control character\n";
            return false;
        }
    }
    if (value.size() > size) {
        err << "softtoken-admin: " << name << " takes at most " << size << " bytes\n";
        return false;
    }
    return true;
}

bool AdminCommand::identifier(std::string &id, std::ostream &err) const
{
    if (options_.count("--id") && options_.count("--id-hex")) {
        err << "softtoken-admin: give --id or --id-hex, not both\n";
        return false;
    }
    if (options_.count("--id-hex")) {
        if (!hexOption("--id-hex", id)) {
            err << "softtoken-admin: --id-hex takes hexadecimal digits\n";
            return false;
        }
        return true;
    }
    id = option("--id");
    return true;
}

int AdminCommand::run(std::istream &in, std::ostream &out, std::ostream &err)
{
    if (help_ && usageError_.empty()) {
        out << synopsis;
        return 0;
    }
    if (!usageError_.empty() || command_.empty()) {
        err << "softtoken-admin: " << (usageError_.empty() ? "no command given" : usageError_)
            << "\n"
            << synopsis;
        return 2;
    }
    if (options_.count("--root")) {
        ::setenv(SOFTTOKEN_ROOT_VARIABLE, option("--root").c_str(), 1);
    }
    if (key_material::gostEngine() == nullptr) {
        err << "softtoken-admin: the GOST engine is not available\n";
        return 1;
    }
    if (const std::string refused = RootFolder::refusal(); !refused.empty()) {
        err << "softtoken-admin: the token folder " << RootFolder::path() << " is not private ("
            << refused << "): nothing is read or written there\n";
        return 1;
    }
    if (command_ == "init-token") {
        return initToken(in, err);
    }
    if (command_ == "generate-key") {
        return generateKey(in, err);
    }
    if (command_ == "import-key") {
        return importKey(in, err);
    }
    if (command_ == "import-cert") {
        return importCertificate(err);
    }
    if (command_ == "export-public") {
        return exportPublic(err);
    }
    if (command_ == "list") {
        return list(out);
    }
    if (command_ == "delete-token") {
        return deleteToken(err);
    }
    if (command_ == "unlock") {
        return unlock(in, err);
    }
    err << "softtoken-admin: unknown command " << command_ << "\n";
    return 2;
}

int AdminCommand::initToken(std::istream &in, std::ostream &err)
{
    unsigned long number = 0;
    if (!slot(number, err)) {
        return 2;
    }
    TokenConfig config;
    if (!tokenText("--model", 16, config.model, err) || !tokenText("--label", 32, config.label, err)
        || !tokenText("--serial", 16, config.serial, err)) {
        return 2;
    }
    const std::string pad = options_.count("--pad") ? option("--pad") : "blank";
    if (pad != "nul" && pad != "blank") {
        err << "softtoken-admin: --pad takes nul or blank\n";
        return 2;
    }
    config.nulPadding = pad == "nul";
    config.protectedPath = options_.count("--protected-path") != 0;
    config.manufacturer = options_.count("--manufacturer")
                              ? option("--manufacturer")
                              : TokenConfig::manufacturerOf(config.model);
    if (config.model.empty() || config.serial.empty()) {
        err << "softtoken-admin: init-token needs --model and --serial\n";
        return 2;
    }
    if ((options_.count("--hardware") && !parseVersion(option("--hardware"), config.hardware))
        || (options_.count("--firmware") && !parseVersion(option("--firmware"), config.firmware))) {
        err << "softtoken-admin: versions are written MAJOR.MINOR\n";
        return 2;
    }
    if (options_.count("--max-tries")) {
        const std::string text = option("--max-tries");
        if (text.empty() || text.size() > 3
            || text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) == 0) {
            err << "softtoken-admin: --max-tries takes a number from 1 to 999\n";
            return 2;
        }
        config.userMaxTries = config.soMaxTries = std::stoul(text);
    }
    std::string soPin;
    std::string userPin;
    if (!readPin(in, soPin) || !readPin(in, userPin)) {
        err << "softtoken-admin: the SO PIN and the user PIN are expected on standard input\n";
        return 2;
    }
    for (const auto &[name, pin] :
         {std::pair<const char *, const std::string &>{"SO PIN", soPin}, {"user PIN", userPin}}) {
        if (pin.size() < 4 || pin.size() > 32) {
            err << "softtoken-admin: the " << name << " has " << pin.size()
                << " bytes; a PIN takes 4 to 32\n";
            key_material::wipe(soPin);
            key_material::wipe(userPin);
            return 1;
        }
    }
    const bool ok = Token::create(number, config, soPin, userPin);
    key_material::wipe(soPin);
    key_material::wipe(userPin);
    if (!ok) {
        err << "softtoken-admin: the token cannot be made (fields of at most 16 or 32 bytes "
               "without control characters, PINs of 4 to 32 bytes)\n";
        return 1;
    }
    return 0;
}

int AdminCommand::generateKey(std::istream &in, std::ostream &err)
{
    unsigned long number = 0;
    std::string id;
    if (!slot(number, err) || !identifier(id, err)) {
        return 2;
    }
    const std::string type = option("--type");
    Pkey key;
    CK_MECHANISM_TYPE mechanism = 0;
    if (type == "gost2012-256" || type == "gost2012-512") {
        const std::string paramset =
            options_.count("--paramset") ? oidDer(option("--paramset")) : std::string();
        if (options_.count("--paramset") && paramset.empty()) {
            err << "softtoken-admin: --paramset takes an OID\n";
            return 2;
        }
        const bool large = type == "gost2012-512";
        mechanism = large ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN;
        key = key_material::generateGost(large ? KeyKind::Gost512 : KeyKind::Gost256, paramset);
    } else if (type == "rsa") {
        const std::string bits = options_.count("--bits") ? option("--bits") : "2048";
        if (bits.size() > 4 || bits.find_first_not_of("0123456789") != std::string::npos
            || std::stoul(bits) < 1024 || std::stoul(bits) > 4096) {
            err << "softtoken-admin: --bits takes 1024 to 4096\n";
            return 2;
        }
        mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
        key = key_material::generateRsa(std::stoul(bits), {});
    } else {
        err << "softtoken-admin: --type is gost2012-256, gost2012-512 or rsa\n";
        return 2;
    }
    if (!key) {
        err << "softtoken-admin: the key cannot be generated\n";
        return 1;
    }
    auto token = Token::load(number);
    if (!token) {
        err << "softtoken-admin: slot " << number << " holds no token\n";
        return 1;
    }
    if (const int rc =
            storeKeyPair(*token, key.get(), true, mechanism, id, option("--label"), in, err);
        rc != 0) {
        return rc;
    }
    if (options_.count("--public-out")) {
        BIO *bio = BIO_new_file(option("--public-out").c_str(), "w");
        const bool ok = bio != nullptr && PEM_write_bio_PUBKEY(bio, key.get()) == 1;
        BIO_free(bio);
        if (!ok) {
            err << "softtoken-admin: the public key cannot be written\n";
            return 1;
        }
    }
    return 0;
}

int AdminCommand::importKey(std::istream &in, std::ostream &err)
{
    unsigned long number = 0;
    std::string id;
    if (!slot(number, err) || !identifier(id, err)) {
        return 2;
    }
    std::string bytes;
    std::string problem;
    if (!readRegularFile(option("--key"), bytes, problem)) {
        err << "softtoken-admin: the key file cannot be read: " << quoted(option("--key")) << ": "
            << problem << "\n";
        return 1;
    }
    // Only unencrypted key files are read: a passphrase prompt would share standard input
    // with the PIN.
    if (isEncryptedKey(bytes)) {
        err << "softtoken-admin: the key file is encrypted: " << quoted(option("--key"))
            << "; give the key without its password (openssl pkey -in FILE -out key.pem "
               "asks for it)\n";
        return 1;
    }
    BIO *bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    Pkey key(bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>(""))
                            : nullptr);
    BIO_free(bio);
    key_material::wipe(bytes);
    if (!key || !key_material::isSupported(key.get())) {
        err << "softtoken-admin: --key names no GOST 2012 or RSA private key (PEM)\n";
        return 1;
    }
    auto token = Token::load(number);
    if (!token) {
        err << "softtoken-admin: slot " << number << " holds no token\n";
        return 1;
    }
    return storeKeyPair(*token, key.get(), false, 0, id, option("--label"), in, err);
}

int AdminCommand::importCertificate(std::ostream &err)
{
    unsigned long number = 0;
    std::string id;
    if (!slot(number, err) || !identifier(id, err)) {
        return 2;
    }
    std::string bytes;
    std::string der;
    std::string problem;
    if (!readRegularFile(option("--cert"), bytes, problem)) {
        err << "softtoken-admin: the certificate file cannot be read: " << quoted(option("--cert"))
            << ": " << problem << "\n";
        return 1;
    }
    if (!certificateDer(bytes, der)) {
        err << "softtoken-admin: the certificate file holds no certificate: "
            << quoted(option("--cert")) << "\n";
        return 1;
    }
    auto token = Token::load(number);
    if (!token) {
        err << "softtoken-admin: slot " << number << " holds no token\n";
        return 1;
    }
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    object_templates::Attributes values{
        {CKA_CLASS,
         std::string(reinterpret_cast<const char *>(&certificateClass), sizeof certificateClass)},
        {CKA_TOKEN, std::string(1, CK_TRUE)},
        {CKA_VALUE, der},
        {CKA_ID, id},
        {CKA_LABEL, option("--label")}};
    auto object = std::make_shared<TokenObject>();
    if (object_templates::newObject(values, *object) != CKR_OK) {
        err << "softtoken-admin: --cert is not an X.509 certificate\n";
        return 1;
    }
    if (token->add(object) == 0) {
        err << "softtoken-admin: the certificate cannot be stored\n";
        return 1;
    }
    return 0;
}

int AdminCommand::exportPublic(std::ostream &err)
{
    unsigned long number = 0;
    std::string id;
    if (!slot(number, err) || !identifier(id, err)) {
        return 2;
    }
    auto token = Token::load(number);
    if (!token) {
        err << "softtoken-admin: slot " << number << " holds no token\n";
        return 1;
    }
    for (const auto &entry : token->objects()) {
        const TokenObject &object = *entry.second;
        if (object.number(CKA_CLASS) == CKO_PUBLIC_KEY && object.attributes.count(CKA_ID)
            && object.attributes.at(CKA_ID) == id) {
            Pkey key = key_material::publicFromDer(object.publicKey);
            BIO *bio = key ? BIO_new_file(option("--out").c_str(), "w") : nullptr;
            const bool ok = bio != nullptr && PEM_write_bio_PUBKEY(bio, key.get()) == 1;
            BIO_free(bio);
            if (!ok) {
                err << "softtoken-admin: the public key cannot be written\n";
                return 1;
            }
            return 0;
        }
    }
    err << "softtoken-admin: no public key with that identifier\n";
    return 1;
}

int AdminCommand::list(std::ostream &out)
{
    for (const unsigned long number : RootFolder::slots()) {
        auto token = Token::load(number);
        if (!token) {
            out << "slot " << number << ": unreadable token\n";
            continue;
        }
        const TokenConfig &config = token->config();
        out << "slot " << number << ": model \"" << config.model << "\" label \"" << config.label
            << "\" serial \"" << config.serial << "\" user tries left " << config.userTriesLeft
            << "/" << config.userMaxTries << "\n";
        for (const auto &entry : token->objects()) {
            const TokenObject &object = *entry.second;
            const auto id = object.attributes.find(CKA_ID);
            const auto label = object.attributes.find(CKA_LABEL);
            out << "  class " << object.number(CKA_CLASS) << " id "
                << (id != object.attributes.end() ? hex(id->second) : std::string("-"))
                << " label \"" << (label != object.attributes.end() ? label->second : std::string())
                << "\"" << (object.flag(CKA_PRIVATE) ? " private" : "") << "\n";
        }
    }
    return 0;
}

int AdminCommand::unlock(std::istream &in, std::ostream &err)
{
    unsigned long number = 0;
    if (!slot(number, err)) {
        return 2;
    }
    std::string soPin;
    if (!readPin(in, soPin)) {
        err << "softtoken-admin: the SO PIN is expected on standard input\n";
        return 2;
    }
    auto token = Token::load(number);
    if (!token) {
        key_material::wipe(soPin);
        err << "softtoken-admin: slot " << number << " holds no token\n";
        return 1;
    }
    const CK_RV rv = token->login(CKU_SO, soPin);
    key_material::wipe(soPin);
    if (rv != CKR_OK) {
        err << "softtoken-admin: the SO PIN is refused" << (rv == CKR_PIN_LOCKED ? " (locked)" : "")
            << "\n";
        return 1;
    }
    const CK_RV unlocked = token->unlockUser();
    token->logout();
    if (unlocked != CKR_OK) {
        err << "softtoken-admin: the token cannot be written\n";
        return 1;
    }
    return 0;
}

int AdminCommand::deleteToken(std::ostream &err)
{
    unsigned long number = 0;
    if (!slot(number, err)) {
        return 2;
    }
    if (!RootFolder::removeTree(RootFolder::slotFolder(number))) {
        err << "softtoken-admin: slot " << number << " cannot be removed\n";
        return 1;
    }
    return 0;
}

} // namespace orvalen::plugin::softtoken
