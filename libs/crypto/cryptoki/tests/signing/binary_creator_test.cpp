// CMS signatures with token keys through the creators: the soft token signs inside the
// engine, a person types the PIN into the real dialog, openssl checks the result.

#include "crypto/cryptoki/pkcs11.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/device.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/device.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/signature_creator.h"
#include "crypto/cryptoki/signature_factory.h"
#include "crypto/ssl/certificate.h"
#include "crypto/ssl/ssl_exception.h"
#include "fake_token.h"
#include "pin_person.h"
#include "token_fixture.h"
#include "shared/path_registry.h"
#include "softtoken/src/root_folder.h"
#include "softtoken/src/token_object.h"
#include "tsp_responder.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
using cryptoki::testing::Person;
using cryptoki::testing::TestToken;
using cryptoki::testing::spinUntil;
using softtoken::testing::userPin;

namespace {

/// The token's detached or attached CMS creator with no signed attributes of the request's.
std::unique_ptr<crypto::SignatureFactory::Creator>
binaryCreator(const boost::shared_ptr<cryptoki::Device> &device, bool detached)
{
    // A detached signature leaves the document out, so verifies() has to be told the same flag in
    // order to supply the content itself.
    if (detached) {
        return std::make_unique<cryptoki::binary::detached::Creator>(
            device, std::vector<crypto::SignedAttribute>{});
    }
    return std::make_unique<cryptoki::binary::attached::Creator>(
        device, std::vector<crypto::SignedAttribute>{});
}

// One kind of key to sign with. The name also serves as the file stem, the certificate's common
// name and the object id on the token; the digest option is used only to sign the certificate.
struct KeyCase
{
    const char *name;
    std::vector<std::string> generate;
    const char *digest;
    // Text expected in the trace line of the last C_SignInit. It is empty for a key that is never
    // meant to get that far.
    const char *mechanism;
};

const KeyCase gost256{"gost256", {"-algorithm", "gost2012_256", "-pkeyopt", "paramset:A"},
                      "-md_gost12_256", "mechanism=0x1201"};
const KeyCase gost512{"gost512", {"-algorithm", "gost2012_512", "-pkeyopt", "paramset:A"},
                      "-md_gost12_512", "mechanism=0xd4321006"};
// Mechanism 1 is CKM_RSA_PKCS in the PKCS#11 standard. The 2048-bit key has a modulus of 256
// bytes, which the decoy test relies on.
const KeyCase rsa{"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "-sha256",
                  "mechanism=0x1"};

// Gives each test one soft token in slot 0, a loaded library, a document and a trace file. A test
// usually calls importPair(), builds a creator for device(), runs it through sign(), then checks
// the result with verifies() or reads the calls back from the trace.
class TokenCreator : public cryptoki::testing::TokenTest
{
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        // The dialogs of the own edition.
        const auto config = PathRegistry::userConfigFile();
        boost::filesystem::create_directories(config.parent_path());
        std::ofstream(config.string(), std::ios::binary | std::ios::trunc)
            << R"({"type":"core","state":"running","format":{"type":"core","version":"1.3.12.0",)"
            << R"("category":"orvalen.plugin"}})";
        makeToken(0, "Rutoken ECP", "signer", "3001");
        token = std::make_unique<TestToken>(vendorCopy("librtpkcs11ecp.so"), session);
        // The text ends in non-ASCII letters and a newline, so any conversion of the content on
        // its way through signing or verifying shows up in the comparison.
        document = writeFile("document.txt", std::string(50000, 'd') + "подпись\n");
        trace = work() + "/trace";
        traceTo(trace);
    }

    void TearDown() override
    {
        // The library is let go before the base class takes down what it was working on.
        token.reset();
        TokenTest::TearDown();
    }

    /// A key and its self-signed certificate on the token; the certificate as DER.
    std::string importPair(const KeyCase &each,
                           const std::string &usage = "critical,digitalSignature",
                           bool onToken = true)
    {
        const std::string key = work() + "/" + each.name + ".key";
        // Shared state: verifies() trusts whichever certificate was made last, so a signature has
        // to be verified before the next importPair().
        certificateFile = work() + "/" + each.name + ".pem";
        std::vector<std::string> generate{"genpkey"};
        generate.insert(generate.end(), each.generate.begin(), each.generate.end());
        generate.insert(generate.end(), {"-out", key});
        openssl(generate);
        // The certificate signs itself and can therefore act as its own trust anchor in
        // verifies(). The usage is a parameter because the creators refuse a certificate without
        // digitalSignature.
        openssl({"req", "-x509", "-new", "-key", key, "-subj", std::string("/CN=") + each.name,
                 each.digest, "-days", "2", "-set_serial", "0x80AB01", "-addext",
                 "keyUsage=" + usage, "-out", certificateFile});
        if (onToken) {
            // The key and the certificate get the same id, and importing the key needs the user's
            // PIN while the certificate is stored without it.
            admin({"import-key", "--slot", "0", "--key", key, "--id", each.name},
                  std::string(userPin) + "\n");
            admin({"import-cert", "--slot", "0", "--cert", certificateFile, "--id", each.name});
        }
        return openssl({"x509", "-in", certificateFile, "-outform", "DER"});
    }

    boost::shared_ptr<cryptoki::Device> device() const
    {
        const auto devices = token->devices();
        EXPECT_EQ(devices.size(), 1u);
        // With no device the expectation above has already failed, and null is returned instead of
        // dereferencing the end of the set.
        return devices.empty() ? nullptr : *devices.begin();
    }

    /// Signs on a worker thread while a person plays `steps` on the PIN dialogs.
    std::unique_ptr<std::stringstream> sign(const crypto::SignatureFactory::Creator &creator,
                                            const std::string &der,
                                            std::vector<std::string> pins,
                                            std::exception_ptr &failure,
                                            std::istream *given = nullptr)
    {
        // The person exists before the worker starts, so somebody is there for the first dialog,
        // and is destroyed only after the worker has been joined.
        Person person(std::move(pins));
        // The worker alone writes the result and the failure, and the caller reads them after
        // join(), so neither needs a lock. The failure is assigned only when something was thrown;
        // a caller that reuses the variable has to clear it first.
        std::unique_ptr<std::stringstream> result;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                std::ifstream input(document, std::ios::binary);
                result = creator(boost::make_shared<ssl::Certificate>(der),
                                 given != nullptr ? *given : input);
            } catch (...) {
                // An exception that left the thread's function would end the whole process, so it
                // is carried back to the test as a pointer.
                failure = std::current_exception();
            }
            // Set last, on success and failure alike, since it ends the wait below.
            done = true;
        });
        spinUntil([&] { return done.load(); }, cryptoki::testing::patienceMs);
        // The join comes even when the wait has run out of patience, because the worker holds
        // references to this function's locals.
        worker.join();
        return result;
    }

    // True when openssl accepts the signature and the content it writes out equals the document
    // byte for byte. The -binary option keeps openssl from converting line ends, which would alter
    // what is compared.
    bool verifies(const std::string &signature, bool detached)
    {
        const std::string path = writeFile("signature.p7s", signature);
        std::vector<std::string> arguments{"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                           path, "-CAfile", certificateFile, "-out",
                                           work() + "/verified.out"};
        // An attached signature brings its own content, so only a detached one is given the
        // document.
        if (detached) {
            arguments.insert(arguments.end(), {"-content", document});
        }
        const auto result = opensslResult(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        return result.exitCode == 0 && readFile(work() + "/verified.out") == readFile(document);
    }

    /// The calls and engine events of the trace, in order.
    std::vector<std::string> events() const
    {
        std::vector<std::string> names;
        for (const auto &line : lines(trace)) {
            std::istringstream fields(line);
            std::string library;
            std::string process;
            std::string name;
            // A line starts with the library, the process and the call or event name; one with
            // fewer than three fields is skipped.
            if (fields >> library >> process >> name) {
                names.push_back(name);
            }
        }
        return names;
    }

    /// The trace lines that name `function`.
    std::vector<std::string> traced(const std::string &function) const
    {
        std::vector<std::string> found;
        for (const auto &line : lines(trace)) {
            // The spaces on both sides make the name match as a whole word: asking for "C_Sign"
            // does not find "C_SignInit".
            if (line.find(" " + function + " ") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    // The pointer must hold an exception, since rethrowing a null one is undefined.
    static std::string describe(const std::exception_ptr &failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            return error.what();
        } catch (...) {
            return "unknown";
        }
    }

    // Another exception type gives -1, so comparing the result with a real code checks the type of
    // the error along with its number. As above, the pointer must not be null.
    template <class Error>
    static int codeOf(const std::exception_ptr &failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const Error &error) {
            return error.code().value();
        } catch (...) {
            return -1;
        }
    }

    std::unique_ptr<TestToken> token;
    std::string document;
    std::string trace;
    std::string certificateFile;
};

TEST_F(TokenCreator, AttachedAndDetachedSignaturesVerifyForEachKeyType)
{
    for (const auto *each : {&gost256, &gost512, &rsa}) {
        SCOPED_TRACE(each->name);
        const std::string der = importPair(*each);
        for (const bool detached : {true, false}) {
            const auto creator = binaryCreator(device(), detached);
            std::exception_ptr failure;
            // Each signing gets a person with one PIN of their own, because the creator logs in
            // anew each time.
            const auto signature = sign(*creator, der, {userPin}, failure);
            ASSERT_FALSE(failure) << describe(failure);
            ASSERT_TRUE(signature);
            EXPECT_TRUE(verifies(signature->str(), detached));
        }
        // The trace grows over the whole test, so the last entry belongs to the signature made
        // just now with this key type.
        const auto signs = traced("C_SignInit");
        ASSERT_FALSE(signs.empty());
        EXPECT_NE(signs.back().find(each->mechanism), std::string::npos) << signs.back();
        // The token is deleted and made again under the same model, label and serial, so the next
        // key type starts without the objects of this one.
        admin({"delete-token", "--slot", "0"});
        makeToken(0, "Rutoken ECP", "signer", "3001");
        token->setCacheMode(false, true);
    }
}

TEST_F(TokenCreator, KeyAndSessionAreReleasedLogoutBeforeClose)
{
    // The engine writes its own events into the same trace.
    ::setenv("ORVALEN_TOKENENGINE_TRACE", trace.c_str(), 1);
    const std::string der = importPair(gost256);
    // The same order when the signing succeeds and when C_Sign fails inside the engine.
    for (const char *inject : {"", "* C_Sign 0x6 1\n"}) {
        SCOPED_TRACE(inject);
        // Emptying the trace leaves only this round's calls for the search below.
        writeFile("trace", "");
        injectFrom(writeFile("inject", inject));
        cryptoki::binary::detached::Creator creator(device(), {});
        std::exception_ptr failure;
        const auto signature = sign(creator, der, {userPin}, failure);
        // A signature is expected exactly when the injection text is empty. The message is
        // evaluated only if the expectation fails.
        EXPECT_EQ(static_cast<bool>(signature), *inject == '\0') << describe(failure);
        const auto all = events();
        // The search runs backwards to find the last C_Sign. The base of a reverse iterator points
        // one element past the one found, here at "key-free", so std::prev steps back to C_Sign
        // itself and the comparison covers everything from there to the end.
        const auto last = std::find(all.rbegin(), all.rend(), "C_Sign");
        ASSERT_NE(last, all.rend());
        // The key goes first, then the engine's session and the engine, and only then does the
        // host log out and close its own session. The exact list also rules out further calls in
        // between or afterwards.
        EXPECT_EQ(std::vector<std::string>(std::prev(last.base()), all.end()),
                  (std::vector<std::string>{"C_Sign", "key-free", "rt_eng_p11_session_free",
                                            "rt_eng_unload_engine", "C_Logout",
                                            "C_CloseSession"}));
    }
    ::unsetenv("ORVALEN_TOKENENGINE_TRACE");
}

TEST_F(TokenCreator, RefusalsComeInOrderAndBeforeAnyPin)
{
    // No digitalSignature: 30029 before the missing certificate and before any PIN.
    const std::string foreign = importPair(rsa, "critical,keyEncipherment", false);
    cryptoki::binary::attached::Creator creator(device(), {});
    std::exception_ptr failure;
    // The list of PINs is empty: these refusals must come without a login, and the trace is
    // checked for that at the end of the test.
    EXPECT_FALSE(sign(creator, foreign, {}, failure));
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30029);

    // A certificate the token does not hold: 30019, still no PIN.
    const std::string absent = importPair(gost256, "critical,digitalSignature", false);
    // sign() leaves the variable alone when nothing is thrown, so an old failure would otherwise
    // be taken for the result of this call.
    failure = nullptr;
    EXPECT_FALSE(sign(creator, absent, {}, failure));
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30019);

    // On the token with its key, still without digitalSignature: 30029.
    const std::string held = importPair(gost512, "critical,nonRepudiation");
    failure = nullptr;
    EXPECT_FALSE(sign(creator, held, {}, failure));
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30029);
    EXPECT_TRUE(traced("C_Login").empty());
    // Every session opened was closed.
    EXPECT_EQ(traced("C_OpenSession").size(), traced("C_CloseSession").size());
}

TEST_F(TokenCreator, ACSignFailureInsideTheEngineRaisesTheTokensResult)
{
    const std::string der = importPair(gost256);
    injectFrom(writeFile("inject", "* C_Sign 0x5 1\n"));
    cryptoki::binary::detached::Creator creator(device(), {});
    std::exception_ptr failure;
    EXPECT_FALSE(sign(creator, der, {userPin}, failure));
    // The token's own result 5 has to come out, as a CryptokiException, and not be replaced by a
    // general error of the signing code around it.
    EXPECT_EQ(codeOf<cryptoki::exception::CryptokiException>(failure), cryptoki::errorCode(5));
    EXPECT_EQ(traced("C_OpenSession").size(), traced("C_CloseSession").size());
}

// The file name is only the ending: the document's last extension followed by one for the
// signature type. "a.b.txt" gives ".txt.sig", while an empty path or "x" gives the signature's
// extension alone.
TEST_F(TokenCreator, TheFactoryBuildsCmsCreatorsAndNamesTheFiles)
{
    struct Case
    {
        const char *type;
        // "1" and "TRUE" ask for a time stamp, while "yes" and the empty text do not.
        const char *require;
        const char *path;
        const char *name;
        bool transformer;
    };
    const Case cases[] = {
        {"attached", "", "act.pdf", ".pdf.p7s", false},
        {"detached", "1", "a.b.txt", ".txt.sig", true},
        {"detached", "yes", "", ".sig", false},
        {"attached", "TRUE", "x", ".p7s", true},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(std::string(each.type) + " " + each.require);
        cryptoki::SignatureFactory factory(device(), each.type);
        crypto::format::Signature request;
        request.type = each.type;
        request.timestamp.require = each.require;
        FileInfo file;
        file.path = each.path;
        EXPECT_EQ(factory.fileName(file), each.name);
        EXPECT_TRUE(factory.creator(request));
        // A transformer exists just when a time stamp is required, so callers have to expect an
        // empty one.
        EXPECT_EQ(static_cast<bool>(factory.transformer(request)), each.transformer);
        EXPECT_FALSE(factory.validator);
    }
    // The type is compared exactly: a capital letter is enough for the constructor to refuse it.
    // ADD_FAILURE does not stop the test, so the remaining types are still tried.
    for (const char *type : {"Attached", "smev", ""}) {
        try {
            cryptoki::SignatureFactory factory(device(), type);
            ADD_FAILURE() << type;
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30009);
        }
    }
}

// The three cases share one certificate and differ in the keys beside it: none, a pair that does
// not belong to it, and its own pair with the private half destroyed. Each has its own code, which
// also selects the preparation below.
TEST_F(TokenCreator, MissingKeysAreRefusedAfterTheLoginWithoutSigning)
{
    struct Case
    {
        const char *name;
        int code;
    };
    const Case cases[] = {
        {"only the certificate", 30002},
        {"another key pair", 30005},
        {"the public key without its private key", 30001},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        const std::string der = importPair(gost256, "critical,digitalSignature", false);
        admin({"import-cert", "--slot", "0", "--cert", certificateFile, "--id", "gost256"});
        if (each.code == 30005) {
            const std::string other = work() + "/other.key";
            openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
                     other});
            // This pair is complete but belongs to no certificate on the token, so a creator that
            // took any key it found would go on to sign.
            admin({"import-key", "--slot", "0", "--key", other, "--id", "other"},
                  std::string(userPin) + "\n");
        }
        if (each.code == 30001) {
            admin({"import-key", "--slot", "0", "--key", work() + "/gost256.key", "--id",
                   "gost256"},
                  std::string(userPin) + "\n");
            softtoken::testing::Pkcs11Session session(library(), 0);
            // Private key objects are visible to a search only after the user has logged in.
            ASSERT_EQ(session.login(userPin), CKR_OK);
            // A CK_ATTRIBUTE holds a pointer to its value, so the value has to stay alive during
            // the search.
            static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
            const auto keys =
                session.find({softtoken::testing::ulongAttribute(CKA_CLASS, privateClass)});
            ASSERT_EQ(keys.size(), 1u);
            ASSERT_EQ(session->C_DestroyObject(session.handle(), keys[0]), CKR_OK);
        }
        // The trace is emptied after the preparation, which logs in too; otherwise the count of
        // one login below would not hold.
        unload();
        writeFile("trace", "");
        cryptoki::binary::detached::Creator creator(device(), {});
        std::exception_ptr failure;
        EXPECT_FALSE(sign(creator, der, {userPin}, failure));
        EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), each.code)
            << describe(failure);
        // One login and no C_SignInit place the refusal between the two, and the logout and the
        // balanced sessions show that it still cleans up.
        EXPECT_EQ(traced("C_Login").size(), 1u);
        EXPECT_TRUE(traced("C_SignInit").empty());
        EXPECT_EQ(traced("C_Logout").size(), 1u);
        EXPECT_EQ(traced("C_OpenSession").size(), traced("C_CloseSession").size());
        admin({"delete-token", "--slot", "0"});
        makeToken(0, "Rutoken ECP", "signer", "3001");
        token->setCacheMode(false, true);
    }
}

/// Gives some bytes of the document, then fails as a broken disk does.
class FailingBuffer final : public std::streambuf
{
public:
    // The whole array is offered as readable at once, so underflow() is called only after all 5000
    // bytes have been consumed.
    FailingBuffer() { setg(data_, data_, data_ + sizeof(data_)); }

protected:
    // The reading functions of std::istream catch this exception and set badbit, so a reader
    // normally sees a failed stream and not the exception. Data that arrived before the failure
    // must not pass for the whole document.
    int_type underflow() override { throw std::runtime_error("read error"); }

private:
    char data_[5000] = {};
};

TEST_F(TokenCreator, AnUnreadableDocumentIsNotSigned)
{
    const std::string der = importPair(gost256);
    for (const bool detached : {true, false}) {
        SCOPED_TRACE(detached);
        writeFile("trace", "");
        const auto creator = binaryCreator(device(), detached);
        FailingBuffer buffer;
        std::istream input(&buffer);
        std::exception_ptr failure;
        // The failing stream takes the place of the document file that sign() would otherwise use.
        EXPECT_FALSE(sign(*creator, der, {userPin}, failure, &input));
        EXPECT_EQ(codeOf<ssl::exception::SslException>(failure), 50046) << describe(failure);
        // The read error has to stop the work before the token is asked to sign; a signature over
        // the first 5000 bytes would look valid for the wrong content.
        EXPECT_TRUE(traced("C_SignInit").empty());
        EXPECT_EQ(traced("C_OpenSession").size(), traced("C_CloseSession").size());
    }
}

/// The first signer's signature value and its time-stamp token.
std::pair<std::string, std::string> stampedSigner(const std::string &der)
{
    // The decoder advances the pointer it is given, so it gets a local one.
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &bytes, static_cast<long>(der.size())),
        &CMS_ContentInfo_free);
    if (!cms) {
        return {};
    }
    CMS_SignerInfo *signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    const ASN1_OCTET_STRING *value = CMS_SignerInfo_get0_signature(signer);
    // Starting from -1 searches from the first attribute, and a negative index means that the
    // signer has no time stamp.
    const int index = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
    if (value == nullptr || index < 0) {
        return {};
    }
    const ASN1_TYPE *token = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(signer, index), 0);
    // Both values are copied into strings because the structure that owns them is freed on return.
    // The time stamp is an ASN.1 sequence kept in its encoded form, so its bytes can be written to
    // a file as they are.
    return {std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value))),
            std::string(reinterpret_cast<const char *>(token->value.sequence->data),
                        static_cast<std::size_t>(token->value.sequence->length))};
}

TEST_F(TokenCreator, ACadesTSignatureGetsATimeStampThatOpensslAccepts)
{
    namespace fixtures = orvalen::plugin::testing::ssl;
    fixtures::TspResponder responder;
    // The time-stamp service's root is the machine's trust anchor.
    ::setenv("SSL_CERT_FILE", fixtures::fixture("trusted.pem").c_str(), 1);
    const std::string der = importPair(gost256);
    cryptoki::SignatureFactory factory(device(), "detached");
    crypto::format::Signature request;
    request.type = "detached";
    request.timestamp.require = "1";
    request.timestamp.tsaUrl = responder.url();
    // The creator and the transformer come from the same request: the first signs with the token,
    // the second adds the time stamp to the finished signature without another PIN.
    const auto creator = factory.creator(request);
    const auto transformer = factory.transformer(request);
    ASSERT_TRUE(creator);
    ASSERT_TRUE(transformer);
    std::exception_ptr failure;
    const auto signature = sign(*creator, der, {userPin}, failure);
    ASSERT_TRUE(signature) << describe(failure);
    std::istringstream input(signature->str());
    const std::string stamped = (*transformer)(*creator, input)->str();
    ::unsetenv("SSL_CERT_FILE");
    // One signature takes one request to the time-stamp service.
    EXPECT_EQ(responder.requests, 1);
    // The stamp is an unsigned attribute, so adding it must leave the original signature valid.
    EXPECT_TRUE(verifies(stamped, true));

    const auto [value, timeStamp] = stampedSigner(stamped);
    ASSERT_FALSE(timeStamp.empty());
    // The stamp covers the signature value and not the document, which is why the value is
    // extracted and passed as the data. The -token_in option tells openssl that the input is a
    // bare token and not a full service response.
    const auto checked = opensslResult({"ts", "-verify", "-data", writeFile("value.bin", value),
                                        "-in", writeFile("token.der", timeStamp), "-token_in",
                                        "-CAfile", fixtures::fixture("ca.pem")});
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
}

constexpr char softHsmLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";

/// The creators on SoftHSM2, an independent PKCS#11 implementation, whose objects the test
/// makes itself with C_CreateObject.
class SoftHsmCreator : public TokenCreator
{
protected:
    void SetUp() override
    {
        TokenCreator::SetUp();
        if (::access(softHsmLibrary, R_OK) != 0) {
            // The skip leaves SetUp() here, but TearDown() still runs, so close() has to work on
            // pointers that were never filled.
            GTEST_SKIP() << "softhsm2 is not installed";
        }
        const std::string tokens = work() + "/softhsm-tokens";
        ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
        // The configuration must be in the environment before the tool runs and before the library
        // is loaded, so that both use the same token directory under the test's own folder.
        const std::string conf = writeFile(
            "softhsm2.conf",
            "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        // The tool chooses a free slot by itself, so open() finds the token by its label.
        const auto made = orvalen::plugin::testing::runProgram(
            "/usr/bin/softhsm2-util", {"--init-token", "--free", "--label", "hsm", "--so-pin",
                                       softtoken::testing::soPin, "--pin", userPin});
        ASSERT_EQ(made.exitCode, 0) << made.errors;
        open();
    }

    void TearDown() override
    {
        // The library is unloaded while its configuration is still in the environment.
        close();
        ::unsetenv("SOFTHSM2_CONF");
        TokenCreator::TearDown();
    }

    /// Loads the library, with a logged-in session for making objects. SoftHSM2 reads the
    /// objects another process made only when it is loaded again.
    void open()
    {
        hsm = std::make_unique<softtoken::testing::Pkcs11Library>(softHsmLibrary);
        hsmSlot = hsm->slotLabelled("hsm");
        writer = std::make_unique<softtoken::testing::Pkcs11Session>(*hsm, hsmSlot);
        ASSERT_EQ(writer->login(userPin), CKR_OK);
        library = boost::make_shared<cryptoki::testing::TestCryptoki>(softHsmLibrary);
        // The writer's load of the same library has initialised it already.
        const CK_RV initialized = library->initialize(nullptr);
        ASSERT_TRUE(initialized == CKR_OK || initialized == CKR_CRYPTOKI_ALREADY_INITIALIZED);
        fake = std::make_unique<cryptoki::testing::FakeToken>(library);
    }

    // Users go before what they use: the session before its library, and the fake token before the
    // library it was given.
    void close()
    {
        writer.reset();
        fake.reset();
        library.reset();
        hsm.reset();
    }

    // The device is built on the current fake token, so ask for it only between open() and
    // close(), and again after each reopening.
    boost::shared_ptr<cryptoki::Device> hsmDevice() { return cryptoki::makeDevice(fake.get(), hsmSlot); }

    /// An object made on the token; its handle.
    CK_OBJECT_HANDLE create(std::vector<CK_ATTRIBUTE> attributes)
    {
        // Stays zero, which is PKCS#11's invalid handle, if the object cannot be made.
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ((*writer)->C_CreateObject(writer->handle(), attributes.data(),
                                           static_cast<CK_ULONG>(attributes.size()), &made),
                  CKR_OK);
        return made;
    }

    /// The certificate object of a DER certificate, found by its serial.
    void createCertificate(const std::string &der, const std::string &id)
    {
        const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
        std::unique_ptr<X509, decltype(&X509_free)> x509(
            d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), &X509_free);
        ASSERT_TRUE(x509);
        // Given a null output pointer, the OpenSSL encoders allocate the buffer themselves, so it
        // is copied and then released with OPENSSL_free.
        const auto encoded = [](auto *value, auto encode) {
            unsigned char *out = nullptr;
            const int length = encode(value, &out);
            std::string result(reinterpret_cast<char *>(out), static_cast<std::size_t>(length));
            OPENSSL_free(out);
            return result;
        };
        // PKCS#11 keeps the serial as an encoded INTEGER, not as bare digits. The serial 0x80AB01
        // has its top bit set and so gets a leading zero: 02 04 00 80 AB 01.
        const std::string serial = encoded(X509_get_serialNumber(x509.get()), &i2d_ASN1_INTEGER);
        const std::string subject = encoded(X509_get_subject_name(x509.get()), &i2d_X509_NAME);
        const std::string issuer = encoded(X509_get_issuer_name(x509.get()), &i2d_X509_NAME);
        static const CK_ULONG certificateClass = CKO_CERTIFICATE;
        static const CK_ULONG x509Type = CKC_X_509;
        using softtoken::testing::boolAttribute;
        using softtoken::testing::bytesAttribute;
        using softtoken::testing::ulongAttribute;
        // The attributes point into the local strings, which outlive the call. CKA_TOKEN makes the
        // object persistent, so it is still there after close() and open().
        create({ulongAttribute(CKA_CLASS, certificateClass),
                ulongAttribute(CKA_CERTIFICATE_TYPE, x509Type), boolAttribute(CKA_TOKEN, true),
                bytesAttribute(CKA_VALUE, der), bytesAttribute(CKA_SUBJECT, subject),
                bytesAttribute(CKA_ISSUER, issuer), bytesAttribute(CKA_SERIAL_NUMBER, serial),
                bytesAttribute(CKA_ID, id)});
    }

    /// A public RSA key object with the given modulus.
    CK_OBJECT_HANDLE createRsaPublic(const std::string &modulus, const std::string &id)
    {
        static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
        static const CK_ULONG rsaType = CKK_RSA;
        // The length is given because the middle byte is zero; without it the text would end after
        // the first byte.
        static const std::string exponent("\x01\x00\x01", 3);
        using softtoken::testing::boolAttribute;
        using softtoken::testing::bytesAttribute;
        using softtoken::testing::ulongAttribute;
        return create({ulongAttribute(CKA_CLASS, publicClass), ulongAttribute(CKA_KEY_TYPE, rsaType),
                       boolAttribute(CKA_TOKEN, true), boolAttribute(CKA_VERIFY, true),
                       bytesAttribute(CKA_MODULUS, modulus),
                       bytesAttribute(CKA_PUBLIC_EXPONENT, exponent), bytesAttribute(CKA_ID, id)});
    }

    /// softhsm2-util imports a PEM key as a private and a public key object under `id`.
    void importKey(const std::string &key, const std::string &idHex)
    {
        const std::string pkcs8 = work() + "/import.p8";
        openssl({"pkcs8", "-topk8", "-nocrypt", "-in", key, "-out", pkcs8});
        const auto imported = orvalen::plugin::testing::runProgram(
            "/usr/bin/softhsm2-util", {"--import", pkcs8, "--token", "hsm", "--label", "key",
                                       "--id", idHex, "--pin", userPin});
        ASSERT_EQ(imported.exitCode, 0) << imported.output << imported.errors;
    }

    std::unique_ptr<softtoken::testing::Pkcs11Library> hsm;
    std::unique_ptr<softtoken::testing::Pkcs11Session> writer;
    CK_SLOT_ID hsmSlot = 0;
    boost::shared_ptr<cryptoki::testing::TestCryptoki> library;
    std::unique_ptr<cryptoki::testing::FakeToken> fake;
};

TEST_F(SoftHsmCreator, DecoyPublicKeysInTheLibrarysOwnOrderAreNeverChosen)
{
    const std::string der = importPair(rsa, "critical,digitalSignature", false);
    const std::string modulus = openssl({"rsa", "-in", work() + "/rsa.key", "-noout", "-modulus"});
    // "Modulus=<hex>\n" as bytes.
    std::string bytes;
    // Reads two hex digits at a time from behind the equals sign, so "Modulus=C3A1" would give the
    // bytes C3 and A1. The bound on i + 1 keeps a lone last digit from being read as a pair.
    for (std::size_t i = modulus.find('=') + 1; i + 1 < modulus.size() && modulus[i] != '\n'; i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(modulus.substr(i, 2), nullptr, 16)));
    }
    ASSERT_EQ(bytes.size(), 256u);
    // Another process imports the key, so the library is closed around that and loaded again to
    // see the new objects.
    close();
    importKey(work() + "/rsa.key", "7265616c");
    open();
    createCertificate(der, "real");
    // Decoys: one without a value, one with a slice of the real one. SoftHSM2 lists its
    // objects in an order of its own; the soft token's case puts the decoys first for certain.
    createRsaPublic("", "decoy-empty");
    // Bytes 16 to 79 of the real modulus. A comparison that accepted a part, or an empty value, as
    // a match would take a decoy for the certificate's key.
    createRsaPublic(bytes.substr(16, 64), "decoy-slice");
    close();
    open();
    static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
    std::set<std::string> ids;
    for (const CK_OBJECT_HANDLE key :
         writer->find({softtoken::testing::ulongAttribute(CKA_CLASS, publicClass)})) {
        ids.insert(writer->attribute(key, CKA_ID));
    }
    // Confirms that the decoys really are on the token; without them the signatures below would
    // prove nothing.
    ASSERT_EQ(ids, (std::set<std::string>{"decoy-empty", "decoy-slice", "real"}));

    for (const bool detached : {true, false}) {
        SCOPED_TRACE(detached);
        const auto creator = binaryCreator(hsmDevice(), detached);
        std::exception_ptr failure;
        const auto signature = sign(*creator, der, {userPin}, failure);
        ASSERT_TRUE(signature) << describe(failure);
        EXPECT_TRUE(verifies(signature->str(), detached));
    }
}

TEST_F(SoftHsmCreator, AnEcKeyIsNotWrappedAndTheSignatureFails)
{
    const KeyCase ec{"ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "-sha256", ""};
    const std::string der = importPair(ec, "critical,digitalSignature", false);
    close();
    importKey(work() + "/ec.key", "6563");
    open();
    // Certificate and key are both present and share an id, so the failure comes from the kind of
    // key and not from a missing object.
    createCertificate(der, "ec");
    cryptoki::binary::detached::Creator creator(hsmDevice(), {});
    std::exception_ptr failure;
    EXPECT_FALSE(sign(creator, der, {userPin}, failure));
    EXPECT_EQ(codeOf<ssl::exception::SslException>(failure), 50003) << describe(failure);
}

/// Public-key decoys put on the soft token of slot 0 ahead of its one public key. The module
/// lists the object files it has not seen before in the order of their names, so the decoys
/// get the lowest names and the real public key one above theirs. A loaded module keeps the
/// objects of names it knows, so each `round` of a test takes names of its own.
void putDecoysFirst(unsigned round)
{
    namespace st = softtoken;
    std::string realName;
    st::TokenObject real;
    for (const auto &name : st::RootFolder::objectNames(0)) {
        std::string bytes;
        st::TokenObject object;
        ASSERT_TRUE(st::RootFolder::readFile(st::RootFolder::objectPath(0, name), bytes));
        ASSERT_TRUE(st::TokenObject::parse(bytes, object));
        if (object.number(CKA_CLASS) == CKO_PUBLIC_KEY) {
            // The decoys are copied from one public key, so a second one would make the choice
            // unclear. A failed assertion returns only from this function, which is why the caller
            // checks for fatal failures.
            ASSERT_TRUE(realName.empty()) << "one public key";
            realName = name;
            real = object;
        }
    }
    ASSERT_FALSE(realName.empty());
    // The value the host compares with the certificate's key.
    const CK_ATTRIBUTE_TYPE valueType =
        real.number(CKA_KEY_TYPE) == CKK_RSA ? CKA_MODULUS : CKA_VALUE;
    const std::string value = real.attributes.at(valueType);
    // With at least 32 bytes the slice taken below has at least 16, so it is neither empty nor
    // trivially short.
    ASSERT_GE(value.size(), 32u);

    struct Decoy
    {
        const char *id;
        std::string value;
    };

    // Builds a 16-character name from 13 fill characters, one digit for the round and two for the
    // number. In round 0 the first decoy is "0000000000000001" and the real key
    // "fffffffffffff0ff"; in round 1 they end in "101" and "1ff". Round digits repeat after 16
    // rounds.
    const auto stem = [round](char fill, unsigned number) {
        static constexpr char digits[] = "0123456789abcdef";
        return std::string(13, fill) + digits[round & 0xF] + digits[number >> 4]
               + digits[number & 0xF];
    };
    const Decoy decoys[] = {
        {"decoy-empty", ""},
        {"decoy-slice", value.substr(value.size() / 4, value.size() / 2)},
    };
    unsigned number = 0;
    for (const auto &decoy : decoys) {
        // A decoy starts as a full copy of the real key, so only its value, its id and the cleared
        // key field set it apart.
        st::TokenObject made = real;
        made.attributes[valueType] = decoy.value;
        made.attributes[CKA_ID] = decoy.id;
        made.publicKey.clear();
        ASSERT_TRUE(st::RootFolder::writeFile(st::RootFolder::objectPath(0, stem('0', ++number)),
                                              made.serialize()));
    }
    // The real key is renamed and not copied, so there is still just one object with the matching
    // value.
    ASSERT_EQ(std::rename(st::RootFolder::objectPath(0, realName).c_str(),
                          st::RootFolder::objectPath(0, stem('f', 0xff)).c_str()),
              0);
}

TEST_F(TokenCreator, DecoyPublicKeysListedFirstAreNeverChosen)
{
    unsigned round = 0;
    for (const auto *each : {&gost256, &rsa}) {
        SCOPED_TRACE(each->name);
        const std::string der = importPair(*each);
        // The counter moves on with each key type, since the library stays loaded and would keep
        // the old objects under names it has seen.
        putDecoysFirst(round++);
        if (HasFatalFailure()) {
            return;
        }
        {
            softtoken::testing::Pkcs11Session look(library(), 0);
            static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
            std::vector<std::string> order;
            for (const CK_OBJECT_HANDLE key :
                 look.find({softtoken::testing::ulongAttribute(CKA_CLASS, publicClass)})) {
                order.push_back(look.attribute(key, CKA_ID));
            }
            // Here the order itself is the condition of the test: both decoys have to be listed
            // ahead of the real key, so that taking the first public key would go wrong. The
            // enclosing block ends this session before the library is unloaded.
            ASSERT_EQ(order, (std::vector<std::string>{"decoy-empty", "decoy-slice", each->name}));
        }
        unload();
        for (const bool detached : {true, false}) {
            SCOPED_TRACE(detached);
            const auto creator = binaryCreator(device(), detached);
            std::exception_ptr failure;
            const auto signature = sign(*creator, der, {userPin}, failure);
            ASSERT_TRUE(signature) << describe(failure);
            EXPECT_TRUE(verifies(signature->str(), detached));
        }
        admin({"delete-token", "--slot", "0"});
        makeToken(0, "Rutoken ECP", "signer", "3001");
        token->setCacheMode(false, true);
    }
}

} // namespace
