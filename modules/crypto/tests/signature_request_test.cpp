// The checks of a signature request before anything is signed: the limits at their bounds
// and the order of the checks.
#include "crypto/crypto_core/crypto_exception.h"
#include "shared/exception.h"
#include "signature_request.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

using namespace orvalen::plugin;
namespace fs = boost::filesystem;
using crypto::format::File;
using crypto::format::Signature;

namespace {

// Runs module::internal::checkSignatureRequest on requests built to sit just inside or just
// outside a limit, or to break two rules at once, and compares the error code, with 0 for a pass.
// Documents come in two forms: inline content filled with 'x', and files in a folder that the
// fixture makes and removes for each test. The last test calls resolveXmlAliases instead and looks
// at the request it has changed in place.
constexpr std::uint64_t kMiB = 1024 * 1024;

/// The code a check raises; 0 when the request passes.
int checkCode(const Signature &request)
{
    // One handler serves the codes of both the 20000 and the 30000 range, and other exceptions
    // escape and fail the test. The empty first argument stands for no session.
    try {
        module::internal::checkSignatureRequest({}, request);
        return 0;
    } catch (const exception::Exception &error) {
        return error.code().value();
    }
}

File inlineDocument(std::uint64_t size, std::string encoding = {}, std::string id = {})
{
    File document;
    // The size is that of the content as sent. Naming an encoding does not encode anything here.
    document.content.assign(size, 'x');
    document.contentEncoding = std::move(encoding);
    document.id = std::move(id);
    return document;
}

class SignatureRequestChecks : public ::testing::Test
{
public:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / fs::unique_path("signature-checks-%%%%%%%%");
        fs::create_directories(folder);
    }

    void TearDown() override { fs::remove_all(folder); }

    /// A sparse file of `size` bytes.
    File pathDocument(std::uint64_t size, const std::string &name)
    {
        const fs::path path = folder / name;
        { fs::ofstream(path).put('x'); }
        // The stream above lives in its own block, so its byte is written and the file closed
        // before the size is set. Growing the file this way writes no data, which keeps the 100
        // MiB cases cheap.
        fs::resize_file(path, size);
        File document;
        document.path = path.string();
        return document;
    }

    fs::path folder;
};

TEST_F(SignatureRequestChecks, LimitsAtTheirBounds)
{
    // The request is a function and not a value, so each large document is built when its case
    // runs and freed before the next one. It takes the fixture because documents by path need its
    // folder.
    struct Case
    {
        const char *name;
        std::function<Signature(SignatureRequestChecks &)> request;
        int code;
    };
    const auto one = [](const char *type, File document) {
        Signature request;
        request.type = type;
        request.files.push_front(std::move(document));
        return request;
    };
    // One-byte documents keep the total tiny, so the number of documents alone decides.
    const auto many = [](std::size_t count) {
        Signature request;
        request.type = "detached";
        for (std::size_t i = 0; i < count; ++i) {
            request.files.push_front(inlineDocument(1));
        }
        return request;
    };
    // 10485760 - 10240 = 10475520 bytes: the largest inline content that still fits in 10 MiB with
    // the allowance of 10240 added.
    const std::uint64_t estimate = 10 * kMiB - 10240;
    // A "temp" document whose size, its third and the allowance make exactly 10 MiB.
    const std::uint64_t tempFits = (10 * kMiB - 10240) / 4 * 3;
    // The size limits depend on how a document is sent: an attached one may have 100 MiB by path,
    // with 20021 beyond that, but inline it hits 20023 near 10 MiB. A detached request passes with
    // 200 MiB inline and is held to 1024 inline documents instead.
    const Case cases[] = {
        {"inline at the estimate", [&](auto &) { return one("attached", inlineDocument(estimate)); }, 0},
        {"inline one more", [&](auto &) { return one("attached", inlineDocument(estimate + 1)); }, 20023},
        {"temp at the estimate",
         [&](auto &) { return one("attached", inlineDocument(tempFits, "temp")); }, 0},
        {"temp with its surcharge over",
         [&](auto &) { return one("attached", inlineDocument(tempFits + 4, "temp")); }, 20023},
        {"100 MiB by path", [&](auto &t) { return one("attached", t.pathDocument(100 * kMiB, "a")); }, 0},
        {"100 MiB and one byte by path",
         [&](auto &t) { return one("attached", t.pathDocument(100 * kMiB + 1, "b")); }, 20021},
        {"200 MiB inline detached",
         [&](auto &) { return one("detached", inlineDocument(200 * kMiB)); }, 0},
        {"1024 inline detached", [&](auto &) { return many(1024); }, 0},
        {"1025 inline detached", [&](auto &) { return many(1025); }, 20023},
    };
    for (const auto &item : cases) {
        EXPECT_EQ(checkCode(item.request(*this)), item.code) << item.name;
    }
}

TEST_F(SignatureRequestChecks, CheckOrder)
{
    struct Case
    {
        const char *name;
        std::function<Signature(SignatureRequestChecks &)> request;
        int code;
    };
    const auto missing = [](SignatureRequestChecks &t) {
        File document;
        document.path = (t.folder / "nothing").string();
        return document;
    };
    // Where a request breaks two rules, the expected code tells which check comes first, so moving
    // a check changes the result here even if each limit stays the same.
    const Case cases[] = {
        {"provider before missing files",
         [&](auto &t) {
             Signature request;
             request.type = "attached";
             // The missing file alone would give 20009. The provider's 30004 must come before it.
             request.provider = "No Such Provider";
             request.files.push_front(missing(t));
             return request;
         },
         30004},
        {"20021 before 20023",
         [&](auto &) {
             Signature request;
             request.type = "attached";
             // Over the 100 MiB limit and the inline limit at once, and the former is reported.
             request.files.push_front(inlineDocument(100 * kMiB + 1));
             return request;
         },
         20021},
        {"a path measured by its file",
         [&](auto &t) {
             Signature request;
             request.type = "attached";
             File document = t.pathDocument(1, "one");
             // Inline, these 20 MiB would be refused. The path takes precedence, so the document
             // counts as one byte and passes.
             document.content.assign(20 * kMiB, 'x');
             request.files.push_front(document);
             return request;
         },
         0},
        {"missing path with content", [&](auto &t) {
             Signature request;
             request.type = "attached";
             File document = missing(t);
             // The content is no fallback for a path that does not exist.
             document.content = "abc";
             request.files.push_front(document);
             return request;
         },
         20009},
        {"xades is no signature type", [&](auto &) {
             Signature request;
             request.type = "xades";
             request.files.push_front(inlineDocument(1));
             return request;
         },
         30022},
    };
    for (const auto &item : cases) {
        EXPECT_EQ(checkCode(item.request(*this)), item.code) << item.name;
    }
}

TEST_F(SignatureRequestChecks, EmptyTypeNeedsEveryIdCovered)
{
    // The request's own type stays unset, so each document must get its type from the entry with
    // its id. The documents are a and b, and the argument lists the ids that have entries.
    const auto request = [](std::initializer_list<const char *> ids) {
        Signature signature;
        signature.files.push_front(inlineDocument(1, {}, "a"));
        signature.files.push_front(inlineDocument(1, {}, "b"));
        for (const char *id : ids) {
            signature.filesSignParams.insert({id, "attached", {}});
        }
        return signature;
    };
    EXPECT_EQ(checkCode(request({"a", "b"})), 0);
    EXPECT_EQ(checkCode(request({"a"})), 30012);
    // The ids must agree in both directions: an entry for c, which no document has, is refused
    // just like a document without an entry.
    EXPECT_EQ(checkCode(request({"a", "b", "c"})), 30012);
}

} // namespace

namespace {

TEST(SignatureRequestAliases, ResolvedInTheRequestsAndEveryDocumentsXmlBlock)
{
    Signature request;
    request.xml.type = "SHA-256";
    // Three spellings that are distinct as strings, so the set holds three entries until they are
    // resolved.
    request.xml.transforms = {"SHA256", "sha256", "Sha_256"};
    // This block belongs to a single document and is spelled differently from the request's, so
    // resolving just the outer one would leave it unchanged and fail below.
    Signature::Xml own;
    own.type = "SHA256";
    own.transforms = {"SHA-256"};
    request.filesSignParams.insert({"a", "xmldsig", own});
    module::internal::resolveXmlAliases(request);
    EXPECT_EQ(request.xml.type, "sha256");
    // Entries that become equal count once.
    EXPECT_EQ(request.xml.transforms, std::set<std::string>{"sha256"});
    // Fatal on purpose: the lines below dereference begin(), which must not happen on an empty
    // container.
    ASSERT_EQ(request.filesSignParams.size(), 1u);
    EXPECT_EQ(request.filesSignParams.begin()->xml.type, "sha256");
    EXPECT_EQ(request.filesSignParams.begin()->xml.transforms, std::set<std::string>{"sha256"});
}

} // namespace
