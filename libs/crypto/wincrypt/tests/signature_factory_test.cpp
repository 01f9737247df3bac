/*
 * Follows a CMS signature through SignatureFactory: a creator signs a stream, an optional
 * transformer adds a time stamp to the result, and a validator checks the bytes. The signatures
 * are also given to the openssl command line, so signing and validating cannot simply agree on a
 * shared mistake. The fixture installs two GOST providers and makes containers with certificates;
 * its helpers hand data to openssl as files in the work folder. A child process serves the time
 * stamps. The last test sends bad input through the same classes and compares the stored files
 * before and after.
 */
#include "crypto/wincrypt/signature_factory.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/cades_t.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/hash.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/signature_creator.h"
#include "crypto/wincrypt/signature_validator.h"
#include "fixture.h"
#include "shared/encoding.h"
#include "shared/exception.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

namespace orvalen::plugin::wincrypt {
namespace {

const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

// Turns the outcome of the constructor into a number: 0 when it accepts the type, the exception's
// code when it refuses. An exception of another kind is not caught here and fails the calling
// test.
int factoryError(const std::string &type)
{
    try {
        SignatureFactory factory(type);
        return 0;
    } catch (const crypto::exception::CryptoException &error) {
        return error.code().value();
    }
}

// Only the path is filled in, because it is all that the fileName checks vary.
FileInfo document(const std::string &path)
{
    FileInfo info;
    info.path = path;
    return info;
}

TEST(WincryptSignatureFactory, TypesNamesAndTimeStamps)
{
    EXPECT_EQ(factoryError("attached"), 0);
    EXPECT_EQ(factoryError("detached"), 0);
    // Types are matched with their case: "Attached" is refused with 30009 just like the unknown
    // "pkcs7".
    EXPECT_EQ(factoryError("Attached"), 30009);
    EXPECT_EQ(factoryError("pkcs7"), 30009);

    const SignatureFactory attached("attached");
    const SignatureFactory detached("detached");
    // The answer is not a whole file name but what follows the stem: the document's own extension,
    // then the suffix of the type. "/tmp/report.pdf" gives ".pdf" + ".p7s"; a path without an
    // extension, or an empty one, leaves the suffix alone.
    EXPECT_EQ(attached.fileName(document("/tmp/report.pdf")), ".pdf.p7s");
    EXPECT_EQ(detached.fileName(document("/tmp/report.pdf")), ".pdf.sig");
    EXPECT_EQ(attached.fileName(document("/tmp/report")), ".p7s");
    EXPECT_EQ(detached.fileName(document("")), ".sig");

    struct Case
    {
        const char *require;
        bool stamped;
    };

    // The wish for a stamp arrives as text. "true", "TRUE" and "1" count as yes, but the mixed
    // "True" does not, so this is no comparison that ignores case.
    const Case cases[] = {{"true", true},
                          {"TRUE", true},
                          {"1", true},
                          {"True", false},
                          {"false", false},
                          {"", false}};
    for (const auto &c : cases) {
        crypto::format::Signature request;
        request.type = "attached";
        request.timestamp.require = c.require;
        // The transformer is built and inspected here but never run, so nothing has to listen at
        // this address.
        request.timestamp.tsaUrl = "http://127.0.0.1:9/tsa";
        const auto transformer = attached.transformer(request);
        EXPECT_EQ(transformer != nullptr, c.stamped) << c.require;
        // A null transformer means that no stamp was asked for, so a caller has to test for it
        // before use. When there is one, the cast proves its concrete class and the URL must have
        // arrived unchanged.
        if (transformer) {
            const auto *cades =
                dynamic_cast<const ssl::cadest::binary::Transformer *>(transformer.get());
            ASSERT_NE(cades, nullptr);
            EXPECT_EQ(cades->url, "http://127.0.0.1:9/tsa");
        }
    }
    EXPECT_NE(attached.validator({}), nullptr);
}

const std::string kCp2012Strong =
    "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider";

/// The fixtures' RFC 3161 service (tsa_server.py) on a free loopback port, for as long as the
/// object lives.
class TimeStampService final
{
public:
    // Starts the service with its standard output on a pipe and blocks until it has printed its
    // port. A failed start is recorded as a test failure but does not stop the constructor, which
    // then leaves port_ empty.
    TimeStampService()
    {
        int out[2];
        // O_CLOEXEC closes both pipe ends at exec, while the copy that dup2 makes as descriptor 1
        // does not inherit the flag. The service therefore holds the write end only as its
        // standard output.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        // In the child, execl returns only when it fails. _exit then leaves at once, without
        // running the exit handlers copied from the test process, and the closing pipe tells the
        // parent that no port will come.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl(PYTHON, PYTHON, TSA_SERVER, SSL_FIXTURES_DIR, "0", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The first line is the port in use; it comes once the service listens.
        std::string line;
        char c = 0;
        // One byte at a time, so that reading stops right at the line break. End of file ends the
        // loop too, which covers a child that dies early. That works only because the parent has
        // closed its own write end first; with it open, read would wait forever.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        port_ = line;
        EXPECT_FALSE(port_.empty()) << "the time-stamp service did not start";
    }

    ~TimeStampService()
    {
        // After a failed fork pid_ is -1, and kill with -1 would signal every process the user may
        // signal. Waiting after the signal reaps the child, so no zombie is left and the service
        // is gone when the object is.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A copy would signal and reap the same process a second time, when its number could already
    // belong to another one.
    TimeStampService(const TimeStampService &) = delete;
    TimeStampService &operator=(const TimeStampService &) = delete;

    std::string url() const { return "http://127.0.0.1:" + port_ + "/tsp"; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

/// The first signer's signature value and its time-stamp token (empty when it has none).
std::pair<std::string, std::string> signatureAndToken(const std::string &der)
{
    // d2i moves the pointer it is given past the bytes it has read, so it gets a local one. Bytes
    // that do not parse give a pair of empty strings.
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
    ::CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &bytes, static_cast<long>(der.size()));
    if (cms == nullptr) {
        return {};
    }
    ::CMS_SignerInfo *signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    // The get0 functions lend pointers into the message. Both values are copied into strings
    // before CMS_ContentInfo_free makes those pointers invalid.
    const ::ASN1_OCTET_STRING *value = CMS_SignerInfo_get0_signature(signer);
    std::pair<std::string, std::string> result;
    result.first.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value)));
    // Starting at -1 searches from the first attribute. A negative answer means there is no token,
    // and the second string stays empty.
    const int index = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
    if (index >= 0) {
        // For a SEQUENCE, ASN1_TYPE keeps the complete DER encoding with its tag and length, so
        // the copied bytes are a token that openssl can read on its own.
        const ::ASN1_TYPE *token = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(signer, index), 0);
        result.second.assign(reinterpret_cast<const char *>(token->value.sequence->data),
                             static_cast<std::size_t>(token->value.sequence->length));
    }
    CMS_ContentInfo_free(cms);
    return result;
}

class WincryptSignatureFactoryTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        // Names and types here must agree with those signer() chooses from: type 80 serves the
        // 256-bit keys and type 81 the 512-bit ones.
        installProvider(kCp2012, 80);
        installProvider(kCp2012Strong, 81, STANDIN_KEY_GOST2012_512);
    }

    /// A certificate of a new container of the provider whose keys fit the algorithm
    /// ("gost2012_256" or "gost2012_512"), bound to it; its PEM is "signer.pem".
    boost::shared_ptr<Certificate> signer(const std::wstring &container,
                                          const std::string &keyUsage,
                                          const std::string &algorithm = "gost2012_256")
    {
        // The algorithm decides both name and type, so the two cannot drift apart: "gost2012_512"
        // gives the strong provider with type 81, any other text the plain one with type 80.
        const bool strong = algorithm == "gost2012_512";
        const auto provider = utf8ToWide(strong ? kCp2012Strong : kCp2012);
        const DWORD type = strong ? 81 : 80;
        const std::string der = containerWithCertificate(
            provider, container, type, algorithm, "0x0A0B0C", {}, keyUsage);
        auto certificate = boost::make_shared<Certificate>(der, crypto::ICertificate::Der);
        // The link tells the certificate which provider and container hold its private key; its
        // DER bytes carry no such information.
        EXPECT_TRUE(certificate->linkToContainer(Provider(type, provider, boost::none), container));
        // The files have fixed names, so the next call replaces them and "signer.pem" belongs to
        // the latest signer. Read it before asking for another one. The conversion is needed
        // because -CAfile takes PEM.
        writeFile("signer.der", der);
        openssl({"x509",
                 "-inform",
                 "DER",
                 "-in",
                 (work() / "signer.der").string(),
                 "-out",
                 (work() / "signer.pem").string()});
        return certificate;
    }

    /// `openssl cms -verify` of a signature against the signer's certificate as the only
    /// trusted root; answers the content it verified (the given one for a detached signature).
    std::string opensslVerify(const std::string &signature,
                              const std::string &content,
                              bool detached,
                              const std::string &roots)
    {
        // "-binary" keeps openssl from translating line ends, which would change the content.
        // "-purpose any" lifts the default demand for an S/MIME signing certificate, which these
        // test certificates need not meet.
        std::vector<std::string> arguments{"cms",
                                           "-verify",
                                           "-binary",
                                           "-inform",
                                           "DER",
                                           "-in",
                                           writeFile("signature.p7s", signature),
                                           "-CAfile",
                                           roots,
                                           "-purpose",
                                           "any",
                                           "-out",
                                           (work() / "verified.bin").string()};
        // A detached signature does not contain the document, so openssl needs it as a file to
        // compute the digest. For an attached one the output comes out of the signature itself, so
        // comparing it with the original shows that the content was embedded whole.
        if (detached) {
            arguments.insert(arguments.end(), {"-content", writeFile("content.bin", content)});
        }
        openssl(arguments);
        return readFile((work() / "verified.bin").string());
    }
};

TEST_F(WincryptSignatureFactoryTest, CmsCreatorsSignForOpenSslAndValidate)
{
    const std::string content(10000, 'x');
    crypto::format::Signature request;
    // This OID is the signing time. A fixed moment in the past can be searched for in the printed
    // signature, and a creator that used the current clock instead would be noticed.
    request.attributes.insert({"1.2.840.113549.1.9.5", "UTCTime", "2020-01-02T03:04:05Z"});
    for (const char *algorithm : {"gost2012_256", "gost2012_512"}) {
        // The algorithm's name also names the container, so the two rounds use separate ones.
        const auto certificate =
            signer(utf8ToWide(algorithm), "digitalSignature", algorithm);
        const std::string roots = (work() / "signer.pem").string();
        for (const char *type : {"attached", "detached"}) {
            const std::string row = std::string(algorithm) + " " + type;
            request.type = type;
            const SignatureFactory factory(type);
            const auto creator = factory.creator(request);
            std::istringstream in(content);
            const auto signature = (*creator)(certificate, in);
            ASSERT_NE(signature, nullptr) << row;
            const std::string bytes = signature->str();
            const bool isDetached = std::string(type) == "detached";
            EXPECT_EQ(opensslVerify(bytes, content, isDetached, roots), content) << row;
            const std::string printed = openssl(
                {"cms", "-cmsout", "-print", "-inform", "DER", "-in", writeFile("printed.p7s", bytes)});
            // openssl pads the day to two places, hence the two spaces: "2020-01-02T03:04:05Z" is
            // printed as "Jan  2 03:04:05 2020".
            EXPECT_NE(printed.find("Jan  2 03:04:05 2020"), std::string::npos) << row;
            // The digest of the key's own size.
            const bool strong = std::string(algorithm) == "gost2012_512";
            EXPECT_NE(printed.find(strong ? "digestAlgorithm: \n          algorithm: GOST R "
                                            "34.11-2012 with 512 bit hash (1.2.643.7.1.1.2.3)"
                                          : "digestAlgorithm: \n          algorithm: GOST R "
                                            "34.11-2012 with 256 bit hash (1.2.643.7.1.1.2.2)"),
                      std::string::npos)
                << row << printed;

            const auto validator = factory.validator({});
            // The validator gets fresh streams, as signing has already consumed the first one. Its
            // third argument is the document for a detached signature and null for an attached
            // one, whose content is inside the message.
            std::istringstream message(bytes);
            std::istringstream body(content);
            EXPECT_TRUE((*validator)(certificate, message, isDetached ? &body : nullptr)) << row;
        }
    }
}

TEST_F(WincryptSignatureFactoryTest, CadesTStampsTheCreatorsSignature)
{
    const TimeStampService service;
    const auto certificate = signer(L"stamped", "digitalSignature");
    const std::string content = "document to be time-stamped";
    // PEM certificates can be joined by plain concatenation; this file offers openssl both the
    // signer's certificate and the fixtures' CA.
    const std::string roots = writeFile(
        "roots.pem", readFile((work() / "signer.pem").string()) + readFile(SSL_FIXTURES_DIR "/ca.pem"));
    crypto::format::Signature request;
    request.timestamp.require = "true";
    request.timestamp.tsaUrl = service.url();
    for (const char *type : {"attached", "detached"}) {
        request.type = type;
        const SignatureFactory factory(type);
        const auto creator = factory.creator(request);
        auto transformer = factory.transformer(request);
        // The trust anchors are set through the concrete class, which needs the cast, and they
        // have to be in place before the transformer is called below.
        auto *cades = dynamic_cast<ssl::cadest::binary::Transformer *>(transformer.get());
        ASSERT_NE(cades, nullptr) << type;
        // The service's certificate chains to the fixtures' root, not to a system one.
        cades->trustAnchors = SSL_FIXTURES_DIR "/ca.pem";
        std::istringstream in(content);
        const auto signature = (*creator)(certificate, in);
        ASSERT_NE(signature, nullptr) << type;
        // The transformer works on a finished signature, so the creator has to run first. The
        // unstamped result is kept for the comparison that follows.
        const auto stamped = (*transformer)(*creator, *signature);
        ASSERT_NE(stamped, nullptr) << type;
        const std::string bytes = stamped->str();

        const bool isDetached = std::string(type) == "detached";
        EXPECT_EQ(opensslVerify(bytes, content, isDetached, roots), content) << type;
        // The signature must have no token before the stamping; otherwise a token found afterwards
        // would prove nothing about the transformer.
        const auto before = signatureAndToken(signature->str());
        const auto after = signatureAndToken(bytes);
        EXPECT_TRUE(before.second.empty()) << type;
        ASSERT_FALSE(after.second.empty()) << type;
        // The token covers the signature value, which the stamp left as it was.
        EXPECT_EQ(after.first, before.first) << type;
        // The data is the raw signature value, so the check holds only if the token's digest was
        // taken over those bytes and not over the document. "-token_in" says that the input is a
        // bare token, not a whole time-stamp response.
        openssl({"ts",
                 "-verify",
                 "-data",
                 writeFile("signature-value.bin", after.first),
                 "-in",
                 writeFile("token.der", after.second),
                 "-token_in",
                 "-CAfile",
                 SSL_FIXTURES_DIR "/ca.pem"});
        // The token is an unsigned attribute, outside what the signer signed, so the stamped
        // message must validate just as the plain one does.
        const auto validator = factory.validator({});
        std::istringstream message(bytes);
        std::istringstream body(content);
        EXPECT_TRUE((*validator)(certificate, message, isDetached ? &body : nullptr)) << type;
    }
}

TEST_F(WincryptSignatureFactoryTest, OnlyDigitalSignatureKeysSign)
{
    // Neither nonRepudiation alone nor an empty usage is enough; both rounds expect the same code.
    for (const char *usage : {"nonRepudiation", ""}) {
        const auto certificate = signer(usage[0] != 0 ? L"nonrepudiation" : L"nousage", usage);
        crypto::format::Signature request;
        request.type = "attached";
        // The creator is made outside the try block, so the refusal is accepted only from the
        // signing call, where the certificate comes in.
        const auto creator = SignatureFactory("attached").creator(request);
        std::istringstream in("data");
        try {
            (*creator)(certificate, in);
            FAIL() << "signed with " << usage;
        } catch (const crypto::exception::CryptoException &error) {
            EXPECT_EQ(error.code().value(), 30029) << usage;
        }
    }
}

/// Every file under a folder with its bytes.
std::map<std::string, std::string> snapshot(const boost::filesystem::path &folder)
{
    std::map<std::string, std::string> files;
    // Folders are skipped, so two snapshots differ when a file was added, removed or changed, but
    // not when an empty folder appeared. The map sorts by path, which makes the order of the
    // directory walk irrelevant.
    for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (boost::filesystem::is_regular_file(it->path())) {
            std::ifstream in(it->path().string(), std::ios::binary);
            files[it->path().string()].assign(std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>());
        }
    }
    return files;
}

TEST_F(WincryptSignatureFactoryTest, BadInputGetsItsErrorAndChangesNothing)
{
    // The installed CSPs are enumerated once per process: one installed afterwards is unknown.
    installedProviders();
    const std::string unknown = "Unlisted GOST CSP";
    installProvider(unknown, 80);
    const std::string unknownDer =
        containerWithCertificate(utf8ToWide(unknown), L"unlisted", 80, "gost2012_256",
                                 "0x0A0B0C", {}, "digitalSignature");
    // The key and usage are like those of a working signer; the late provider is what should make
    // signing fail with 30033.
    auto unlisted = boost::make_shared<Certificate>(unknownDer, crypto::ICertificate::Der);
    unlisted->linkToContainer(Provider(80, utf8ToWide(unknown), boost::none), L"unlisted");
    // The usage permits signing, so the refusal with 30021 is about the RSA key and not about the
    // usage.
    const std::string rsaDer = containerWithCertificate(
        utf8ToWide(kCp2012), L"rsa", 80, "rsa", "0x0A0B0C", {}, "digitalSignature");
    auto rsa = boost::make_shared<Certificate>(rsaDer, crypto::ICertificate::Der);
    rsa->linkToContainer(Provider(80, utf8ToWide(kCp2012), boost::none), L"rsa");
    const auto noUsage = signer(L"nousage", "");
    const auto good = signer(L"good", "digitalSignature");
    // Taken once the containers and certificates above exist, so that only the calls under test
    // can cause a difference.
    const auto before = snapshot(root());

    // Signs a short text, drops the result and lets exceptions through, so a case below needs only
    // a certificate and perhaps some attributes.
    const auto sign = [](const boost::shared_ptr<crypto::ICertificate> &certificate,
                         const std::vector<std::array<const char *, 3>> &attributes = {}) {
        crypto::format::Signature request;
        request.type = "attached";
        for (const auto &[oid, type, value] : attributes) {
            request.attributes.insert({oid, type, value});
        }
        std::istringstream in("data");
        (*SignatureFactory("attached").creator(request))(certificate, in);
    };
    const struct
    {
        const char *name;
        std::function<void()> call;
        int code; // -1: SystemException
    } cases[] = {
        {"empty certificate", [] { Certificate(""); }, 20006},
        {"certificate text of line breaks", [] { Certificate("\r\n", crypto::ICertificate::Base64); },
         30040},
        {"garbage certificate",
         [] { Certificate(std::string("\x30\x03\x02\x01\x01", 5), crypto::ICertificate::Der); },
         -1},
        {"unknown digest OID",
         [] { Hash(Provider(80, utf8ToWide(kCp2012), boost::none), "1.2.3"); }, 30008},
        {"unknown signature type", [] { SignatureFactory("pkcs7"); }, 30009},
        {"xmldsig without its makers", [] { SignatureFactory("xmldsig"); }, 30009},
        {"signing time that is no time",
         [&] { sign(good, {{{"1.2.840.113549.1.9.5", "UTCTime", "yesterday"}}}); }, 30048},
        {"no digitalSignature usage", [&] { sign(noUsage); }, 30029},
        {"RSA key", [&] { sign(rsa); }, 30021},
        {"CSP that is not known", [&] { sign(unlisted); }, 30033},
    };
    for (const auto &c : cases) {
        // Zero stands for a call that threw nothing. No case expects it, so bad input that is
        // accepted fails the comparison.
        int code = 0;
        // SystemException is caught first and becomes -1, whether or not it also derives from the
        // plugin's Exception. An exception of another kind is reported with its text and leaves
        // the code at 0.
        try {
            c.call();
        } catch (const crypto::exception::SystemException &) {
            code = -1;
        } catch (const plugin::exception::Exception &error) {
            code = error.code().value();
        } catch (const std::exception &error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
        EXPECT_EQ(code, c.code) << c.name;
    }
    const binary::Validator validator;
    // Garbage has to give a plain false, both as an attached and as a detached signature; an
    // exception would escape and fail the test.
    for (const std::string garbage : {std::string(), std::string("garbage"), std::string("\x30\x80\x06\x09", 4)}) {
        std::istringstream in(garbage);
        std::istringstream content("data");
        EXPECT_FALSE(validator(good, in, nullptr)) << garbage;
        // The first call may leave the stream at its end with its error flags set, and seekg does
        // nothing while failbit is set. Clearing comes before rewinding, so that the second call
        // reads the same bytes.
        in.clear();
        in.seekg(0);
        EXPECT_FALSE(validator(good, in, &content)) << garbage;
    }
    EXPECT_EQ(snapshot(root()), before);
}

} // namespace
} // namespace orvalen::plugin::wincrypt
