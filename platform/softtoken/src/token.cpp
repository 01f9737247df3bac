/*
 * Keeps one token: its settings and PIN counters in token.conf, its objects in files and in a map
 * by handle. A random key seals the private keys and is itself stored wrapped under each PIN, so a
 * PIN change rewraps that key and leaves the objects as they are. Login unwraps it into kek_,
 * which addKeyPair and privateKey need, and logout wipes it. Changes to PINs and counters take the
 * file lock, reload the counters, then save, in that order, because other processes may share the
 * folder.
 */
#include "token.h"

#include "root_folder.h"

#include <atomic>
#include <cstring>
#include <set>

namespace orvalen::plugin::softtoken {

namespace {

// The salt is stored in front of each wrapped key and unwrapKey splits at this size, so changing
// it makes existing wraps unreadable.
constexpr std::size_t saltSize = 16;
constexpr std::size_t kekSize = 32;
constexpr std::size_t minimumPin = 4;
constexpr std::size_t maximumPin = 32;
// Zero cannot mean that no one is logged in, as CKU_SO is 0; this is the largest value of the type
// and matches no real user.
constexpr CK_USER_TYPE nobody = static_cast<CK_USER_TYPE>(-1);

/// Handles are unique in the process, so a stale handle never names another object.
std::atomic<CK_OBJECT_HANDLE> nextHandle{1};

// Seals the token key under a key derived from the PIN and a fresh salt. The result is the 16 salt
// bytes followed by the sealed key; an empty string means failure, including a random source that
// gave too few bytes.
std::string wrapKey(const std::string &kek, const std::string &pin)
{
    const std::string salt = key_material::randomBytes(saltSize);
    std::string key = key_material::pinKey(pin, salt);
    const std::string sealed = key_material::seal(key, kek);
    key_material::wipe(key);
    return salt.size() == saltSize && !sealed.empty() ? salt + sealed : std::string();
}

// The reverse of wrapKey: takes the first 16 bytes as salt, derives the key from the PIN again and
// opens the rest. A wrong PIN shows as a failure to open, so no separate PIN check value is
// stored.
bool unwrapKey(const std::string &wrap, const std::string &pin, std::string &kek)
{
    if (wrap.size() <= saltSize) {
        return false;
    }
    std::string key = key_material::pinKey(pin, wrap.substr(0, saltSize));
    const bool ok = key_material::open(key, wrap.substr(saltSize), kek) && kek.size() == kekSize;
    key_material::wipe(key);
    return ok;
}

// Fills a fixed-width field that has no terminating zero. Three characters in a field of 16 leave
// 13 padding bytes; text longer than the field is cut.
void padded(unsigned char *field, std::size_t size, const std::string &text, char padding = ' ')
{
    std::memset(field, padding, size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Counts bytes, not characters: 16 two-byte UTF-8 characters already reach the maximum of 32. Both
// limits are included.
bool validPin(const std::string &pin)
{
    return pin.size() >= minimumPin && pin.size() <= maximumPin;
}

// Eight random bytes give 16 lower-case digits, the form that isObjectName accepts; byte 0xA7
// becomes "a7". If fewer bytes arrive the name is shorter, and add() refuses it by its length.
std::string newObjectName()
{
    static constexpr char digits[] = "0123456789abcdef";
    const std::string bytes = key_material::randomBytes(8);
    std::string name;
    // Unsigned, so that the shift below yields an index from 0 to 15 for bytes above 0x7F as well.
    for (const unsigned char c : bytes) {
        name.push_back(digits[c >> 4]);
        name.push_back(digits[c & 0x0F]);
    }
    return name;
}

} // namespace

Token::Token(unsigned long slot)
    : slot_(slot)
{}

Token::~Token()
{
    key_material::wipe(kek_);
}

std::string Token::folder() const
{
    return RootFolder::slotFolder(slot_);
}

bool Token::readConfig(unsigned long slot, TokenConfig &config)
{
    std::string text;
    return RootFolder::readFile(RootFolder::slotFolder(slot) + "/token.conf", text)
           && TokenConfig::parse(text, config);
}

// Null when token.conf cannot be read or parsed. The objects are read once here, and later changes
// on disk appear at the next refresh().
std::unique_ptr<Token> Token::load(unsigned long slot)
{
    std::unique_ptr<Token> token(new Token(slot));
    if (!readConfig(slot, token->config_)) {
        return nullptr;
    }
    token->refresh();
    return token;
}

bool Token::create(unsigned long slot,
                   TokenConfig config,
                   const std::string &soPin,
                   const std::string &userPin)
{
    // Model, label and serial may be any bytes (the admin command checks its text forms).
    if (!validPin(soPin) || !validPin(userPin) || config.model.size() > 16
        || config.serial.size() > 16 || config.label.size() > 32
        || !TokenConfig::isFieldText(config.manufacturer, 32) || config.userMaxTries == 0
        || config.soMaxTries == 0) {
        return false;
    }
    // One key for all the wraps below, so either PIN, or the pad's secret, opens the same sealed
    // objects.
    std::string kek = key_material::randomBytes(kekSize);
    config.soWrap = wrapKey(kek, soPin);
    config.userWrap = wrapKey(kek, userPin);
    if (config.protectedPath) {
        // The PIN pad stands for the person entering the PIN: it holds its own secret.
        config.padSecret = key_material::randomBytes(kekSize);
        config.padWrap = wrapKey(kek, config.padSecret);
    }
    key_material::wipe(kek);
    config.userTriesLeft = config.userMaxTries;
    config.soTriesLeft = config.soMaxTries;
    const std::string slotFolder = RootFolder::slotFolder(slot);
    // Whatever the slot held before is deleted, so object files sealed under an older key do not
    // end up in the new token.
    RootFolder::removeTree(slotFolder);
    // token.conf is written last because its presence is what makes slots() count the folder as a
    // token; a failure before that leaves none.
    return !config.soWrap.empty() && !config.userWrap.empty()
           && RootFolder::makeFolder(slotFolder + "/objects")
           && RootFolder::writeFile(slotFolder + "/token.conf", config.serialize());
}

void Token::info(CK_TOKEN_INFO &info) const
{
    // Fields that are not set below, such as the counts of open sessions, read as zero.
    std::memset(&info, 0, sizeof info);
    const char padding = config_.nulPadding ? '\0' : ' ';
    padded(info.label, sizeof info.label, config_.label, padding);
    padded(info.manufacturerID, sizeof info.manufacturerID, config_.manufacturer, padding);
    padded(info.model, sizeof info.model, config_.model, padding);
    padded(info.serialNumber, sizeof info.serialNumber, config_.serial, padding);
    info.flags = flags();
    info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulMaxPinLen = maximumPin;
    info.ulMinPinLen = minimumPin;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.hardwareVersion = config_.hardware;
    info.firmwareVersion = config_.firmware;
    std::memset(info.utcTime, ' ', sizeof info.utcTime);
}

// Built from the counters in memory. With 10 tries allowed, 10 left sets no counter flag, 9 to 2
// set COUNT_LOW, 1 adds FINAL_TRY, and 0 sets LOCKED alone. A token that allows a single try
// reports its final try from the start.
CK_FLAGS Token::flags() const
{
    CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
    if (!config_.userWrap.empty()) {
        flags |= CKF_USER_PIN_INITIALIZED;
    }
    if (config_.protectedPath) {
        flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    }
    if (config_.userTriesLeft == 0) {
        flags |= CKF_USER_PIN_LOCKED;
    } else if (config_.userTriesLeft == 1) {
        flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
    } else if (config_.userTriesLeft < config_.userMaxTries) {
        flags |= CKF_USER_PIN_COUNT_LOW;
    }
    if (config_.soTriesLeft == 0) {
        flags |= CKF_SO_PIN_LOCKED;
    } else if (config_.soTriesLeft == 1) {
        flags |= CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW;
    } else if (config_.soTriesLeft < config_.soMaxTries) {
        flags |= CKF_SO_PIN_COUNT_LOW;
    }
    return flags;
}

// Writes the whole configuration, not just what changed. Call it under the lock and after
// reloadCounters(), or it puts old counters and wraps over those of another process.
bool Token::saveConfig() const
{
    return RootFolder::writeFile(folder() + "/token.conf", config_.serialize());
}

// Takes over the counters and PIN wraps that another process may have changed; the other settings
// stay as loaded. Parsing goes into a separate object, so a failure leaves config_ as it was. The
// caller must hold the lock.
bool Token::reloadCounters()
{
    std::string text;
    TokenConfig fresh;
    if (!RootFolder::readFile(folder() + "/token.conf", text) || !TokenConfig::parse(text, fresh)) {
        return false;
    }
    config_.userTriesLeft = fresh.userTriesLeft;
    config_.soTriesLeft = fresh.soTriesLeft;
    config_.userWrap = fresh.userWrap;
    config_.soWrap = fresh.soWrap;
    return true;
}

// Checks the PIN by unwrapping the token key. With 3 tries left of 10, a wrong PIN stores 2 and
// the right one stores 10. At 0 the right PIN is refused too, before it is tried.
CK_RV Token::login(CK_USER_TYPE user, const std::string &pin, bool fromPad)
{
    if (user != CKU_USER && user != CKU_SO) {
        return CKR_USER_TYPE_INVALID;
    }
    const FileLock lock(folder() + "/token.lock");
    if (!reloadCounters()) {
        return CKR_DEVICE_ERROR;
    }
    // A reference into config_, so changing it below changes what saveConfig() writes.
    unsigned long &left = user == CKU_SO ? config_.soTriesLeft : config_.userTriesLeft;
    const unsigned long maximum = user == CKU_SO ? config_.soMaxTries : config_.userMaxTries;
    const std::string &wrap = user == CKU_SO ? config_.soWrap : config_.userWrap;
    if (wrap.empty()) {
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    if (left == 0) {
        return CKR_PIN_LOCKED;
    }
    std::string kek;
    // Only a PIN pad takes a login without a PIN; elsewhere it is a wrong try.
    const bool padEntry = fromPad && config_.protectedPath && !config_.padWrap.empty();
    if (padEntry ? !unwrapKey(config_.padWrap, config_.padSecret, kek)
                 : !unwrapKey(wrap, pin, kek)) {
        // The lost try is saved before the answer goes out, so restarting the process does not
        // give it back.
        --left;
        return saveConfig() ? CKR_PIN_INCORRECT : CKR_DEVICE_ERROR;
    }
    // A login with a full counter writes nothing. When the reset cannot be saved, the login fails
    // and the key is wiped.
    if (left != maximum) {
        left = maximum;
        if (!saveConfig()) {
            key_material::wipe(kek);
            return CKR_DEVICE_ERROR;
        }
    }
    key_material::wipe(kek_);
    kek_ = std::move(kek);
    loggedIn_ = user;
    return CKR_OK;
}

CK_RV Token::unlockUser()
{
    if (loggedIn_ != CKU_SO) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    const FileLock lock(folder() + "/token.lock");
    if (!reloadCounters()) {
        return CKR_DEVICE_ERROR;
    }
    // Restores the tries but not the PIN: userWrap is unchanged, so the user goes on with the same
    // PIN.
    config_.userTriesLeft = config_.userMaxTries;
    return saveConfig() ? CKR_OK : CKR_DEVICE_ERROR;
}

void Token::logout()
{
    key_material::wipe(kek_);
    // Being empty is what tells addKeyPair and privateKey that no one is logged in. Objects and
    // their handles stay in the map.
    kek_.clear();
    loggedIn_ = nobody;
}

// Gives the user a new PIN without the old one. This works because the security officer's login
// has put the token key in kek_, and wrapping that same key keeps existing private keys readable.
CK_RV Token::initPin(const std::string &pin)
{
    if (loggedIn_ != CKU_SO) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (!validPin(pin)) {
        return CKR_PIN_LEN_RANGE;
    }
    const FileLock lock(folder() + "/token.lock");
    if (!reloadCounters()) {
        return CKR_DEVICE_ERROR;
    }
    const std::string wrap = wrapKey(kek_, pin);
    if (wrap.empty()) {
        return CKR_DEVICE_ERROR;
    }
    config_.userWrap = wrap;
    config_.userTriesLeft = config_.userMaxTries;
    return saveConfig() ? CKR_OK : CKR_DEVICE_ERROR;
}

// Changes the PIN of the role that is logged in, or the user's when no one is. The old PIN is
// checked as in login: a wrong one costs a try, and a right one fills the counter again. The new
// PIN's length is tested first, so a bad length costs nothing.
CK_RV Token::setPin(const std::string &oldPin, const std::string &newPin)
{
    if (!validPin(newPin)) {
        return CKR_PIN_LEN_RANGE;
    }
    const CK_USER_TYPE user = loggedIn_ == CKU_SO ? CKU_SO : CKU_USER;
    const FileLock lock(folder() + "/token.lock");
    if (!reloadCounters()) {
        return CKR_DEVICE_ERROR;
    }
    unsigned long &left = user == CKU_SO ? config_.soTriesLeft : config_.userTriesLeft;
    const unsigned long maximum = user == CKU_SO ? config_.soMaxTries : config_.userMaxTries;
    std::string &wrap = user == CKU_SO ? config_.soWrap : config_.userWrap;
    if (wrap.empty()) {
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    if (left == 0) {
        return CKR_PIN_LOCKED;
    }
    std::string kek;
    if (!unwrapKey(wrap, oldPin, kek)) {
        --left;
        return saveConfig() ? CKR_PIN_INCORRECT : CKR_DEVICE_ERROR;
    }
    // Wraps the same token key under the new PIN, so kek_ stays valid for a login in progress. The
    // old wrap is replaced only once the new one exists.
    const std::string fresh = wrapKey(kek, newPin);
    key_material::wipe(kek);
    if (fresh.empty()) {
        return CKR_DEVICE_ERROR;
    }
    wrap = fresh;
    left = maximum;
    return saveConfig() ? CKR_OK : CKR_DEVICE_ERROR;
}

std::shared_ptr<TokenObject> Token::object(CK_OBJECT_HANDLE handle) const
{
    const auto found = objects_.find(handle);
    return found != objects_.end() ? found->second : nullptr;
}

bool Token::save(const TokenObject &object) const
{
    // A session object has no name and counts as saved without any file.
    return object.name.empty()
           || RootFolder::writeFile(RootFolder::objectPath(slot_, object.name), object.serialize());
}

// Gives a token object its name and file before its handle, so a failed write leaves the map
// unchanged. It returns 0 on failure, which is no valid handle, as they start at 1.
CK_OBJECT_HANDLE Token::add(std::shared_ptr<TokenObject> object)
{
    if (object->owner == 0) {
        object->name = newObjectName();
        if (object->name.size() != 16 || !save(*object)) {
            return 0;
        }
    }
    const CK_OBJECT_HANDLE handle = nextHandle++;
    objects_[handle] = std::move(object);
    return handle;
}

bool Token::addKeyPair(EVP_PKEY *key,
                       std::shared_ptr<TokenObject> publicKey,
                       std::shared_ptr<TokenObject> privateKey,
                       CK_OBJECT_HANDLE &publicHandle,
                       CK_OBJECT_HANDLE &privateHandle)
{
    if (kek_.empty()) {
        return false;
    }
    std::string der = key_material::privateDer(key);
    privateKey->sealedKey = der.empty() ? std::string() : key_material::seal(kek_, der);
    key_material::wipe(der);
    // Both objects get the public half: the private one so that isKeyOfItsPair can compare it
    // later, the public one for verification.
    privateKey->publicKey = key_material::publicDer(key);
    publicKey->publicKey = privateKey->publicKey;
    if (privateKey->sealedKey.empty() || publicKey->publicKey.empty()) {
        return false;
    }
    privateHandle = add(std::move(privateKey));
    if (privateHandle == 0) {
        return false;
    }
    publicHandle = add(std::move(publicKey));
    if (publicHandle == 0) {
        // Takes the private object back, file included, so that no half of a pair remains.
        destroy(privateHandle);
        return false;
    }
    return true;
}

// The file goes first. If it cannot be removed the object keeps its handle; dropping it from the
// map anyway would let refresh() load it again under a new one. An unknown handle counts as
// success.
bool Token::destroy(CK_OBJECT_HANDLE handle)
{
    const auto found = objects_.find(handle);
    if (found == objects_.end()) {
        return true;
    }
    if (!found->second->name.empty()
        && !RootFolder::removeFile(RootFolder::objectPath(slot_, found->second->name))) {
        return false;
    }
    objects_.erase(found);
    return true;
}

// Must not be called with 0, the owner of token objects: it would drop them from memory while
// their files remain.
void Token::dropSessionObjects(CK_SESSION_HANDLE session)
{
    for (auto it = objects_.begin(); it != objects_.end();) {
        it = it->second->owner == session ? objects_.erase(it) : std::next(it);
    }
}

// Opens the sealed key with the token key and checks that it belongs to the object. Every failure
// gives null, be it a missing login, a seal that does not open or a key of another pair, and
// signInit's caller then sees a device error.
Pkey Token::privateKey(const TokenObject &object) const
{
    if (kek_.empty() || object.sealedKey.empty()) {
        return nullptr;
    }
    std::string der;
    if (!key_material::open(kek_, object.sealedKey, der)) {
        return nullptr;
    }
    Pkey key = key_material::privateFromDer(der);
    key_material::wipe(der);
    if (!key || !isKeyOfItsPair(object, key_material::publicDer(key.get()))) {
        return nullptr;
    }
    return key;
}

bool Token::isKeyOfItsPair(const TokenObject &object, const std::string &publicDer) const
{
    // A private key object keeps its public half, and its pair's public key object shares its
    // CKA_ID: a sealed key of another pair under either signs for nobody.
    if (!object.publicKey.empty() && object.publicKey != publicDer) {
        return false;
    }
    const auto id = object.attributes.find(CKA_ID);
    // Records that a public key with the same CKA_ID was seen but did not match. If one of two
    // such keys matches, the answer is true; if one exists and does not match, false; if none
    // exists, or the object has no CKA_ID, true.
    bool paired = false;
    for (const auto &entry : objects_) {
        const TokenObject &other = *entry.second;
        if (other.number(CKA_CLASS) != CKO_PUBLIC_KEY || other.publicKey.empty()
            || id == object.attributes.end()) {
            continue;
        }
        const auto otherId = other.attributes.find(CKA_ID);
        if (otherId == other.attributes.end() || otherId->second != id->second) {
            continue;
        }
        if (other.publicKey == publicDer) {
            return true;
        }
        paired = true;
    }
    return !paired;
}

// Brings the map in line with the folder in two passes: objects whose file is gone are dropped,
// then files not yet known are loaded. Known files are not read again, so their handles stay the
// same and changed content is not noticed.
void Token::refresh()
{
    const auto names = RootFolder::objectNames(slot_);
    const std::set<std::string> present(names.begin(), names.end());
    std::set<std::string> known;
    for (auto it = objects_.begin(); it != objects_.end();) {
        const std::string &name = it->second->name;
        // Session objects have an empty name and no file, so they must not be taken for deleted
        // ones.
        if (!name.empty() && present.count(name) == 0) {
            it = objects_.erase(it);
            continue;
        }
        known.insert(name);
        ++it;
    }
    for (const auto &name : names) {
        if (known.count(name) != 0) {
            continue;
        }
        std::string bytes;
        auto object = std::make_shared<TokenObject>();
        // A file that cannot be read or parsed is skipped without stopping the rest; it stays
        // unknown, so the next refresh tries it again.
        if (RootFolder::readFile(RootFolder::objectPath(slot_, name), bytes)
            && TokenObject::parse(bytes, *object)) {
            object->name = name;
            objects_[nextHandle++] = std::move(object);
        }
    }
}

} // namespace orvalen::plugin::softtoken
