#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace orvalen::plugin::wincrypt::admin {

/// One run of the admin command: a sub-command and its options, carried out through the
/// stand-in's own functions. Errors are reported as text with the Windows error code.
class AdminCommand final
{
public:
    AdminCommand(std::istream &input, std::ostream &output, std::ostream &errors);

    /// Runs the command line (without the program name); answers the exit status.
    int run(const std::vector<std::string> &arguments);

private:
    void addProvider();
    void removeProvider();
    void createContainer();
    void deleteContainer();
    void setCertificate();
    void addCertificate();
    void list();

    /// The value of a required option.
    const std::string &option(const std::string &name) const;

    /// The value of an optional option, or the fallback.
    std::string option(const std::string &name, const std::string &fallback) const;

    bool flag(const std::string &name) const;

    /// The password read from standard input, one line, when --password-stdin is given.
    std::string password();

    std::istream &input_;
    std::ostream &output_;
    std::ostream &errors_;
    std::string command_;
    std::string listWhat_;
    std::map<std::string, std::string> options_;
};

} // namespace orvalen::plugin::wincrypt::admin
