// Key data and templates for token certificate requests, and what is refused before a key
// is made.

#include "crypto/cryptoki/csr_params.h"

#include "crypto/crypto_core/certificate_request.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/provider.h"
#include "session/tests/log_capture.h"
#include "shared/encoding.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <functional>

using namespace orvalen::plugin;
using namespace std::string_literals;
using cryptoki::CsrParams;

namespace {

// Writes the value as upper-case byte pairs with single blanks between them: the bytes 0x06 and
// 0x2A give "06 2A". An empty value gives an empty string.
std::string hexOf(const CK_ATTRIBUTE &attribute)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    const auto *bytes = static_cast<const unsigned char *>(attribute.pValue);
    for (CK_ULONG i = 0; i < attribute.ulValueLen; ++i) {
        if (!text.empty()) {
            text += ' ';
        }
        // The high half of the byte comes first. The bytes are read as unsigned, since a negative
        // char would index outside the digits.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Only for attributes whose value is a CK_ULONG, such as a class or key type; the length is not
// looked at. One-byte flags are read with hexOf instead.
CK_ULONG ulongOf(const CK_ATTRIBUTE &attribute)
{
    return *static_cast<const CK_ULONG *>(attribute.pValue);
}

// The result points into the vector passed in and is valid only as long as that vector is
// unchanged. Null means the type is missing.
const CK_ATTRIBUTE *find(const std::vector<CK_ATTRIBUTE> &templ, CK_ATTRIBUTE_TYPE type)
{
    for (const auto &each : templ) {
        if (each.type == type) {
            return &each;
        }
    }
    return nullptr;
}

/// Parameters of a request to a token of `model` (none: a provider without a device).
boost::shared_ptr<crypto::CsrCreatorParams> paramsFor(const char *model)
{
    // The device is filled in and a provider built from it even when model is null; the provider
    // is then taken out of the finished parameters, which gives the case without a device.
    auto device = boost::make_shared<cryptoki::Device>();
    device->model = model ? model : "";
    device->serial = "1";
    device->id = device->model + " 1";
    const auto provider = boost::make_shared<cryptoki::Provider>(device);
    auto request = boost::make_shared<crypto::format::CertificateRequest>();
    request->subject = "CN=Test";
    auto params = boost::make_shared<crypto::CsrCreatorParams>(provider, request);
    if (model == nullptr) {
        params->provider.reset();
    }
    // The values set here make a request that is accepted, so a test that changes one field gets a
    // refusal for that field alone.
    params->container = "new-key";
    params->publicKeyAlgorithmParamSet = "1.2.643.7.1.2.1.1.1";
    params->certificatePolicies = {"1.2.643.100.113.1"};
    return params;
}

// A missing message and an empty one both come back as an empty string.
std::string messageOf(const crypto::exception::CryptoException &error)
{
    const auto *text = boost::get_error_info<crypto::exception::Message_>(error);
    return text ? *text : std::string();
}

/// The code of the CryptoException `action` raises; 0 when it raises none.
int codeOf(const std::function<void()> &action)
{
    // Exceptions of other types are not caught and fail the calling test. As 0 stands for success,
    // no refusal under test may use 0 as its code.
    try {
        action();
    } catch (const crypto::exception::CryptoException &error) {
        return error.code().value();
    }
    return 0;
}

// Object identifiers in DER, differing only in the last arc. They are the digest parameters
// expected beside 256-bit and 512-bit keys.
constexpr char digest256[] = "06 08 2A 85 03 07 01 01 02 02";
constexpr char digest512[] = "06 08 2A 85 03 07 01 01 02 03";

TEST(CsrParamsTest, KeyDataOfEachParameterSet)
{
    struct Case
    {
        const char *oid;
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG keyType;
        const char *params;
        const char *digest;
    };

    // The params column is the DER form of the identifier in the first column. For
    // 1.2.643.2.2.35.1 that is tag 06, length 07, then 2A for 1*40+2, 85 03 for 643 (5*128+3), and
    // 02 02 23 01 for the rest, 0x23 being 35. The sets under 1.2.643.7.1.2.1.2 switch mechanism,
    // key type and digest together; the others share one set of these.
    const Case cases[] = {
        {"1.2.643.2.2.35.1", 0x1200, 0x30, "06 07 2A 85 03 02 02 23 01", digest256},
        {"1.2.643.2.2.35.2", 0x1200, 0x30, "06 07 2A 85 03 02 02 23 02", digest256},
        {"1.2.643.2.2.35.3", 0x1200, 0x30, "06 07 2A 85 03 02 02 23 03", digest256},
        {"1.2.643.2.2.36.0", 0x1200, 0x30, "06 07 2A 85 03 02 02 24 00", digest256},
        {"1.2.643.2.2.36.1", 0x1200, 0x30, "06 07 2A 85 03 02 02 24 01", digest256},
        {"1.2.643.7.1.2.1.1.1", 0x1200, 0x30, "06 09 2A 85 03 07 01 02 01 01 01", digest256},
        {"1.2.643.7.1.2.1.1.2", 0x1200, 0x30, "06 09 2A 85 03 07 01 02 01 01 02", digest256},
        {"1.2.643.7.1.2.1.1.3", 0x1200, 0x30, "06 09 2A 85 03 07 01 02 01 01 03", digest256},
        {"1.2.643.7.1.2.1.1.4", 0x1200, 0x30, "06 09 2A 85 03 07 01 02 01 01 04", digest256},
        {"1.2.643.7.1.2.1.2.1",
         0xD4321005,
         0xD4321003,
         "06 09 2A 85 03 07 01 02 01 02 01",
         digest512},
        {"1.2.643.7.1.2.1.2.2",
         0xD4321005,
         0xD4321003,
         "06 09 2A 85 03 07 01 02 01 02 02",
         digest512},
        {"1.2.643.7.1.2.1.2.3",
         0xD4321005,
         0xD4321003,
         "06 09 2A 85 03 07 01 02 01 02 03",
         digest512},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.oid);
        const auto key = cryptoki::keyParamsFromAlgorithmParamSet(each.oid);
        EXPECT_EQ(key.mechanism.mechanism, each.mechanism);
        // The mechanism carries no parameter of its own: the curve and digest travel in the key
        // templates.
        EXPECT_EQ(key.mechanism.pParameter, nullptr);
        EXPECT_EQ(key.mechanism.ulParameterLen, 0u);
        EXPECT_EQ(key.keyType.type, CKA_KEY_TYPE);
        EXPECT_EQ(ulongOf(key.keyType), each.keyType);
        EXPECT_EQ(key.gostR3410Params.type, CKA_GOSTR3410_PARAMS);
        EXPECT_EQ(hexOf(key.gostR3410Params), each.params);
        EXPECT_EQ(key.gostR3411Params.type, CKA_GOSTR3411_PARAMS);
        EXPECT_EQ(hexOf(key.gostR3411Params), each.digest);
    }
}

TEST(CsrParamsTest, RefusedParameterSets)
{
    struct Case
    {
        const char *oid;
        int code;
        const char *message;
    };

    // A key algorithm, not a parameter set; a digest set; nothing.
    const Case cases[] = {{"1.2.643.2.2.19", 30008, "1.2.643.2.2.19"},
                          {"1.2.643.7.1.1.2.2", 30008, "1.2.643.7.1.1.2.2"},
                          {"", 30007, ""}};
    // A set that is unknown is quoted back in the message, so the user can see which one was
    // meant; an absent set has its own code and nothing to quote.
    for (const auto &each : cases) {
        SCOPED_TRACE(each.oid);
        try {
            cryptoki::keyParamsFromAlgorithmParamSet(each.oid);
            ADD_FAILURE() << "accepted";
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), each.code);
            EXPECT_EQ(messageOf(error), each.message);
        }
    }
}

TEST(CsrParamsTest, TemplatesCarryTheContainerAndAKeyThatStaysOnTheToken)
{
    // The null entry is cast because the list's element type is deduced, and a bare nullptr would
    // not agree with the string literals.
    for (const char *model : {"Rutoken ECP",
                              "Rutoken ECP 3.0",
                              "JaCarta GOST 2.0",
                              "ESMARTToken GOST",
                              "rutoken ECP",
                              static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(model ? model : "no device");
        // Kept in a variable for the whole pass: the templates point into the container string
        // held by these parameters.
        const auto params = paramsFor(model);
        const CsrParams made(params);
        // CKA_DERIVE is expected for a plain "Rutoken ECP" but not for the 3.0 model. The
        // lower-case "rutoken ECP" does not get it either, so the model name is compared with
        // regard to case. Without a device it is left out as well.
        const bool derive = model != nullptr && std::string(model) != "Rutoken ECP 3.0"
                            && std::string(model) != "rutoken ECP";
        EXPECT_EQ(made.mechanism.mechanism, 0x1200u);

        // The order is part of what is checked, not just the set of attributes. CKA_DERIVE, where
        // present, comes after all of these.
        const std::vector<CK_ATTRIBUTE_TYPE> privateOrder{CKA_ID,
                                                          CKA_CLASS,
                                                          CKA_TOKEN,
                                                          CKA_PRIVATE,
                                                          CKA_UNWRAP,
                                                          CKA_SIGN,
                                                          CKA_KEY_TYPE,
                                                          CKA_GOSTR3410_PARAMS,
                                                          CKA_GOSTR3411_PARAMS,
                                                          CKA_SENSITIVE,
                                                          CKA_EXTRACTABLE};
        // Asserted, because the loop below indexes the template by the expected length and would
        // run past the end of a shorter one.
        ASSERT_EQ(made.privateTemplate.size(), privateOrder.size() + (derive ? 1 : 0));
        for (std::size_t i = 0; i < privateOrder.size(); ++i) {
            EXPECT_EQ(made.privateTemplate[i].type, privateOrder[i]) << i;
        }
        if (derive) {
            EXPECT_EQ(made.privateTemplate.back().type, CKA_DERIVE);
            EXPECT_EQ(hexOf(made.privateTemplate.back()), "01");
        }
        EXPECT_EQ(hexOf(*find(made.privateTemplate, CKA_SENSITIVE)), "01");
        // Sensitive and not extractable together mean that the private key's value cannot be read
        // out or wrapped for export.
        EXPECT_EQ(hexOf(*find(made.privateTemplate, CKA_EXTRACTABLE)), "00");
        EXPECT_EQ(ulongOf(*find(made.privateTemplate, CKA_CLASS)), CKO_PRIVATE_KEY);

        const std::vector<CK_ATTRIBUTE_TYPE> publicOrder{CKA_ID,
                                                         CKA_CLASS,
                                                         CKA_TOKEN,
                                                         CKA_WRAP,
                                                         CKA_PRIVATE,
                                                         CKA_KEY_TYPE,
                                                         CKA_GOSTR3410_PARAMS,
                                                         CKA_GOSTR3411_PARAMS};
        ASSERT_EQ(made.publicTemplate.size(), publicOrder.size());
        for (std::size_t i = 0; i < publicOrder.size(); ++i) {
            EXPECT_EQ(made.publicTemplate[i].type, publicOrder[i]) << i;
        }
        // A public key marked as not private can be found without logging in.
        EXPECT_EQ(hexOf(*find(made.publicTemplate, CKA_PRIVATE)), "00");
        EXPECT_EQ(ulongOf(*find(made.publicTemplate, CKA_CLASS)), CKO_PUBLIC_KEY);

        // Both ids are the container's bytes, where the parameters keep them.
        for (const auto *templ : {&made.privateTemplate, &made.publicTemplate}) {
            // CKA_ID is the first entry of both templates, as the two order lists above require.
            const auto &id = templ->front();
            // The pointers are compared, not the bytes: a copy with equal contents would fail. The
            // container string must therefore be neither changed nor freed while the templates are
            // in use.
            EXPECT_EQ(id.pValue, params->container.data());
            EXPECT_EQ(id.ulValueLen, params->container.size());
        }
    }
}

TEST(CsrParamsTest, RefusedRequests)
{
    // 33 Cyrillic letters take 33 bytes in CP1251 but 66 in UTF-8, so the text is over a limit of
    // 64 only when counted in UTF-8 bytes. The subject is given in CP1251, hence the conversion.
    const std::string cyrillic33 = utf8ToCp1251(std::string("АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯА"));
    ASSERT_EQ(cp1251ToUtf8(cyrillic33).size(), 66u);
    // Exactly 64 bytes in either encoding, the longest value still accepted.
    const std::string latin64(64, 'a');

    // The change is applied to parameters that would otherwise be accepted. A code of 0 means the
    // request must go through.
    struct Case
    {
        const char *name;
        const char *model;
        std::function<void(crypto::CsrCreatorParams &)> change;
        int code;
    };

    // The policy cases mark the edges of a valid identifier. The first arc is at most 2, and under
    // 0 or 1 the second stays below 40, because both are packed into one number as
    // 40*first+second; hence "1.40" fails and "2.999" passes. An arc may be 4294967295 but not
    // 4294967296, which no longer fits in 32 bits. The ESMART cases limit O and OU but not CN, and
    // apply to that exact model name only.
    const Case cases[] = {
        {"good policy",
         "Rutoken ECP",
         [](auto &p) {
             p.certificatePolicies = {"1.2.643.100.113.1", "1.2.643.100.113.2"};
         },
         0},
        {"letters in an arc",
         "Rutoken ECP",
         [](auto &p) { p.certificatePolicies = {"1.2abc.3"}; },
         30041},
        {"sign and blank", "Rutoken ECP", [](auto &p) { p.certificatePolicies = {" +5"}; }, 30041},
        {"empty arc", "Rutoken ECP", [](auto &p) { p.certificatePolicies = {"1..3"}; }, 30041},
        {"policy name",
         "Rutoken ECP",
         [](auto &p) { p.certificatePolicies = {"anyPolicy"}; },
         30041},
        {"second policy bad",
         "Rutoken ECP",
         [](auto &p) {
             // The bad entry stands second, so checking only the first policy would let it
             // through.
             p.certificatePolicies = {"1.2.3", "1.2.x"};
         },
         30041},
        {"first arc 3", "Rutoken ECP", [](auto &p) { p.certificatePolicies = {"3.1"}; }, 30041},
        {"one arc", "Rutoken ECP", [](auto &p) { p.certificatePolicies = {"1"}; }, 30041},
        {"leading dot", "Rutoken ECP", [](auto &p) { p.certificatePolicies = {".1.2"}; }, 30041},
        {"trailing dot", "Rutoken ECP", [](auto &p) { p.certificatePolicies = {"1.2."}; }, 30041},
        {"second arc 40 under 1",
         "Rutoken ECP",
         [](auto &p) { p.certificatePolicies = {"1.40"}; },
         30041},
        {"arc beyond 32 bits",
         "Rutoken ECP",
         [](auto &p) { p.certificatePolicies = {"1.2.4294967296"}; },
         30041},
        {"large arcs under 2",
         "Rutoken ECP",
         [](auto &p) { p.certificatePolicies = {"2.999.4294967295"}; },
         0},
        {"NUL in CN", "Rutoken ECP", [](auto &p) { p.subject = "CN=a\0b"s; }, 30041},
        {"NUL in a later O", "Rutoken ECP", [](auto &p) { p.subject = "CN=a;O=x\0y"s; }, 30041},
        {"NUL in an alternative name",
         "Rutoken ECP",
         [](auto &p) { p.subjectAlternativeNames = {"a\0.example"s}; },
         30041},
        {"NUL in the principal name",
         "Rutoken ECP",
         [](auto &p) { p.userPrincipalName = "u\0@example"s; },
         30041},
        {"NUL in an attribute value",
         "Rutoken ECP",
         [](auto &p) {
             // The s suffix makes a std::string that keeps the bytes after the NUL; a plain
             // literal would end at "Da" and the case would test nothing.
             p.attributes = {{"ValidityPeriod", "Da\0ys"s}};
         },
         30041},
        {"unknown kind", "Rutoken ECP", [](auto &p) { p.identificationKind = "x"; }, 30024},
        {"known kind", "Rutoken ECP", [](auto &p) { p.identificationKind = "remotesystem"; }, 0},
        {"policy checked first",
         "Rutoken ECP",
         [](auto &p) {
             // Two faults at once show the order of the checks: the policy's 30041 has to win over
             // the 30024 of the unknown kind.
             p.identificationKind = "x";
             p.certificatePolicies = {"1.x"};
         },
         30041},
        {"kind before param set",
         "Rutoken ECP",
         [](auto &p) {
             // Here the kind's 30024 has to win over the parameter set's 30008, so the whole order
             // is policies, kind, parameter set.
             p.identificationKind = "x";
             p.publicKeyAlgorithmParamSet = "1.2.643.2.2.19";
         },
         30024},
        {"unknown param set",
         "Rutoken ECP",
         [](auto &p) { p.publicKeyAlgorithmParamSet = "1.2.643.2.2.19"; },
         30008},
        {"no param set",
         "Rutoken ECP",
         [](auto &p) { p.publicKeyAlgorithmParamSet.clear(); },
         30007},
        {"long O on ESMART",
         "ESMARTToken GOST",
         [&](auto &p) { p.subject = "CN=Test;O=" + cyrillic33; },
         30038},
        {"long OU alias on ESMART",
         "ESMARTToken GOST",
         [&](auto &p) { p.subject = "CN=Test;OU=" + cyrillic33; },
         30038},
        {"long O by OID on ESMART",
         "ESMARTToken GOST",
         [&](auto &p) { p.subject = "2.5.4.10=" + cyrillic33; },
         30038},
        {"64 Latin on ESMART",
         "ESMARTToken GOST",
         [&](auto &p) { p.subject = "O=" + latin64 + ";OU=" + latin64; },
         0},
        {"long CN on ESMART",
         "ESMARTToken GOST",
         [&](auto &p) { p.subject = "CN=" + cyrillic33 + cyrillic33; },
         0},
        {"long O elsewhere",
         "Rutoken ECP",
         [&](auto &p) { p.subject = "CN=Test;O=" + cyrillic33; },
         0},
        {"long O on a near name",
         "ESMARTToken GOST 2",
         [&](auto &p) { p.subject = "O=" + cyrillic33; },
         0},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        // Built anew for each case, since change edits the object and the constructor may do so
        // too.
        const auto params = paramsFor(each.model);
        each.change(*params);
        EXPECT_EQ(codeOf([&] { CsrParams made(params); }), each.code);
    }
}

TEST(CsrParamsTest, TheEsmartRefusalNamesTheField)
{
    const auto params = paramsFor("ESMARTToken GOST");
    params->subject = "CN=Test;OU=" + std::string(40, 'b') + ";O=" + std::string(65, 'a');
    try {
        CsrParams made(params);
        FAIL() << "accepted";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30038);
        EXPECT_EQ(messageOf(error),
                  "Не удалось сформировать запрос на сертификат. Длина поля "
                  "OID 2.5.4.10 не соответствует ограничениям носителя");
    }
}

TEST(CsrParamsTest, AnExportableKeyBecomesANonExportableOneWithOneWarning)
{
    // The second set is one that is refused. The flag must be reset and the warning written even
    // then, so both have to happen before the parameter set is checked.
    for (const char *paramSet : {"1.2.643.7.1.2.1.1.1", "1.2.643.2.2.19"}) {
        SCOPED_TRACE(paramSet);
        const auto params = paramsFor("Rutoken ECP 3.0");
        params->exportable = true;
        params->publicKeyAlgorithmParamSet = paramSet;
        // Created before the constructor runs, so that the warning is captured, and anew in each
        // pass, so that the count starts from nothing.
        orvalen::plugin::testing::LogCapture log;
        // The returned code is ignored; codeOf is here to absorb the refusal of the second set.
        codeOf([&] { CsrParams made(params); });
        // The constructor changes the caller's own object, so whoever holds these parameters
        // afterwards sees the key as non-exportable.
        EXPECT_FALSE(params->exportable);
        EXPECT_EQ(
            log.matching("cryptoki: csr.param.exportable=true unsupported, switch to false").size(),
            1u);
    }
}

} // namespace
