#include "key_container.h"

#include "api_error.h"
#include "root_folder.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>

#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::standin {

KeyContainer::KeyContainer(fs::path folder, std::string name)
    : folder_(std::move(folder))
    , name_(std::move(name))
{}

fs::path KeyContainer::storageFolder(const std::string &storage)
{
    return RootFolder::child(RootFolder::path() / "containers", storage, NTE_PROV_TYPE_ENTRY_BAD);
}

std::vector<std::string> KeyContainer::list(const std::string &storage)
{
    return RootFolder::subFolders(storageFolder(storage));
}

KeyContainer KeyContainer::open(const std::string &storage, const std::string &name)
{
    const auto folder = RootFolder::child(storageFolder(storage), name, NTE_BAD_KEYSET_PARAM);
    RootFolder::checkFolder(folder);
    if (!fs::is_directory(folder)) {
        fail(NTE_BAD_KEYSET);
    }
    return KeyContainer(folder, name);
}

KeyContainer KeyContainer::create(const std::string &storage, const std::string &name)
{
    const auto folder = RootFolder::child(storageFolder(storage), name, NTE_BAD_KEYSET_PARAM);
    RootFolder::makeFolder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0) {
        fail(errno == EEXIST ? NTE_EXISTS : ERROR_ACCESS_DENIED);
    }
    return KeyContainer(folder, name);
}

void KeyContainer::remove(const std::string &storage, const std::string &name)
{
    const auto container = open(storage, name);
    boost::system::error_code error;
    fs::remove_all(container.folder_, error);
    if (error) {
        fail(ERROR_ACCESS_DENIED);
    }
}

fs::path KeyContainer::file(DWORD keySpec, const char *extension) const
{
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
        fail(NTE_BAD_KEY);
    }
    return folder_
           / (std::string(keySpec == AT_KEYEXCHANGE ? "exchange" : "signature") + extension);
}

bool KeyContainer::hasKey(DWORD keySpec) const
{
    return fs::exists(file(keySpec, ".key"));
}

bool KeyContainer::isEmpty() const
{
    return !hasKey(AT_KEYEXCHANGE) && !hasKey(AT_SIGNATURE);
}

bool KeyContainer::isProtected() const
{
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        if (hasKey(spec)
            && KeyMaterial::isEncryptedPkcs8(RootFolder::readFile(file(spec, ".key")))) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<KeyMaterial> KeyContainer::publicKey(DWORD keySpec) const
{
    if (!hasKey(keySpec)) {
        fail(NTE_NO_KEY);
    }
    return KeyMaterial::fromPublicDer(RootFolder::readFile(file(keySpec, ".pub")));
}

std::shared_ptr<KeyMaterial> KeyContainer::privateKey(DWORD keySpec,
                                                      const std::string *password) const
{
    if (!hasKey(keySpec)) {
        fail(NTE_NO_KEY);
    }
    return KeyMaterial::fromPkcs8(RootFolder::readFile(file(keySpec, ".key")), password);
}

void KeyContainer::storeKey(DWORD keySpec,
                            const KeyMaterial &key,
                            const std::string *password) const
{
    boost::system::error_code error;
    fs::remove(file(keySpec, ".cer"), error);
    RootFolder::writeFile(file(keySpec, ".pub"), key.publicDer());
    RootFolder::writeFile(file(keySpec, ".key"), key.toPkcs8(password));
}

std::string KeyContainer::certificate(DWORD keySpec) const
{
    const auto path = file(keySpec, ".cer");
    if (!fs::exists(path)) {
        return {};
    }
    return RootFolder::readFile(path);
}

void KeyContainer::storeCertificate(DWORD keySpec, const std::string &der) const
{
    RootFolder::writeFile(file(keySpec, ".cer"), der);
}

} // namespace orvalen::plugin::wincrypt::standin
