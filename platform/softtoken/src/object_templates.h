#pragma once

#include "key_material.h"
#include "token_object.h"

#include <map>
#include <string>

namespace orvalen::plugin::softtoken::object_templates {

using Attributes = std::map<CK_ATTRIBUTE_TYPE, std::string>;

/// Copies a caller's template, checking that CK_BBOOL values are one byte and CK_ULONG values
/// sizeof(CK_ULONG) bytes (CKR_ATTRIBUTE_VALUE_INVALID) and that no type repeats
/// (CKR_TEMPLATE_INCONSISTENT).
CK_RV read(const CK_ATTRIBUTE *attributes, CK_ULONG count, Attributes &out);

/// An X.509 certificate or a data object for C_CreateObject, with the defaults of its class;
/// the subject, issuer and serial number of a certificate come from its value when the
/// template has none.
CK_RV newObject(const Attributes &attributes, TokenObject &object);

/// A new key pair for C_GenerateKeyPair, from the mechanism and both templates.
CK_RV newKeyPair(CK_MECHANISM_TYPE mechanism,
                 const Attributes &publicTemplate,
                 const Attributes &privateTemplate,
                 Pkey &key,
                 TokenObject &publicKey,
                 TokenObject &privateKey);

/// The two objects of a key pair (token objects, private key private, empty identifier and
/// label) for an imported or generated key.
void describeKeyPair(EVP_PKEY *key,
                     bool generated,
                     CK_MECHANISM_TYPE mechanism,
                     TokenObject &publicKey,
                     TokenObject &privateKey);

/// Whether an attribute of an object never leaves the token (the private parts of a key).
bool isSensitive(const TokenObject &object, CK_ATTRIBUTE_TYPE type);

/// Whether C_SetAttributeValue may change an attribute.
bool isChangeable(CK_ATTRIBUTE_TYPE type);

} // namespace orvalen::plugin::softtoken::object_templates
