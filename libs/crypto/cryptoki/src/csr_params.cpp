/*
 * Turns certificate request parameters into what key generation on a token needs: a mechanism and
 * the attribute templates for the private and public key. A parameter set OID is looked up in a
 * static table that pairs it with a mechanism, a key type and ready DER values. The attributes
 * carry pointers, not copies, so they lean on that table, the file constants and the container
 * string of the request. The constructor checks the request values first and the subject limits
 * last, and a failed check throws, so no half-filled object is left.
 */
#include "crypto/cryptoki/csr_params.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/ssl/csr.h"
#include "crypto/ssl/csr_checks.h"
#include "shared/encoding.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/log/trivial.hpp>
#include <boost/throw_exception.hpp>

#include <map>
#include <set>

namespace orvalen::plugin::cryptoki {

namespace {

constexpr int kNoParamSet = 30007;
constexpr int kUnknownParamSet = 30008;
constexpr int kTokenLimits = 30038;

constexpr CK_MECHANISM_TYPE kGost512KeyPairGen = 0xD4321005;
constexpr CK_KEY_TYPE kGost512KeyType = 0xD4321003;
constexpr std::size_t kEsmartNameLimit = 64;
constexpr char kEsmartModel[] = "ESMARTToken GOST";

// These four are named objects because the templates store their addresses; a temporary in their
// place would dangle.
const CK_BBOOL yes = CK_TRUE;
const CK_BBOOL no = CK_FALSE;
const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;

/// The DER of a dotted-decimal OID (tag 06, short length: every table OID is short).
std::string derOid(const std::string &dotted)
{
    std::vector<unsigned long> arcs;
    std::string::size_type start = 0;
    while (start <= dotted.size()) {
        const auto end = std::min(dotted.find('.', start), dotted.size());
        arcs.push_back(std::stoul(dotted.substr(start, end - start)));
        start = end + 1;
    }
    // The first two arcs share one byte: 1.2 gives 1 * 40 + 2 = 42, or 2A. At least two arcs must
    // therefore be present.
    std::string body(1, static_cast<char>(arcs[0] * 40 + arcs[1]));
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        // Seven bits go in each byte, and all but the final byte carry the high bit: 643 has low
        // bits 03 and a rest of 5, giving 85 03.
        std::string base128(1, static_cast<char>(arcs[i] & 0x7F));
        for (auto rest = arcs[i] >> 7; rest != 0; rest >>= 7) {
            base128.insert(base128.begin(), static_cast<char>(0x80 | (rest & 0x7F)));
        }
        body += base128;
    }
    // The length byte covers the body alone: 1.2.643.7.1.1.2.2 becomes 06 08 2A 85 03 07 01 01 02
    // 02.
    return std::string{'\x06', static_cast<char>(body.size())} + body;
}

/// One table row's values, owned by the table.
struct Row
{
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    std::string paramSet;
    std::string digest;
};

const std::map<std::string, Row> &rows()
{
    // Built once and never changed, so pointers into its rows stay valid for later calls. The keys
    // are dotted OIDs, while the rows hold the DER form.
    static const std::map<std::string, Row> table = [] {
        const std::string digest256 = derOid("1.2.643.7.1.1.2.2");
        const std::string digest512 = derOid("1.2.643.7.1.1.2.3");
        std::map<std::string, Row> made;
        for (const char *oid :
             {"1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.3"}) {
            made.emplace(oid, Row{kGost512KeyPairGen, kGost512KeyType, derOid(oid), digest512});
        }
        for (const char *oid : {"1.2.643.7.1.2.1.1.1",
                                "1.2.643.7.1.2.1.1.2",
                                "1.2.643.7.1.2.1.1.3",
                                "1.2.643.7.1.2.1.1.4",
                                "1.2.643.2.2.35.1",
                                "1.2.643.2.2.35.2",
                                "1.2.643.2.2.35.3",
                                "1.2.643.2.2.36.0",
                                "1.2.643.2.2.36.1"}) {
            made.emplace(oid,
                         Row{CKM_GOSTR3410_KEY_PAIR_GEN, CKK_GOSTR3410, derOid(oid), digest256});
        }
        return made;
    }();
    return table;
}

CK_ATTRIBUTE bytes(CK_ATTRIBUTE_TYPE type, const std::string &value)
{
    // Only the address and length are stored, so `value` must outlive the attribute and keep its
    // contents. The const_cast is needed because the attribute's pointer field is not const.
    return {type, const_cast<char *>(value.data()), static_cast<CK_ULONG>(value.size())};
}

template <class T>
CK_ATTRIBUTE constant(CK_ATTRIBUTE_TYPE type, const T &value)
{
    // The length comes from the type of `value`, so it must already have the exact PKCS#11 type;
    // an int in place of CK_BBOOL would give a wrong length.
    return {type, const_cast<T *>(&value), sizeof value};
}

std::string modelOf(const crypto::CsrCreatorParams &params)
{
    const auto device = params.provider ? params.provider->device() : nullptr;
    // An empty model matches no derive model and skips the subject limits.
    return device ? device->model : std::string();
}

/// ESMART tokens take organisation and unit names of at most 64 UTF-8 bytes.
void checkSubjectLimits(const std::string &subject, const std::string &model)
{
    if (model != kEsmartModel) {
        return;
    }
    std::vector<std::string> entries;
    boost::algorithm::split(entries, subject, [](char c) { return c == ';'; });
    for (const auto &entry : entries) {
        // Without an equals sign the whole entry is the key and the value is empty; the empty
        // entry left by a closing semicolon is passed over.
        const auto equals = entry.find('=');
        const std::string key = entry.substr(0, equals);
        if (key.empty()) {
            continue;
        }
        const std::string value =
            equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        const std::string oid = crypto::CryptoVocabulary(key);
        // The size is taken after conversion: 32 Cyrillic letters make 64 bytes and pass, 33 make
        // 66 and are refused.
        if ((oid == "2.5.4.10" || oid == "2.5.4.11")
            && cp1251ToUtf8(value).size() > kEsmartNameLimit) {
            BOOST_THROW_EXCEPTION(crypto::attachMessage(
                crypto::exception::CryptoException(kTokenLimits),
                "Не удалось сформировать запрос на сертификат. Длина поля OID " + oid
                    + " не соответствует ограничениям носителя"));
        }
    }
}

} // namespace

bool isDeriveModel(const std::string &model)
{
    static const std::set<std::string> deriveModels{
        "JaCarta GOST 2.0", "Rutoken ECP", "ESMARTToken GOST"};
    return deriveModels.count(model) != 0;
}

CsrParams::KeyParams keyParamsFromAlgorithmParamSet(boost::string_view paramSet)
{
    if (paramSet.empty()) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(kNoParamSet));
    }
    const std::string oid(paramSet.data(), paramSet.size());
    const auto found = rows().find(oid);
    if (found == rows().end()) {
        BOOST_THROW_EXCEPTION(
            crypto::attachMessage(crypto::exception::CryptoException(kUnknownParamSet), oid));
    }
    const Row &row = found->second;
    // The mechanism takes no parameter of its own, as the parameter set and digest travel in the
    // template. The attributes point into the static row and not into `oid`, which ends with this
    // call.
    return {{row.mechanism, nullptr, 0},
            constant(CKA_KEY_TYPE, row.keyType),
            bytes(CKA_GOSTR3410_PARAMS, row.paramSet),
            bytes(CKA_GOSTR3411_PARAMS, row.digest)};
}

CsrParams::CsrParams(const boost::shared_ptr<crypto::CsrCreatorParams> &params)
    : params(params)
{
    ssl::checkRequestValues(*params); // 30041 for a bad policy or a NUL in a value
    if (!params->identificationKind.empty()) {
        ssl::identificationKindExtension(params->identificationKind); // 30024 for others
    }
    if (params->exportable) {
        BOOST_LOG_TRIVIAL(warning)
            << "cryptoki: csr.param.exportable=true unsupported, switch to false";
        // This changes the caller's object, so CsrCreator reports the key as not exportable.
        params->exportable = false;
    }
    const KeyParams key = keyParamsFromAlgorithmParamSet(params->publicKeyAlgorithmParamSet);
    mechanism = key.mechanism;
    const std::string model = modelOf(*params);

    // The same id in both templates ties the pair together, and it is what CsrCreator searches for
    // before generating.
    const CK_ATTRIBUTE id = bytes(CKA_ID, params->container);
    // The private key never leaves the token.
    privateTemplate = {id,
                       constant(CKA_CLASS, privateClass),
                       constant(CKA_TOKEN, yes),
                       constant(CKA_PRIVATE, yes),
                       constant(CKA_UNWRAP, yes),
                       constant(CKA_SIGN, yes),
                       key.keyType,
                       key.gostR3410Params,
                       key.gostR3411Params,
                       constant(CKA_SENSITIVE, yes),
                       constant(CKA_EXTRACTABLE, no)};
    if (isDeriveModel(model)) {
        privateTemplate.push_back(constant(CKA_DERIVE, yes));
    }
    publicTemplate = {id,
                      constant(CKA_CLASS, publicClass),
                      constant(CKA_TOKEN, yes),
                      constant(CKA_WRAP, yes),
                      constant(CKA_PRIVATE, no),
                      key.keyType,
                      key.gostR3410Params,
                      key.gostR3411Params};
    checkSubjectLimits(params->subject, model);
}

} // namespace orvalen::plugin::cryptoki
