/*
 * Wraps a PKCS #11 module for the tests: loads it at run time, opens sessions on it, and turns the
 * C calling pattern of asking for a size and then reading into functions that return strings and
 * vectors. Calls go through the function table obtained from C_GetFunctionList. Most helpers
 * report a failed call to GoogleTest themselves, while login hands back the raw code so that tests
 * can expect refusals. The attribute builders only borrow the values they are given.
 */
#include "pkcs11_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include <dlfcn.h>

namespace orvalen::plugin::softtoken::testing {

namespace {

// Attributes hold a pointer to their value, so boolAttribute needs two objects that last as long
// as the program.
const CK_BBOOL trueValue = CK_TRUE;
const CK_BBOOL falseValue = CK_FALSE;

} // namespace

// functions_ is set only once C_Initialize has succeeded. An early return therefore leaves the
// destructor with the library to close but nothing to finalize.
Pkcs11Library::Pkcs11Library(const std::string &path)
    : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    if (handle_ == nullptr) {
        ADD_FAILURE() << "dlopen " << path << ": " << ::dlerror();
        return;
    }
    // This is the only symbol looked up by name. RTLD_LOCAL keeps the module's C_ functions from
    // being used to resolve symbols in libraries loaded later.
    auto *getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        ADD_FAILURE() << "no C_GetFunctionList in " << path;
        return;
    }
    CK_FUNCTION_LIST *functions = nullptr;
    if (getFunctionList(&functions) != CKR_OK || functions == nullptr) {
        ADD_FAILURE() << "C_GetFunctionList failed";
        return;
    }
    const CK_RV rv = functions->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        ADD_FAILURE() << "C_Initialize: 0x" << std::hex << rv;
        return;
    }
    functions_ = functions;
}

// For tests that examine C_Initialize itself: its result goes to the caller and is not a test
// failure, while failing to load the module still is. The result is preset to an error, so it
// never reads as success when loading stops early.
Pkcs11Library::Pkcs11Library(const std::string &path,
                             CK_C_INITIALIZE_ARGS *arguments,
                             CK_RV &initialized)
    : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    initialized = CKR_GENERAL_ERROR;
    auto *getFunctionList =
        handle_ != nullptr
            ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"))
            : nullptr;
    CK_FUNCTION_LIST *functions = nullptr;
    if (getFunctionList == nullptr || getFunctionList(&functions) != CKR_OK
        || functions == nullptr) {
        ADD_FAILURE() << "cannot load " << path;
        return;
    }
    initialized = functions->C_Initialize(arguments);
    if (initialized == CKR_OK) {
        functions_ = functions;
    }
}

// The order matters: the function table and its code belong to the loaded module, so C_Finalize
// has to run before dlclose.
Pkcs11Library::~Pkcs11Library()
{
    if (functions_ != nullptr) {
        functions_->C_Finalize(nullptr);
    }
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

// Finalizes and initializes without unloading, so functions_ stays valid but session and object
// handles from before do not. A failed ASSERT leaves only this function, and the calling test goes
// on.
void Pkcs11Library::restart()
{
    ASSERT_EQ(functions_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(functions_->C_Initialize(nullptr), CKR_OK);
}

std::vector<CK_SLOT_ID> Pkcs11Library::slots() const
{
    CK_ULONG count = 0;
    EXPECT_EQ(functions_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(functions_->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    // The second call writes the number it really filled in, which can be lower than the first if
    // a token has gone in between.
    slots.resize(count);
    return slots;
}

// Token labels are padded with blanks to a fixed width, so they are trimmed before comparing. The
// first match wins, and slots whose token info cannot be read are passed over.
CK_SLOT_ID Pkcs11Library::slotLabelled(const std::string &label) const
{
    for (const CK_SLOT_ID slot : slots()) {
        CK_TOKEN_INFO info{};
        if (functions_->C_GetTokenInfo(slot, &info) == CKR_OK
            && trimmed(info.label, sizeof info.label) == label) {
            return slot;
        }
    }
    ADD_FAILURE() << "no token labelled " << label;
    return CK_UNAVAILABLE_INFORMATION;
}

Pkcs11Session::Pkcs11Session(const Pkcs11Library &library, CK_SLOT_ID slot, bool readWrite)
    : functions_(library.functions())
{
    // PKCS #11 requires CKF_SERIAL_SESSION on every session; only the read-write bit is a choice.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    EXPECT_EQ(functions_->C_OpenSession(slot, flags, nullptr, nullptr, &handle_), CKR_OK);
}

Pkcs11Session::~Pkcs11Session()
{
    // 0 is never a valid session handle, so it marks a session that did not open. The result of
    // closing is ignored.
    if (handle_ != 0) {
        functions_->C_CloseSession(handle_);
    }
}

CK_RV Pkcs11Session::login(const std::string &pin, CK_USER_TYPE user) const
{
    // C_Login takes a non-const pointer, hence the copy. An empty string still gives a non-null
    // pointer with length 0, so a null PIN has to be passed by calling C_Login directly.
    std::string copy = pin;
    return functions_->C_Login(
        handle_, user, reinterpret_cast<CK_UTF8CHAR *>(copy.data()), copy.size());
}

std::vector<CK_OBJECT_HANDLE> Pkcs11Session::find(std::vector<CK_ATTRIBUTE> attributes) const
{
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(functions_->C_FindObjectsInit(handle_, attributes.data(), attributes.size()), CKR_OK);
    CK_OBJECT_HANDLE batch[4];
    CK_ULONG count = 0;
    // A full batch means there may be more. Six matches arrive as 4 and 2; exactly four arrive as
    // 4 and then 0.
    do {
        EXPECT_EQ(functions_->C_FindObjects(handle_, batch, 4, &count), CKR_OK);
        found.insert(found.end(), batch, batch + count);
    } while (count == 4);
    // A session can have only one search active, so the next find would fail at C_FindObjectsInit
    // without this.
    EXPECT_EQ(functions_->C_FindObjectsFinal(handle_), CKR_OK);
    return found;
}

// The first call, with a null buffer, only learns the length. If it fails, the test is marked as
// failed and an empty string comes back, the same value as for an attribute that is present but
// empty.
std::string Pkcs11Session::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
{
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    const CK_RV first = functions_->C_GetAttributeValue(handle_, object, &attribute, 1);
    EXPECT_EQ(first, CKR_OK) << "attribute 0x" << std::hex << type;
    if (first != CKR_OK) {
        return {};
    }
    std::string value(attribute.ulValueLen, '\0');
    attribute.pValue = value.data();
    EXPECT_EQ(functions_->C_GetAttributeValue(handle_, object, &attribute, 1), CKR_OK);
    EXPECT_EQ(attribute.ulValueLen, value.size());
    return value;
}

std::string Pkcs11Session::digest(CK_MECHANISM_TYPE type, const std::string &data) const
{
    CK_MECHANISM mechanism{type, nullptr, 0};
    EXPECT_EQ(functions_->C_DigestInit(handle_, &mechanism), CKR_OK);
    std::string input = data;
    CK_ULONG length = 0;
    // Asking for the length with a null buffer does not end the operation, so the second call
    // needs no new C_DigestInit.
    EXPECT_EQ(
        functions_->C_Digest(
            handle_, reinterpret_cast<CK_BYTE *>(input.data()), input.size(), nullptr, &length),
        CKR_OK);
    std::string out(length, '\0');
    EXPECT_EQ(functions_->C_Digest(handle_,
                                   reinterpret_cast<CK_BYTE *>(input.data()),
                                   input.size(),
                                   reinterpret_cast<CK_BYTE *>(out.data()),
                                   &length),
              CKR_OK);
    // The length from the first call may be an upper bound, so the string is cut to what was
    // written.
    out.resize(length);
    return out;
}

// Follows the same steps as digest, with a key. The data goes to the mechanism unchanged, so for
// CKM_GOSTR3410 the caller passes the hash and not the message.
std::string
Pkcs11Session::sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const std::string &data) const
{
    CK_MECHANISM mechanism{type, nullptr, 0};
    EXPECT_EQ(functions_->C_SignInit(handle_, &mechanism, key), CKR_OK);
    std::string input = data;
    CK_ULONG length = 0;
    EXPECT_EQ(
        functions_->C_Sign(
            handle_, reinterpret_cast<CK_BYTE *>(input.data()), input.size(), nullptr, &length),
        CKR_OK);
    std::string out(length, '\0');
    EXPECT_EQ(functions_->C_Sign(handle_,
                                 reinterpret_cast<CK_BYTE *>(input.data()),
                                 input.size(),
                                 reinterpret_cast<CK_BYTE *>(out.data()),
                                 &length),
              CKR_OK);
    out.resize(length);
    return out;
}

// Stores the address of value, which therefore has to outlive the attribute. The const_cast is
// needed because pValue is a plain void pointer, used for reading and writing alike.
CK_ATTRIBUTE ulongAttribute(CK_ATTRIBUTE_TYPE type, const CK_ULONG &value)
{
    return {type, const_cast<CK_ULONG *>(&value), sizeof(CK_ULONG)};
}

CK_ATTRIBUTE boolAttribute(CK_ATTRIBUTE_TYPE type, bool value)
{
    return {type, const_cast<CK_BBOOL *>(value ? &trueValue : &falseValue), sizeof(CK_BBOOL)};
}

CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, const std::string &value)
{
    return {type, const_cast<char *>(value.data()), value.size()};
}

// Without this overload a literal would become a temporary string and leave a dangling pointer.
// strlen stops at the first zero byte, so binary data containing zeros needs the std::string
// version.
CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, const char *literal)
{
    return {type, const_cast<char *>(literal), std::strlen(literal)};
}

CK_ULONG ulongOf(const std::string &bytes)
{
    CK_ULONG value = 0;
    EXPECT_EQ(bytes.size(), sizeof value);
    // Copies at most the bytes present, so a short input is not read past its end, and the size
    // check above reports it. The bytes are taken in the machine's own order, as the module wrote
    // them.
    bytes.copy(reinterpret_cast<char *>(&value), sizeof value);
    return value;
}

// These fields are padded with blanks and have no terminating zero, so the size must be passed in.
// For "pad" followed by blanks, the last other character is at index 2 and the first 3 are kept; a
// field of blanks gives an empty string.
std::string trimmed(const unsigned char *field, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(field), size);
    const auto end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

} // namespace orvalen::plugin::softtoken::testing
