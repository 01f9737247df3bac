#include "vendor_library.h"

#include <dlfcn.h>

namespace orvalen::plugin::softtoken {

const std::string &VendorLibrary::fileName()
{
    static const std::string name = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void *>(&VendorLibrary::fileName), &info) == 0
            || info.dli_fname == nullptr) {
            return std::string();
        }
        const std::string path = info.dli_fname;
        return path.substr(path.find_last_of('/') + 1);
    }();
    return name;
}

const std::string &VendorLibrary::modelPrefix()
{
    static const std::string prefix = modelPrefixOf(fileName());
    return prefix;
}

std::string VendorLibrary::modelPrefixOf(const std::string &fileName)
{
    if (fileName == "librtpkcs11ecp.so") {
        return "Rutoken";
    }
    if (fileName == "libjcPKCS11-2.so") {
        return "JaCarta";
    }
    if (fileName == "libisbc_pkcs11_main.so") {
        return "ESMART";
    }
    return {};
}

bool VendorLibrary::presents(const std::string &model)
{
    return model.rfind(modelPrefix(), 0) == 0;
}

} // namespace orvalen::plugin::softtoken
