#pragma once

#include <string>

namespace orvalen::plugin::softtoken {

/// The vendor library the module stands in for, told by its own file name. A copy of the
/// module named like a vendor's library ("librtpkcs11ecp.so", "libjcPKCS11-2.so",
/// "libisbc_pkcs11_main.so") presents only that vendor's tokens, as the vendor's library
/// would; under any other name it presents every token. Copies are separate instances (the
/// dynamic loader shares one instance per file), each with its own sessions and logins.
class VendorLibrary final
{
public:
    /// The file name (no folder) this copy of the module was loaded from.
    static const std::string &fileName();

    /// The beginning that the models of the presented tokens must have; empty for all.
    static const std::string &modelPrefix();

    /// The model prefix of a library file name (no folder); empty when it names no vendor.
    static std::string modelPrefixOf(const std::string &fileName);

    static bool presents(const std::string &model);
};

} // namespace orvalen::plugin::softtoken
