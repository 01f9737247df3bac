// Token keys wrapped into EVP_PKEYs sign CMS through the engine: the soft token's C_Sign is
// called on the wrapped session and openssl accepts the result.

#include "crypto/ssl/engine.h"
#include "crypto/ssl/sign.h"
#include "softtoken/tests/fixture.h"
#include "tokenengine/rtengine.h"
#include "tokenengine/rtengine_p11.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "testing/child_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

using namespace orvalen::plugin;
using softtoken::testing::Pkcs11Library;
using softtoken::testing::Pkcs11Session;
using softtoken::testing::bytesAttribute;
using softtoken::testing::ulongAttribute;
using softtoken::testing::userPin;

namespace {

struct KeyCase
{
    // Serves as file name, certificate subject and, on the soft token, object id, so each case
    // needs its own.
    const char *name;
    std::vector<std::string> generate; ///< openssl genpkey arguments
    const char *digest;                ///< openssl req digest option
    const char *mechanism;             ///< what the trace must show
};

// Prepares a soft token and a document, and offers the steps the tests share: make a key with its
// certificate, put both on the token, wrap, sign and let openssl verify.
class TokenKeyWrap : public softtoken::testing::SoftTokenTest
{
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        makeToken(0, "Rutoken ECP", "engine", "77");
        // Long and ending in non-ASCII text, so a signature over a truncated or converted document
        // would not pass the comparison in verifies.
        document_ = writeFile("document.txt", std::string(100000, 'x') + "конец\n");
    }

    /// A key and a self-signed certificate put on the token under one id.
    void importPair(const KeyCase &each)
    {
        // Must come first: makePair also sets certificate_, which the certificate import below
        // uses.
        const std::string key = makePair(each);
        admin({"import-key", "--slot", "0", "--key", key, "--id", each.name},
              std::string(userPin) + "\n");
        admin({"import-cert", "--slot", "0", "--cert", certificate_, "--id", each.name});
    }

    /// A key and its self-signed certificate in PEM files; the key's path.
    std::string makePair(const KeyCase &each)
    {
        const std::string key = work() + "/" + each.name + ".key";
        // Overwritten by each call, so certificate() and verifies() refer to the pair made last.
        certificate_ = work() + "/" + each.name + ".pem";
        std::vector<std::string> generate{"genpkey"};
        generate.insert(generate.end(), each.generate.begin(), each.generate.end());
        generate.insert(generate.end(), {"-out", key});
        openssl(generate);
        // The certificate is self-signed so that it can act as its own trust anchor in verifies,
        // and its key usage allows digital signatures.
        openssl({"req", "-x509", "-new", "-key", key, "-subj", std::string("/CN=") + each.name,
                 each.digest, "-days", "2", "-addext", "keyUsage=critical,digitalSignature",
                 "-out", certificate_});
        return key;
    }

    // The caller owns the result; null when the file cannot be opened or holds no certificate.
    X509 *certificate() const
    {
        FILE *file = std::fopen(certificate_.c_str(), "r");
        X509 *read = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
        if (file) {
            std::fclose(file);
        }
        return read;
    }

    /// openssl cms -verify of a DER signature against the self-signed certificate.
    bool verifies(const std::string &signature, bool detached)
    {
        const std::string path = writeFile("signature.p7s", signature);
        // The -binary option keeps openssl from converting line ends, so the output can be
        // compared with the document byte for byte.
        std::vector<std::string> arguments{"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                           path, "-CAfile", certificate_, "-out",
                                           work() + "/verified.out"};
        // A detached signature does not contain the document, so openssl has to be given it; an
        // attached one must yield it from its own content.
        if (detached) {
            arguments.insert(arguments.end(), {"-content", document_});
        }
        const auto result = opensslResult(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        // A zero exit code alone is not enough: the verified content must also equal the document.
        return result.exitCode == 0 && readFile(work() + "/verified.out") == readFile(document_);
    }

    /// Wraps the key pair on the session, signs the document attached and detached with it
    /// (each checked by openssl) and frees the key and the wrapper; the token's last result
    /// must be success.
    void signsBothForms(CK_FUNCTION_LIST_PTR functions,
                        CK_SESSION_HANDLE session,
                        CK_OBJECT_HANDLE privateKey,
                        CK_OBJECT_HANDLE publicKey)
    {
        // Comes before the wrapping, because gostKey returns null while there is no current
        // engine, and outlives the key, which is freed before the scope ends.
        ssl::ENGINE engine;
        rt_eng_p11_session *wrapper = rt_eng_p11_session_wrap(functions, session, 0, 0);
        ASSERT_NE(wrapper, nullptr);
        EVP_PKEY *key = rt_eng_p11_key_pair_wrap(wrapper, privateKey, publicKey);
        ASSERT_NE(key, nullptr);
        X509 *signer = certificate();
        ASSERT_NE(signer, nullptr);
        for (const auto kind : {ssl::Detached, ssl::Attached}) {
            // Opened anew for each form, so that each signature reads the document from its
            // beginning.
            std::ifstream input(document_, std::ios::binary);
            const auto signature = ssl::sign(input, key, signer, kind, {});
            ASSERT_TRUE(signature);
            EXPECT_TRUE(verifies(signature->str(), kind == ssl::Detached));
        }
        // A success never overwrites an earlier failure in the wrapper, so CKR_OK here covers both
        // signatures and not just the last one.
        EXPECT_EQ(rt_eng_p11_session_result(wrapper), CKR_OK);
        X509_free(signer);
        // Freeing the key drops its reference to the wrapper; the call below then drops the last
        // one.
        EVP_PKEY_free(key);
        rt_eng_p11_session_free(wrapper);
    }

    // Path of the document to sign, not its content.
    std::string document_;
    std::string certificate_;
};

// Other tests pick cases by position, 0 for the 256-bit GOST key and 2 for RSA, so new cases
// belong at the end. The mechanisms are those that gostKey and rsaKey put into the wrapped key.
const KeyCase keyCases[] = {
    {"gost256", {"-algorithm", "gost2012_256", "-pkeyopt", "paramset:A"}, "-md_gost12_256",
     "mechanism=0x1201"},
    {"gost512", {"-algorithm", "gost2012_512", "-pkeyopt", "paramset:A"}, "-md_gost12_512",
     "mechanism=0xd4321006"},
    {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "-sha256",
     "mechanism=0x1"},
};

// Proves through the soft token's trace that the signatures come from the token, on the very
// session that was wrapped and with the mechanism that fits the key type.
TEST_F(TokenKeyWrap, WrappedKeysSignCmsByCSignOnTheGivenSession)
{
    const std::string trace = work() + "/trace";
    traceTo(trace);
    for (const auto &each : keyCases) {
        SCOPED_TRACE(each.name);
        importPair(each);
        Pkcs11Session session(library(), 0);
        ASSERT_EQ(session.login(userPin), CKR_OK);
        static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
        static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
        const std::string id = each.name;
        // The id is needed besides the class, since keys of earlier rounds are still on the token;
        // by the third round a search by class alone would find three.
        const auto publics =
            session.find({ulongAttribute(CKA_CLASS, publicClass), bytesAttribute(CKA_ID, id)});
        const auto privates =
            session.find({ulongAttribute(CKA_CLASS, privateClass), bytesAttribute(CKA_ID, id)});
        ASSERT_EQ(publics.size(), 1u);
        ASSERT_EQ(privates.size(), 1u);

        signsBothForms(library().functions(), session.handle(), privates[0], publics[0]);

        // The trailing space matters: without it the RSA case's mechanism=0x1 would also match
        // mechanism=0x1201. The session handle keeps lines of other sessions out of the count.
        const std::string expected = "C_SignInit session=" + std::to_string(session.handle())
                                     + " " + each.mechanism + " ";
        std::size_t signs = 0;
        for (const auto &line : lines(trace)) {
            if (line.find(expected) != std::string::npos) {
                ++signs;
            }
        }
        // One for the detached and one for the attached form. Size queries add none, because
        // signOnToken answers them without the token.
        EXPECT_EQ(signs, 2u) << expected;
    }
}

// Follows a token error the whole way: signOnToken returns 0, ssl::sign throws, and the wrapper
// still holds the code the token gave.
TEST_F(TokenKeyWrap, AFailingCSignFailsTheSignatureAndKeepsTheTokensResult)
{
    importPair(keyCases[0]);
    // The 0x6 is CKR_FUNCTION_FAILED, the value expected from the wrapper below.
    injectFrom(writeFile("inject", "* C_Sign 0x6 1\n"));
    Pkcs11Session session(library(), 0);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
    static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
    // Only one pair was imported, so the class alone identifies each object.
    const auto publics = session.find({ulongAttribute(CKA_CLASS, publicClass)});
    const auto privates = session.find({ulongAttribute(CKA_CLASS, privateClass)});
    ASSERT_EQ(publics.size(), 1u);
    ASSERT_EQ(privates.size(), 1u);

    ssl::ENGINE engine;
    rt_eng_p11_session *wrapper =
        rt_eng_p11_session_wrap(library().functions(), session.handle(), 0, 0);
    EVP_PKEY *key = rt_eng_p11_key_pair_wrap(wrapper, privates[0], publics[0]);
    ASSERT_NE(key, nullptr);
    X509 *signer = certificate();
    std::ifstream input(document_, std::ios::binary);
    EXPECT_ANY_THROW(ssl::sign(input, key, signer, ssl::Detached, {}));
    EXPECT_EQ(rt_eng_p11_session_result(wrapper), CKR_FUNCTION_FAILED);
    X509_free(signer);
    EVP_PKEY_free(key);
    rt_eng_p11_session_free(wrapper);
}

// Checks that unsuitable input gives a null result at each entry point.
TEST_F(TokenKeyWrap, KeysOfOtherTypesOrWithoutPublicDataAreNotWrapped)
{
    importPair(keyCases[0]);
    Pkcs11Session session(library(), 0);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    static const CK_ULONG certificateClass = CKO_CERTIFICATE;
    const auto certificates = session.find({ulongAttribute(CKA_CLASS, certificateClass)});
    ASSERT_EQ(certificates.size(), 1u);
    ssl::ENGINE engine;
    rt_eng_p11_session *wrapper =
        rt_eng_p11_session_wrap(library().functions(), session.handle(), 0, 0);
    // A certificate object has no key type, so keyType falls back to CKK_VENDOR_DEFINED and no key
    // maker is chosen.
    EXPECT_EQ(rt_eng_p11_key_pair_wrap(wrapper, certificates[0], certificates[0]), nullptr);
    // The null session is refused before the made-up handles 1 and 2 are used.
    EXPECT_EQ(rt_eng_p11_key_pair_wrap(nullptr, 1, 2), nullptr);
    EXPECT_EQ(rt_eng_p11_session_wrap(nullptr, 1, 0, 0), nullptr);
    rt_eng_p11_session_free(wrapper);
}

constexpr char softHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

/// Keys on SoftHSM2, an independent PKCS#11 implementation, imported by its own tool.
class TokenKeyWrapSoftHsm : public TokenKeyWrap
{
protected:
    void SetUp() override
    {
        TokenKeyWrap::SetUp();
        // Skipping in SetUp leaves out the test body, but TearDown still runs; clearing a variable
        // that was never set does no harm.
        if (::access(softHsmLibrary, R_OK) != 0) {
            GTEST_SKIP() << "softhsm2 is not installed";
        }
        const std::string tokens = work() + "/softhsm-tokens";
        // The token directory has to exist before softhsm2-util can create a token in it.
        ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
        // Found through SOFTHSM2_CONF both by the tool, as a child process, and by the library
        // loaded into the test, so both work on the same token store.
        const std::string conf = writeFile(
            "softhsm2.conf",
            "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        const auto made = orvalen::plugin::testing::runProgram(
            "/usr/bin/softhsm2-util", {"--init-token", "--free", "--label", "hsm", "--so-pin",
                                       softtoken::testing::soPin, "--pin", userPin});
        ASSERT_EQ(made.exitCode, 0) << made.errors;
    }

    // Keeps later tests in the same process from inheriting this test's configuration.
    void TearDown() override
    {
        ::unsetenv("SOFTHSM2_CONF");
        TokenKeyWrap::TearDown();
    }

    /// The key of `each` imported as a private and a public key object with id "k".
    void importToHsm(const KeyCase &each)
    {
        const std::string key = makePair(each);
        const std::string pkcs8 = work() + "/" + each.name + ".p8";
        // The import tool takes the key as PKCS #8, here written without encryption.
        openssl({"pkcs8", "-topk8", "-nocrypt", "-in", key, "-out", pkcs8});
        const auto imported = orvalen::plugin::testing::runProgram(
            "/usr/bin/softhsm2-util",
            {"--import", pkcs8, "--token", "hsm", "--label", each.name, "--id", "6b", "--pin",
             userPin});
        ASSERT_EQ(imported.exitCode, 0) << imported.output << imported.errors;
    }
};

// Runs the RSA path against a second PKCS#11 implementation, so it does not depend on how the soft
// token behaves.
TEST_F(TokenKeyWrapSoftHsm, AnRsaKeySignsCmsThatOpensslVerifies)
{
    importToHsm(keyCases[2]);
    Pkcs11Library hsm(softHsmLibrary);
    // The slot is looked up by label because SoftHSM chooses the slot number itself when a token
    // is initialised.
    Pkcs11Session session(hsm, hsm.slotLabelled("hsm"));
    ASSERT_EQ(session.login(userPin), CKR_OK);
    static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
    static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
    const auto publics = session.find({ulongAttribute(CKA_CLASS, publicClass)});
    const auto privates = session.find({ulongAttribute(CKA_CLASS, privateClass)});
    ASSERT_EQ(publics.size(), 1u);
    ASSERT_EQ(privates.size(), 1u);

    signsBothForms(hsm.functions(), session.handle(), privates[0], publics[0]);
}

// An elliptic curve key has a valid key type that rt_eng_p11_key_pair_wrap does not handle, unlike
// the certificate above, which has none.
TEST_F(TokenKeyWrapSoftHsm, AnEcKeyIsNotWrapped)
{
    // The mechanism is empty because this test looks at no trace.
    const KeyCase ec{"ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "-sha256",
                     ""};
    importToHsm(ec);
    Pkcs11Library hsm(softHsmLibrary);
    Pkcs11Session session(hsm, hsm.slotLabelled("hsm"));
    ASSERT_EQ(session.login(userPin), CKR_OK);
    static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
    static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
    const auto publics = session.find({ulongAttribute(CKA_CLASS, publicClass)});
    const auto privates = session.find({ulongAttribute(CKA_CLASS, privateClass)});
    ASSERT_EQ(publics.size(), 1u);
    ASSERT_EQ(privates.size(), 1u);
    ssl::ENGINE engine;
    rt_eng_p11_session *wrapper = rt_eng_p11_session_wrap(hsm.functions(), session.handle(), 0, 0);
    // Needed for the next check to mean anything: with a null wrapper the result would be null
    // whatever the key type.
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(rt_eng_p11_key_pair_wrap(wrapper, privates[0], publics[0]), nullptr);
    rt_eng_p11_session_free(wrapper);
}

} // namespace
