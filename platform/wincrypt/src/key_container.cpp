#include "key_container.h"

#include "api_error.h"
#include "key_file.h"
#include "root_folder.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>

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

std::string KeyContainer::keyFile(DWORD keySpec, const char *extension) const
{
    // Seen by `hasKey` a moment ago, the key may since have been removed by another process.
    boost::optional<std::string> bytes;
    try {
        bytes = RootFolder::readPresentFile(file(keySpec, extension), RootFolder::keyFileLimit);
    } catch (const ApiError &error) {
        // A FIFO, a device or a huge file where a key belongs: the key set is damaged.
        if (error.code() == ERROR_BAD_FILE_TYPE || error.code() == ERROR_FILE_TOO_LARGE) {
            fail(NTE_KEYSET_ENTRY_BAD);
        }
        throw;
    }
    if (!bytes) {
        fail(NTE_NO_KEY);
    }
    return std::move(*bytes);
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
        if (!hasKey(spec)) {
            continue;
        }
        const WipedBytes bytes(keyFile(spec, ".key"));
        if (keyFileForm(bytes.get()) == KeyFileForm::Encrypted) {
            return true;
        }
    }
    return false;
}

bool KeyContainer::isKeyProtected(DWORD keySpec) const
{
    if (!hasKey(keySpec)) {
        return false;
    }
    const WipedBytes bytes(keyFile(keySpec, ".key"));
    return keyFileForm(bytes.get()) == KeyFileForm::Encrypted;
}

std::shared_ptr<KeyMaterial> KeyContainer::publicKey(DWORD keySpec) const
{
    if (!hasKey(keySpec)) {
        fail(NTE_NO_KEY);
    }
    return KeyMaterial::fromPublicDer(keyFile(keySpec, ".pub"));
}

std::shared_ptr<KeyMaterial> KeyContainer::privateKey(DWORD keySpec,
                                                      const std::string *password) const
{
    if (!hasKey(keySpec)) {
        fail(NTE_NO_KEY);
    }
    const WipedBytes bytes(keyFile(keySpec, ".key"));
    auto key = keyFromFile(bytes.get(), password);
    // The two halves live in two files: the private key is trusted only as the public key's.
    if (!key->samePublicKey(*publicKey(keySpec))) {
        std::fprintf(stderr,
                     "wincrypt stand-in: container %s: its private key is not its public key's\n",
                     name_.c_str());
        fail(NTE_BAD_PUBLIC_KEY);
    }
    return key;
}

void KeyContainer::sealClearKeys(DWORD except) const
{
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        if (spec == except || !hasKey(spec)) {
            continue;
        }
        const auto path = file(spec, ".key");
        const WipedBytes bytes(RootFolder::readFile(path, RootFolder::keyFileLimit));
        if (keyFileForm(bytes.get()) == KeyFileForm::Clear) {
            RootFolder::writeFile(path, keyFileBytes(*keyFromFile(bytes.get(), nullptr), nullptr));
        }
    }
}

void KeyContainer::storeKey(DWORD keySpec,
                            const KeyMaterial &key,
                            const std::string *password) const
{
    // Sealed before anything changes: a key that cannot be sealed leaves the container as it
    // was.
    const std::string sealed = keyFileBytes(key, password);
    sealClearKeys(keySpec);
    boost::system::error_code error;
    fs::remove(file(keySpec, ".cer"), error);
    RootFolder::writeFile(file(keySpec, ".pub"), key.publicDer());
    RootFolder::writeFile(file(keySpec, ".key"), sealed);
}

std::string KeyContainer::certificate(DWORD keySpec) const
{
    // Another process may remove the container at any time.
    auto der = RootFolder::readPresentFile(file(keySpec, ".cer"), RootFolder::certificateFileLimit);
    return der ? std::move(*der) : std::string();
}

void KeyContainer::storeCertificate(DWORD keySpec, const std::string &der) const
{
    sealClearKeys(0);
    RootFolder::writeFile(file(keySpec, ".cer"), der);
}

} // namespace orvalen::plugin::wincrypt::standin
