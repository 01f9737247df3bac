#include "token_config.h"

#include <map>
#include <sstream>

namespace orvalen::plugin::softtoken {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

std::string toHex(const std::string &bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        text.push_back(hexDigits[c >> 4]);
        text.push_back(hexDigits[c & 0x0F]);
    }
    return text;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool fromHex(const std::string &text, std::string &bytes)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

std::string versionText(const CK_VERSION &version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

bool parseNumber(const std::string &text, unsigned long maximum, unsigned long &value)
{
    if (text.empty() || text.size() > 6
        || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoul(text);
    return value <= maximum;
}

bool parseVersion(const std::string &text, CK_VERSION &version)
{
    const auto dot = text.find('.');
    unsigned long major = 0;
    unsigned long minor = 0;
    if (dot == std::string::npos || !parseNumber(text.substr(0, dot), 255, major)
        || !parseNumber(text.substr(dot + 1), 255, minor)) {
        return false;
    }
    version.major = static_cast<CK_BYTE>(major);
    version.minor = static_cast<CK_BYTE>(minor);
    return true;
}

} // namespace

std::string TokenConfig::serialize() const
{
    std::ostringstream out;
    // Texts that are not plain (other encodings, control bytes) are kept as hexadecimal.
    const auto text = [&out](const char *key, const std::string &value, std::size_t size) {
        if (isFieldText(value, size)) {
            out << key << "=" << value << "\n";
        } else {
            out << key << "-hex=" << toHex(value) << "\n";
        }
    };
    text("model", model, 16);
    text("label", label, 32);
    text("serial", serial, 16);
    out << "manufacturer=" << manufacturer << "\n"
        << "protected-path=" << (protectedPath ? 1 : 0) << "\n"
        << "padding=" << (nulPadding ? "nul" : "blank") << "\n"
        << "pin-pad-secret=" << toHex(padSecret) << "\n"
        << "pin-pad-wrap=" << toHex(padWrap) << "\n"
        << "hardware-version=" << versionText(hardware) << "\n"
        << "firmware-version=" << versionText(firmware) << "\n"
        << "user-pin-max-tries=" << userMaxTries << "\n"
        << "user-pin-tries-left=" << userTriesLeft << "\n"
        << "so-pin-max-tries=" << soMaxTries << "\n"
        << "so-pin-tries-left=" << soTriesLeft << "\n"
        << "user-pin-wrap=" << toHex(userWrap) << "\n"
        << "so-pin-wrap=" << toHex(soWrap) << "\n";
    return out.str();
}

bool TokenConfig::parse(const std::string &text, TokenConfig &config)
{
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    if (values.count("so-pin-wrap") == 0) {
        return false;
    }
    const auto field = [&values](const std::string &key, std::size_t size, std::string &value) {
        if (values.count(key + "-hex") != 0) {
            return fromHex(values[key + "-hex"], value) && value.size() <= size;
        }
        value = values[key];
        return values.count(key) != 0 && isFieldText(value, size);
    };
    if (!field("model", 16, config.model) || !field("label", 32, config.label)
        || !field("serial", 16, config.serial)) {
        return false;
    }
    config.manufacturer =
        values.count("manufacturer") ? values["manufacturer"] : manufacturerOf(config.model);
    if (!isFieldText(config.manufacturer, 32)) {
        return false;
    }
    config.protectedPath = values["protected-path"] == "1";
    config.nulPadding = values["padding"] == "nul";
    if (!fromHex(values["pin-pad-secret"], config.padSecret)
        || !fromHex(values["pin-pad-wrap"], config.padWrap)) {
        return false;
    }
    const auto number = [&values](const char *key, unsigned long &value) {
        return values.count(key) == 0 || parseNumber(values[key], 1000, value);
    };
    const auto version = [&values](const char *key, CK_VERSION &value) {
        return values.count(key) == 0 || parseVersion(values[key], value);
    };
    return version("hardware-version", config.hardware)
           && version("firmware-version", config.firmware)
           && number("user-pin-max-tries", config.userMaxTries)
           && number("user-pin-tries-left", config.userTriesLeft)
           && number("so-pin-max-tries", config.soMaxTries)
           && number("so-pin-tries-left", config.soTriesLeft) && config.userMaxTries > 0
           && config.soMaxTries > 0 && config.userTriesLeft <= config.userMaxTries
           && config.soTriesLeft <= config.soMaxTries
           && fromHex(values["user-pin-wrap"], config.userWrap)
           && fromHex(values["so-pin-wrap"], config.soWrap) && !config.soWrap.empty();
}

std::string TokenConfig::manufacturerOf(const std::string &model)
{
    if (model.rfind("Rutoken", 0) == 0) {
        return "Aktiv Co.";
    }
    if (model.rfind("JaCarta", 0) == 0) {
        return "Aladdin R.D.";
    }
    if (model.rfind("ESMART", 0) == 0) {
        return "ISBC";
    }
    return "Orvalen";
}

bool TokenConfig::isFieldText(const std::string &text, std::size_t size)
{
    if (text.size() > size) {
        return false;
    }
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

} // namespace orvalen::plugin::softtoken
