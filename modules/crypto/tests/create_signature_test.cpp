// The signing operation over fakes at the crypto core's seam: scripted creators and
// transformers, certificates and stores made of plain records, real files on disk.
#include "create_signature.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/ssl/ssl_exception.h"
#include "shared/base64.h"
#include "shared/exception.h"
#include "shared/last_error.h"
#include "shared/network_error.h"
#include "signing_fakes.h"
#include "testing/descriptors.h"
#include "xml/xml_document/xml_category.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto::testing;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;
using crypto::SignatureFactory;
using crypto::format::Signature;

namespace {

/// The code of the error the call raises; 0 when it raises none.
template <class Call>
int codeOf(Call &&call)
{
    // Only exceptions derived from exception::Exception become a code. Any other type passes
    // through, so the test framework reports it instead of a case comparing against a wrong
    // number.
    try {
        call();
    } catch (const exception::Exception &error) {
        return error.code().value();
    }
    return 0;
}

// GoogleTest builds a new fixture object for each test, so the folder, the scripted behaviour and
// the recorded calls start afresh. Tests that loop over cases share one fixture between the cases
// and have to reset what accumulates themselves.
class CreateSignature : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each percent sign becomes a random hexadecimal digit, which keeps test processes running
        // side by side out of one another's folders.
        folder = fs::temp_directory_path() / fs::unique_path("create-signature-%%%%%%%%");
        fs::create_directories(folder);
    }

    void TearDown() override { fs::remove_all(folder); }

    // Creates the file or overwrites an existing one, and returns its full path, ready to be put
    // into a request.
    std::string write(const std::string &name, const std::string &bytes)
    {
        const fs::path path = folder / name;
        // The stream is a temporary, destroyed at the end of this statement. The bytes are
        // therefore flushed and the file closed before the path is handed to the code under test.
        fs::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    static std::string contentOf(const fs::path &path)
    {
        fs::ifstream file(path, std::ios::binary);
        return readStream(file);
    }

    /// A request of the type with a certificate and the documents, in order.
    static boost::shared_ptr<Signature> request(const std::string &type,
                                                const std::vector<crypto::format::File> &files)
    {
        auto made = boost::make_shared<Signature>();
        made->type = type;
        made->certificate = SigningFakes::certificateDocument();
        // Elements can only be put at the front here, so the vector is walked backwards. For
        // documents 1, 2, 3 the pushes are 3, 2, 1, and the list reads 1, 2, 3 again.
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            made->files.push_front(*it);
        }
        return made;
    }

    // With no path set, the signature comes back in the content of the answer and no file is
    // written for it.
    static crypto::format::File inlineFile(const std::string &id, const std::string &bytes)
    {
        crypto::format::File file;
        file.id = id;
        file.content = bytes;
        return file;
    }

    // With a path set, the signature is written beside the document, and the answer names that
    // file and leaves its content empty.
    static crypto::format::File pathFile(const std::string &id, const std::string &path)
    {
        crypto::format::File file;
        file.id = id;
        file.path = path;
        return file;
    }

    // The profile travels in the metadata of the message, separately from the signing request.
    // Options such as cert_validity are given there, and without a second argument it stays empty.
    boost::shared_ptr<crypto::format::SignatureResponse>
    sign(const boost::shared_ptr<Signature> &signature,
         std::map<std::string, std::string> profile = {})
    {
        auto message = boost::make_shared<format::Message>();
        message->meta.profile = std::move(profile);
        return module::createSignature({}, message, signature);
    }

    fs::path folder;
    SigningFakes fakes;
    // The two references point into fakes. Members are initialised in the order of their
    // declaration, so fakes has to stay declared above them.
    Script &script = fakes.script;
    FakeMachine &machine = fakes.machine;
};

// Signing goes from the last document to the first, while the answer keeps the order of the
// request. The two orders are checked apart, and inline and path documents are mixed in one
// request.
TEST_F(CreateSignature, ThreeDocumentsAnsweredInOrderSignedLastToFirst)
{
    const std::string third = write("third.txt", "three");
    const auto result = sign(request(
        "attached", {inlineFile("1", "one"), inlineFile("2", "two"), pathFile("3", third)}));
    EXPECT_EQ(script.signedBytes, (std::vector<std::string>{"three", "two", "one"}));
    EXPECT_EQ(script.factoryTypes, std::vector<std::string>{"attached"});
    std::vector<std::string> ids;
    for (const auto &signature : result->signatures) {
        ids.push_back(signature.id);
    }
    ASSERT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(result->signatures.front().content, "SIG:one");
    EXPECT_EQ(result->signatures.front().contentEncoding, "binary");
    // The third answer belongs to the document given by path: its target is the document's whole
    // name with .p7s added, so third.txt gives third.txt.p7s.
    const auto &byPath = *std::next(result->signatures.begin(), 2);
    EXPECT_EQ(byPath.path, (folder / "third.txt.p7s").string());
    EXPECT_TRUE(byPath.content.empty());
    EXPECT_EQ(contentOf(byPath.path), "SIG:three");
}

// The refusal has to come first: neither a signature factory nor a certificate store may have been
// touched when code 30014 is raised.
TEST_F(CreateSignature, EmptyCertificateIsRefusedBeforeAnyFactory)
{
    auto signature = request("attached", {inlineFile("1", "one")});
    signature->certificate = {};
    EXPECT_EQ(codeOf([&] { sign(signature); }), 30014);
    EXPECT_TRUE(script.factoryTypes.empty());
    EXPECT_TRUE(machine.openedStores.empty());
}

TEST_F(CreateSignature, TheStoresCopyReplacesTheGivenCertificate)
{
    // The subject tells the two certificates apart: the given one reads CN=given, as the test
    // without documents shows, and this one reads otherwise.
    auto held = makeCertificate("certificate DER");
    held->subjectText = "CN=held by the store";
    held->validFrom = fakes.validFrom;
    held->validTo = fakes.validTo;
    machine.systemCertificates["my"] = {held};
    const auto result = sign(request("detached", {inlineFile("1", "one")}));
    // Both ends are checked: the certificate the signer worked with and the one described in the
    // answer must be the copy from the store.
    EXPECT_EQ(script.signerSubjects, std::vector<std::string>{"CN=held by the store"});
    EXPECT_EQ(result->certificate.subject, "CN=held by the store");
}

TEST_F(CreateSignature, ValidityIsCheckedOnlyWhenAskedAndBothEndsAreInvalid)
{
    struct Case
    {
        const char *name;
        // Both durations are distances from now, the first into the past and the second into the
        // future. A negative value flips the direction.
        pt::time_duration fromAgo;
        pt::time_duration toAhead;
        const char *option;
        int code;
    };

    // An expired row starts 48 hours ago and has an end of minus 24 hours ahead, which is
    // yesterday; a start of minus one hour ago lies an hour in the future. The row ending at this
    // very second shows that the end itself no longer counts as valid. The option is switched on
    // by true in either case and by 1, but not by yes, so an expired certificate passes there.
    const Case cases[] = {
        {"valid", pt::hours(24), pt::hours(24), "true", 0},
        {"expired", pt::hours(48), -pt::hours(24), "true", 30056},
        {"not yet valid", -pt::hours(1), pt::hours(24), "1", 30056},
        {"the end second itself", pt::hours(24), pt::seconds(0), "TRUE", 30056},
        {"expired, option yes", pt::hours(48), -pt::hours(24), "yes", 0},
    };
    for (const auto &item : cases) {
        // The list of factories grows over the cases. Without clearing it, the entry left by the
        // valid case would fail the emptiness check of the next one.
        script.factoryTypes.clear();
        // The clock counts whole seconds in UTC. Should it tick before the check runs, the row
        // ending now is merely a second past its end and is still refused.
        const auto now = pt::second_clock::universal_time();
        fakes.validFrom = now - item.fromAgo;
        fakes.validTo = now + item.toAhead;
        EXPECT_EQ(codeOf([&] {
                      sign(request("attached", {inlineFile("1", "one")}),
                           {{"cert_validity", item.option}});
                  }),
                  item.code)
            << item.name;
        if (item.code != 0) {
            EXPECT_TRUE(script.factoryTypes.empty()) << item.name;
        }
    }
}

// Errors from the transformer reach the caller under the codes of the signing operation, and a
// document whose transformation failed must leave no signature file.
TEST_F(CreateSignature, TransformerErrorsAreMapped)
{
    struct Case
    {
        const char *name;
        std::function<void()> raise;
        int code;
    };

    // HTTP statuses 404 and 499 give 20015, while 500 gives 20014 together with time-outs and
    // other network errors, so 499 and 500 mark the border. OpenSSL and XML errors share 30036. An
    // ApplicationException keeps its own code, here 20003. The last row raises nothing.
    const Case cases[] = {
        {"time-out", [] { throw network::exception::TimeoutError(); }, 20014},
        {"404", [] { throw network::exception::HttpError(404); }, 20015},
        {"499", [] { throw network::exception::HttpError(499); }, 20015},
        {"500", [] { throw network::exception::HttpError(500); }, 20014},
        {"other network error",
         [] { throw network::exception::NetworkError("connection refused"); },
         20014},
        {"OpenSSL layer", [] { throw ssl::exception::SslException(50019); }, 30036},
        {"XML", [] { throw exception::XmlException(xml::makeXmlError(xml::NoValue)); }, 30036},
        {"cancelled", [] { BOOST_THROW_EXCEPTION(exception::ApplicationException(20003)); }, 20003},
        {"no time stamp", [] {}, 20018},
    };
    for (const auto &item : cases) {
        // The null stream is returned only when raise does not throw, which is the last row: a
        // missing result without an exception has to become 20018.
        script.transform = [&item](std::istream &) -> Stream {
            item.raise();
            return nullptr;
        };
        const std::string path = write("doc.txt", "text");
        EXPECT_EQ(codeOf([&] { sign(request("attached", {pathFile("1", path)})); }), item.code)
            << item.name;
        EXPECT_FALSE(fs::exists(folder / "doc.txt.p7s")) << item.name;
    }
}

TEST_F(CreateSignature, TheTransformedSignatureIsAnswered)
{
    // Reads the whole signature and appends to it, so the expected answer SIG:one+TS proves both
    // that the transformer received the finished signature and that its result replaced it.
    script.transform = [](std::istream &signature) {
        return std::make_unique<std::stringstream>(readStream(signature) + "+TS");
    };
    const auto result = sign(request("attached", {inlineFile("1", "one")}));
    EXPECT_EQ(result->signatures.front().content, "SIG:one+TS");
}

TEST_F(CreateSignature, AFailingDocumentLeavesNoOutputAndExistingFilesUnchanged)
{
    const std::string first = write("first.txt", "first");
    const std::string second = write("second.txt", "second");
    const std::string third = write("third.txt", "third");
    // Puts an older signature at the target of the second document, to tell a target left alone
    // from one deleted or overwritten.
    write("second.txt.p7s", "old signature");
    // The first document is signed last: the other two are made and must disappear.
    script.sign = [](const std::string &bytes) -> Stream {
        if (bytes == "first") {
            BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30036));
        }
        return std::make_unique<std::stringstream>("SIG:" + bytes);
    };
    EXPECT_EQ(codeOf([&] {
                  sign(
                      request("attached",
                              {pathFile("1", first), pathFile("2", second), pathFile("3", third)}));
              }),
              30036);
    // The order proves that the failure came at the end, when the signatures of the third and
    // second documents had already been made.
    EXPECT_EQ(script.signedBytes, (std::vector<std::string>{"third", "second", "first"}));
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // The full listing also catches temporary files: besides the documents, only the older
    // signature may be there, and no third.txt.p7s.
    EXPECT_EQ(left,
              (std::vector<std::string>{"first.txt", "second.txt", "second.txt.p7s", "third.txt"}));
    EXPECT_EQ(contentOf(folder / "second.txt.p7s"), "old signature");
}

TEST_F(CreateSignature, ADocumentFoundLongerThanTheLimitWhileReadIsRefusedWithNothingWritten)
{
    // Larger than the request check let through: as a file appended to after the check is.
    const fs::path longer = folder / "longer.bin";
    fs::ofstream(longer, std::ios::binary).close();
    // Extends the empty file with zero bytes to exactly one byte past the limit for the type, the
    // smallest length that must be refused.
    fs::resize_file(longer, module::documentLimit("attached") + 1);
    const std::string small = write("small.txt", "small");
    EXPECT_EQ(codeOf([&] {
                  sign(request("attached", {pathFile("1", longer.string()), pathFile("2", small)}));
              }),
              20021);
    // The small document stands second and is signed first, so a finished signature exists when
    // the long one is refused. The listing below shows that it was dropped as well.
    EXPECT_EQ(script.signedBytes, std::vector<std::string>{"small"});
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"longer.bin", "small.txt"}));
}

TEST_F(CreateSignature, InlineSignaturesThatAreNoTextTravelInBase64)
{
    struct Case
    {
        const char *name;
        std::string signature;
        const char *encoding;
    };

    // The encoding depends on the bytes being valid UTF-8. In the Windows-1251 row, CF announces a
    // two-byte sequence but F0 cannot continue it, so base64 is used. The CMS row contains a zero
    // byte, hence the explicit length of 5; a plain literal would end there.
    const Case cases[] = {
        {"binary CMS", std::string("\x30\x82\x00\x10\xff", 5), "base64"},
        {"Windows-1251 XML", "<a>\xcf\xf0\xe8\xe2\xe5\xf2</a>", "base64"},
        {"UTF-8 XML", "<a>\xd0\x9f\xd1\x80\xd0\xb8</a>", "binary"},
        {"ASCII", "<a>text</a>", "binary"},
    };
    for (const auto &item : cases) {
        script.sign = [&item](const std::string &) {
            return std::make_unique<std::stringstream>(item.signature);
        };
        const auto result = sign(request("attached", {inlineFile("1", "one")}));
        const auto &made = result->signatures.front();
        EXPECT_EQ(made.contentEncoding, item.encoding) << item.name;
        // Undoes the base64 where it was used, so that each row compares the original signature
        // bytes whichever encoding was chosen.
        EXPECT_EQ(made.contentEncoding == "base64" ? base64::decode(made.content) : made.content,
                  item.signature)
            << item.name;
    }
}

TEST_F(CreateSignature, PerDocumentTypesTakeTheirOwnFactory)
{
    const std::string a = write("a.txt", "aaa");
    const std::string b = write("b.txt", "bbb");
    auto signature = request("attached", {pathFile("a", a), pathFile("b", b)});
    // The entry is matched by the id of the file, not by its path. Document b becomes detached,
    // while a keeps the type of the request.
    signature->filesSignParams.insert({"b", "detached", {}});
    const auto result = sign(signature);
    // One factory per signature type, made before any document.
    EXPECT_EQ(script.factoryTypes, (std::vector<std::string>{"attached", "detached", "xmldsig"}));
    // The suffix follows each document's own type: .p7s for attached and .sig for detached.
    EXPECT_EQ(result->signatures.front().path, (folder / "a.txt.p7s").string());
    EXPECT_EQ(std::next(result->signatures.begin())->path, (folder / "b.txt.sig").string());
}

TEST_F(CreateSignature, AnOutputOverADocumentOrAnotherOutputIsRefusedBeforeSigning)
{
    struct Case
    {
        const char *name;
        const char *type;
        std::vector<std::string> documents;        ///< names in the folder, in request order
        std::map<std::string, const char *> types; ///< filesSignParams: document name, type
        const char *refused;
    };

    // Each row makes two names meet. Detached signing of a.txt wants a.txt.sig, itself a document,
    // and the result must not depend on which comes first. A document given twice wants b.txt.p7s
    // twice. In the last row, x.sgn signed detached and x.sig signed as XML both lead to
    // x.sgn.sig.
    const Case cases[] = {
        {"a signature over the next document", "detached", {"a.txt", "a.txt.sig"}, {}, "a.txt.sig"},
        {"a signature over the previous document",
         "detached",
         {"a.txt.sig", "a.txt"},
         {},
         "a.txt.sig"},
        {"one document given twice", "attached", {"b.txt", "b.txt"}, {}, "b.txt.p7s"},
        {"a detached and an XML signature of one name",
         "detached",
         {"x.sgn", "x.sig"},
         {{"x.sig", "xmldsig"}},
         "x.sgn.sig"},
    };
    for (const auto &item : cases) {
        // The cases reuse one folder, and files of an earlier row would otherwise appear in the
        // listing of the next.
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::vector<crypto::format::File> files;
        for (const auto &name : item.documents) {
            // The name serves as the id too, so that the types of the row, keyed by name, find
            // their document.
            files.push_back(pathFile(name, write(name, "bytes of " + name)));
        }
        auto signature = request(item.type, files);
        for (const auto &[name, type] : item.types) {
            signature->filesSignParams.insert({name, type, {}});
        }
        script.signedBytes.clear();
        EXPECT_EQ(codeOf([&] { sign(signature); }), 20024) << item.name;
        // The message must name the contested file, not merely carry the code.
        EXPECT_EQ(exception::LastError().what(),
                  "20024 Application 'Ошибка при формировании файла': "
                      + (folder / item.refused).string())
            << item.name;
        EXPECT_TRUE(script.signedBytes.empty()) << item.name;
        // A set, because a document given twice is a single file on disk.
        std::set<std::string> left;
        for (const auto &entry : fs::directory_iterator(folder)) {
            left.insert(entry.path().filename().string());
            EXPECT_EQ(contentOf(entry.path()), "bytes of " + entry.path().filename().string())
                << item.name;
        }
        EXPECT_EQ(left, std::set<std::string>(item.documents.begin(), item.documents.end()))
            << item.name;
    }
}

// The counterpart of the refusals above: an older file at the target blocks nothing as long as it
// is not one of the documents being signed.
TEST_F(CreateSignature, AnExistingFileThatIsNoDocumentIsStillReplaced)
{
    const std::string a = write("a.txt", "aaa");
    write("a.txt.sig", "old signature");
    sign(request("detached", {pathFile("a", a)}));
    EXPECT_EQ(contentOf(folder / "a.txt.sig"), "SIG:aaa");
}

// An empty list is not an error, and the certificate is still described in the answer.
TEST_F(CreateSignature, NoDocumentsGiveNoSignaturesAndTheDescription)
{
    const auto result = sign(request("attached", {}));
    EXPECT_TRUE(result->signatures.empty());
    EXPECT_EQ(result->certificate.subject, "CN=given");
}

} // namespace

namespace {

TEST_F(CreateSignature, ManyDocumentsByPathKeepAtMostHalfTheFreeDescriptorsUntilTheCommit)
{
    // With 400 signatures and about 100 free descriptors, keeping one open for each waiting
    // signature would run out long before the end.
    constexpr int kDocuments = 400;
    constexpr std::size_t kFree = 100;
    std::vector<crypto::format::File> files;
    for (int i = 0; i < kDocuments; ++i) {
        files.push_back(pathFile(std::to_string(i), write(std::to_string(i) + ".txt", "doc")));
    }
    std::vector<std::size_t> open;
    // Takes a reading at each signing, so the growth in descriptors can be judged over the whole
    // run, not just at its end.
    script.sign = [&open](const std::string &bytes) {
        open.push_back(orvalen::plugin::testing::openDescriptors());
        return std::make_unique<std::stringstream>("SIG:" + bytes);
    };
    // Signatures waiting unnamed keep their descriptors, up to half of those free; the
    // others wait closed, so that signing goes on however many documents there are.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
    // the soft one again afterwards.
    rlimit lowered = previous;
    lowered.rlim_cur = static_cast<rlim_t>(orvalen::plugin::testing::openDescriptors() + kFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    boost::shared_ptr<crypto::format::SignatureResponse> result;
    // An EXPECT lets the test go on after an exception, so the old limit is restored below in
    // either case and later tests do not run short of descriptors.
    EXPECT_NO_THROW(result = sign(request("detached", files)));
    ::setrlimit(RLIMIT_NOFILE, &previous);
    ASSERT_TRUE(result);
    ASSERT_EQ(open.size(), static_cast<std::size_t>(kDocuments));
    // The bound is half of the 100 free descriptors plus two of slack: from a lowest reading of
    // 20, the highest may be 72.
    EXPECT_LE(*std::max_element(open.begin(), open.end()),
              *std::min_element(open.begin(), open.end()) + kFree / 2 + 2);
    int index = 0;
    for (const auto &signature : result->signatures) {
        EXPECT_EQ(signature.path, (folder / (std::to_string(index++) + ".txt.sig")).string());
        EXPECT_EQ(contentOf(signature.path), "SIG:doc");
    }
    EXPECT_EQ(index, kDocuments);
}

TEST_F(CreateSignature, AFailedCommitLeavesEveryExistingSignatureAsItWas)
{
    std::vector<crypto::format::File> files;
    for (const char *name : {"a", "b", "c", "d", "e"}) {
        files.push_back(pathFile(name, write(std::string(name) + ".txt", name)));
        write(std::string(name) + ".txt.p7s", std::string("old ") + name);
    }
    // Once every signature is made, the third target turns into a folder: its replacement
    // fails after those signed before it have taken their places.
    script.sign = [this](const std::string &bytes) {
        // Documents are signed last to first, so the call for a means that e, d, c and b are done
        // and nothing has been committed yet.
        if (bytes == "a") {
            fs::remove(folder / "c.txt.p7s");
            // The file has to be removed first, since a folder cannot be created under a name in
            // use. The inner folder keeps the target from being empty.
            fs::create_directories(folder / "c.txt.p7s" / "inside");
        }
        return std::make_unique<std::stringstream>("SIG:" + bytes);
    };
    EXPECT_EQ(codeOf([&] { sign(request("attached", files)); }), 20024);
    EXPECT_EQ(exception::LastError().what(),
              "20024 Application 'Ошибка при формировании файла': "
                  + (folder / "c.txt.p7s").string());
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // No temporary or backup names may remain. The entry c.txt.p7s is the folder made by the
    // script.
    EXPECT_EQ(left,
              (std::vector<std::string>{"a.txt",
                                        "a.txt.p7s",
                                        "b.txt",
                                        "b.txt.p7s",
                                        "c.txt",
                                        "c.txt.p7s",
                                        "d.txt",
                                        "d.txt.p7s",
                                        "e.txt",
                                        "e.txt.p7s"}));
    // Signatures e and d had already been replaced when c failed, so they must have been put back;
    // b and a were never reached. Target c is left out because the test itself removed its old
    // content.
    for (const char *name : {"a", "b", "d", "e"}) {
        EXPECT_EQ(contentOf(folder / (std::string(name) + ".txt.p7s")), std::string("old ") + name);
    }
}

} // namespace
