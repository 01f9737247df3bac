/*
 * Turns caller-supplied PKCS#11 templates into checked attribute maps and builds token objects
 * from them. A raw template first goes through `read`, which pins the length of flag and number
 * values, because the later functions decode them without checking again. Creating an object and
 * creating a key pair follow one pattern: defaults are written first, then `overlay` puts the
 * caller's permitted values on top. For key pairs the result is finally compared with the
 * generated key. When a function fails, its outputs may be partly filled, so the caller has to
 * discard them. Two plain lookups at the end classify attributes as secret or changeable.
 */
#include "object_templates.h"

#include <set>

namespace orvalen::plugin::softtoken::object_templates {

namespace {

// `read` demands exactly one byte for the types listed here. A type in neither this set nor
// `numbers` is copied at whatever length the caller gave, so a new boolean attribute has to be
// added here to get its length checked.
const std::set<CK_ATTRIBUTE_TYPE> &booleans()
{
    static const std::set<CK_ATTRIBUTE_TYPE> types{CKA_TOKEN,
                                                   CKA_PRIVATE,
                                                   CKA_MODIFIABLE,
                                                   CKA_SENSITIVE,
                                                   CKA_ENCRYPT,
                                                   CKA_DECRYPT,
                                                   CKA_WRAP,
                                                   CKA_UNWRAP,
                                                   CKA_SIGN,
                                                   CKA_SIGN_RECOVER,
                                                   CKA_VERIFY,
                                                   CKA_VERIFY_RECOVER,
                                                   CKA_DERIVE,
                                                   CKA_EXTRACTABLE,
                                                   CKA_LOCAL,
                                                   CKA_NEVER_EXTRACTABLE,
                                                   CKA_ALWAYS_SENSITIVE,
                                                   CKA_TRUSTED,
                                                   CKA_ALWAYS_AUTHENTICATE,
                                                   CKA_COPYABLE,
                                                   CKA_DESTROYABLE,
                                                   CKA_WRAP_WITH_TRUSTED};
    return types;
}

// The counterpart of `booleans` for CK_ULONG values. `numberOf` depends on it: the class and the
// modulus size are decoded from bytes whose length was checked only through this set.
const std::set<CK_ATTRIBUTE_TYPE> &numbers()
{
    static const std::set<CK_ATTRIBUTE_TYPE> types{CKA_CLASS,
                                                   CKA_KEY_TYPE,
                                                   CKA_CERTIFICATE_TYPE,
                                                   CKA_MODULUS_BITS,
                                                   CKA_CERTIFICATE_CATEGORY,
                                                   CKA_KEY_GEN_MECHANISM,
                                                   CKA_JAVA_MIDP_SECURITY_DOMAIN,
                                                   CKA_NAME_HASH_ALGORITHM};
    return types;
}

// Keeps the value in the machine's own byte order and width, the same form in which a caller
// passes a CK_ULONG. That lets `overlay` compare a stored default with a template value byte by
// byte.
std::string number(CK_ULONG value)
{
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

CK_ULONG numberOf(const std::string &bytes)
{
    // Starting from zero matters because `copy` takes at most sizeof value bytes and may take
    // fewer: a shorter string leaves the remaining bytes zero, a longer one is cut off.
    CK_ULONG value = 0;
    bytes.copy(reinterpret_cast<char *>(&value), sizeof value);
    return value;
}

std::string flag(bool value)
{
    // The arguments are a count and a character, so this is one byte holding 1 or 0, which is the
    // length `read` requires of a CK_BBOOL.
    return std::string(1, value ? CK_TRUE : CK_FALSE);
}

/// Copies the template's values of the allowed types over the defaults; any other type is
/// refused.
CK_RV overlay(const Attributes &attributes,
              const std::set<CK_ATTRIBUTE_TYPE> &allowed,
              TokenObject &object)
{
    // Stops at the first refusal, with the values of lower-numbered types already copied into the
    // object.
    for (const auto &[type, value] : attributes) {
        if (allowed.count(type) == 0) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        // These three types say what the object is, so a template may repeat them but not alter
        // them. For example, a certificate template with a CKA_CERTIFICATE_TYPE other than
        // CKC_X_509 ends here. The lookup inserts an empty value where the object has no default,
        // and that differs from a real value too.
        if ((type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_CERTIFICATE_TYPE)
            && object.attributes[type] != value) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        object.attributes[type] = value;
    }
    return CKR_OK;
}

} // namespace

CK_RV read(const CK_ATTRIBUTE *attributes, CK_ULONG count, Attributes &out)
{
    // A null array is accepted only with a count of zero, which gives an empty map and CKR_OK.
    if (attributes == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    out.clear();
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &attribute = attributes[i];
        // A null value with length zero is a legitimate empty attribute; with any other length
        // there would be nothing to read from.
        if (attribute.pValue == nullptr && attribute.ulValueLen != 0) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // Types found in neither set skip this test, since strings, identifiers and big integers
        // vary in length.
        if ((booleans().count(attribute.type) && attribute.ulValueLen != sizeof(CK_BBOOL))
            || (numbers().count(attribute.type) && attribute.ulValueLen != sizeof(CK_ULONG))) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // The explicit length keeps zero bytes inside binary values, and the copy makes the map
        // independent of the caller's memory.
        const std::string value(static_cast<const char *>(attribute.pValue), attribute.ulValueLen);
        // `emplace` leaves an existing entry alone and reports it, so a type given twice is
        // refused even if both values are equal.
        if (!out.emplace(attribute.type, value).second) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    return CKR_OK;
}

// Expects attributes that have passed `read`. The object's previous attributes are replaced as
// soon as a class is present, before that class is known to be supported.
CK_RV newObject(const Attributes &attributes, TokenObject &object)
{
    const auto classValue = attributes.find(CKA_CLASS);
    if (classValue == attributes.end()) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    const CK_OBJECT_CLASS objectClass = numberOf(classValue->second);
    // Defaults for both supported classes: without a template value the object is a public,
    // modifiable session object with an empty label.
    object.attributes = {{CKA_CLASS, classValue->second},
                         {CKA_TOKEN, flag(false)},
                         {CKA_PRIVATE, flag(false)},
                         {CKA_MODIFIABLE, flag(true)},
                         {CKA_LABEL, {}}};
    // A data object needs nothing but its class; the application, identifier and value default to
    // empty so that they exist even when the template leaves them out.
    if (objectClass == CKO_DATA) {
        object.attributes[CKA_APPLICATION] = {};
        object.attributes[CKA_OBJECT_ID] = {};
        object.attributes[CKA_VALUE] = {};
        return overlay(attributes,
                       {CKA_CLASS,
                        CKA_TOKEN,
                        CKA_PRIVATE,
                        CKA_MODIFIABLE,
                        CKA_LABEL,
                        CKA_APPLICATION,
                        CKA_OBJECT_ID,
                        CKA_VALUE},
                       object);
    }
    // Only data objects and certificates can be made this way. A template asking for a key class
    // ends here.
    if (objectClass != CKO_CERTIFICATE) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const auto value = attributes.find(CKA_VALUE);
    if (value == attributes.end()) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // The certificate is parsed before its other defaults are set, so a value that does not yield
    // these three fields is refused whatever else the template says.
    std::string subject;
    std::string issuer;
    std::string serial;
    if (!key_material::certificateFields(value->second, subject, issuer, serial)) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The only certificate type offered. Because it is set before the overlay, a template that
    // names another type is caught as inconsistent.
    object.attributes[CKA_CERTIFICATE_TYPE] = number(CKC_X_509);
    object.attributes[CKA_ID] = {};
    object.attributes[CKA_SUBJECT] = subject;
    object.attributes[CKA_ISSUER] = issuer;
    object.attributes[CKA_SERIAL_NUMBER] = serial;
    object.attributes[CKA_TRUSTED] = flag(false);
    object.attributes[CKA_CERTIFICATE_CATEGORY] = number(0);
    object.attributes[CKA_START_DATE] = {};
    object.attributes[CKA_END_DATE] = {};
    // CKA_VALUE gets no default above; it reaches the object through this overlay, and its
    // presence was checked earlier. Template values for subject, issuer and serial number replace
    // the parsed ones without being compared with them.
    return overlay(attributes,
                   {CKA_CLASS,
                    CKA_TOKEN,
                    CKA_PRIVATE,
                    CKA_MODIFIABLE,
                    CKA_LABEL,
                    CKA_ID,
                    CKA_CERTIFICATE_TYPE,
                    CKA_VALUE,
                    CKA_SUBJECT,
                    CKA_ISSUER,
                    CKA_SERIAL_NUMBER,
                    CKA_TRUSTED,
                    CKA_CERTIFICATE_CATEGORY,
                    CKA_START_DATE,
                    CKA_END_DATE},
                   object);
}

// Builds each object in three layers: the common defaults, then the attributes read from the key,
// then the settings of the object's class. Both objects are overwritten completely. The mechanism
// matters only for a generated key; for an imported one CKA_KEY_GEN_MECHANISM becomes
// CK_UNAVAILABLE_INFORMATION.
void describeKeyPair(EVP_PKEY *key,
                     bool generated,
                     CK_MECHANISM_TYPE mechanism,
                     TokenObject &publicKey,
                     TokenObject &privateKey)
{
    const Attributes described = key_material::publicAttributes(key);
    const bool rsa = key_material::kindOf(key) == KeyKind::Rsa;
    const Attributes common{
        {CKA_TOKEN, flag(true)},
        {CKA_MODIFIABLE, flag(true)},
        {CKA_LABEL, {}},
        {CKA_ID, {}},
        {CKA_SUBJECT, {}},
        {CKA_START_DATE, {}},
        {CKA_END_DATE, {}},
        {CKA_DERIVE, flag(false)},
        {CKA_LOCAL, flag(generated)},
        {CKA_KEY_GEN_MECHANISM, number(generated ? mechanism : CK_UNAVAILABLE_INFORMATION)}};
    publicKey.attributes = common;
    // `insert` skips types that are already there, so a common default wins over a described
    // attribute of the same type. The assignments that follow do overwrite.
    publicKey.attributes.insert(described.begin(), described.end());
    publicKey.attributes[CKA_CLASS] = number(CKO_PUBLIC_KEY);
    publicKey.attributes[CKA_PRIVATE] = flag(false);
    publicKey.attributes[CKA_VERIFY] = flag(true);
    publicKey.attributes[CKA_VERIFY_RECOVER] = flag(false);
    publicKey.attributes[CKA_ENCRYPT] = flag(false);
    publicKey.attributes[CKA_WRAP] = flag(false);
    publicKey.attributes[CKA_TRUSTED] = flag(false);

    privateKey.attributes = common;
    // The private object starts from the public attributes, so both halves carry the same key
    // parameters; what does not belong on the private side is erased next.
    privateKey.attributes.insert(described.begin(), described.end());
    // The private key's value is the secret, not the public point.
    privateKey.attributes.erase(CKA_VALUE);
    if (rsa) {
        privateKey.attributes.erase(CKA_MODULUS_BITS);
    }
    privateKey.attributes[CKA_CLASS] = number(CKO_PRIVATE_KEY);
    privateKey.attributes[CKA_PRIVATE] = flag(true);
    privateKey.attributes[CKA_SENSITIVE] = flag(true);
    privateKey.attributes[CKA_ALWAYS_SENSITIVE] = flag(true);
    privateKey.attributes[CKA_EXTRACTABLE] = flag(false);
    // True only for a key generated here, since an imported one has already existed outside the
    // token.
    privateKey.attributes[CKA_NEVER_EXTRACTABLE] = flag(generated);
    privateKey.attributes[CKA_SIGN] = flag(true);
    privateKey.attributes[CKA_SIGN_RECOVER] = flag(false);
    privateKey.attributes[CKA_DECRYPT] = flag(false);
    privateKey.attributes[CKA_UNWRAP] = flag(false);
    privateKey.attributes[CKA_ALWAYS_AUTHENTICATE] = flag(false);
}

// Generates the key first, describes it, and only then applies the templates. `key` is therefore
// already set when a later template check fails, so the caller must go by the result and not by
// whether `key` is empty.
CK_RV newKeyPair(CK_MECHANISM_TYPE mechanism,
                 const Attributes &publicTemplate,
                 const Attributes &privateTemplate,
                 Pkey &key,
                 TokenObject &publicKey,
                 TokenObject &privateKey)
{
    // Looks in the public template first and then in the private one, so a parameter set given in
    // either is used. If the two differ, the public one generates the key and the comparison near
    // the end refuses the pair.
    const auto find = [&](CK_ATTRIBUTE_TYPE type) -> const std::string * {
        for (const Attributes *attributes : {&publicTemplate, &privateTemplate}) {
            const auto found = attributes->find(type);
            if (found != attributes->end()) {
                return &found->second;
            }
        }
        return nullptr;
    };
    switch (mechanism) {
    case CKM_GOSTR3410_KEY_PAIR_GEN:
    case CKM_GOSTR3410_512_KEY_PAIR_GEN: {
        const std::string *paramset = find(CKA_GOSTR3410_PARAMS);
        key = key_material::generateGost(mechanism == CKM_GOSTR3410_KEY_PAIR_GEN ? KeyKind::Gost256
                                                                                 : KeyKind::Gost512,
                                         paramset != nullptr ? *paramset : std::string());
        if (!key) {
            // The failure is blamed on the parameter set only when the caller named one; without
            // it there is no template value to blame.
            return paramset != nullptr ? CKR_DOMAIN_PARAMS_INVALID : CKR_DEVICE_ERROR;
        }
        break;
    }
    case CKM_RSA_PKCS_KEY_PAIR_GEN: {
        const auto bits = publicTemplate.find(CKA_MODULUS_BITS);
        if (bits == publicTemplate.end()) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        const CK_ULONG size = numberOf(bits->second);
        // Both limits are inclusive: 1024 and 4096 pass, 1023 and 4097 do not.
        if (size < 1024 || size > 4096) {
            return CKR_KEY_SIZE_RANGE;
        }
        const auto exponent = publicTemplate.find(CKA_PUBLIC_EXPONENT);
        // Without an exponent in the template an empty string is handed on, leaving the choice to
        // the generator.
        key = key_material::generateRsa(
            size, exponent != publicTemplate.end() ? exponent->second : std::string());
        if (!key) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        break;
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
    // Must run before the overlays, because it replaces all attributes of both objects and would
    // wipe out the caller's values.
    describeKeyPair(key.get(), true, mechanism, publicKey, privateKey);
    // Attributes such as CKA_LOCAL and CKA_KEY_GEN_MECHANISM are left out on purpose of every
    // allowed set: they state facts about the key, so a template that contains them is refused.
    const std::set<CK_ATTRIBUTE_TYPE> common{CKA_CLASS,
                                             CKA_KEY_TYPE,
                                             CKA_TOKEN,
                                             CKA_PRIVATE,
                                             CKA_MODIFIABLE,
                                             CKA_LABEL,
                                             CKA_ID,
                                             CKA_SUBJECT,
                                             CKA_START_DATE,
                                             CKA_END_DATE,
                                             CKA_DERIVE};
    std::set<CK_ATTRIBUTE_TYPE> publicAllowed = common;
    if (key_material::kindOf(key.get()) != KeyKind::Rsa) {
        // The parameter sets are checked against the generated key below; the digest set is
        // the caller's to choose.
        publicAllowed.insert({CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS});
    }
    publicAllowed.insert({CKA_VERIFY,
                          CKA_VERIFY_RECOVER,
                          CKA_ENCRYPT,
                          CKA_WRAP,
                          CKA_TRUSTED,
                          CKA_MODULUS_BITS,
                          CKA_PUBLIC_EXPONENT});
    std::set<CK_ATTRIBUTE_TYPE> privateAllowed = common;
    if (key_material::kindOf(key.get()) != KeyKind::Rsa) {
        privateAllowed.insert({CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS});
    }
    privateAllowed.insert(
        {CKA_SIGN, CKA_SIGN_RECOVER, CKA_DECRYPT, CKA_UNWRAP, CKA_SENSITIVE, CKA_EXTRACTABLE});
    // An absent attribute reads as an empty string, so one comparison below covers both key kinds.
    // With a GOST key the remembered modulus size is empty, and a template that supplies
    // CKA_MODULUS_BITS no longer matches.
    const auto valueOf = [](const TokenObject &object, CK_ATTRIBUTE_TYPE type) {
        const auto found = object.attributes.find(type);
        return found != object.attributes.end() ? found->second : std::string();
    };
    // Remembered before the overlays, which may replace these values. Taken afterwards, they would
    // be the caller's own values and the comparison would prove nothing.
    const std::string paramset = valueOf(publicKey, CKA_GOSTR3410_PARAMS);
    const std::string exponent = valueOf(publicKey, CKA_PUBLIC_EXPONENT);
    const std::string bits = valueOf(publicKey, CKA_MODULUS_BITS);
    if (const CK_RV rv = overlay(publicTemplate, publicAllowed, publicKey); rv != CKR_OK) {
        return rv;
    }
    if (const CK_RV rv = overlay(privateTemplate, privateAllowed, privateKey); rv != CKR_OK) {
        return rv;
    }
    // What the key is made of cannot be other than what was generated.
    if (valueOf(publicKey, CKA_GOSTR3410_PARAMS) != paramset
        || valueOf(privateKey, CKA_GOSTR3410_PARAMS) != paramset
        || valueOf(publicKey, CKA_PUBLIC_EXPONENT) != exponent
        || valueOf(publicKey, CKA_MODULUS_BITS) != bits) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // Keys never leave the token.
    if (!privateKey.flag(CKA_SENSITIVE) || privateKey.flag(CKA_EXTRACTABLE)) {
        // The overlay accepts both flags, so a private template with CKA_EXTRACTABLE true gets
        // this far and is refused here; stating the defaults explicitly is fine.
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

bool isSensitive(const TokenObject &object, CK_ATTRIBUTE_TYPE type)
{
    // The class decides first, because CKA_VALUE is secret only in a private key: in a certificate
    // it is the certificate, and in a public key the public point.
    if (object.number(CKA_CLASS) != CKO_PRIVATE_KEY) {
        return false;
    }
    switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
        return true;
    default:
        return false;
    }
}

// A list of what is permitted, so a type not named here is fixed once the object exists, including
// flags and CKA_VALUE.
bool isChangeable(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_LABEL:
    case CKA_ID:
    case CKA_SUBJECT:
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_APPLICATION:
        return true;
    default:
        return false;
    }
}

} // namespace orvalen::plugin::softtoken::object_templates
