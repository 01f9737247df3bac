/*
 * Keeps the installed providers in an INI file, fills in what an entry leaves out and finds an
 * entry by name or type. A lookup parses the whole file again and compares names in a folded form
 * in which a KC1 name equals its standard name. Loading derives missing algorithms from the key
 * algorithm and a missing storage folder from the name; saving writes such values out, so they are
 * explicit from then on. Nothing is cached between calls, and file access and name checks go
 * through RootFolder.
 */
#include "provider_list.h"

#include "api_error.h"
#include "root_folder.h"
#include "text.h"

#include <boost/algorithm/string.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <openssl/evp.h>

#include <sstream>

namespace orvalen::plugin::wincrypt::standin {

namespace {

// The CryptoPro providers are installed under their KC1 names on some machines; callers
// may use either name.
const std::pair<const char *, const char *> kc1Names[] = {
    {"crypto-pro gost r 34.10-2001 kc1 csp",
     "crypto-pro gost r 34.10-2001 cryptographic service provider"},
    {"crypto-pro gost r 34.10-2012 kc1 csp",
     "crypto-pro gost r 34.10-2012 cryptographic service provider"},
    {"crypto-pro gost r 34.10-2012 kc1 strong csp",
     "crypto-pro gost r 34.10-2012 strong cryptographic service provider"},
};

// Folding comes first, so the left-hand names of the table must be stored already folded to match
// at all. "Crypto-Pro GOST R 34.10-2012 KC1 CSP" thus becomes "crypto-pro gost r 34.10-2012
// cryptographic service provider"; a name outside the table comes back merely folded. The result
// also feeds `defaultStorage`, so changing a pair changes the folder derived for that provider.
std::string canonicalName(const std::string &utf8Name)
{
    const std::string folded = foldCase(utf8Name);
    for (const auto &pair : kc1Names) {
        if (folded == pair.first) {
            return pair.second;
        }
    }
    return folded;
}

// Base 0 lets the prefix choose the notation: "80" and "0x50" both give 80, while "010" is octal
// and gives 8. Text without digits or out of range makes `stoul` throw.
unsigned long parseNumber(const std::string &text)
{
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    // `stoul` stops quietly at the first character that is no digit: "75abc" gives 75 with `used`
    // 2 of 5, and is refused here.
    if (used != text.size()) {
        throw std::invalid_argument(text);
    }
    return value;
}

} // namespace

bool ProviderEntry::offers(ALG_ID id) const
{
    for (const auto &algorithm : algorithms) {
        if (algorithm.id == id) {
            return true;
        }
    }
    return false;
}

bool ProviderList::sameName(const std::string &a, const std::string &b)
{
    return canonicalName(a) == canonicalName(b);
}

// The list loads as a whole or not at all: one bad section fails the call, and no partial list is
// returned. Section order is kept, because `find` takes the first provider of a type.
std::vector<ProviderEntry> ProviderList::load()
{
    const auto file = RootFolder::providerList();
    std::vector<ProviderEntry> entries;
    std::string text;
    try {
        text = RootFolder::readFile(file, RootFolder::providerListLimit);
    } catch (const ApiError &error) {
        // Without the list no provider is installed; any other failure is the caller's.
        if (error.code() != ERROR_FILE_NOT_FOUND) {
            throw;
        }
        return entries;
    }
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(text);
        boost::property_tree::read_ini(in, tree);
        for (const auto &section : tree) {
            ProviderEntry entry;
            // `get` without a default throws when the key is missing, so name and type are
            // mandatory; the other keys may be left out.
            entry.name = section.second.get<std::string>("name");
            entry.type = static_cast<DWORD>(parseNumber(section.second.get<std::string>("type")));
            entry.version =
                static_cast<DWORD>(parseNumber(section.second.get<std::string>("version", "0")));
            entry.keyAlgorithm = keyAlgorithmFromName(section.second.get<std::string>("key", ""));
            const auto algorithms = section.second.get<std::string>("algorithms", "");
            // Needs `keyAlgorithm`, which must therefore be read before this.
            entry.algorithms = algorithms.empty() ? defaultAlgorithms(entry.keyAlgorithm)
                                                  : parseAlgorithms(algorithms);
            entry.storage = section.second.get<std::string>("storage", "");
            if (entry.storage.empty()) {
                entry.storage = defaultStorage(entry.name);
            }
            // The storage name becomes a path component, so one written in the file is held to the
            // same rules as any name from a caller.
            RootFolder::validateName(entry.storage, NTE_PROV_TYPE_ENTRY_BAD);
            entries.push_back(std::move(entry));
        }
    } catch (const ApiError &) {
        // Caught ahead of the general handler, so that an API code raised in the loop reaches the
        // caller unchanged.
        throw;
    } catch (const std::exception &) {
        // INI syntax errors, missing keys and bad numbers all end up as this one code.
        fail(NTE_PROV_TYPE_ENTRY_BAD);
    }
    return entries;
}

// The whole text is built in memory first, so a refused name leaves the existing file as it was.
// Sections are numbered from 1 because `read_ini` refuses two sections of the same name.
void ProviderList::save(const std::vector<ProviderEntry> &entries)
{
    std::ostringstream out;
    int index = 1;
    for (const auto &entry : entries) {
        // A line break inside a name would start a new INI line, which the control character check
        // prevents.
        RootFolder::validateText(entry.name, ERROR_INVALID_NAME);
        out << "[provider" << index++ << "]\n";
        out << "name=" << entry.name << "\n";
        out << "type=" << entry.type << "\n";
        char version[16];
        // Version 1280 is written as 0x0500; `parseNumber` reads it back by its prefix.
        std::snprintf(version, sizeof version, "0x%04X", static_cast<unsigned>(entry.version));
        out << "version=" << version << "\n";
        out << "key=" << keyAlgorithmName(entry.keyAlgorithm) << "\n";
        out << "algorithms=" << formatAlgorithms(entry.algorithms) << "\n";
        out << "storage=" << entry.storage << "\n\n";
    }
    RootFolder::makeFolder(RootFolder::path());
    RootFolder::writeFile(RootFolder::providerList(), out.str());
}

// With an empty name the first provider of the type wins. With a name, the first match decides: if
// its type differs the call fails at once and later entries are not tried. Type 0 accepts whatever
// type the named provider has.
ProviderEntry ProviderList::find(const std::string &utf8Name, DWORD type)
{
    const auto entries = load();
    if (utf8Name.empty()) {
        for (const auto &entry : entries) {
            if (entry.type == type) {
                return entry;
            }
        }
        fail(NTE_PROV_TYPE_NOT_DEF);
    }
    for (const auto &entry : entries) {
        if (sameName(entry.name, utf8Name)) {
            if (type != 0 && entry.type != type) {
                fail(NTE_PROV_TYPE_NO_MATCH);
            }
            return entry;
        }
    }
    fail(NTE_KEYSET_NOT_DEF);
}

// The order of the result is the order of enumeration: the algorithms of the key's family first,
// then the common hashes. The sizes of GOST signature and exchange entries are those of the public
// key, a point of two coordinates, hence 512 for a 256-bit key and 1024 for a 512-bit one.
std::vector<ProviderAlgorithm> ProviderList::defaultAlgorithms(KeyAlgorithm algorithm)
{
    const std::vector<ProviderAlgorithm> common = {
        {CALG_SHA1, 160, "SHA-1"},
        {CALG_SHA_256, 256, "SHA-256"},
        {CALG_SHA_384, 384, "SHA-384"},
        {CALG_SHA_512, 512, "SHA-512"},
        {CALG_MD5, 128, "MD5"},
    };
    std::vector<ProviderAlgorithm> result;
    switch (algorithm) {
    case KeyAlgorithm::Gost2001:
        result = {{CALG_G28147, 256, "GOST 28147-89"},
                  {CALG_GR3411, 256, "GR 34.11-94"},
                  {CALG_GR3411_2012_256, 256, "GR 34.11-2012 256"},
                  {CALG_GR3411_2012_512, 512, "GR 34.11-2012 512"},
                  {CALG_GR3410EL, 512, "GR 34.10-2001"},
                  {CALG_DH_EL_SF, 512, "DH 34.10-2001"}};
        break;
    case KeyAlgorithm::Gost2012_256:
        result = {{CALG_G28147, 256, "GOST 28147-89"},
                  {CALG_GR3411, 256, "GR 34.11-94"},
                  {CALG_GR3411_2012_256, 256, "GR 34.11-2012 256"},
                  {CALG_GR3411_2012_512, 512, "GR 34.11-2012 512"},
                  {CALG_GR3410_12_256, 512, "GR 34.10-2012 256"},
                  {CALG_DH_GR3410_12_256_SF, 512, "DH 34.10-2012 256"}};
        break;
    case KeyAlgorithm::Gost2012_512:
        result = {{CALG_G28147, 256, "GOST 28147-89"},
                  {CALG_GR3411, 256, "GR 34.11-94"},
                  {CALG_GR3411_2012_256, 256, "GR 34.11-2012 256"},
                  {CALG_GR3411_2012_512, 512, "GR 34.11-2012 512"},
                  {CALG_GR3410_12_512, 1024, "GR 34.10-2012 512"},
                  {CALG_DH_GR3410_12_512_SF, 1024, "DH 34.10-2012 512"}};
        break;
    case KeyAlgorithm::Rsa:
        result = {{CALG_AES_256, 256, "AES 256"},
                  {CALG_RSA_SIGN, 2048, "RSA_SIGN"},
                  {CALG_RSA_KEYX, 2048, "RSA_KEYX"}};
        break;
    default:
        // Without a known key algorithm the list stays empty; not even the common hashes are
        // added.
        return result;
    }
    result.insert(result.end(), common.begin(), common.end());
    return result;
}

// "0x8004:160:SHA-1; 0x800C:256" gives two entries, the second without a name. Blank items are
// skipped, so a trailing ";" does no harm; an item without a size, or with a bad number, throws a
// standard exception that `load` turns into its own code.
std::vector<ProviderAlgorithm> ProviderList::parseAlgorithms(const std::string &text)
{
    std::vector<ProviderAlgorithm> result;
    std::vector<std::string> items;
    boost::split(items, text, boost::is_any_of(";"));
    for (auto &item : items) {
        boost::trim(item);
        if (item.empty()) {
            continue;
        }
        std::vector<std::string> parts;
        boost::split(parts, item, boost::is_any_of(":"));
        if (parts.size() < 2) {
            throw std::invalid_argument(item);
        }
        ProviderAlgorithm algorithm;
        algorithm.id = static_cast<ALG_ID>(parseNumber(boost::trim_copy(parts[0])));
        algorithm.bits = static_cast<DWORD>(parseNumber(boost::trim_copy(parts[1])));
        if (parts.size() > 2) {
            // 19 characters and the terminating zero fill the 20-byte name field of PROV_ENUMALGS.
            algorithm.name = boost::trim_copy(parts[2]).substr(0, 19);
        }
        result.push_back(algorithm);
    }
    return result;
}

// The counterpart of `parseAlgorithms`: {0x8004, 160, "SHA-1"} becomes "0x8004:160:SHA-1", with
// ";" only between items.
std::string ProviderList::formatAlgorithms(const std::vector<ProviderAlgorithm> &algorithms)
{
    std::string text;
    for (const auto &algorithm : algorithms) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%04X", algorithm.id);
        if (!text.empty()) {
            text += ";";
        }
        text += std::string(id) + ":" + std::to_string(algorithm.bits) + ":" + algorithm.name;
    }
    return text;
}

// Hashing the canonical name gives the KC1 and the standard name, in whatever case, the same
// folder. Eight digest bytes make 16 hex digits, so the result has 18 characters and passes
// `validateName`.
std::string ProviderList::defaultStorage(const std::string &utf8Name)
{
    const std::string canonical = canonicalName(utf8Name);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(canonical.data(), canonical.size(), digest, &length, EVP_sha256(), nullptr);
    return "p-" + toHex(std::string(reinterpret_cast<char *>(digest), 8));
}

} // namespace orvalen::plugin::wincrypt::standin
