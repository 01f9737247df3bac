/*
 * Computes a document's digest on the token and, when a certificate is given, signs that digest
 * with the token's private key. `create` checks the algorithm against two tables and the slot's
 * mechanism list, then opens a session and streams the document through the library's digest
 * calls. The finished digest is kept in a member, which `signDigest` reads in the same session;
 * the signature goes to another member, while `create` returns the digest.
 */
#include "crypto/cryptoki/hash.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/cryptoki/der_serial_number.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/key_match.h"
#include "crypto/cryptoki/token_auth_handle.h"
#include "crypto/cryptoki/token_session.h"
#include "crypto/ssl/certificate.h"
#include "session/itoken.h"
#include "shared/stop_request.h"

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <istream>
#include <utility>
#include <vector>

namespace orvalen::plugin::cryptoki {

namespace {

constexpr int kPrivateKeyNotFound = 30001;
constexpr int kCertificateNotInStore = 30019;
constexpr int kMechanismNotSupported = 30020;
constexpr std::size_t kPiece = 4096;
// A token of this model takes its digest mechanisms without the OID parameter.
constexpr char kNoParameterModel[] = "ESMARTToken GOST";

[[noreturn]] void unsupported(const std::string &text)
{
    BOOST_THROW_EXCEPTION(
        crypto::attachMessage(crypto::exception::CryptoException(kMechanismNotSupported), text));
}

// Asks twice: with a null buffer for the count, then with a buffer of that size. A second call
// that fails without being fatal gives an empty list, so `holds` then finds no mechanism and
// `create` refuses the algorithm.
std::vector<CK_MECHANISM_TYPE> mechanismsOf(ICryptoki &library, CK_SLOT_ID slot)
{
    CK_ULONG count = 0;
    raiseIfFatal(library.getMechanismList(slot, nullptr, &count));
    if (count == 0) {
        unsupported("Нет механизмов.");
    }
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    const CK_RV listed = library.getMechanismList(slot, mechanisms.data(), &count);
    raiseIfFatal(listed);
    mechanisms.resize(listed == CKR_OK ? std::min<CK_ULONG>(count, mechanisms.size()) : 0);
    return mechanisms;
}

bool holds(const std::vector<CK_MECHANISM_TYPE> &mechanisms, CK_MECHANISM_TYPE type)
{
    return std::find(mechanisms.begin(), mechanisms.end(), type) != mechanisms.end();
}

} // namespace

// Digest algorithm to mechanism and parameter bytes. The sizes 9 and 10 are passed explicitly and
// must equal the number of bytes written in the row.
const std::map<std::string, DigestMechanism> &digestMechanisms()
{
    static const std::map<std::string, DigestMechanism> table{
        {"1.2.643.2.2.9", {0x1210, std::string("\x06\x07\x2A\x85\x03\x02\x02\x1E\x01", 9)}},
        {"1.2.643.7.1.1.2.2",
         {0xD4321012, std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x02", 10)}},
        {"1.2.643.7.1.1.2.3",
         {0xD4321013, std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x03", 10)}},
    };
    return table;
}

// Keyed by the digest algorithm, like the table above. `create` looks up both tables even when
// there is no certificate to sign for, so a new digest row needs a row here as well.
const std::map<std::string, CK_MECHANISM_TYPE> &signMechanisms()
{
    static const std::map<std::string, CK_MECHANISM_TYPE> table{
        {"1.2.643.2.2.9", 0x1201},
        {"1.2.643.7.1.1.2.2", 0x1201},
        {"1.2.643.7.1.1.2.3", 0xD4321006},
    };
    return table;
}

// A view without data becomes an empty name, which matches no table row, so the error comes from
// `create` and not from here.
Hash::Hash(boost::shared_ptr<Device> device,
           boost::shared_ptr<crypto::ICertificate> certificate,
           boost::string_view algorithm)
    : device(std::move(device))
    , certificate(std::move(certificate))
    , algorithm(algorithm.data() ? std::string(algorithm) : std::string())
{}

Hash::~Hash() = default;

std::string Hash::create(std::istream &data)
{
    const auto library = deviceLibrary(device.get());
    const auto mechanisms = mechanismsOf(*library, device->slot);
    const auto digestRow = digestMechanisms().find(algorithm);
    if (digestRow == digestMechanisms().end()) {
        unsupported("Механизм хэширования для алгоритма " + algorithm + " не поддерживается");
    }
    // `digestMechanism` points into this string, so it has to stay alive and unchanged until
    // `digestInit` has run.
    std::string parameter = device->model == kNoParameterModel ? std::string()
                                                                : digestRow->second.parameter;
    CK_MECHANISM digestMechanism{digestRow->second.type,
                                 parameter.empty() ? nullptr : parameter.data(),
                                 static_cast<CK_ULONG>(parameter.size())};
    if (!holds(mechanisms, digestMechanism.mechanism)) {
        unsupported("Отсутствуют поддерживаемые механизмы хеширования для алгоритма " + algorithm);
    }
    const auto signRow = signMechanisms().find(algorithm);
    if (signRow == signMechanisms().end()) {
        unsupported("Механизм подписи для алгоритма " + algorithm + " не поддерживается");
    }
    if (!holds(mechanisms, signRow->second)) {
        unsupported("Отсутствуют поддерживаемые механизмы подписи для алгоритма " + algorithm);
    }

    // Opened only after the checks above, so an unsupported algorithm fails without a session.
    const TokenSession session(library, device->slot);
    const CK_SESSION_HANDLE handle = session.handle();
    raiseUnlessOk(library->digestInit(handle, &digestMechanism));
    std::vector<char> piece(kPiece, '\0');
    // The last, short read sets the end-of-file state and ends the loop, and `gcount` tells how
    // much of the buffer is valid. A document of 10000 bytes is sent as 4096, 4096 and 1808.
    while (data.good()) {
        stopIfRequested();
        data.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // A short read at the end sets only the fail and end bits. The bad bit means a real read
        // error, and throwing here keeps a partly read document from getting a digest.
        if (data.bad()) {
            BOOST_THROW_EXCEPTION(std::ios_base::failure("the document could not be read"));
        }
        raiseUnlessOk(library->digestUpdate(handle, reinterpret_cast<CK_BYTE *>(piece.data()),
                                            static_cast<CK_ULONG>(data.gcount())));
    }
    CK_ULONG length = 0;
    // With a null buffer the call reports the length and leaves the digest operation open; the
    // second call writes the value and ends it.
    raiseUnlessOk(library->digestFinal(handle, nullptr, &length));
    digest.assign(length, '\0');
    raiseUnlessOk(library->digestFinal(handle, reinterpret_cast<CK_BYTE *>(digest.data()), &length));
    digest.resize(std::min<CK_ULONG>(length, digest.size()));
    if (certificate) {
        signDigest(handle, session, signRow->second);
    }
    return digest;
}

// Needs the finished value in `digest` and a handle that belongs to `session`. The certificate is
// searched for before the login, so a token that lacks it fails without one.
void Hash::signDigest(CK_SESSION_HANDLE handle,
                      const TokenSession &session,
                      CK_MECHANISM_TYPE mechanism)
{
    static const CK_ULONG certificateClass = CKO_CERTIFICATE;
    const auto serialBytes = derSerialNumber(*certificate);
    const std::string serial(serialBytes.begin(), serialBytes.end());
    if (session.find({classAttribute(certificateClass), bytesAttribute(CKA_SERIAL_NUMBER, serial)})
            .empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kCertificateNotInStore));
    }
    ICryptoki &library = session.library();
    // Closing the session would leave the token logged in while another session of the
    // process stays open: the login ends before the session does.
    ResourceCleaner logout([&library, handle] { library.logout(handle); });
    // The logout guard already exists at this point, so a failure in the key search or in the
    // signing still ends the login.
    const ssl::Certificate signer(certificate->encoded());
    const TokenKeyPair keys =
        loginAndFindKeyPair(*device, session, signer.x509(), kPrivateKeyNotFound);
    CK_MECHANISM signing{mechanism, nullptr, 0};
    raiseUnlessOk(library.signInit(handle, &signing, keys.privateKey));
    auto *bytes = reinterpret_cast<CK_BYTE *>(digest.data());
    const auto size = static_cast<CK_ULONG>(digest.size());
    CK_ULONG length = 0;
    // Same two steps as for the digest: the length first, then the signature itself.
    raiseUnlessOk(library.sign(handle, bytes, size, nullptr, &length));
    std::string made(length, '\0');
    raiseUnlessOk(library.sign(handle, bytes, size, reinterpret_cast<CK_BYTE *>(made.data()),
                               &length));
    // Must come before the reversal: if the library wrote fewer bytes than it announced, the
    // unused zero bytes at the end would otherwise move to the front.
    made.resize(std::min<CK_ULONG>(length, made.size()));
    // The byte order of the whole signature is turned round: 01 02 03 becomes 03 02 01.
    std::reverse(made.begin(), made.end());
    // Assigned last, so a failed signing leaves the member as it was.
    signature = std::move(made);
}

} // namespace orvalen::plugin::cryptoki
