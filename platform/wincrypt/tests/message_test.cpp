#include "fixture.h"

#include <cstring>
#include <sstream>

#include <sys/resource.h>

namespace orvalen::plugin::wincrypt::testing {

namespace {

// One key algorithm: the provider type, the openssl arguments that generate such a key, and one
// hash under two names, the openssl name in digest and the object identifier in hashOid.
struct KeyCase
{
    const char *name;
    DWORD type;
    DWORD key;
    std::vector<std::string> genpkey;
    const char *digest;
    const char *hashOid;
};

// key and genpkey must describe the same algorithm, because SetUp imports the openssl-made key
// into a provider installed for key. The first row is also the one LargeMessageTest uses.
const KeyCase keyCases[] = {
    {"Gost256",
     80,
     STANDIN_KEY_GOST2012_256,
     {"-algorithm", "gost2012_256", "-pkeyopt", "paramset:A"},
     "md_gost12_256",
     "1.2.643.7.1.1.2.2"},
    {"Gost512",
     81,
     STANDIN_KEY_GOST2012_512,
     {"-algorithm", "gost2012_512", "-pkeyopt", "paramset:A"},
     "md_gost12_512",
     "1.2.643.7.1.1.2.3"},
    {"Rsa",
     24,
     STANDIN_KEY_RSA,
     {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
     "sha256",
     "2.16.840.1.101.3.4.2.1"},
};

void PrintTo(const KeyCase &item, std::ostream *out)
{
    *out << item.name;
}

/// Collects what a streamed message writes.
BOOL collect(const void *argument, BYTE *data, DWORD size, BOOL)
{
    // The callback type takes a const pointer, so the cast restores the std::string that was
    // handed to open. The output may arrive in pieces and is appended in order.
    static_cast<std::string *>(const_cast<void *>(argument))
        ->append(reinterpret_cast<const char *>(data), size);
    return TRUE;
}

/// Feeds what an encoder writes into a decoder.
BOOL forward(const void *argument, BYTE *data, DWORD size, BOOL)
{
    // The last argument stays FALSE, because this callback drops the encoder's own final mark; the
    // test therefore ends the decoder with an empty final update. The decoder's result is
    // returned, so that its refusal reaches the encoder.
    return CryptMsgUpdate(static_cast<HCRYPTMSG>(const_cast<void *>(argument)), data, size, FALSE);
}

/// Counts what a streamed message writes without keeping it.
BOOL count(const void *argument, BYTE *, DWORD size, BOOL)
{
    *static_cast<std::size_t *>(const_cast<void *>(argument)) += size;
    return TRUE;
}

std::wstring wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

/// The signing time 2020-01-02T03:04:05Z as a UTCTime.
const std::string signingTime("\x17\x0D"
                              "200102030405Z",
                              15);

} // namespace

/// A provider with a container holding an openssl-made key and the key's self-signed
/// certificate, for each key algorithm.
class MessageTest
    : public StandInTest
    , public ::testing::WithParamInterface<KeyCase>
{
protected:
    void SetUp() override
    {
        // Comes first, since the work folder and the openssl configuration used below are made
        // there.
        StandInTest::SetUp();
        const KeyCase &key = GetParam();
        provider_ = std::string(key.name) + " Provider";
        installProvider(provider_, key.type, key.key);
        keyFile_ = (work() / "key.pem").string();
        std::vector<std::string> arguments{"genpkey"};
        arguments.insert(arguments.end(), key.genpkey.begin(), key.genpkey.end());
        arguments.insert(arguments.end(), {"-out", keyFile_});
        openssl(arguments);
        // Self-signed, so the certificate can serve later both as the signer's and as the trust
        // anchor for openssl.
        certificateDer_ = selfSigned(keyFile_, "/CN=Signer", key.digest);
        certificateFile_ = writeFile("certificate.der", certificateDer_);
        openssl({"x509",
                 "-inform",
                 "DER",
                 "-in",
                 certificateFile_,
                 "-out",
                 (work() / "certificate.pem").string()});
        // The container starts without a key; the import below gives it the certificate's key, in
        // the AT_KEYEXCHANGE slot only. MissingKeySpecFailsAtFinalUpdate relies on the
        // AT_SIGNATURE slot being empty.
        context_ = acquire(wide(provider_), L"signer", key.type, CRYPT_NEWKEYSET | CRYPT_SILENT);
        const std::string keyBytes = readFile(keyFile_);
        HCRYPTKEY handle = 0;
        ASSERT_TRUE(StandInImportPrivateKey(context_,
                                            AT_KEYEXCHANGE,
                                            reinterpret_cast<const BYTE *>(keyBytes.data()),
                                            static_cast<DWORD>(keyBytes.size()),
                                            &handle))
            << std::hex << GetLastError();
        CryptDestroyKey(handle);
        certificate_ =
            CertCreateCertificateContext(X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE *>(certificateDer_.data()),
                                         static_cast<DWORD>(certificateDer_.size()));
        ASSERT_NE(certificate_, nullptr);
    }

    void TearDown() override
    {
        CertFreeCertificateContext(certificate_);
        CryptReleaseContext(context_, 0);
        StandInTest::TearDown();
    }

    /// Opens a signed message over the container key with a signing-time attribute.
    HCRYPTMSG open(DWORD flags,
                   DWORD contentLength,
                   PFN_CMSG_STREAM_OUTPUT output,
                   void *argument,
                   DWORD keySpec = AT_KEYEXCHANGE)
    {
        // The attribute value is a complete encoded element: a tag byte, the length byte 0x0D and
        // 13 characters, 15 bytes in all. info_ points to signer_, signer_ to attribute_ and
        // attribute_ to timeValue_. They are members, so the pointers stay valid after open
        // returns; the next open overwrites them.
        timeValue_ = {static_cast<DWORD>(signingTime.size()),
                      reinterpret_cast<BYTE *>(const_cast<char *>(signingTime.data()))};
        attribute_ = {const_cast<char *>(szOID_RSA_signingTime), 1, &timeValue_};
        signer_ = {};
        signer_.cbSize = sizeof signer_;
        signer_.pCertInfo = certificate_->pCertInfo;
        signer_.hCryptProv = context_;
        signer_.dwKeySpec = keySpec;
        signer_.HashAlgorithm.pszObjId = const_cast<char *>(GetParam().hashOid);
        signer_.cAuthAttr = 1;
        signer_.rgAuthAttr = &attribute_;
        certificateBlob_ = {certificate_->cbCertEncoded, certificate_->pbCertEncoded};
        info_ = {};
        info_.cbSize = sizeof info_;
        info_.cSigners = 1;
        info_.rgSigners = &signer_;
        info_.cCertEncoded = 1;
        info_.rgCertEncoded = &certificateBlob_;
        stream_ = {contentLength, output, argument};
        // Without an output callback no stream is passed, contentLength has no effect, and the
        // message is fetched with CMSG_CONTENT_PARAM instead.
        return CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                    flags,
                                    CMSG_SIGNED,
                                    &info_,
                                    nullptr,
                                    output != nullptr ? &stream_ : nullptr);
    }

    /// Signs content fed in blocks of 4096 bytes, the last update final.
    std::string sign(const std::string &content, DWORD flags, bool definite)
    {
        std::string message;
        HCRYPTMSG handle =
            open(flags,
                 definite ? static_cast<DWORD>(content.size()) : CMSG_INDEFINITE_LENGTH,
                 &collect,
                 &message);
        EXPECT_NE(handle, nullptr) << std::hex << GetLastError();
        std::size_t offset = 0;
        // The do-while makes one final update even for empty content. 10000 bytes go in as 4096,
        // 4096 and 1808; only the last reaches content.size() and is marked final.
        do {
            const std::size_t size = std::min<std::size_t>(4096, content.size() - offset);
            const bool final = offset + size == content.size();
            EXPECT_TRUE(CryptMsgUpdate(handle,
                                       reinterpret_cast<const BYTE *>(content.data()) + offset,
                                       static_cast<DWORD>(size),
                                       final))
                << std::hex << GetLastError();
            offset += size;
        } while (offset < content.size());
        EXPECT_TRUE(CryptMsgClose(handle));
        return message;
    }

    /// Checks a message with openssl: the signature and the content.
    void opensslVerifies(const std::string &message, const std::string &content, bool detached)
    {
        const auto messageFile = writeFile("message.der", message);
        const auto contentFile = writeFile("content.bin", content);
        const auto outFile = (work() / "out.bin").string();
        // -binary stops openssl from changing line ends, so the output can be compared byte for
        // byte. -CAfile names the signer's own certificate, which is self-signed and so ends the
        // chain.
        std::vector<std::string> arguments{"cms",
                                           "-verify",
                                           "-binary",
                                           "-inform",
                                           "DER",
                                           "-in",
                                           messageFile,
                                           "-CAfile",
                                           (work() / "certificate.pem").string(),
                                           "-out",
                                           outFile};
        if (detached) {
            arguments.insert(arguments.end(), {"-content", contentFile});
        }
        openssl(arguments);
        EXPECT_EQ(readFile(outFile), content);
    }

    /// Decodes and verifies a message through the message functions; answers the last error
    /// of the check (0 when it passed).
    DWORD decodeAndVerify(const std::string &message, const std::string *content)
    {
        HCRYPTMSG handle = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                content != nullptr ? CMSG_DETACHED_FLAG : 0,
                                                0,
                                                0,
                                                nullptr,
                                                nullptr);
        EXPECT_NE(handle, nullptr);
        // The cut ignores element boundaries, so the decoder has to carry an unfinished element
        // over to the next update.
        const std::size_t half = message.size() / 2;
        EXPECT_TRUE(CryptMsgUpdate(handle,
                                   reinterpret_cast<const BYTE *>(message.data()),
                                   static_cast<DWORD>(half),
                                   FALSE));
        if (!CryptMsgUpdate(handle,
                            reinterpret_cast<const BYTE *>(message.data()) + half,
                            static_cast<DWORD>(message.size() - half),
                            TRUE)) {
            const DWORD error = GetLastError();
            CryptMsgClose(handle);
            return error;
        }
        DWORD certificates = 0;
        DWORD size = sizeof certificates;
        EXPECT_TRUE(CryptMsgGetParam(handle, CMSG_CERT_COUNT_PARAM, 0, &certificates, &size));
        EXPECT_EQ(certificates, 1u);

        // The signer's certificate found through a store over the message.
        HCERTSTORE store = CertOpenStore(
            CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, handle);
        EXPECT_NE(store, nullptr) << std::hex << GetLastError();
        // Gives the issuer and serial number of the signer, in a CERT_INFO whose pointers lead
        // into buffer; the store then finds the certificate that matches them.
        EXPECT_TRUE(CryptMsgGetParam(handle, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size));
        std::vector<BYTE> buffer(size);
        EXPECT_TRUE(CryptMsgGetParam(handle, CMSG_SIGNER_CERT_INFO_PARAM, 0, buffer.data(), &size));
        PCCERT_CONTEXT signer = CertGetSubjectCertificateFromStore(
            store, X509_ASN_ENCODING, reinterpret_cast<CERT_INFO *>(buffer.data()));
        EXPECT_NE(signer, nullptr) << std::hex << GetLastError();
        // Closing with 0 leaves signer usable: a certificate context keeps its own reference until
        // CertFreeCertificateContext.
        CertCloseStore(store, 0);
        // EXPECT does not stop the function, so this return keeps a null signer from being used
        // below.
        if (signer == nullptr) {
            CryptMsgClose(handle);
            return NTE_FAIL;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(signer->pbCertEncoded),
                              signer->cbCertEncoded),
                  certificateDer_);
        // Detached content follows only after the final update of the message itself, and it has a
        // final update of its own. 10026 bytes are split into 3342 and 6684.
        if (content != nullptr) {
            const std::size_t first = content->size() / 3;
            EXPECT_TRUE(CryptMsgUpdate(handle,
                                       reinterpret_cast<const BYTE *>(content->data()),
                                       static_cast<DWORD>(first),
                                       FALSE));
            EXPECT_TRUE(CryptMsgUpdate(handle,
                                       reinterpret_cast<const BYTE *>(content->data()) + first,
                                       static_cast<DWORD>(content->size() - first),
                                       TRUE));
        }
        DWORD error = 0;
        // Runs after all content is in, since the check depends on its digest. The callers tell
        // two failures apart: CRYPT_E_HASH_VALUE for changed content and NTE_BAD_SIGNATURE for a
        // changed signature.
        if (!CryptMsgControl(handle, 0, CMSG_CTRL_VERIFY_SIGNATURE, signer->pCertInfo)) {
            error = GetLastError();
        }
        CertFreeCertificateContext(signer);
        CryptMsgClose(handle);
        return error;
    }

    std::string provider_;
    std::string keyFile_;
    std::string certificateDer_;
    std::string certificateFile_;
    // The context that open signs with. LockedKeyIsCheckedAtTheFinalUpdate swaps in another one
    // for a while and must swap it back, because TearDown releases whatever is stored here.
    HCRYPTPROV context_ = 0;
    PCCERT_CONTEXT certificate_ = nullptr;

private:
    CRYPT_ATTR_BLOB timeValue_{};
    CRYPT_ATTRIBUTE attribute_{};
    CMSG_SIGNER_ENCODE_INFO signer_{};
    CERT_BLOB certificateBlob_{};
    CMSG_SIGNED_ENCODE_INFO info_{};
    CMSG_STREAM_INFO stream_{};
};

INSTANTIATE_TEST_SUITE_P(Keys, MessageTest, ::testing::ValuesIn(keyCases), [](const auto &info) {
    return std::string(info.param.name);
});

TEST_P(MessageTest, SignedMessagesVerifyWithOpenssl)
{
    std::string content;
    // At least 12305 bytes, so sign feeds three full blocks of 4096 and a short fourth one.
    for (int i = 0; content.size() < 3 * 4096 + 17; ++i) {
        content += "line " + std::to_string(i) + "\n";
    }

    struct Mode
    {
        DWORD flags;
        bool definite;
    };

    for (const Mode mode : {Mode{0, true},
                            Mode{0, false},
                            Mode{CMSG_DETACHED_FLAG, true},
                            Mode{CMSG_DETACHED_FLAG, false}}) {
        SCOPED_TRACE(::testing::Message()
                     << "flags " << mode.flags << " definite " << mode.definite);
        const bool detached = mode.flags == CMSG_DETACHED_FLAG;
        const std::string message = sign(content, mode.flags, mode.definite);
        ASSERT_FALSE(message.empty());
        // In the encoding a second byte of 0x80 means indefinite length, closed by an end marker
        // instead of a count. It has to appear exactly when no length was announced.
        EXPECT_EQ(static_cast<unsigned char>(message[1]) == 0x80, !mode.definite);
        // 200 bytes lie within the first block of 4096, so they stand unbroken in an attached
        // message even if the content is stored block by block; a detached one must not contain
        // them.
        EXPECT_EQ(message.find(content.substr(0, 200)) != std::string::npos, !detached);
        opensslVerifies(message, content, detached);
        EXPECT_EQ(decodeAndVerify(message, detached ? &content : nullptr), 0u);

        // The signing time given is among the signed attributes.
        const auto printed = openssl(
            {"cms", "-cmsout", "-print", "-inform", "DER", "-in", writeFile("m.der", message)});
        EXPECT_NE(printed.find("UTCTIME:Jan  2 03:04:05 2020 GMT"), std::string::npos) << printed;
    }
}

TEST_P(MessageTest, EmptyContentIsSigned)
{
    for (const bool definite : {true, false}) {
        const std::string message = sign({}, 0, definite);
        opensslVerifies(message, {}, false);
        // Read back, also when the content is streamed: its digest is the one of no data.
        EXPECT_EQ(decodeAndVerify(message, nullptr), 0u) << definite;
    }
}

TEST_P(MessageTest, MessageWithoutStreamIsReadAsContentParameter)
{
    HCRYPTMSG handle = open(0, 0, nullptr, nullptr);
    ASSERT_NE(handle, nullptr) << std::hex << GetLastError();
    const std::string content = "unstreamed content";
    DWORD size = 0;
    // Nothing has been signed yet, so asking for the finished message must fail.
    EXPECT_FALSE(CryptMsgGetParam(handle, CMSG_CONTENT_PARAM, 0, nullptr, &size));
    ASSERT_TRUE(CryptMsgUpdate(handle,
                               reinterpret_cast<const BYTE *>(content.data()),
                               static_cast<DWORD>(content.size()),
                               TRUE));
    ASSERT_TRUE(CryptMsgGetParam(handle, CMSG_CONTENT_PARAM, 0, nullptr, &size));
    std::string message(size, '\0');
    // One byte short: the call must fail, put the full size into small and leave the message
    // readable for the next call.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptMsgGetParam(handle, CMSG_CONTENT_PARAM, 0, &message[0], &small));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(small, size);
    ASSERT_TRUE(CryptMsgGetParam(handle, CMSG_CONTENT_PARAM, 0, &message[0], &size));
    CryptMsgClose(handle);
    opensslVerifies(message, content, false);
}

TEST_P(MessageTest, MissingKeySpecFailsAtFinalUpdate)
{
    std::string message;
    // The container has no AT_SIGNATURE key. Opening and the first update still succeed, as the
    // key is needed only for the signature made at the end; the updates of 4096 and 904 bytes make
    // up the 5000.
    HCRYPTMSG handle = open(0, CMSG_INDEFINITE_LENGTH, &collect, &message, AT_SIGNATURE);
    ASSERT_NE(handle, nullptr) << std::hex << GetLastError();
    const std::string content(5000, 'x');
    EXPECT_TRUE(
        CryptMsgUpdate(handle, reinterpret_cast<const BYTE *>(content.data()), 4096, FALSE));
    EXPECT_FALSE(
        CryptMsgUpdate(handle, reinterpret_cast<const BYTE *>(content.data()) + 4096, 904, TRUE));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    CryptMsgClose(handle);
}

TEST_P(MessageTest, DefiniteLengthMustMatchTheContent)
{
    std::string message;
    // 10 bytes are announced but the final update comes after 5, so the promised length cannot be
    // kept and the update must fail.
    HCRYPTMSG handle = open(0, 10, &collect, &message);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(CryptMsgUpdate(handle, reinterpret_cast<const BYTE *>("12345"), 5, TRUE));
    EXPECT_EQ(GetLastError(), CRYPT_E_STREAM_INSUFFICIENT_DATA);
    CryptMsgClose(handle);
}

TEST_P(MessageTest, DecoderVerifiesOpensslMessagesAndRejectsTamperedOnes)
{
    const std::string content = "content signed by openssl\n" + std::string(10000, 'z');
    const auto contentFile = writeFile("openssl-content.bin", content);
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached);
        const auto out = (work() / "openssl.der").string();
        std::vector<std::string> arguments{"cms",
                                           "-sign",
                                           "-binary",
                                           "-md",
                                           GetParam().digest,
                                           "-in",
                                           contentFile,
                                           "-signer",
                                           (work() / "certificate.pem").string(),
                                           "-inkey",
                                           keyFile_,
                                           "-outform",
                                           "DER",
                                           "-out",
                                           out};
        if (!detached) {
            arguments.push_back("-nodetach");
        }
        openssl(arguments);
        const std::string message = readFile(out);
        EXPECT_EQ(decodeAndVerify(message, detached ? &content : nullptr), 0u);

        std::string changed = content;
        // Flips the lowest bit of one character, n (0x6E) to o (0x6F); the size stays the same, so
        // only the digest can reveal it.
        changed[5] ^= 1;
        if (detached) {
            EXPECT_EQ(decodeAndVerify(message, &changed), CRYPT_E_HASH_VALUE);
        } else {
            std::string tampered = message;
            // Finds the content inside the encoded message, so that the flipped bit hits a content
            // byte and leaves the structure around it intact.
            const auto at = tampered.find(content.substr(0, 20));
            ASSERT_NE(at, std::string::npos);
            tampered[at + 5] ^= 1;
            EXPECT_EQ(decodeAndVerify(tampered, nullptr), CRYPT_E_HASH_VALUE);
        }
        // A changed signature fails the signature check itself.
        std::string badSignature = message;
        // The signature value is the last thing in this message, so the third byte from the end
        // belongs to it. The content's digest still matches, which makes the expected error differ
        // from the cases above.
        badSignature[badSignature.size() - 3] ^= 1;
        EXPECT_EQ(decodeAndVerify(badSignature, detached ? &content : nullptr), NTE_BAD_SIGNATURE);
    }
}

TEST_P(MessageTest, AMessageOfAnotherContentTypeHasNoSigners)
{
    // A CMS of content type data has no signer list: asking for a signer must fail, not crash.
    const auto contentFile = writeFile("data-content.bin", "plain data");
    const auto out = (work() / "data.der").string();
    openssl({"cms", "-data_create", "-binary", "-in", contentFile, "-outform", "DER", "-out", out});
    const std::string message = readFile(out);
    HCRYPTMSG handle = CryptMsgOpenToDecode(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    // Either result is allowed here, since the test is about the queries that follow.
    CryptMsgUpdate(handle,
                   reinterpret_cast<const BYTE *>(message.data()),
                   static_cast<DWORD>(message.size()),
                   TRUE);
    // Starts at a value other than 0, so that the check below passes only if the call really
    // stored 0.
    DWORD signers = 7;
    DWORD size = sizeof signers;
    if (CryptMsgGetParam(handle, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size)) {
        EXPECT_EQ(signers, 0u);
    }
    EXPECT_FALSE(CryptMsgGetParam(handle, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size));
    EXPECT_TRUE(CryptMsgClose(handle));
}

TEST_P(MessageTest, LockedKeyIsCheckedAtTheFinalUpdate)
{
    // A container whose generated key has a password; the certificate only names a signer.
    makeContainer(wide(provider_), L"locked", GetParam().type, "secret");
    HCRYPTPROV locked = acquire(wide(provider_), L"locked", GetParam().type, CRYPT_SILENT);
    // open takes its key from context_, so the swap makes it sign with the locked container while
    // certificate_ stays the same.
    std::swap(context_, locked);
    auto attempt = [&] {
        std::string message;
        HCRYPTMSG handle = open(0, CMSG_INDEFINITE_LENGTH, &collect, &message);
        EXPECT_NE(handle, nullptr);
        EXPECT_TRUE(CryptMsgUpdate(handle, reinterpret_cast<const BYTE *>("data"), 4, FALSE));
        // An update without data may still be the final one. It ends the content, and the
        // signature is attempted here, so a locked key is reported here and not by open.
        const DWORD error =
            CryptMsgUpdate(handle, nullptr, 0, TRUE) ? ERROR_SUCCESS : GetLastError();
        CryptMsgClose(handle);
        return error;
    };
    // The context is silent, so the missing password cannot be asked for and signing fails.
    EXPECT_EQ(attempt(), NTE_SILENT_CONTEXT);
    const std::string wrong = "wrong";
    EXPECT_FALSE(CryptSetProvParam(
        context_, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(wrong.c_str()), 0));
    const std::string right = "secret";
    ASSERT_TRUE(CryptSetProvParam(
        context_, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(right.c_str()), 0));
    EXPECT_EQ(attempt(), ERROR_SUCCESS);
    // Puts the fixture's context back for TearDown; locked holds the second handle again and is
    // released here.
    std::swap(context_, locked);
    CryptReleaseContext(locked, 0);
}

/// The large document is signed with one key algorithm only.
class LargeMessageTest : public MessageTest
{};

INSTANTIATE_TEST_SUITE_P(Keys,
                         LargeMessageTest,
                         ::testing::Values(keyCases[0]),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(LargeMessageTest, LargeContentIsSignedInConstantMemory)
{
    std::size_t written = 0;
    // 101 MiB, which is 1616 blocks of 65536 bytes. The size is a multiple of the block, so the
    // last block ends exactly at total and is marked final.
    const std::size_t total = 101u << 20;
    HCRYPTMSG handle = open(0, CMSG_INDEFINITE_LENGTH, &count, &written);
    ASSERT_NE(handle, nullptr);
    const std::string block(1 << 16, 'a');
    rusage before{};
    // ru_maxrss is a peak that never falls, so the difference taken later is the growth during the
    // updates beyond the peak reached before them.
    getrusage(RUSAGE_SELF, &before);
    for (std::size_t fed = 0; fed < total; fed += block.size()) {
        ASSERT_TRUE(CryptMsgUpdate(handle,
                                   reinterpret_cast<const BYTE *>(block.data()),
                                   static_cast<DWORD>(block.size()),
                                   fed + block.size() >= total));
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    CryptMsgClose(handle);
    EXPECT_GT(written, total);
    // Peak resident size in KiB: the message must not be held.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
}

TEST_P(LargeMessageTest, LargeAttachedMessageIsDecodedInConstantMemory)
{
    for (const bool definite : {false, true}) {
        SCOPED_TRACE(definite);
        // 48 MiB, fed as 12288 blocks of 4096 bytes. In the definite case this is also the
        // announced length, which the blocks must add up to.
        const std::size_t total = 48u << 20;
        std::size_t decoded = 0;
        CMSG_STREAM_INFO output{CMSG_INDEFINITE_LENGTH, &count, &decoded};
        // Data runs from the encoder through forward into the decoder, whose output goes to count.
        // The decoder is opened first because its handle is the callback argument of the encoder.
        HCRYPTMSG decoder = CryptMsgOpenToDecode(
            X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, &output);
        ASSERT_NE(decoder, nullptr);
        HCRYPTMSG encoder = open(
            0, definite ? static_cast<DWORD>(total) : CMSG_INDEFINITE_LENGTH, &forward, decoder);
        ASSERT_NE(encoder, nullptr);
        const std::string block(4096, 'b');
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        for (std::size_t fed = 0; fed < total; fed += block.size()) {
            ASSERT_TRUE(CryptMsgUpdate(encoder,
                                       reinterpret_cast<const BYTE *>(block.data()),
                                       static_cast<DWORD>(block.size()),
                                       fed + block.size() >= total))
                << std::hex << GetLastError();
        }
        // forward never marks an update final, so the decoder is told here that the message is
        // complete; the signature is checked only after that.
        ASSERT_TRUE(CryptMsgUpdate(decoder, nullptr, 0, TRUE)) << std::hex << GetLastError();
        EXPECT_TRUE(
            CryptMsgControl(decoder, 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate_->pCertInfo))
            << std::hex << GetLastError();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // The encoder goes first, as its callback still refers to the decoder.
        CryptMsgClose(encoder);
        CryptMsgClose(decoder);
        EXPECT_EQ(decoded, total);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
    }
}

} // namespace orvalen::plugin::wincrypt::testing
