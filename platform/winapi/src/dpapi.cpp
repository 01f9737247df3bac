/*
 * Seals and opens small blobs with AES-256-GCM under a random 32-byte key kept in a file of the
 * user's. Sealing goes through loadKey, which creates the key on first use; opening uses readKey
 * alone, so it never makes a key. A blob is laid out as magic, nonce, ciphertext, tag, and both
 * directions must agree on that order and on the magic being authenticated. Sealing reports
 * trouble by throwing, while opening turns a bad blob, a missing key or a refused key file into an
 * empty optional.
 */
#include "winapi/dpapi.h"

#include "folders/private_folder.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvalen::plugin::winapi {

namespace {

constexpr std::string_view magic = "ODP1";
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;

/// A key that is wiped when it goes out of scope.
struct Key
{
    std::array<unsigned char, keySize> bytes{};

    Key() = default;
    // Copying is barred so that no second copy of the key is left behind when this one is wiped.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

/// An owned file descriptor.
class Descriptor final
{
public:
    explicit Descriptor(int fd)
        : fd(fd)
    {}

    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    ~Descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    int get() const { return fd; }

private:
    int fd;
};

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("data protection: " + what);
}

// Refuses a key folder that others could fill or that is a symbolic link: a key planted
// there would seal the user's data for someone else.
void checkFolder(const boost::filesystem::path &folder)
{
    const auto state = folders::folderState(folder.string());
    if (!folder.empty() && !folders::usable(state)) {
        fail("the key folder " + folder.string() + " is not used: it " + folders::refusal(state));
    }
}

// Reads the key, refusing anything but a regular 32-byte file of this user that nobody
// else may read, in a private folder; a symbolic link is not followed.
bool readKey(const boost::filesystem::path &file, Key &key)
{
    checkFolder(file.parent_path());
    // With O_NOFOLLOW a symbolic link as the last component makes the open fail with ELOOP, which
    // ends in the exception below, not in a new key.
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return false;
        }
        fail("cannot open the key file: " + std::string(std::strerror(errno)));
    }
    struct stat info = {};
    // The checks use the open descriptor, so they describe the very file that is read next, even
    // if the name is changed meanwhile. Mode 0600 passes, while 0640 is refused because 0640 & 077
    // leaves 040.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & 077) != 0 || info.st_size != static_cast<off_t>(keySize)) {
        fail("the key file is not a private key file of this user");
    }
    size_t done = 0;
    // A read may return fewer bytes than asked for, so it repeats until 32 are in. End of file
    // before that counts as failure, as a partly filled key must not be used.
    while (done < keySize) {
        const ssize_t n = ::read(fd.get(), key.bytes.data() + done, keySize - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("cannot read the key file");
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Climbs by recursion to the nearest existing ancestor, then creates the missing folders on the
// way back, each with mode 0700. An empty path ends the climb for relative paths.
void makeFolder(const boost::filesystem::path &folder)
{
    if (folder.empty()) {
        return;
    }
    struct stat info = {};
    // As lstat does not follow links, a symbolic link here is not taken for a folder and is
    // refused.
    if (::lstat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            fail("the key folder is not a folder");
        }
        return;
    }
    makeFolder(folder.parent_path());
    // EEXIST is accepted because another process may have made the folder since the lstat.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("cannot create the key folder: " + std::string(std::strerror(errno)));
    }
}

// Makes a new key in a private temporary file and links it into place, so that two
// processes starting at once agree on one key: the loser reads the winner's.
void createKey(const boost::filesystem::path &file)
{
    makeFolder(file.parent_path());
    checkFolder(file.parent_path());
    Key key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
        fail("no random bytes for the key");
    }
    // The temporary file sits in the key's own folder because a hard link cannot cross file
    // systems. mkstemp replaces the X characters in place, so the string must be writable and
    // later holds the real name.
    std::string pattern = (file.parent_path() / ".protection.key.XXXXXX").string();
    const int raw = ::mkstemp(pattern.data());
    if (raw < 0) {
        fail("cannot create the key file: " + std::string(std::strerror(errno)));
    }
    Descriptor fd(raw);
    bool written = ::fchmod(fd.get(), 0600) == 0;
    size_t done = 0;
    while (written && done < keySize) {
        const ssize_t n = ::write(fd.get(), key.bytes.data() + done, keySize - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 or an error clears the flag and so ends the loop.
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    // The contents are flushed before the link, so the final name is not given to a key that is
    // still unwritten.
    written = written && ::fsync(fd.get()) == 0;
    // Unlike rename, link never replaces an existing file. EEXIST therefore means another process
    // stored its key first, and that counts as success. The temporary name goes either way; a
    // linked key lives on under its final name.
    const bool linked = written && (::link(pattern.c_str(), file.c_str()) == 0 || errno == EEXIST);
    ::unlink(pattern.c_str());
    if (!linked) {
        fail("cannot store the key file");
    }
}

void loadKey(const boost::filesystem::path &file, Key &key)
{
    // The key is read back even after creating it, since the file may hold another process's key
    // and not the one generated here.
    if (!readKey(file, key)) {
        createKey(file);
        if (!readKey(file, key)) {
            fail("the key file vanished");
        }
    }
}

} // namespace

boost::filesystem::path userProtectionKeyFile()
{
    boost::filesystem::path base;
    // A relative XDG_DATA_HOME is ignored, as the XDG convention demands, and HOME is tried next.
    if (const char *data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        base = data;
    } else if (const char *home = std::getenv("HOME"); home && *home) {
        base = boost::filesystem::path(home) / ".local" / "share";
    } else {
        fail("no home folder for the key file");
    }
    return base / "orvalen-plugin" / "protection.key";
}

std::string protectData(std::string_view data)
{
    return protectData(data, userProtectionKeyFile());
}

std::optional<std::string> unprotectData(std::string_view blob)
{
    // The key path is worked out inside the try, so a missing home folder also gives an empty
    // result.
    try {
        return unprotectData(blob, userProtectionKeyFile());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string protectData(std::string_view data, const boost::filesystem::path &keyFile)
{
    // OpenSSL takes lengths as int, so a larger size would not survive the cast below.
    if (data.size() > static_cast<size_t>(INT32_MAX)) {
        fail("data too large");
    }
    Key key;
    loadKey(keyFile, key);
    std::string blob(magic);
    // Sized once, before pointers into it are taken, because a later resize could move the buffer.
    // Three bytes of data give 4 + 12 + 3 + 16 = 35.
    blob.resize(magic.size() + nonceSize + data.size() + tagSize);
    auto *nonce = reinterpret_cast<unsigned char *>(blob.data() + magic.size());
    auto *out = nonce + nonceSize;
    // Each blob needs a fresh nonce: repeating one under the same key breaks GCM's secrecy and its
    // authentication.
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1) {
        fail("no random bytes for the nonce");
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The steps must run in this order, and the first failure stops the chain. The update with a
    // null output feeds the magic in as authenticated but unencrypted data. The tag exists only
    // after the final call and is stored right behind the ciphertext.
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce)
               != 1
        || EVP_EncryptUpdate(context.get(),
                             nullptr,
                             &length,
                             reinterpret_cast<const unsigned char *>(magic.data()),
                             static_cast<int>(magic.size()))
               != 1
        || EVP_EncryptUpdate(context.get(),
                             out,
                             &length,
                             reinterpret_cast<const unsigned char *>(data.data()),
                             static_cast<int>(data.size()))
               != 1
        || EVP_EncryptFinal_ex(context.get(), out + length, &finalLength) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagSize, out + data.size())
               != 1) {
        fail("encryption failed");
    }
    return blob;
}

std::optional<std::string> unprotectData(std::string_view blob,
                                         const boost::filesystem::path &keyFile)
{
    // The minimum of 32 bytes, a blob of empty data, also keeps the size subtraction below from
    // wrapping around.
    if (blob.size() < magic.size() + nonceSize + tagSize || blob.substr(0, magic.size()) != magic
        || blob.size() > static_cast<size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    Key key;
    try {
        if (!readKey(keyFile, key)) {
            return std::nullopt;
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    const auto *nonce = reinterpret_cast<const unsigned char *>(blob.data() + magic.size());
    const auto *in = nonce + nonceSize;
    // What is left is the ciphertext: a 35-byte blob gives 35 - 4 - 12 - 16 = 3.
    const size_t size = blob.size() - magic.size() - nonceSize - tagSize;
    std::array<unsigned char, tagSize> tag{};
    std::memcpy(tag.data(), in + size, tagSize);
    std::string data(size, '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The updates produce plaintext before anything is verified. Only the final call compares the
    // tag, which must be set by then, so a changed magic, nonce, ciphertext or tag, or another
    // key, fails there.
    const bool opened =
        context
        && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce)
               == 1
        && EVP_DecryptUpdate(context.get(),
                             nullptr,
                             &length,
                             reinterpret_cast<const unsigned char *>(magic.data()),
                             static_cast<int>(magic.size()))
               == 1
        && EVP_DecryptUpdate(context.get(),
                             reinterpret_cast<unsigned char *>(data.data()),
                             &length,
                             in,
                             static_cast<int>(size))
               == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) == 1
        && EVP_DecryptFinal_ex(
               context.get(), reinterpret_cast<unsigned char *>(data.data()) + length, &finalLength)
               == 1;
    if (!opened) {
        // The buffer may already hold unverified plaintext, so it is wiped and not returned.
        OPENSSL_cleanse(data.data(), data.size());
        return std::nullopt;
    }
    return data;
}

} // namespace orvalen::plugin::winapi
