/*
 * Checks the Certificate class and tools::verify() against certificates, keys and signatures that
 * the openssl command makes while the tests run. The CertificateTest fixture creates a GOST key
 * before each test, make() issues a self-signed certificate for it, and rich() fills one with the
 * names and extensions whose values the tests expect. VerifyTest builds on the same fixture and
 * adds sign(), which produces CMS messages. Tests that need a provider or a key container install
 * it themselves first.
 */
#include "crypto/wincrypt/certificate.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/i_public_key.h"
#include "crypto/crypto_core/system_exception.h"
#include "crypto/wincrypt/der_encoding.h"
#include "crypto/wincrypt/provider.h"
#include "crypto/wincrypt/scoped_handle.h"
#include "crypto/wincrypt/tools.h"
#include "crypto/wincrypt/wincrypt_handler.h"
#include "fixture.h"
#include "shared/base64.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "shared/text_tools.h"
#include "testing/severity_log.h"

#include <boost/algorithm/string.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvalen::plugin::wincrypt {
namespace {

namespace pt = boost::posix_time;

/// A DER value in the "DER:hh:hh" form of the openssl configuration.
std::string derForConfig(const std::string &der)
{
    std::string text = "DER";
    static const char digits[] = "0123456789ABCDEF";
    // The unsigned type matters: with a signed char a byte such as 0xA1 would be negative and
    // `byte >> 4` would index before the table. The bytes 30 03 give DER:30:03.
    for (unsigned char byte : der) {
        text += ':';
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// One tag byte, one length byte, then the text: 20250102030405Z has 15 characters, so with tag 80
// the value is 17 bytes that start with 80 0F. A single length byte is enough for up to 127
// characters.
std::string generalizedTime(unsigned char tag, const std::string &time)
{
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(time.size()) + time;
}

class CertificateTest : public testing::BackEndTest
{
protected:
    void SetUp() override
    {
        BackEndTest::SetUp();
        key_ = (work() / "key.pem").string();
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key_});
    }

    /// A certificate of the test key with the given extension lines (PEM text).
    std::string make(const std::string &subject,
                     const std::string &extensions,
                     const std::string &serial = "0x0102030405")
    {
        // The caller's lines land directly under [ext], the section that -extensions names below.
        // [issuer_tools] follows in each file but takes effect only where an extension refers to
        // it, as one in rich() does.
        const auto config =
            writeFile("req.cnf",
                      "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + extensions
                          + "\n[issuer_tools]\nt1=FORMAT:UTF8,UTF8String:Средство КриптоПро "
                            "CSP\nt2=FORMAT:UTF8,UTF8String:Удостоверяющий центр\n");
        return openssl({"req",
                        "-new",
                        "-x509",
                        "-key",
                        key_,
                        "-subj",
                        subject,
                        "-utf8",
                        "-config",
                        config,
                        "-extensions",
                        "ext",
                        "-set_serial",
                        serial,
                        "-days",
                        "30",
                        "-md_gost12_256"});
    }

    std::string rich()
    {
        // The key's usage period is built by hand as DER: context tag 0 holds the start and tag 1
        // the end.
        const std::string period = derSequence({generalizedTime('\x80', "20250102030405Z"),
                                                generalizedTime('\x81', "20300607080910Z")});
        // The field tests repeat these values as literals, so a change here must be made there
        // too, including the order of the subject's parts.
        return make("/CN=Иванов Иван/O=ООО Ромашка/title=Директор/emailAddress=ivan@example.ru"
                    "/SN=Иванов/GN=Иван",
                    "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,"
                    "decipherOnly\n"
                    "extendedKeyUsage=clientAuth,emailProtection\n"
                    "1.2.643.100.111=ASN1:FORMAT:UTF8,UTF8String:КриптоПро CSP (версия 5.0)\n"
                    "1.2.643.100.112=ASN1:SEQUENCE:issuer_tools\n"
                    "2.5.29.16="
                        + derForConfig(period));
    }

    std::string der(const std::string &pem) { return openssl({"x509", "-outform", "DER"}, pem); }

    std::string key_;
};

TEST_F(CertificateTest, PemBareBase64AndDerMakeTheSameCertificate)
{
    const std::string pem = rich();
    const std::string bytes = der(pem);
    // Removing only the markers leaves the line breaks in, so this input also shows that base64
    // split into lines is accepted.
    std::string bare = pem;
    boost::replace_all(bare, "-----BEGIN CERTIFICATE-----", "");
    boost::replace_all(bare, "-----END CERTIFICATE-----", "");
    const std::pair<std::string, const char *> inputs[] = {
        {pem, "pem"}, {bare, "bare base64"}, {bytes, "der"}};
    for (const auto &input : inputs) {
        Certificate certificate(input.first);
        EXPECT_EQ(certificate.encoded(), bytes) << input.second;
    }
    EXPECT_EQ(Certificate(bytes, crypto::ICertificate::Der).encoded(), bytes);
    EXPECT_EQ(Certificate(base64::encode(bytes), crypto::ICertificate::Base64).encoded(), bytes);
}

TEST_F(CertificateTest, BadInputIsRefusedWithItsOwnError)
{
    try {
        // Empty input without a format is 20006 from the general exception class, while a bare
        // line break declared as Base64 is 30040 from the crypto one. FAIL() catches a constructor
        // that returns normally.
        Certificate certificate("");
        FAIL() << "no error";
    } catch (const plugin::exception::ApplicationException &error) {
        EXPECT_EQ(error.code().value(), 20006);
    }
    try {
        Certificate certificate("\r\n", crypto::ICertificate::Base64);
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30040);
    }
    // Well-formed DER, a sequence of 3 bytes holding the integer 1, but no certificate, so the
    // refusal is a system error. The next input fails earlier, as base64, since @ is outside that
    // alphabet.
    EXPECT_THROW(Certificate(std::string("\x30\x03\x02\x01\x01", 5), crypto::ICertificate::Der),
                 crypto::exception::SystemException);
    EXPECT_THROW(Certificate("@@@@", crypto::ICertificate::Base64), base64::DecodeError);
}

TEST_F(CertificateTest, FieldsAgreeWithOpenSsl)
{
    const std::string pem = rich();
    Certificate certificate(pem);
    // The field counts from zero: 2 stands for X.509 version 3, the one that has extensions.
    EXPECT_EQ(certificate.version(), 2);
    EXPECT_EQ(certificate.signatureAlgorithm(), "1.2.643.7.1.1.3.2");
    EXPECT_EQ(certificate.hashAlgorithm(), "1.2.643.7.1.1.2.2");
    EXPECT_EQ(certificate.publicKey()->algorithm(), "1.2.643.7.1.1.1.1");
    EXPECT_EQ(toHex(certificate.serialNumber(), {}, true), "0102030405");

    const std::string fingerprint = openssl({"x509", "-noout", "-fingerprint", "-sha1"}, pem);
    std::string expected = fingerprint.substr(fingerprint.find('=') + 1);
    boost::erase_all(expected, ":");
    boost::trim(expected);
    ASSERT_TRUE(certificate.thumbprint());
    EXPECT_EQ(toHex(*certificate.thumbprint()), expected);

    // The command prints a line such as notBefore=2025-01-02 03:04:05Z; time_from_string() gets
    // the part after the equals sign without the Z.
    const auto date = [this, &pem](const char *option) {
        const std::string line = openssl({"x509", "-noout", option, "-dateopt", "iso_8601"}, pem);
        std::string text = boost::trim_copy(line.substr(line.find('=') + 1));
        boost::erase_all(text, "Z");
        return pt::time_from_string(text);
    };
    EXPECT_EQ(certificate.notBefore(), date("-startdate"));
    EXPECT_EQ(certificate.notAfter(), date("-enddate"));

    // subject() gives Windows-1251 text, converted here to compare with the UTF-8 literal. The
    // last two OIDs are the surname and the given name, SN and GN in rich().
    EXPECT_EQ(cp1251ToUtf8(certificate.subject()),
              "2.5.4.3=Иванов Иван; 2.5.4.10=ООО Ромашка; 2.5.4.12=Директор; "
              "1.2.840.113549.1.9.1=ivan@example.ru; 2.5.4.4=Иванов; 2.5.4.42=Иван");
    EXPECT_EQ(certificate.issuer(), certificate.subject());

    ASSERT_TRUE(certificate.keyUsage());
    // The low byte is the first byte of the bit string: digitalSignature 0x80, nonRepudiation 0x40
    // and keyEncipherment 0x20 make 0xE0. decipherOnly is the ninth bit, so it is the top bit of
    // the second byte: 0x80 << 8, together 0x80E0.
    EXPECT_EQ(*certificate.keyUsage(), 0x80E0);
    EXPECT_EQ(certificate.enhancedKeyUsage(),
              (std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}));
    EXPECT_TRUE(certificate.subjectSignTool() == std::wstring(L"КриптоПро CSP (версия 5.0)"));
    ASSERT_TRUE(certificate.issuerSignTool());
    // Both entries of the sequence are returned in one text; only their presence is tested, not
    // what stands between them.
    EXPECT_NE(certificate.issuerSignTool()->find(L"Средство КриптоПро CSP"), std::wstring::npos);
    EXPECT_NE(certificate.issuerSignTool()->find(L"Удостоверяющий центр"), std::wstring::npos);
    EXPECT_EQ(certificate.privateKeyNotBefore(), pt::time_from_string("2025-01-02 03:04:05"));
    EXPECT_EQ(certificate.privateKeyNotAfter(), pt::time_from_string("2030-06-07 08:09:10"));
}

TEST_F(CertificateTest, NameFieldsKeepTheirHistoricalKeys)
{
    Certificate certificate(rich());
    const auto fields = certificate.subjectFields();
    EXPECT_EQ(fields.size(), 18u);
    // at() throws for a key that isn't in the map, so the checks for no value below also prove
    // that the key itself exists.
    const auto value = [&fields](const wchar_t *key) { return fields.at(key); };
    EXPECT_TRUE(value(L"2.5.4.3") == std::wstring(L"Иванов Иван"));
    EXPECT_TRUE(value(L"2.5.4.11") == std::wstring(L"ООО Ромашка"));
    EXPECT_TRUE(value(L"2.5.4.17.2") == std::wstring(L"Директор"));
    EXPECT_TRUE(value(L"1.2.840.113549.1.9.1") == std::wstring(L"ivan@example.ru"));
    EXPECT_TRUE(value(L"1.2.643.100.3") == std::wstring());
    EXPECT_FALSE(value(L"2.5.4.10"));
    EXPECT_FALSE(value(L"2.5.4.12"));
    EXPECT_FALSE(value(L"2.5.4.6"));
    EXPECT_TRUE(certificate.issuerFields().at(L"2.5.4.3") == std::wstring(L"Иванов Иван"));
}

TEST_F(CertificateTest, MissingPartsGiveEmptyValuesWithoutLogging)
{
    // Opened before the certificate is made, so messages from the constructor count as well as
    // those from the getters.
    plugin::testing::SeverityLog log;
    Certificate certificate(make("/O=Без имени/CN=中文 Test", "basicConstraints=CA:FALSE", "5"));
    // A serial number of one byte is kept.
    EXPECT_EQ(certificate.serialNumber(), "\x05");
    // Windows-1251 has no Chinese characters: the two are dropped and the space and Test remain,
    // hence the blank after the equals sign.
    EXPECT_EQ(cp1251ToUtf8(certificate.subject()), "2.5.4.10=Без имени; 2.5.4.3= Test");
    EXPECT_FALSE(certificate.keyUsage());
    EXPECT_TRUE(certificate.enhancedKeyUsage().empty());
    EXPECT_FALSE(certificate.subjectSignTool());
    EXPECT_FALSE(certificate.issuerSignTool());
    EXPECT_FALSE(certificate.privateKeyNotBefore());
    EXPECT_FALSE(certificate.privateKeyNotAfter());
    EXPECT_EQ(certificate.friendlyName(), "");
    EXPECT_FALSE(certificate.container());
    EXPECT_FALSE(certificate.provider(false));
    EXPECT_EQ(log.text(), "");
    Certificate anonymous(make("/O=Org", "basicConstraints=CA:FALSE"));
    EXPECT_TRUE(anonymous.subjectFields().at(L"2.5.4.3") == std::wstring());
}

TEST_F(CertificateTest, APeriodWithOneEndGivesNeither)
{
    // Only the end, tag 1, is present, and the test expects it to be withheld along with the
    // missing start.
    const std::string period = derSequence({generalizedTime('\x81', "20300607080910Z")});
    Certificate certificate(make("/CN=Test", "2.5.29.16=" + derForConfig(period)));
    EXPECT_FALSE(certificate.privateKeyNotBefore());
    EXPECT_FALSE(certificate.privateKeyNotAfter());
}

TEST_F(CertificateTest, FriendlyNamesAreReadBackAsUtf8)
{
    Certificate certificate(rich());
    EXPECT_TRUE(tools::setFriendlyName(certificate.context(), "Подпись 2024"));
    EXPECT_EQ(certificate.friendlyName(), "Подпись 2024");
}

TEST_F(CertificateTest, LinkingNamesTheContainerAndTheProvider)
{
    Certificate certificate(rich());
    const Provider provider(
        80, L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", boost::none);
    EXPECT_FALSE(certificate.linkToContainer(provider, L""));
    EXPECT_TRUE(certificate.linkToContainer(provider, L"ключи"));
    EXPECT_TRUE(certificate.container() == std::wstring(L"ключи"));
    // No search is asked for, so the answer comes from the link just made. It carries the type and
    // the name, but no bound container, although the link has one.
    const auto found = certificate.provider(false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type(), 80);
    EXPECT_EQ(found->name(), provider.name());
    EXPECT_FALSE(found->boundContainer());
    EXPECT_EQ(certificate.providers({}).size(), 1u);
}

TEST_F(CertificateTest, TheProviderIsSearchedBySignToolAndAlgorithmOnlyWhenAsked)
{
    Certificate certificate(rich());
    EXPECT_FALSE(certificate.provider(false));
    // Not installed yet: nothing found, and the search is repeated next time.
    EXPECT_FALSE(certificate.provider(true));
    // Three candidates are expected although neither provider of this test is installed yet, so
    // being listed doesn't mean being installed.
    const auto candidates = certificate.providers({});
    std::set<int> types;
    for (const auto &candidate : candidates) {
        types.insert(candidate->type());
    }
    // The three CryptoPro CSPs carry the fragment "КриптоПро" of the subject's sign tool.
    EXPECT_EQ(types, (std::set<int>{75, 80, 81}));
    // Both providers installed here are of candidate types, so the choice rests on the key
    // algorithm: the certificate has a 256-bit GOST R 34.10-2012 key, which goes with type 80 and
    // not with 75.
    installProvider("Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80);
    installProvider(
        "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75, STANDIN_KEY_GOST2001);
    const auto found = certificate.provider(true);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type(), 80);
    EXPECT_EQ(found->name(), L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider");
    // The call without a search found nothing at the start of the test; now it gives the same
    // provider, so the search result is remembered.
    EXPECT_EQ(certificate.provider(false), found);
}

TEST_F(CertificateTest, InstallingWritesTheCertificateIntoItsKeyContainer)
{
    installProvider("Test Provider", 80);
    const std::string keyDer = openssl({"pkey", "-in", key_, "-outform", "DER"});
    // Makes a new container with the certificate's own private key, as exchange or as signature
    // key. A failed ASSERT ends only this lambda, not the test, so the checks after the call still
    // run.
    const auto ownKeyUnder = [&](const wchar_t *name, DWORD keySpec) {
        ::HCRYPTPROV context = 0;
        ASSERT_TRUE(::CryptAcquireContextW(
            &context, name, L"Test Provider", 80, CRYPT_NEWKEYSET | CRYPT_SILENT));
        ::HCRYPTKEY key = 0;
        ASSERT_TRUE(StandInImportPrivateKey(context,
                                            keySpec,
                                            reinterpret_cast<const BYTE *>(keyDer.data()),
                                            static_cast<DWORD>(keyDer.size()),
                                            &key))
            << std::hex << ::GetLastError();
        ::CryptDestroyKey(key);
        ::CryptReleaseContext(context, 0);
    };
    // Gives the certificate stored with the key, or an empty string if there is no such key or
    // nothing stored with it. EXPECT is used since ASSERT needs a function that returns void.
    const auto storedCertificate = [](const wchar_t *name, DWORD keySpec) {
        ::HCRYPTPROV context = 0;
        EXPECT_TRUE(::CryptAcquireContextW(&context, name, L"Test Provider", 80, CRYPT_SILENT));
        ::HCRYPTKEY key = 0;
        std::string stored;
        if (::CryptGetUserKey(context, keySpec, &key)) {
            stored = CryptGetKeyParamEx(key);
            ::CryptDestroyKey(key);
        }
        ::CryptReleaseContext(context, 0);
        return stored;
    };
    const Provider provider(80, L"Test Provider", boost::none);
    {
        Certificate certificate(rich());
        EXPECT_FALSE(certificate.install(provider, L""));
        EXPECT_FALSE(certificate.install(provider, L"no-such-key"));
        EXPECT_FALSE(certificate.container());
    }

    // The key is the exchange key, else the signature key; the binding records which.
    const std::pair<const wchar_t *, DWORD> specs[] = {{L"exchange-key", AT_KEYEXCHANGE},
                                                       {L"signature-key", AT_SIGNATURE}};
    for (const auto &spec : specs) {
        ownKeyUnder(spec.first, spec.second);
        Certificate certificate(rich());
        ASSERT_TRUE(certificate.install(provider, spec.first));
        EXPECT_TRUE(certificate.container() == std::wstring(spec.first));
        // The structure's pointers lead into this buffer and the cast needs suitable alignment, so
        // `property` must stay in scope while the structure is read.
        const AlignedBytes property =
            CertGetCertificateContextPropertyEx(certificate.context(), CERT_KEY_PROV_INFO_PROP_ID);
        ASSERT_FALSE(property.empty());
        EXPECT_EQ(reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(property.data())->dwKeySpec,
                  spec.second);
        // Compared with this object's bytes, since rich() issues a new certificate at each call
        // and two of them needn't be equal.
        EXPECT_EQ(storedCertificate(spec.first, spec.second), certificate.encoded());
    }

    // Another key is not bound to the certificate: 30005, and neither changes.
    makeContainer(L"Test Provider", L"other-key", 80);
    Certificate certificate(rich());
    // A container that exists but holds the wrong key is an exception, whereas the missing
    // container above was only a false result.
    try {
        certificate.install(provider, L"other-key");
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30005);
    }
    EXPECT_FALSE(certificate.container());
    EXPECT_TRUE(storedCertificate(L"other-key", AT_KEYEXCHANGE).empty());
}

TEST_F(CertificateTest, ACertificateWithoutAKeyContainerHasNoPrivateKey)
{
    Certificate certificate(rich());
    plugin::testing::SeverityLog log;
    try {
        certificate.privateKey();
        FAIL() << "no error";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30001);
    }
    EXPECT_NE(log.text().find("warning: wincrypt: Can't get privateKey: "), std::string::npos)
        << log.text();
}

class VerifyTest : public CertificateTest
{
protected:
    // Signs 20000 bytes with the test key. `options` go at the end of the command and decide what
    // the message carries: -nodetach puts the content in, -nocerts leaves the signer's certificate
    // out. signer.pem stays in the work folder, where the last test reads it.
    std::string sign(const std::vector<std::string> &options)
    {
        const auto certificate = writeFile("signer.pem", rich());
        const auto content = writeFile("content.bin", std::string(20000, 'q'));
        const auto out = (work() / "signature.der").string();
        std::vector<std::string> arguments{"cms",
                                           "-sign",
                                           "-binary",
                                           "-in",
                                           content,
                                           "-signer",
                                           certificate,
                                           "-inkey",
                                           key_,
                                           "-md",
                                           "md_gost12_256",
                                           "-outform",
                                           "DER",
                                           "-out",
                                           out};
        arguments.insert(arguments.end(), options.begin(), options.end());
        openssl(arguments);
        return readFile(out);
    }
};

TEST_F(VerifyTest, AttachedAndDetachedSignaturesVerifyWithTheirContent)
{
    std::istringstream attached(sign({"-nodetach"}));
    EXPECT_TRUE(tools::verify(attached, boost::none));

    const std::string detached = sign({});
    std::istringstream content(std::string(20000, 'q'));
    std::istringstream signature(detached);
    EXPECT_TRUE(tools::verify(signature, boost::optional<std::istream &>(content)));

    // The same signature is passed again, so the content is the only difference: r in place of q
    // no longer matches the signed digest.
    std::istringstream changed(std::string(20000, 'r'));
    EXPECT_FALSE(tools::verify(signature, boost::optional<std::istream &>(changed)));

    plugin::testing::SeverityLog log;
    // A detached message can't be checked without its content; the failure is logged and returned
    // as false, not thrown.
    EXPECT_FALSE(tools::verify(signature, boost::none));
    EXPECT_NE(log.text().find("error: wincrypt: Verify failed: "), std::string::npos) << log.text();
}

TEST_F(VerifyTest, AMessageWithoutCertificatesIsLoggedAndFalse)
{
    std::istringstream signature(sign({"-nodetach", "-nocerts"}));
    plugin::testing::SeverityLog log;
    // The message names its signer but doesn't carry the certificate, so the lookup ends in 30003,
    // which reaches the caller only as a log line and false.
    EXPECT_FALSE(tools::verify(signature, boost::none));
    EXPECT_NE(
        log.text().find("Verify failed: 30003 Crypto 'Не найден сертификат в системном хранилище'"),
        std::string::npos)
        << log.text();
}

TEST_F(VerifyTest, AMessageThatCarriesAnotherCertificateIsFalseWithoutALogLine)
{
    const auto otherKey = (work() / "other.pem").string();
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", otherKey});
    const std::string other = openssl({"req",
                                       "-new",
                                       "-x509",
                                       "-key",
                                       otherKey,
                                       "-subj",
                                       "/CN=Other",
                                       "-days",
                                       "3",
                                       "-md_gost12_256"});
    // -nocerts leaves the signer out and -certfile adds the other certificate, so the message does
    // carry one, only not the signer's. That is why the result differs from the test above: false,
    // but nothing logged.
    std::istringstream signature(
        sign({"-nodetach", "-nocerts", "-certfile", writeFile("other.cer", other)}));
    plugin::testing::SeverityLog log;
    EXPECT_FALSE(tools::verify(signature, boost::none));
    EXPECT_EQ(log.text(), "");
}

TEST_F(VerifyTest, TheSignersCertificateIsTakenFromTheMessage)
{
    // Unqualified, this name is a class with the handle in its `value` member; the Windows type,
    // which the wrappers take, is written ::HCRYPTMSG.
    HCRYPTMSG message;
    message.value = CryptMsgOpenToDecode(0, nullptr);
    std::istringstream signature(sign({"-nodetach"}));
    tools::read(message.value, signature);
    const auto signer = tools::certificate(message.value);
    ASSERT_TRUE(signer);
    // sign() wrote signer.pem from its own call of rich(), so that file is compared and not a
    // newly issued certificate.
    EXPECT_EQ(signer->encoded(), der(readFile((work() / "signer.pem").string())));
    EXPECT_EQ(toHex(signer->serialNumber(), {}, true), "0102030405");
}

} // namespace
} // namespace orvalen::plugin::wincrypt
