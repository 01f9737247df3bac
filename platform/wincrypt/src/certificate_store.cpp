#include "certificate_store.h"

#include "api_error.h"
#include "root_folder.h"
#include "text.h"

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace orvalen::plugin::wincrypt::standin {

namespace {

std::string fromHex(const std::string &text)
{
    if (text.size() % 2 != 0) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

/// A line on standard error, the host's log, for a store file that is there and cannot be
/// read.
void logSkipped(const fs::path &file, DWORD code)
{
    std::fprintf(stderr,
                 "wincrypt stand-in: store file %s skipped, it cannot be read (error 0x%lx)\n",
                 file.c_str(),
                 static_cast<unsigned long>(code));
}

/// A listed certificate file; none when it is gone or cannot be read (logged). Running out
/// of descriptors is the process's state, not the file's, and raises.
boost::optional<std::string> readListedFile(const fs::path &file)
{
    try {
        return RootFolder::readPresentFile(file, RootFolder::certificateFileLimit);
    } catch (const ApiError &failure) {
        if (failure.code() == ERROR_TOO_MANY_OPEN_FILES) {
            throw;
        }
        logSkipped(file, failure.code());
        return boost::none;
    }
}

} // namespace

std::shared_ptr<CertificateStore> CertificateStore::memory()
{
    return std::shared_ptr<CertificateStore>(new CertificateStore());
}

namespace {

std::atomic<CertificateStore::MessageCertificates> messageSource{nullptr};

} // namespace

void CertificateStore::setMessageSource(MessageCertificates source)
{
    messageSource.store(source);
}

std::shared_ptr<CertificateStore> CertificateStore::ofMessage(HCRYPTMSG message)
{
    const MessageCertificates source = messageSource.load();
    if (source == nullptr || message == nullptr) {
        fail(E_INVALIDARG);
    }
    auto store = memory();
    for (const auto &der : source(message)) {
        auto block =
            CertificateBlock::parse(reinterpret_cast<const BYTE *>(der.data()), der.size());
        block->setStore(store);
        store->elements_.push_back(std::move(block));
    }
    return store;
}

std::shared_ptr<CertificateStore>
CertificateStore::system(const std::string &utf8Name, bool openExisting, bool readOnly)
{
    RootFolder::validateName(utf8Name, ERROR_INVALID_NAME);
    std::shared_ptr<CertificateStore> store(new CertificateStore());
    store->folder_ =
        RootFolder::child(RootFolder::path() / "stores", foldCase(utf8Name), ERROR_INVALID_NAME);
    store->readOnly_ = readOnly;
    RootFolder::checkFolder(store->folder_);
    if (openExisting && !fs::is_directory(store->folder_)) {
        fail(ERROR_FILE_NOT_FOUND);
    }
    // A store without a folder is empty; one whose folder cannot be read (for want of
    // descriptors, say) does not open. The folder's content is read when it is needed.
    boost::system::error_code error;
    fs::directory_iterator probe(store->folder_, error);
    RootFolder::failWhenOutOfDescriptors(error);
    if (error && error != boost::system::errc::no_such_file_or_directory) {
        fail(error == boost::system::errc::permission_denied ? ERROR_ACCESS_DENIED
                                                             : ERROR_READ_FAULT);
    }
    store->loaded_ = false;
    return store;
}

std::shared_ptr<CertificateBlock> CertificateStore::readElement(const fs::path &file)
{
    const auto der = readListedFile(file);
    if (!der) {
        return nullptr;
    }
    std::shared_ptr<CertificateBlock> block;
    try {
        block = CertificateBlock::parse(reinterpret_cast<const BYTE *>(der->data()), der->size());
    } catch (const ApiError &) {
        return nullptr; // a damaged file is not a certificate of the store
    }
    fs::path propertyFile = file;
    propertyFile.replace_extension(".prop");
    std::map<DWORD, std::string> properties;
    try {
        // Written after the certificate and removed after it: while another process adds
        // or removes it, the certificate may stand without its properties.
        if (const auto text =
                RootFolder::readPresentFile(propertyFile, RootFolder::propertyFileLimit)) {
            std::istringstream lines(*text);
            DWORD id = 0;
            std::string value;
            while (lines >> id >> value) {
                properties[id] = fromHex(value == "-" ? std::string() : value);
            }
        }
    } catch (const ApiError &failure) {
        if (failure.code() == ERROR_TOO_MANY_OPEN_FILES) {
            throw;
        }
        logSkipped(propertyFile, failure.code());
        return nullptr;
    } catch (const std::logic_error &) {
        logSkipped(propertyFile, CRYPT_E_ASN1_CORRUPT);
        return nullptr;
    }
    block->setProperties(std::move(properties));
    block->setStore(shared_from_this());
    return block;
}

void CertificateStore::loadOnce()
{
    if (loaded_) {
        return;
    }
    boost::system::error_code error;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".cer") {
            files.push_back(it->path());
        }
    }
    RootFolder::failWhenOutOfDescriptors(error);
    if (error && error != boost::system::errc::no_such_file_or_directory) {
        fail(error == boost::system::errc::permission_denied ? ERROR_ACCESS_DENIED
                                                             : ERROR_READ_FAULT);
    }
    std::sort(files.begin(), files.end());
    // Elements found by their thumbprint before are callers' contexts already: they keep
    // their place under their own file's name.
    std::map<std::string, std::shared_ptr<CertificateBlock>> readBefore;
    for (auto &element : elements_) {
        readBefore.emplace(toHex(element->thumbprint()) + ".cer", std::move(element));
    }
    elements_.clear();
    // Other processes add and remove certificates at any time: a file listed above may be
    // gone now, and one that cannot be read is no certificate of the store; neither makes
    // the rest of the store unreadable.
    for (const auto &file : files) {
        const auto before = readBefore.find(file.filename().string());
        if (before != readBefore.end()) {
            elements_.push_back(std::move(before->second));
            readBefore.erase(before);
        } else if (auto block = readElement(file)) {
            elements_.push_back(std::move(block));
        }
    }
    // Removed by another process since it was found: still a context of a caller's.
    for (auto &rest : readBefore) {
        elements_.push_back(std::move(rest.second));
    }
    loaded_ = true;
}

std::vector<std::shared_ptr<CertificateBlock>>::iterator
CertificateStore::held(const std::string &thumbprint)
{
    const auto same = [&](const auto &element) { return element->thumbprint() == thumbprint; };
    auto found = std::find_if(elements_.begin(), elements_.end(), same);
    if (found != elements_.end() || loaded_ || thumbprint.size() != 20) {
        return found;
    }
    // A certificate is kept under the name of its SHA-1: its own file answers, unless it holds
    // something else, when the whole folder does.
    auto block = readElement(folder_ / (toHex(thumbprint) + ".cer"));
    if (!block) {
        return elements_.end();
    }
    if (block->thumbprint() == thumbprint) {
        elements_.push_back(std::move(block));
        return std::prev(elements_.end());
    }
    loadOnce();
    return std::find_if(elements_.begin(), elements_.end(), same);
}

std::shared_ptr<CertificateBlock> CertificateStore::findByThumbprint(const std::string &thumbprint)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = held(thumbprint);
    return found != elements_.end() ? *found : nullptr;
}

void CertificateStore::persist(const CertificateBlock &element) const
{
    if (folder_.empty()) {
        return;
    }
    if (readOnly_) {
        fail(ERROR_ACCESS_DENIED);
    }
    const std::string name = toHex(element.thumbprint());
    std::ostringstream lines;
    for (const auto &property : element.properties()) {
        lines << property.first << ' ' << (property.second.empty() ? "-" : toHex(property.second))
              << '\n';
    }
    RootFolder::writeFile(folder_ / (name + ".cer"), element.encoded());
    RootFolder::writeFile(folder_ / (name + ".prop"), lines.str());
}

std::shared_ptr<CertificateBlock> CertificateStore::add(const CertificateBlock &certificate,
                                                        DWORD disposition)
{
    if (disposition < CERT_STORE_ADD_NEW
        || disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        fail(E_INVALIDARG);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    auto existing = held(certificate.thumbprint());
    // A file-backed store keeps one copy per certificate: "always" replaces there.
    if (disposition == CERT_STORE_ADD_ALWAYS && !folder_.empty()) {
        disposition = CERT_STORE_ADD_REPLACE_EXISTING;
    }
    if (existing != elements_.end()) {
        if (disposition == CERT_STORE_ADD_NEW) {
            fail(CRYPT_E_EXISTS);
        }
        if (disposition == CERT_STORE_ADD_USE_EXISTING) {
            return *existing;
        }
    }
    auto element = certificate.clone();
    if (existing != elements_.end()
        && disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        auto properties = (*existing)->properties();
        for (const auto &property : certificate.properties()) {
            properties[property.first] = property.second;
        }
        element->setProperties(std::move(properties));
    }
    persist(*element);
    element->setStore(shared_from_this());
    if (existing != elements_.end() && disposition != CERT_STORE_ADD_ALWAYS) {
        (*existing)->setStore(nullptr);
        *existing = element;
    } else {
        elements_.push_back(element);
    }
    return element;
}

void CertificateStore::remove(const CertificateBlock &element)
{
    std::lock_guard<std::mutex> lock(mutex_);
    loadOnce();
    const auto found = std::find_if(
        elements_.begin(), elements_.end(), [&](const auto &e) { return e.get() == &element; });
    if (found == elements_.end()) {
        fail(CRYPT_E_NOT_FOUND);
    }
    if (!folder_.empty()) {
        if (readOnly_) {
            fail(ERROR_ACCESS_DENIED);
        }
        const std::string name = toHex(element.thumbprint());
        const bool another =
            std::count_if(elements_.begin(),
                          elements_.end(),
                          [&](const auto &e) { return e->thumbprint() == element.thumbprint(); })
            > 1;
        if (!another) {
            boost::system::error_code error;
            fs::remove(folder_ / (name + ".cer"), error);
            fs::remove(folder_ / (name + ".prop"), error);
        }
    }
    const auto removed = *found;
    elements_.erase(found);
    removed->setStore(nullptr);
}

void CertificateStore::propertiesChanged(const CertificateBlock &element)
{
    std::lock_guard<std::mutex> lock(mutex_);
    persist(element);
}

} // namespace orvalen::plugin::wincrypt::standin
