#pragma once

// Names the crypto interfaces refer to without needing their definitions: the session of
// the host, the token device record and the back ends' own classes behind the downcasts.

namespace orvalen::plugin {
class Session;
} // namespace orvalen::plugin

namespace orvalen::plugin::module {
class IToken;
} // namespace orvalen::plugin::module

namespace orvalen::plugin::cryptoki {
struct Device;
class Certificate;
} // namespace orvalen::plugin::cryptoki

namespace orvalen::plugin::wincrypt {
class Certificate;
} // namespace orvalen::plugin::wincrypt

namespace orvalen::plugin::ssl {
class Certificate;
} // namespace orvalen::plugin::ssl

namespace orvalen::plugin::crypto {
class ICertificate;
class ICertificateStore;
class ICsrCreator;
class IHash;
class IPrivateKey;
class IProvider;
class IPublicKey;
struct CsrCreatorParams;
struct SignedAttribute;
} // namespace orvalen::plugin::crypto
