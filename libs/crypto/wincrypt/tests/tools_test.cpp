/*
 * Checks the helpers that stand between this code's types and CryptoAPI: times, certificates,
 * provider handles, client information and signed messages. Keys, certificates and signatures come
 * from the openssl command line, so the helpers are measured against data they did not make. The
 * fixture installs one provider of type 80, and its methods build on one another: a key file goes
 * into selfSigned, whose PEM file goes on to load or to openssl. A message is opened first, then
 * filled by tools::read, and only then asked for its parameters.
 */
#include "crypto/wincrypt/tools.h"

#include "crypto/crypto_core/system_exception.h"
#include "crypto/crypto_core/user_agent.h"
#include "crypto/ssl/certificate.h"
#include "crypto/wincrypt/scoped_handle.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "fixture.h"
#include "testing/severity_log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace orvalen::plugin::wincrypt {
namespace {

namespace pt = boost::posix_time;

// FILETIME holds the count as two 32-bit halves, the low one first. 116444736000000000 is
// 0x019DB1DED53E8000, so the low half is 0xD53E8000 and the high half 0x019DB1DE.
FILETIME fileTime(std::uint64_t ticks)
{
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

TEST(WincryptTimes, FileTimesConvertInWholeSeconds)
{
    // A tick is 100 nanoseconds, counted from 1601, so a second has 10000000 of them. The second
    // row is one tick short of a full second and still gives 00:00:00; the third completes it. For
    // 2021 the difference to the 1970 row is 16094592000000000 ticks, which is 1609459200 seconds.
    const struct
    {
        std::uint64_t ticks;
        const char *time;
    } cases[] = {
        {116444736000000000ull, "1970-01-01 00:00:00"},
        {116444736009999999ull, "1970-01-01 00:00:00"},
        {116444736010000000ull, "1970-01-01 00:00:01"},
        {132539328000000000ull, "2021-01-01 00:00:00"},
        {0ull, "1601-01-01 00:00:00"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(toPtime(fileTime(c.ticks)), pt::time_from_string(c.time)) << c.ticks;
    }
    // The fraction is cut, not rounded: 0.9 seconds would be 9000000 ticks, yet the result is the
    // same as for the full second.
    EXPECT_EQ(toFileTime(pt::time_from_string("1970-01-01 00:00:00.9")), 116444736000000000ull);
    EXPECT_EQ(toFileTime(pt::time_from_string("2021-01-01 00:00:00")), 132539328000000000ull);
    // second_clock has no fraction, so the round trip can be compared exactly; a clock with
    // microseconds would lose them on the way.
    const auto now = pt::second_clock::universal_time();
    EXPECT_EQ(toPtime(fileTime(toFileTime(now))), now);
}

class ToolsTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        installProvider("GOST Provider", 80);
    }

    /// A GOST R 34.10-2012 key file made by openssl.
    std::string gostKey(const std::string &name)
    {
        const auto path = (work() / name).string();
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", path});
        return path;
    }

    std::string rsaKey(const std::string &name)
    {
        const auto path = (work() / name).string();
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", path});
        return path;
    }

    /// A self-signed certificate (PEM file) of a key.
    std::string
    selfSigned(const std::string &key, const std::string &digest, const std::string &name)
    {
        // The digest is given without its dash, which is added below: "md_gost12_256" becomes the
        // option "-md_gost12_256". The key decides the signature algorithm together with this
        // digest.
        const auto path = (work() / name).string();
        openssl({"req",
                 "-new",
                 "-x509",
                 "-key",
                 key,
                 "-subj",
                 "/CN=Test",
                 "-days",
                 "30",
                 "-" + digest,
                 "-out",
                 path});
        return path;
    }

    // Reads the file as PEM text into the OpenSSL-backed certificate, so isSupported is tested
    // through the ICertificate interface.
    static boost::shared_ptr<crypto::ICertificate> load(const std::string &pem)
    {
        return boost::make_shared<ssl::Certificate>(readFile(pem));
    }
};

TEST_F(ToolsTest, OnlyGostSignaturesOverGostKeysAreSupported)
{
    // A null certificate counts as supported.
    EXPECT_TRUE(tools::isSupported(nullptr));
    const auto gost = gostKey("gost.pem");
    const auto gostCa = selfSigned(gost, "md_gost12_256", "gost-ca.pem");
    {
        // Each block has its own log, so the text compared belongs to the check in that block. A
        // supported certificate must leave no message at all.
        plugin::testing::SeverityLog log;
        EXPECT_TRUE(tools::isSupported(load(gostCa)));
        EXPECT_EQ(log.text(), "");
    }
    const auto rsa = rsaKey("rsa.pem");
    {
        plugin::testing::SeverityLog log;
        // The certificate has both an RSA signature and an RSA key; the warning looked for names
        // the signature algorithm, sha1WithRSAEncryption.
        EXPECT_FALSE(tools::isSupported(load(selfSigned(rsa, "sha1", "rsa.cer"))));
        EXPECT_NE(log.text().find("warning: wincrypt: Signature algorithm 1.2.840.113549.1.1.5 "
                                  "is not supported"),
                  std::string::npos)
            << log.text();
    }
    // An RSA key certified by a GOST issuer.
    const auto request = (work() / "rsa.csr").string();
    // The request carries the RSA key. The GOST issuer then signs the certificate, so its
    // signature algorithm passes and only the check of the public key can refuse it. This is the
    // one case here that reaches that warning.
    openssl({"req", "-new", "-key", rsa, "-subj", "/CN=RSA", "-out", request});
    const auto mixed = (work() / "mixed.pem").string();
    openssl({"x509",
             "-req",
             "-in",
             request,
             "-CA",
             gostCa,
             "-CAkey",
             gost,
             "-md_gost12_256",
             "-set_serial",
             "7",
             "-days",
             "30",
             "-out",
             mixed});
    {
        plugin::testing::SeverityLog log;
        EXPECT_FALSE(tools::isSupported(load(mixed)));
        EXPECT_NE(log.text().find("warning: wincrypt: PublicKey algorithm 1.2.840.113549.1.1.1 "
                                  "is not supported"),
                  std::string::npos)
            << log.text();
    }
}

TEST_F(ToolsTest, FriendlyNamesAreSetAsWideTextWithTheirZero)
{
    const auto pem = selfSigned(gostKey("key.pem"), "md_gost12_256", "cert.pem");
    const std::string der = openssl({"x509", "-in", pem, "-outform", "DER"});
    // CryptoAPI takes the certificate as DER, hence the conversion above. The context belongs to
    // this test, which frees it at the end.
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(reinterpret_cast<const BYTE *>(der.data()), der.size());
    ASSERT_NE(context, nullptr);
    {
        plugin::testing::SeverityLog log;
        // An empty name is refused quietly: the answer is false, nothing is logged, and the
        // property stays unset, as the next check shows.
        EXPECT_FALSE(tools::setFriendlyName(context, ""));
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_TRUE(
        wincrypt::CertGetCertificateContextPropertyEx(context, CERT_FRIENDLY_NAME_PROP_ID).empty());
    EXPECT_TRUE(tools::setFriendlyName(context, "Ключ подписи"));
    const AlignedBytes property =
        wincrypt::CertGetCertificateContextPropertyEx(context, CERT_FRIENDLY_NAME_PROP_ID);
    // The property is the wide text and its zero.
    const std::wstring expected = L"Ключ подписи";
    // The text has 12 characters, so the property holds 13 with the zero: 52 bytes where wchar_t
    // has four. The size is asserted first because the comparison after it reads that many
    // characters from the buffer.
    ASSERT_EQ(property.size(), (expected.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(property.data()), expected.size()),
              expected);
    wincrypt::CertFreeCertificateContext(context);
}

TEST_F(ToolsTest, ContainerNamesAndProviderTypesComeFromTheContext)
{
    // The container has to exist before it is opened, as the flags used here do not ask for a new
    // one.
    makeContainer(L"GOST Provider", L"named-keys", 80);
    HCRYPTPROV named(L"GOST Provider", L"named-keys", 80, CRYPT_SILENT, nullptr);
    ASSERT_NE(named.value, 0u);
    EXPECT_EQ(containerName(named.value), "named-keys");
    EXPECT_EQ(providerType(named.value), 80u);
    // A verification context is opened without a container, so its name is empty while the
    // provider's type is still known.
    HCRYPTPROV verify(L"GOST Provider", L"", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, nullptr);
    ASSERT_NE(verify.value, 0u);
    EXPECT_EQ(containerName(verify.value), "");
    EXPECT_EQ(providerType(verify.value), 80u);
    // A number that is no open handle gives 0 and an empty name, not an exception.
    EXPECT_EQ(providerType(987654), 0u);
    EXPECT_EQ(containerName(987654), "");
}

TEST_F(ToolsTest, TheClientInformationIsAVersionAndThreeUtf8Strings)
{
    const char *user = std::getenv("USER");
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = user ? user : "";
    ::setenv("USER", "иван", 1);
    // Both calls are made while USER has the test's value, so the encoded form and the plain one
    // describe the same user.
    const std::string der = requestClientInfo();
    const auto info = crypto::tools::clientInfo();
    ::setenv("USER", saved.c_str(), 1);
    const std::string parsed =
        openssl({"asn1parse", "-inform", "DER", "-in", writeFile("client.der", der)});
    // The structure is checked by position in the parsed text: the version 5 first, then the
    // machine, then the process. The line break after each string keeps a longer name that merely
    // begins alike from matching.
    const auto integer = parsed.find("INTEGER           :05");
    const auto machine = parsed.find("UTF8STRING        :" + info.machine + "\n");
    const auto process = parsed.find("UTF8STRING        :" + info.process + "\n");
    ASSERT_NE(integer, std::string::npos) << parsed;
    ASSERT_NE(machine, std::string::npos) << parsed;
    ASSERT_NE(process, std::string::npos) << parsed;
    EXPECT_LT(integer, machine);
    EXPECT_LT(machine, process);
    EXPECT_EQ(info.user, "иван");
    // The user's Cyrillic name is written as UTF-8 (openssl escapes its bytes).
    const std::string userBytes = "\x0c\x08"
                                  "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd";
    EXPECT_NE(der.find(userBytes), std::string::npos);
}

TEST_F(ToolsTest, SignedMessagesAreReadIntoCryptoApi)
{
    const auto key = gostKey("signer.pem");
    const auto certificate = selfSigned(key, "md_gost12_256", "signer.cer");
    const auto content = writeFile("content.txt", std::string(10000, 'z'));
    const auto signature = (work() / "signature.der").string();
    openssl({"cms",
             "-sign",
             "-binary",
             "-in",
             content,
             "-signer",
             certificate,
             "-inkey",
             key,
             "-outform",
             "DER",
             "-out",
             signature,
             "-md",
             "md_gost12_256",
             "-nodetach"});
    // The wrapper takes over the raw handle through its value member. The message is empty at this
    // point and learns its type from the data that tools::read feeds it.
    HCRYPTMSG message;
    message.value = CryptMsgOpenToDecode(0, nullptr);
    ASSERT_NE(message.value, nullptr);
    std::istringstream in(readFile(signature));
    in.seekg(0, std::ios::end); // read starts from the beginning whatever the position
    EXPECT_TRUE(tools::read(message.value, in));
    EXPECT_EQ(tools::param(message.value, CMSG_CERT_COUNT_PARAM), 1u);
    EXPECT_EQ(tools::param(message.value, CMSG_SIGNER_COUNT_PARAM), 1u);
    // certInfo points into the bytes of this string, so the string must stay alive and unchanged
    // until the last use of certInfo, the search for the signer's certificate below.
    const std::string info = tools::certInfo(message.value);
    const auto *certInfo = reinterpret_cast<const CERT_INFO *>(info.data());
    const auto signer = boost::make_shared<ssl::Certificate>(readFile(certificate));
    const std::string serial(reinterpret_cast<const char *>(certInfo->SerialNumber.pbData),
                             certInfo->SerialNumber.cbData);
    // CryptoAPI keeps the DER sign byte of a serial whose top bit is set (last, in its
    // reversed order); the OpenSSL certificate drops it. The serial openssl drew is random.
    std::string expected = signer->serialNumber();
    // Both serials are stored lowest byte first, so back() is the top byte. If it is 0x9A, DER
    // puts a zero before it and CryptoAPI shows that zero at the end; with 0x7A nothing is added.
    // Without this step the test would fail for some random serials only.
    if (!expected.empty() && (static_cast<unsigned char>(expected.back()) & 0x80) != 0) {
        expected.push_back('\0');
    }
    EXPECT_EQ(serial, expected);
    // The signature checks against the signer's certificate as the message carries it.
    HCERTSTORE store([&message](void *&value) {
        // This kind of store is opened on the message handle itself and offers the certificates
        // the message carries, so the message has to be read in full beforehand.
        value = CertOpenStore(
            CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, message.value);
    });
    ASSERT_NE(store.value, nullptr);
    // The store is searched by the issuer and serial number in certInfo. The function takes a
    // pointer to non-const, hence the cast.
    PCCERT_CONTEXT carried =
        CertGetSubjectCertificateFromStore(store.value, const_cast<CERT_INFO *>(certInfo));
    ASSERT_NE(carried, nullptr);
    // The result is kept so that the context can be freed before the expectation is checked.
    const BOOL verified = wincrypt::CryptMsgControl(message.value, carried->pCertInfo);
    wincrypt::CertFreeCertificateContext(carried);
    EXPECT_TRUE(verified) << std::hex << ::GetLastError();
    // A parameter number the message does not know raises an exception instead of returning a
    // value that could pass for a count.
    EXPECT_THROW(tools::param(message.value, 999), crypto::exception::SystemException);
}

TEST_F(ToolsTest, AFailedUpdateRaisesTheWindowsError)
{
    HCRYPTMSG message;
    message.value = CryptMsgOpenToDecode(0, nullptr);
    ASSERT_NE(message.value, nullptr);
    // The text is no encoded message, so the failure has to come out of tools::read as a
    // SystemException and not as a false result.
    std::istringstream garbage("this is no message");
    EXPECT_THROW(tools::read(message.value, garbage), crypto::exception::SystemException);
}

} // namespace
} // namespace orvalen::plugin::wincrypt
