#pragma once

#include "session/ihandler.h"

#include <boost/weak_ptr.hpp>

#include <functional>

namespace orvalen::plugin::module {

class Module;

// The method functions, one source file per group. Each group adds its entries to the
// registry; the functions keep a pointer to the module and read its session on each call.

/// providers, tokens, certificates, certificateFields.
void addListingMethods(IHandler::MethodRegistry &registry, const Module &module);

/// hash.
void addHashMethods(IHandler::MethodRegistry &registry, const Module &module);

/// normalize.
void addXmlMethods(IHandler::MethodRegistry &registry, const Module &module);

/// signature, signatureV2, verifySignature.
void addSignatureMethods(IHandler::MethodRegistry &registry, const Module &module);

/// certificateRequest.
void addRequestMethods(IHandler::MethodRegistry &registry, const Module &module);

/// The methods whose operations are not here yet: each answers "method not found".
void addPendingMethods(IHandler::MethodRegistry &registry, const Module &module);

} // namespace orvalen::plugin::module
