#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace orvalen::plugin::softtoken::testing {

/// A PKCS#11 library loaded the way a client loads a vendor library: dlopen by absolute
/// path, C_GetFunctionList, C_Initialize; finalised and closed with the object.
class Pkcs11Library final
{
public:
    /// Loads and initialises; a failure is a failed test (check `loaded()`).
    explicit Pkcs11Library(const std::string &path);
    /// Loads and calls C_Initialize with `arguments`, handing its result back in `initialized`
    /// (an injected failure is no test failure); usable only after CKR_OK.
    Pkcs11Library(const std::string &path, CK_C_INITIALIZE_ARGS *arguments, CK_RV &initialized);
    ~Pkcs11Library();

    Pkcs11Library(const Pkcs11Library &) = delete;
    Pkcs11Library &operator=(const Pkcs11Library &) = delete;

    bool loaded() const { return functions_ != nullptr; }

    CK_FUNCTION_LIST *operator->() const { return functions_; }

    CK_FUNCTION_LIST *functions() const { return functions_; }

    void *handle() const { return handle_; }

    /// C_Finalize and C_Initialize again, as a client that restarts.
    void restart();

    std::vector<CK_SLOT_ID> slots() const;

    /// The slot whose token has this label, whatever order the library lists its slots in;
    /// a failed test and CK_UNAVAILABLE_INFORMATION when no token has it.
    CK_SLOT_ID slotLabelled(const std::string &label) const;

private:
    void *handle_ = nullptr;
    CK_FUNCTION_LIST *functions_ = nullptr;
};

/// An open session, closed with the object.
class Pkcs11Session final
{
public:
    Pkcs11Session(const Pkcs11Library &library, CK_SLOT_ID slot, bool readWrite = true);
    ~Pkcs11Session();

    Pkcs11Session(const Pkcs11Session &) = delete;
    Pkcs11Session &operator=(const Pkcs11Session &) = delete;

    CK_SESSION_HANDLE handle() const { return handle_; }

    CK_FUNCTION_LIST *operator->() const { return functions_; }

    CK_RV login(const std::string &pin, CK_USER_TYPE user = CKU_USER) const;

    /// Every object that matches a template (C_FindObjectsInit/C_FindObjects/Final).
    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> attributes) const;

    /// One attribute read size first, then data; empty and a failed test when it is refused.
    std::string attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

    /// A digest through C_DigestInit/C_Digest (size first, then data).
    std::string digest(CK_MECHANISM_TYPE mechanism, const std::string &data) const;

    /// A signature through C_SignInit/C_Sign (size first, then data).
    std::string
    sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const std::string &data) const;

private:
    CK_FUNCTION_LIST *functions_;
    CK_SESSION_HANDLE handle_ = 0;
};

/// Template helpers: values that live as long as the test's statics.
CK_ATTRIBUTE ulongAttribute(CK_ATTRIBUTE_TYPE type, const CK_ULONG &value);
CK_ATTRIBUTE boolAttribute(CK_ATTRIBUTE_TYPE type, bool value);
CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, const std::string &value);
/// A text literal (without its terminating zero).
CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, const char *literal);
/// A temporary would leave the attribute pointing at freed memory.
CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, std::string &&value) = delete;

/// A CK_ULONG read back from attribute bytes.
CK_ULONG ulongOf(const std::string &bytes);

/// A blank-padded CK_*_INFO text field without its padding.
std::string trimmed(const unsigned char *field, std::size_t size);

} // namespace orvalen::plugin::softtoken::testing
