// The hash operation and its factory over fake providers registered with this program's
// crypto core.
#include "crypto/crypto_core/crypto_exception.h"
#include "fakes.h"
#include "hash_factory.h"
#include "hash_method.h"
#include "shared/base64.h"
#include "shared/exception.h"
#include "testing/child_process.h"
#include "testing/streams.h"

#include <QCryptographicHash>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace orvalen::plugin;
using namespace orvalen::plugin::crypto::testing;
using orvalen::plugin::testing::PatternBuffer;
namespace fs = boost::filesystem;

namespace {

// Drives module::hash and module::HashFactory::create over a fake machine of providers. The two
// kinds of algorithm name take separate roads: words such as sha256 are computed without a
// provider and answer in lower-case hex, while GOST OIDs need a provider that lists them and
// answer in upper case. In the fixture, SetUp installs the machine before a test has added
// anything, and the tests that call module::hash put their providers in with install() first,
// because the operation finds them through the crypto core and not through an argument. Expected
// digests come from fixed texts, from Qt or from the openssl program, so the code under test is
// not compared with itself.
constexpr char kGost94[] = "1.2.643.2.2.9";
constexpr char kGost256[] = "1.2.643.7.1.1.2.2";
constexpr char kGost512[] = "1.2.643.7.1.1.2.3";
// The listings keep only providers of known names.
const std::wstring kPro2001 = L"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
const std::wstring kPro2012 = L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
// This name and kPro2012 both contain "2012", while kPro2001 does not, which matters to the tests
// that pick a provider by a piece of its name.
const std::wstring kStrong = L"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider";

FileInfo base64(const std::string &content)
{
    // The content is stored as given, so callers pass text that is already encoded: "YWJj" stands
    // for the three bytes "abc".
    FileInfo file;
    file.content = content;
    file.contentEncoding = "base64";
    return file;
}

/// The code of the error the call raises; 0 when it raises none.
template <class Call>
int codeOf(Call &&call)
{
    // The two error types are caught one by one, and the cases below expect codes of both. An
    // exception of another type passes through and fails the test instead of being taken for a
    // code.
    try {
        call();
    } catch (const crypto::exception::CryptoException &error) {
        return error.code().value();
    } catch (const exception::ApplicationException &error) {
        return error.code().value();
    }
    return 0;
}

// Builds a provider whose hash object gives the same digest whatever algorithm is asked for, so a
// reply shows which provider was used and how its bytes were written out. The default digest needs
// its explicit length of 3: it holds a zero byte, and without the length the string would end
// after 0x1A.
boost::shared_ptr<FakeProvider> gostProvider(int type,
                                             const std::wstring &name,
                                             std::set<std::string> algorithms,
                                             const std::string &digest = std::string("\x1A\x00\x2B",
                                                                                     3))
{
    auto provider = boost::make_shared<FakeProvider>(type, name);
    provider->ownAlgorithms = std::move(algorithms);
    // The digest is captured by value because the provider keeps this function after gostProvider
    // has returned.
    provider->makeHash = [digest](boost::string_view) {
        return boost::shared_ptr<crypto::IHash>(boost::make_shared<FakeHash>(digest));
    };
    return provider;
}

class HashOperation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / fs::unique_path("hash-%%%%-%%%%");
        fs::create_directories(folder);
        machine.install();
    }

    void TearDown() override
    {
        // With an error code passed in, a folder that cannot be removed does not throw out of the
        // clean-up.
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Replaces the whole provider list, so a test names all its providers in one call.
    void install(std::vector<boost::shared_ptr<FakeProvider>> csps)
    {
        machine.csps = std::move(csps);
        machine.install();
    }

    std::string writeFile(const std::string &name, const std::string &bytes)
    {
        const fs::path path = folder / name;
        // The stream is a temporary that is destroyed at the end of this statement, so the bytes
        // are flushed and the file is closed before the path is returned.
        std::ofstream(path.string(), std::ios::binary) << bytes;
        return path.string();
    }

    FakeMachine machine;
    // Left empty: the operations are called without a live session.
    boost::weak_ptr<Session> session;
    fs::path folder;
};

TEST_F(HashOperation, WordNamedAlgorithmsGiveKnownLowerCaseAnswersWithoutProvider)
{
    const struct
    {
        const char *algorithm;
        const char *provider;
        const char *hash;
    } cases[] = {
        {"md5", "", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha256", "", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256",
         "Crypto-Pro",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"md4", "", "a448017aaf21d8525fc10ae87aa6729d"},
    };

    // The installed provider is there to be passed over: even the request naming "Crypto-Pro" must
    // come back with an empty provider.
    install({gostProvider(80, kPro2012, {kGost256})});
    for (const auto &each : cases) {
        const auto reply =
            module::hash(session, nullptr, base64("YWJj"), each.provider, each.algorithm);
        EXPECT_EQ(reply->hash, each.hash) << each.algorithm;
        EXPECT_EQ(reply->provider, "") << each.algorithm;
        EXPECT_EQ(reply->algorithm, each.algorithm);
    }
}

TEST_F(HashOperation, WordNamedDigestsReadANonSeekableStreamInBlocks)
{
    PatternBuffer large(64u << 20);
    std::istream in(&large);
    // Qt hashes the same 64 MiB in one piece, which gives an answer independent of how the stream
    // is read.
    const std::string expected = QCryptographicHash::hash(QByteArray::fromStdString(large.bytes()),
                                                          QCryptographicHash::Sha256)
                                     .toHex()
                                     .toStdString();
    EXPECT_EQ(module::HashFactory::create("sha256")(in), expected);
}

TEST_F(HashOperation, ProviderChoiceFollowsPreferredTypesThenSetOrder)
{
    const auto type75 = gostProvider(75, kPro2001, {kGost94, kGost256, kGost512});
    const auto type80 = gostProvider(80, kPro2012, {kGost256, kGost512});
    // Lists the 94 algorithm alone, so it can compete for that one but not for either 2012 digest.
    const auto unable = gostProvider(81, kStrong, {kGost94});
    install({type75, type80, unable});

    // No algorithm and no certificate: GOST 2012-256 by the type-80 provider, upper case.
    auto reply = module::hash(session, nullptr, base64("YWJj"), "", "");
    EXPECT_EQ(reply->algorithm, kGost256);
    EXPECT_EQ(reply->provider, wideToUtf8(kPro2012));
    EXPECT_EQ(reply->hash, "1A002B");

    // Neither capable provider has a preferred type of 2012-512: the first in set order.
    const std::set<boost::shared_ptr<crypto::IProvider>> both = {type75, type80};
    EXPECT_EQ(module::internal::findBestProviderForAlgorithm(kGost512, both), *both.begin());
    EXPECT_EQ(module::internal::findBestProviderForAlgorithm(kGost256, both), type80);
    // Both candidates list the 94 algorithm, and type 75 must win over type 81 wherever each
    // stands in the set.
    EXPECT_EQ(module::internal::findBestProviderForAlgorithm(kGost94, {type75, unable}), type75);

    // GOST R 34.11-94 exchanges the halves of every byte, a zero byte included.
    reply = module::hash(session, nullptr, base64("YWJj"), "2001", kGost94);
    EXPECT_EQ(reply->provider, wideToUtf8(kPro2001));
    // The digest 1A 00 2B becomes A1 00 B2. Dropping the zero byte would give A1B2.
    EXPECT_EQ(reply->hash, "A100B2");
}

TEST_F(HashOperation, ACertificateGivesItsDigestAndItsOwnProvider)
{
    const auto preferred = gostProvider(80, kPro2012, {kGost256});
    install({preferred});
    auto certificate = makeCertificate("der");
    certificate->digestOid = kGost256;
    // "Own" is not one of the known names and its digest differs from the default, so the reply
    // tells this provider apart from the installed one.
    certificate->keyProvider = gostProvider(75, L"Own", {kGost256}, "\x01\x02");

    auto reply = module::hash(session, certificate, base64("YWJj"), "", "");
    EXPECT_EQ(reply->algorithm, kGost256);
    EXPECT_EQ(reply->provider, "Own");
    EXPECT_EQ(reply->hash, "0102");
    // Checked right after the first call, before the later calls can add to the record. It pins
    // that the certificate is asked for its provider once, with true.
    EXPECT_EQ(certificate->calls, std::vector<std::string>{"provider(true)"});

    // A provider text in the request overrides the certificate's own provider.
    reply = module::hash(session, certificate, base64("YWJj"), "2012", "");
    EXPECT_EQ(reply->provider, wideToUtf8(kPro2012));

    // An own provider that does not list the algorithm gives way to the known ones.
    certificate->keyProvider = gostProvider(75, L"Own", {kGost94});
    reply = module::hash(session, certificate, base64("YWJj"), "", "");
    EXPECT_EQ(reply->provider, wideToUtf8(kPro2012));
}

TEST_F(HashOperation, ErrorsOfAlgorithmsProvidersAndDocuments)
{
    install({gostProvider(80, kPro2012, {kGost256})});
    const std::string empty = writeFile("empty.bin", "");
    FileInfo emptyFile;
    emptyFile.path = empty;

    // Some cases break two rules at once to fix the order of the checks. For a GOST OID that no
    // candidate lists, an empty file still gives 30023, so the provider is chosen before the
    // document is judged. For an unknown word the empty file wins with 20006. An empty candidate
    // set gives 30021, as does a provider text that matches nothing.
    const struct
    {
        const char *name;
        std::function<void()> call;
        int code;
    } cases[] = {
        {"signature OID",
         [&] { module::hash(session, nullptr, base64("YWJj"), "", "1.2.643.2.2.3"); },
         30021},
        {"upper-case word", [] { module::HashFactory::create("SHA256"); }, 30021},
        {"empty word", [] { module::HashFactory::create(""); }, 30015},
        {"GOST OID without candidates", [] { module::HashFactory::create(kGost256, {}); }, 30021},
        {"empty with providers", [] { module::HashFactory::create("", {}); }, 30015},
        {"94 with a provider text matching none",
         [&] { module::hash(session, nullptr, base64("YWJj"), "nothing", kGost94); },
         30021},
        {"GOST OID no candidate lists",
         [&] { module::hash(session, nullptr, base64("YWJj"), "", kGost512); },
         30023},
        {"GOST OID no candidate lists, empty file",
         [&] { module::hash(session, nullptr, emptyFile, "", kGost512); },
         30023},
        {"unknown word, empty file",
         [&] { module::hash(session, nullptr, emptyFile, "", "whirlpool"); },
         20006},
        {"empty content", [&] { module::hash(session, nullptr, base64(""), "", "md5"); }, 20006},
        {"missing path",
         [&] {
             FileInfo missing;
             missing.path = (folder / "missing").string();
             module::hash(session, nullptr, missing, "", "sha1");
         },
         20009},
        {"folder",
         [&] {
             // The installed provider lists this algorithm, so the error can come from the
             // document alone: a folder is answered like a missing path.
             FileInfo directory;
             directory.path = folder.string();
             module::hash(session, nullptr, directory, "", kGost256);
         },
         20009},
    };

    for (const auto &each : cases) {
        EXPECT_EQ(codeOf(each.call), each.code) << each.name;
    }
}

TEST_F(HashOperation, AStreamFailingMidwayIsAnErrorOnBothRoads)
{
    const std::set<boost::shared_ptr<crypto::IProvider>> gost = {
        gostProvider(80, kPro2012, {kGost256})};
    // Given a set of providers, create returns a pair, and its first member is the hash function.
    const module::HashFunction roads[] = {
        module::HashFactory::create("sha256"),
        module::HashFactory::create(kGost256, gost).first,
    };
    for (const auto &road : roads) {
        // Each road gets its own buffer and stream, as the first read leaves them used up. The
        // stream keeps its default exception mask, under which istream records a read error in its
        // state without throwing, so the road must notice it and not return a digest of the bytes
        // read so far.
        PatternBuffer failing(1u << 20, 8u << 10);
        std::istream in(&failing);
        EXPECT_THROW(road(in), std::ios_base::failure);
    }
}

/// `openssl dgst` of a file in lower-case hex; MD4 is in OpenSSL's legacy provider only.
std::string opensslDigest(const std::string &algorithm, const std::string &path)
{
    std::vector<std::string> arguments{"dgst"};
    if (algorithm == "md4") {
        // Once a provider is named, OpenSSL no longer loads the default one by itself, so it has
        // to be named too.
        arguments.insert(arguments.end(), {"-provider", "legacy", "-provider", "default"});
    }
    // With -r the digest comes first on the line and a space follows it, which is where the return
    // statement cuts.
    arguments.insert(arguments.end(), {"-" + algorithm, "-r", path});
    const auto result = orvalen::plugin::testing::runProgram("/usr/bin/openssl", arguments);
    // A fatal assertion cannot be used in a function that returns a value, so the caller checks
    // for an empty digest itself.
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return result.output.substr(0, result.output.find(' '));
}

TEST_F(HashOperation, WordNamedDigestsEqualOpensslByPathByContentAndEmpty)
{
    // Nothing, one byte, one whole read block and several blocks with a piece over, of bytes
    // that do not repeat with the block size.
    const std::size_t sizes[] = {0, 1, 64u << 10, (3u << 16) + 123};
    for (const std::size_t size : sizes) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // i * 7 alone repeats every 256 bytes, and i / 251 shifts the pattern. Byte 0 is 0,
            // while byte 65536 is 261 & 0xFF = 5, so a block read twice or out of order changes
            // the digest.
            bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        }
        const std::string path = writeFile("document-" + std::to_string(size) + ".bin", bytes);
        for (const char *algorithm :
             {"md4", "md5", "sha1", "sha224", "sha256", "sha384", "sha512"}) {
            SCOPED_TRACE(std::string(algorithm) + " of " + std::to_string(size) + " bytes");
            const std::string expected = opensslDigest(algorithm, path);
            ASSERT_FALSE(expected.empty());
            std::ifstream stream(path, std::ios::binary);
            EXPECT_EQ(module::HashFactory::create(algorithm)(stream), expected);
            if (size == 0) {
                continue; // the method refuses an empty document (20006)
            }
            FileInfo byPath;
            byPath.path = path;
            EXPECT_EQ(module::hash(session, nullptr, byPath, "", algorithm)->hash, expected);
            // The outer base64 is the helper above. The inner one stands before ::, where
            // functions are not looked up, so it finds the shared encoder.
            EXPECT_EQ(
                module::hash(session, nullptr, base64(base64::encode(bytes)), "", algorithm)->hash,
                expected);
        }
    }
}

} // namespace
