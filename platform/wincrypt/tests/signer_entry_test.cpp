#include "fixture.h"
#include "testing/child_process.h"

#include <openssl/cms.h>

#include <functional>
#include <memory>
#include <set>

namespace orvalen::plugin::wincrypt::testing {

namespace {

struct CmsFree
{
    void operator()(CMS_ContentInfo *cms) const { CMS_ContentInfo_free(cms); }
};

using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

/// Changes the second signer entry of a DER message and answers the new DER.
std::string changeSecondEntry(const std::string &der,
                              const std::function<void(CMS_SignerInfo *)> &change)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_NE(cms, nullptr);
    STACK_OF(CMS_SignerInfo) *entries = CMS_get0_SignerInfos(cms.get());
    EXPECT_EQ(sk_CMS_SignerInfo_num(entries), 2);
    change(sk_CMS_SignerInfo_value(entries, 1));
    unsigned char *out = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &out);
    EXPECT_GT(length, 0);
    std::string result(reinterpret_cast<char *>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return result;
}

void flipLastSignatureByte(CMS_SignerInfo *entry)
{
    ASN1_OCTET_STRING *signature = CMS_SignerInfo_get0_signature(entry);
    std::string bytes(reinterpret_cast<const char *>(ASN1_STRING_get0_data(signature)),
                      static_cast<std::size_t>(ASN1_STRING_length(signature)));
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    ASSERT_EQ(ASN1_STRING_set(signature, bytes.data(), static_cast<int>(bytes.size())), 1);
}

void changeSigningTime(CMS_SignerInfo *entry)
{
    const int at = CMS_signed_get_attr_by_NID(entry, NID_pkcs9_signingTime, -1);
    ASSERT_GE(at, 0);
    X509_ATTRIBUTE_free(CMS_signed_delete_attr(entry, at));
    const std::string time = "010101000000Z";
    ASSERT_EQ(CMS_signed_add1_attr_by_NID(entry,
                                          NID_pkcs9_signingTime,
                                          V_ASN1_UTCTIME,
                                          time.data(),
                                          static_cast<int>(time.size())),
              1);
}

} // namespace

/// Messages with two signer entries made by one certificate, as openssl writes them when
/// given the same signer twice: the entries share issuer and serial number.
class SignerEntryTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        keyFile_ = (work() / "key.pem").string();
        openssl(
            {"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", keyFile_});
        const std::string der = selfSigned(keyFile_, "/CN=Twice", "md_gost12_256");
        certificateFile_ = (work() / "certificate.pem").string();
        openssl({"x509",
                 "-inform",
                 "DER",
                 "-in",
                 writeFile("certificate.der", der),
                 "-out",
                 certificateFile_});
        certificate_ = CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()), DWORD(der.size()));
        ASSERT_NE(certificate_, nullptr);
        contentFile_ = writeFile("content.txt", content_);
    }

    void TearDown() override
    {
        CertFreeCertificateContext(certificate_);
        StandInTest::TearDown();
    }

    std::string signTwice(bool detached)
    {
        const auto out = (work() / "twice.der").string();
        // The certificate is carried once: openssl refuses to add it for each signer.
        std::vector<std::string> arguments{"cms",           "-sign",
                                           "-binary",       "-md",
                                           "md_gost12_256", "-in",
                                           contentFile_,    "-nocerts",
                                           "-certfile",     certificateFile_,
                                           "-signer",       certificateFile_,
                                           "-inkey",        keyFile_,
                                           "-signer",       certificateFile_,
                                           "-inkey",        keyFile_,
                                           "-outform",      "DER",
                                           "-out",          out};
        if (!detached) {
            arguments.push_back("-nodetach");
        }
        openssl(arguments);
        return readFile(out);
    }

    /// Whether `openssl cms -verify` accepts the message.
    bool opensslAccepts(const std::string &message, bool detached)
    {
        std::vector<std::string> arguments{"/usr/bin/openssl",
                                           "cms",
                                           "-verify",
                                           "-binary",
                                           "-inform",
                                           "DER",
                                           "-in",
                                           writeFile("check.der", message),
                                           "-CAfile",
                                           certificateFile_,
                                           "-out",
                                           "/dev/null"};
        if (detached) {
            arguments.insert(arguments.end(), {"-content", contentFile_});
        }
        const auto result = plugin::testing::runProgram(
            arguments.front(), std::vector<std::string>(arguments.begin() + 1, arguments.end()));
        return result.exitCode == 0;
    }

    /// A decoder that has read the whole message (and the content when detached).
    HCRYPTMSG decode(const std::string &message, bool detached)
    {
        HCRYPTMSG handle = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                detached ? CMSG_DETACHED_FLAG : 0,
                                                0,
                                                0,
                                                nullptr,
                                                nullptr);
        EXPECT_NE(handle, nullptr);
        EXPECT_TRUE(CryptMsgUpdate(handle,
                                   reinterpret_cast<const BYTE *>(message.data()),
                                   static_cast<DWORD>(message.size()),
                                   TRUE))
            << std::hex << GetLastError();
        if (detached) {
            EXPECT_TRUE(CryptMsgUpdate(handle,
                                       reinterpret_cast<const BYTE *>(content_.data()),
                                       static_cast<DWORD>(content_.size()),
                                       TRUE));
        }
        return handle;
    }

    /// The last error of CMSG_CTRL_VERIFY_SIGNATURE_EX for one entry (0 when it passed).
    static DWORD verifyEntry(HCRYPTMSG handle, CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para)
    {
        return CryptMsgControl(handle, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para) ? 0
                                                                                : GetLastError();
    }

    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA byCertificate(DWORD index) const
    {
        return {sizeof(CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA),
                0,
                index,
                CMSG_VERIFY_SIGNER_CERT,
                const_cast<CERT_CONTEXT *>(certificate_)};
    }

    const std::string content_ = "Документ, подписанный дважды\n";
    std::string keyFile_;
    std::string certificateFile_;
    std::string contentFile_;
    PCCERT_CONTEXT certificate_ = nullptr;
};

TEST_F(SignerEntryTest, EachEntryIsCheckedByItsIndex)
{
    struct Case
    {
        const char *name;
        void (*change)(CMS_SignerInfo *);
        DWORD second;
    };

    const Case cases[] = {
        {"genuine", nullptr, 0},
        {"signing time changed", &changeSigningTime, NTE_BAD_SIGNATURE},
        {"signature byte flipped", &flipLastSignatureByte, NTE_BAD_SIGNATURE},
    };
    for (const bool detached : {false, true}) {
        const std::string genuine = signTwice(detached);
        for (const Case &item : cases) {
            SCOPED_TRACE(std::string(item.name) + (detached ? ", detached" : ", attached"));
            const std::string message =
                item.change == nullptr ? genuine : changeSecondEntry(genuine, item.change);
            EXPECT_EQ(opensslAccepts(message, detached), item.second == 0);
            HCRYPTMSG handle = decode(message, detached);
            DWORD count = 0;
            DWORD size = sizeof count;
            ASSERT_TRUE(CryptMsgGetParam(handle, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
            ASSERT_EQ(count, 2u);
            // The entries are a DER set: a changed entry may come first once encoded again.
            std::multiset<DWORD> results;
            for (DWORD index = 0; index < 2; ++index) {
                const DWORD result = verifyEntry(handle, byCertificate(index));
                results.insert(result);
                // By the key alone, as by the certificate.
                CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA byKey = byCertificate(index);
                byKey.dwSignerType = CMSG_VERIFY_SIGNER_PUBKEY;
                byKey.pvSigner = &certificate_->pCertInfo->SubjectPublicKeyInfo;
                EXPECT_EQ(verifyEntry(handle, byKey), result);
                if (index == 0) {
                    // The search by issuer and serial number finds the first entry only.
                    const BOOL first = CryptMsgControl(
                        handle, 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate_->pCertInfo);
                    EXPECT_EQ(first ? 0 : GetLastError(), result);
                }
            }
            EXPECT_EQ(results, (std::multiset<DWORD>{0, item.second}));
            EXPECT_EQ(verifyEntry(handle, byCertificate(2)), CRYPT_E_INVALID_INDEX);
            EXPECT_TRUE(CryptMsgClose(handle));
        }
    }
}

TEST_F(SignerEntryTest, BadParametersAreRefused)
{
    HCRYPTMSG handle = decode(signTwice(false), false);
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para = byCertificate(0);
    para.cbSize = sizeof para - 1;
    EXPECT_EQ(verifyEntry(handle, para), E_INVALIDARG);
    para = byCertificate(0);
    para.pvSigner = nullptr;
    EXPECT_EQ(verifyEntry(handle, para), E_INVALIDARG);
    para = byCertificate(0);
    para.dwSignerType = CMSG_VERIFY_SIGNER_CHAIN;
    EXPECT_EQ(verifyEntry(handle, para), ERROR_NOT_SUPPORTED);
    para.dwSignerType = 77;
    EXPECT_EQ(verifyEntry(handle, para), E_INVALIDARG);
    para = byCertificate(0xFFFFFFFFu);
    EXPECT_EQ(verifyEntry(handle, para), CRYPT_E_INVALID_INDEX);
    EXPECT_FALSE(CryptMsgControl(handle, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, nullptr));
    EXPECT_EQ(GetLastError(), E_INVALIDARG);
    EXPECT_TRUE(CryptMsgClose(handle));

    // A detached message is checked only once its content has been read.
    const std::string detached = signTwice(true);
    handle = CryptMsgOpenToDecode(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(handle,
                               reinterpret_cast<const BYTE *>(detached.data()),
                               static_cast<DWORD>(detached.size()),
                               TRUE));
    EXPECT_EQ(verifyEntry(handle, byCertificate(1)), CRYPT_E_STREAM_MSG_NOT_READY);
    EXPECT_TRUE(CryptMsgClose(handle));
}

} // namespace orvalen::plugin::wincrypt::testing
