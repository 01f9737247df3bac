#include "input_files.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::wincrypt::admin {

namespace {

/// Far above any key or certificate; a larger file is a wrong one.
constexpr off_t largestInput = 1024 * 1024;

/// Closes a descriptor when it goes out of scope.
class FileDescriptor final
{
public:
    explicit FileDescriptor(int fd)
        : fd_(fd)
    {}

    ~FileDescriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

/// A regular file's bytes. Opened without blocking, so a FIFO at the path is refused rather
/// than waited on.
std::string readRegularFile(const std::string &path, const std::string &what)
{
    if (path.empty()) {
        throw std::runtime_error("the " + what + " is named by an empty path");
    }
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        throw std::runtime_error("the " + what + " cannot be read: " + quoteName(path) + ": "
                                 + std::strerror(errno));
    }

    struct stat status
    {};

    if (::fstat(file.get(), &status) != 0) {
        throw std::runtime_error("the " + what + " cannot be read: " + quoteName(path) + ": "
                                 + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw std::runtime_error("the " + what + " is not a regular file: " + quoteName(path));
    }
    if (status.st_size > largestInput) {
        throw std::runtime_error("the " + what + " is larger than 1 MiB: " + quoteName(path));
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(file.get(), &bytes[done], bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::runtime_error("the " + what + " cannot be read: " + quoteName(path) + ": "
                                     + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

/// Whether DER bytes are one whole EncryptedPrivateKeyInfo.
bool isEncryptedDer(const std::string &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> encrypted(
        d2i_X509_SIG(nullptr, &p, static_cast<long>(bytes.size())), X509_SIG_free);
    return encrypted && p == reinterpret_cast<const unsigned char *>(bytes.data()) + bytes.size();
}

} // namespace

std::string quoteName(const std::string &name)
{
    constexpr std::size_t shown = 60;
    if (name.size() <= shown + 20) {
        return "\"" + name + "\"";
    }
    std::size_t cut = shown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "\"" + name.substr(0, cut) + "…\" (" + std::to_string(name.size()) + " bytes)";
}

std::string readKeyFile(const std::string &path)
{
    std::string bytes = readRegularFile(path, "key file");
    if (bytes.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos
        || bytes.find("Proc-Type: 4,ENCRYPTED") != std::string::npos || isEncryptedDer(bytes)) {
        throw std::runtime_error(
            "the key file is encrypted: " + quoteName(path)
            + "; give the key without its password (openssl pkey -in FILE -out key.pem asks for "
              "it) and protect the container with --password-stdin instead");
    }
    return bytes;
}

std::string readCertificateFile(const std::string &path)
{
    const std::string bytes = readRegularFile(path, "certificate file");
    std::unique_ptr<X509, decltype(&X509_free)> certificate(nullptr, X509_free);
    if (bytes.find("-----BEGIN") != std::string::npos) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
        certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    } else {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
        if (p != reinterpret_cast<const unsigned char *>(bytes.data()) + bytes.size()) {
            certificate.reset();
        }
    }
    unsigned char *der = nullptr;
    const int length = certificate ? i2d_X509(certificate.get(), &der) : -1;
    if (length <= 0) {
        throw std::runtime_error("the certificate file holds no X.509 certificate (PEM or DER): "
                                 + quoteName(path));
    }
    std::string result(reinterpret_cast<char *>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return result;
}

} // namespace orvalen::plugin::wincrypt::admin
