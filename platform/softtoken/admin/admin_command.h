#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace orvalen::plugin::softtoken {

/// The soft token's admin command: makes tokens and puts keys and certificates on them, for
/// tests and for trying the host. PINs are read from standard input, one a line, never from
/// the command line.
///
///   softtoken-admin [--root DIR] init-token --slot N --model M --label L --serial S
///                   [--hardware X.Y] [--firmware X.Y] [--max-tries N] [--manufacturer T]
///                   (stdin: the security officer's PIN, then the user PIN)
///   softtoken-admin [--root DIR] generate-key --slot N --type gost2012-256|gost2012-512|rsa
///                   [--paramset OID] [--bits N] [--id TEXT | --id-hex HEX] [--label L]
///                   [--public-out FILE]           (stdin: the user PIN)
///   softtoken-admin [--root DIR] import-key --slot N --key FILE [--id ...] [--label L]
///                   (stdin: the user PIN)
///   softtoken-admin [--root DIR] import-cert --slot N --cert FILE [--id ...] [--label L]
///   softtoken-admin [--root DIR] export-public --slot N (--id TEXT | --id-hex HEX) --out FILE
///   softtoken-admin [--root DIR] list
///   softtoken-admin [--root DIR] delete-token --slot N
///   softtoken-admin [--root DIR] unlock --slot N   (stdin: the SO PIN; resets the user's
///                   counter)
/// init-token also takes --label-hex, --model-hex, --serial-hex (bytes in any encoding),
/// --pad nul|blank and --protected-path (a PIN pad).
class AdminCommand final
{
public:
    explicit AdminCommand(std::vector<std::string> arguments);

    /// Runs the command; 0 on success, 1 on failure, 2 on a usage error.
    int run(std::istream &in, std::ostream &out, std::ostream &err);

private:
    int initToken(std::istream &in, std::ostream &err);
    int generateKey(std::istream &in, std::ostream &err);
    int importKey(std::istream &in, std::ostream &err);
    int importCertificate(std::ostream &err);
    int exportPublic(std::ostream &err);
    int list(std::ostream &out);
    int deleteToken(std::ostream &err);
    int unlock(std::istream &in, std::ostream &err);

    bool hexOption(const std::string &name, std::string &bytes) const;
    /// A token text from `name` or `name`-hex: at most `size` bytes, no control character in
    /// the text form.
    bool tokenText(const std::string &name,
                   std::size_t size,
                   std::string &value,
                   std::ostream &err) const;

    bool slot(unsigned long &slot, std::ostream &err) const;
    bool identifier(std::string &id, std::ostream &err) const;
    std::string option(const std::string &name) const;

    std::string command_;
    std::map<std::string, std::string> options_;
    /// What is wrong with the command line; empty when nothing is.
    std::string usageError_;
    bool help_ = false;
};

} // namespace orvalen::plugin::softtoken
