#include "fixture.h"
#include "testing/child_process.h"

#include <algorithm>

namespace orvalen::plugin::softtoken::testing {

namespace {

/// DER of one element.
std::string der(unsigned char tag, const std::string &content)
{
    std::string out(1, static_cast<char>(tag));
    const std::size_t size = content.size();
    if (size < 0x80) {
        out.push_back(static_cast<char>(size));
    } else if (size < 0x100) {
        out += "\x81";
        out.push_back(static_cast<char>(size));
    } else {
        out += "\x82";
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    }
    return out + content;
}

std::string derInteger(const std::string &bigEndian)
{
    const bool high = !bigEndian.empty() && (static_cast<unsigned char>(bigEndian[0]) & 0x80);
    return der(0x02, (high ? std::string(1, '\0') : std::string()) + bigEndian);
}

const std::string gost256Oid("\x06\x08\x2A\x85\x03\x07\x01\x01\x01\x01", 10);
const std::string gost512Oid("\x06\x08\x2A\x85\x03\x07\x01\x01\x01\x02", 10);
const std::string cryptoProA("\x06\x07\x2A\x85\x03\x02\x02\x23\x01", 9);
const std::string tc26A256("\x06\x09\x2A\x85\x03\x07\x01\x02\x01\x01\x01", 11);
const std::string tc26A512("\x06\x09\x2A\x85\x03\x07\x01\x02\x01\x02\x01", 11);
const std::string streebog256("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x02", 10);
const std::string streebog512("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x03", 10);

class SoftTokenSignTest : public SoftTokenTest
{
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        makeToken(0, "Rutoken ECP", "sign", "42");
        data_ = "document to be signed, with some length to it\n";
        for (int i = 0; i < 2000; ++i) {
            data_ += std::to_string(i);
        }
        dataFile_ = writeFile("data.txt", data_);
    }

    /// A key pair generated with the templates the token code writes for a certificate
    /// request; returns the private key, `publicKey` the public one.
    CK_OBJECT_HANDLE generateGost(const Pkcs11Session &session,
                                  CK_MECHANISM_TYPE mechanism,
                                  const CK_ULONG &keyType,
                                  const std::string &paramset,
                                  const std::string &digestParams,
                                  const std::string &id,
                                  CK_OBJECT_HANDLE &publicKey)
    {
        static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
        static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
        std::vector<CK_ATTRIBUTE> privateTemplate{
            bytesAttribute(CKA_ID, id),
            ulongAttribute(CKA_CLASS, privateClass),
            boolAttribute(CKA_TOKEN, true),
            boolAttribute(CKA_PRIVATE, true),
            boolAttribute(CKA_UNWRAP, true),
            boolAttribute(CKA_SIGN, true),
            ulongAttribute(CKA_KEY_TYPE, keyType),
            bytesAttribute(CKA_GOSTR3410_PARAMS, paramset),
            bytesAttribute(CKA_GOSTR3411_PARAMS, digestParams),
            boolAttribute(CKA_DERIVE, true)};
        std::vector<CK_ATTRIBUTE> publicTemplate{
            bytesAttribute(CKA_ID, id),
            ulongAttribute(CKA_CLASS, publicClass),
            boolAttribute(CKA_TOKEN, true),
            boolAttribute(CKA_WRAP, true),
            boolAttribute(CKA_PRIVATE, false),
            ulongAttribute(CKA_KEY_TYPE, keyType),
            bytesAttribute(CKA_GOSTR3410_PARAMS, paramset),
            bytesAttribute(CKA_GOSTR3411_PARAMS, digestParams)};
        CK_MECHANISM generation{mechanism, nullptr, 0};
        CK_OBJECT_HANDLE privateKey = 0;
        EXPECT_EQ(session->C_GenerateKeyPair(session.handle(),
                                             &generation,
                                             publicTemplate.data(),
                                             publicTemplate.size(),
                                             privateTemplate.data(),
                                             privateTemplate.size(),
                                             &publicKey,
                                             &privateKey),
                  CKR_OK);
        return privateKey;
    }

    /// The public key as a PEM file, built from the public-key object's attributes alone.
    std::string publicKeyFile(const Pkcs11Session &session, CK_OBJECT_HANDLE publicKey)
    {
        const CK_ULONG keyType = ulongOf(session.attribute(publicKey, CKA_KEY_TYPE));
        std::string spki;
        if (keyType == CKK_RSA) {
            const std::string rsaKey =
                der(0x30,
                    derInteger(session.attribute(publicKey, CKA_MODULUS))
                        + derInteger(session.attribute(publicKey, CKA_PUBLIC_EXPONENT)));
            spki = der(
                0x30,
                der(0x30, std::string("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 13))
                    + der(0x03, std::string(1, '\0') + rsaKey));
        } else {
            const std::string algorithm = keyType == CKK_GOSTR3410 ? gost256Oid : gost512Oid;
            const std::string parameters =
                der(0x30,
                    session.attribute(publicKey, CKA_GOSTR3410_PARAMS)
                        + session.attribute(publicKey, CKA_GOSTR3411_PARAMS));
            spki = der(0x30,
                       der(0x30, algorithm + parameters)
                           + der(0x03,
                                 std::string(1, '\0')
                                     + der(0x04, session.attribute(publicKey, CKA_VALUE))));
        }
        const std::string derFile = writeFile("public" + std::to_string(publicKey) + ".der", spki);
        const std::string pemFile = work() + "/public" + std::to_string(publicKey) + ".pem";
        openssl({"pkey", "-pubin", "-inform", "DER", "-in", derFile, "-out", pemFile});
        return pemFile;
    }

    /// Whether `openssl dgst` accepts a signature of the data file.
    bool verifies(const std::string &digestOption,
                  const std::string &publicKey,
                  const std::string &signature)
    {
        const std::string signatureFile = writeFile("signature.bin", signature);
        const auto result = opensslResult(
            {"dgst", digestOption, "-verify", publicKey, "-signature", signatureFile, dataFile_});
        return result.exitCode == 0 && result.output.find("Verified OK") != std::string::npos;
    }

    std::string data_;
    std::string dataFile_;
};

struct GostCase
{
    const char *name;
    CK_MECHANISM_TYPE generation;
    CK_ULONG keyType;
    const std::string *paramset;
    const std::string *digestParams;
    CK_MECHANISM_TYPE digest;
    CK_MECHANISM_TYPE signature;
    CK_MECHANISM_TYPE hashAndSign;
    const char *opensslDigest;
    std::size_t size;
};

const GostCase gostCases[]{
    {"256 CryptoPro A",
     0x1200,
     0x30,
     &cryptoProA,
     &streebog256,
     0xD4321012,
     0x1201,
     0xD4321008,
     "-md_gost12_256",
     64},
    {"256 TC26 A",
     0x1200,
     0x30,
     &tc26A256,
     &streebog256,
     0xD4321012,
     0x1201,
     0xD4321008,
     "-md_gost12_256",
     64},
    {"512 TC26 A",
     0xD4321005,
     0xD4321003,
     &tc26A512,
     &streebog512,
     0xD4321013,
     0xD4321006,
     0xD4321007,
     "-md_gost12_512",
     128},
};

TEST_F(SoftTokenSignTest, GeneratedGostKeysSignDigestsThatOpensslVerifies)
{
    Pkcs11Session session(library(), 0);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    for (const auto &c : gostCases) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE publicKey = 0;
        const CK_OBJECT_HANDLE privateKey = generateGost(
            session, c.generation, c.keyType, *c.paramset, *c.digestParams, c.name, publicKey);
        ASSERT_NE(privateKey, 0u);
        EXPECT_EQ(session.attribute(publicKey, CKA_GOSTR3410_PARAMS), *c.paramset);
        EXPECT_EQ(session.attribute(publicKey, CKA_VALUE).size(), c.size);
        const std::string pem = publicKeyFile(session, publicKey);

        // The token code's road: digest on the token, then sign the digest.
        const std::string digest = session.digest(c.digest, data_);
        const std::string signature = session.sign(c.signature, privateKey, digest);
        EXPECT_EQ(signature.size(), c.size);
        EXPECT_TRUE(verifies(c.opensslDigest, pem, signature));

        // Hash and sign in one mechanism.
        EXPECT_TRUE(verifies(c.opensslDigest, pem, session.sign(c.hashAndSign, privateKey, data_)));

        std::string tampered = signature;
        tampered[5] ^= 1;
        EXPECT_FALSE(verifies(c.opensslDigest, pem, tampered));
    }
}

TEST_F(SoftTokenSignTest, RsaKeysSignAsPkcs1WithAndWithoutTheDigest)
{
    Pkcs11Session session(library(), 0);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    static const CK_ULONG bits = 2048;
    std::vector<CK_ATTRIBUTE> publicTemplate{boolAttribute(CKA_TOKEN, true),
                                             ulongAttribute(CKA_MODULUS_BITS, bits),
                                             bytesAttribute(CKA_ID, "rsa")};
    std::vector<CK_ATTRIBUTE> privateTemplate{boolAttribute(CKA_TOKEN, true),
                                              boolAttribute(CKA_SIGN, true),
                                              bytesAttribute(CKA_ID, "rsa")};
    CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(session->C_GenerateKeyPair(session.handle(),
                                         &generation,
                                         publicTemplate.data(),
                                         publicTemplate.size(),
                                         privateTemplate.data(),
                                         privateTemplate.size(),
                                         &publicKey,
                                         &privateKey),
              CKR_OK);
    EXPECT_EQ(ulongOf(session.attribute(publicKey, CKA_MODULUS_BITS)), 2048u);
    const std::string pem = publicKeyFile(session, publicKey);

    const std::string signature = session.sign(CKM_SHA256_RSA_PKCS, privateKey, data_);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verifies("-sha256", pem, signature));
    EXPECT_TRUE(verifies("-sha1", pem, session.sign(CKM_SHA1_RSA_PKCS, privateKey, data_)));

    // PKCS#1 v1.5 is deterministic: signing the DigestInfo gives the same bytes.
    const std::string digestInfo =
        std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
                    19)
        + session.digest(CKM_SHA256, data_);
    EXPECT_EQ(session.sign(CKM_RSA_PKCS, privateKey, digestInfo), signature);
}

TEST_F(SoftTokenSignTest, ImportedKeyAndCertificateAreFoundTheWayTheTokenCodeFindsThem)
{
    const std::string keyFile = work() + "/key.pem";
    const std::string certificateFile = work() + "/certificate.pem";
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", keyFile});
    openssl({"req",
             "-x509",
             "-new",
             "-key",
             keyFile,
             "-subj",
             "/CN=Signer",
             "-md_gost12_256",
             "-days",
             "2",
             "-set_serial",
             "0x0BADF00D",
             "-out",
             certificateFile});
    admin(
        {"import-key", "--slot", "0", "--key", keyFile, "--id", "container-1", "--label", "signer"},
        std::string(userPin) + "\n");
    admin({"import-cert", "--slot", "0", "--cert", certificateFile, "--id", "container-1"});
    const std::string certificateDer = openssl({"x509", "-in", certificateFile, "-outform", "DER"});

    Pkcs11Session session(library(), 0);
    static const CK_ULONG certificateClass = CKO_CERTIFICATE;
    static const CK_ULONG publicClass = CKO_PUBLIC_KEY;
    static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
    const std::string serial("\x02\x04\x0B\xAD\xF0\x0D", 6);
    const auto certificates = session.find(
        {ulongAttribute(CKA_CLASS, certificateClass), bytesAttribute(CKA_SERIAL_NUMBER, serial)});
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(session.attribute(certificates[0], CKA_VALUE), certificateDer);

    // Without a login the private key is not seen.
    EXPECT_TRUE(session.find({ulongAttribute(CKA_CLASS, privateClass)}).empty());
    ASSERT_EQ(session.login(userPin), CKR_OK);

    const auto publicKeys = session.find({ulongAttribute(CKA_CLASS, publicClass)});
    ASSERT_EQ(publicKeys.size(), 1u);
    const std::string value = session.attribute(publicKeys[0], CKA_VALUE);
    ASSERT_EQ(value.size(), 64u);
    EXPECT_NE(certificateDer.find(value), std::string::npos);
    const std::string id = session.attribute(publicKeys[0], CKA_ID);
    EXPECT_EQ(id, "container-1");
    const auto privateKeys =
        session.find({ulongAttribute(CKA_CLASS, privateClass), bytesAttribute(CKA_ID, id)});
    ASSERT_EQ(privateKeys.size(), 1u);

    const std::string signature =
        session.sign(CKM_GOSTR3410, privateKeys[0], session.digest(CKM_GOSTR3411_12_256, data_));
    const std::string publicPem = writeFile(
        "certificate-key.pem", openssl({"x509", "-in", certificateFile, "-pubkey", "-noout"}));
    EXPECT_TRUE(verifies("-md_gost12_256", publicPem, signature));

    // The private key never shows its value, and the files hold it only sealed.
    CK_ATTRIBUTE secret{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(session->C_GetAttributeValue(session.handle(), privateKeys[0], &secret, 1),
              CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    const std::string pkcs8 = openssl({"pkey", "-in", keyFile, "-outform", "DER"});
    const std::string privateValue = pkcs8.substr(pkcs8.size() - 32);
    for (const auto &file : rootFiles()) {
        EXPECT_EQ(file.find(pkcs8), std::string::npos);
        EXPECT_EQ(file.find(privateValue), std::string::npos);
        EXPECT_EQ(file.find(userPin), std::string::npos);
        EXPECT_EQ(file.find(soPin), std::string::npos);
    }
}

TEST_F(SoftTokenSignTest, MultiPartSigningOfALargeDocumentVerifies)
{
    Pkcs11Session session(library(), 0);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    CK_OBJECT_HANDLE publicKey = 0;
    const CK_OBJECT_HANDLE privateKey =
        generateGost(session, 0xD4321005, 0xD4321003, tc26A512, streebog512, "big", publicKey);
    std::string document;
    for (int i = 0; document.size() < (3 << 20); ++i) {
        document += "line " + std::to_string(i) + " of a long document\n";
    }
    dataFile_ = writeFile("document.txt", document);
    CK_MECHANISM mechanism{CKM_GOSTR3410_WITH_GOSTR3411_12_512, nullptr, 0};
    ASSERT_EQ(session->C_SignInit(session.handle(), &mechanism, privateKey), CKR_OK);
    for (std::size_t offset = 0; offset < document.size(); offset += 65536) {
        std::string part = document.substr(offset, 65536);
        ASSERT_EQ(session->C_SignUpdate(
                      session.handle(), reinterpret_cast<CK_BYTE *>(part.data()), part.size()),
                  CKR_OK);
    }
    CK_ULONG length = 0;
    ASSERT_EQ(session->C_SignFinal(session.handle(), nullptr, &length), CKR_OK);
    std::string signature(length, '\0');
    ASSERT_EQ(session->C_SignFinal(
                  session.handle(), reinterpret_cast<CK_BYTE *>(signature.data()), &length),
              CKR_OK);
    EXPECT_EQ(length, 128u);
    EXPECT_TRUE(verifies("-md_gost12_512", publicKeyFile(session, publicKey), signature));
}

TEST_F(SoftTokenSignTest, VerifyAcceptsTheTokensSignatureAndRefusesAChangedOne)
{
    Pkcs11Session session(library(), 0);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    CK_OBJECT_HANDLE publicKey = 0;
    const CK_OBJECT_HANDLE privateKey =
        generateGost(session, 0x1200, 0x30, cryptoProA, streebog256, "v", publicKey);
    const std::string digest = session.digest(CKM_GOSTR3411_12_256, data_);
    std::string signature = session.sign(CKM_GOSTR3410, privateKey, digest);
    std::string input = digest;
    CK_MECHANISM mechanism{CKM_GOSTR3410, nullptr, 0};
    for (const bool change : {false, true}) {
        if (change) {
            signature[0] ^= 0x40;
        }
        ASSERT_EQ(session->C_VerifyInit(session.handle(), &mechanism, publicKey), CKR_OK);
        EXPECT_EQ(session->C_Verify(session.handle(),
                                    reinterpret_cast<CK_BYTE *>(input.data()),
                                    input.size(),
                                    reinterpret_cast<CK_BYTE *>(signature.data()),
                                    signature.size()),
                  change ? CKR_SIGNATURE_INVALID : CKR_OK);
    }
}

TEST_F(SoftTokenSignTest, SigningRefusesWhatTheKeyCannotDo)
{
    Pkcs11Session session(library(), 0);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    CK_OBJECT_HANDLE publicKey = 0;
    const CK_OBJECT_HANDLE privateKey =
        generateGost(session, 0x1200, 0x30, cryptoProA, streebog256, "k", publicKey);
    CK_MECHANISM gost512{CKM_GOSTR3410_512, nullptr, 0};
    EXPECT_EQ(session->C_SignInit(session.handle(), &gost512, privateKey),
              CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(session->C_SignInit(session.handle(), &rsa, privateKey), CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM gost{CKM_GOSTR3410, nullptr, 0};
    EXPECT_EQ(session->C_SignInit(session.handle(), &gost, publicKey), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(session->C_SignInit(session.handle(), &gost, 999999), CKR_KEY_HANDLE_INVALID);

    // A digest of the wrong size.
    ASSERT_EQ(session->C_SignInit(session.handle(), &gost, privateKey), CKR_OK);
    std::string shortDigest(31, 'x');
    std::string out(64, '\0');
    CK_ULONG length = out.size();
    EXPECT_EQ(session->C_Sign(session.handle(),
                              reinterpret_cast<CK_BYTE *>(shortDigest.data()),
                              shortDigest.size(),
                              reinterpret_cast<CK_BYTE *>(out.data()),
                              &length),
              CKR_DATA_LEN_RANGE);

    // A short output buffer keeps the operation for a second call.
    ASSERT_EQ(session->C_SignInit(session.handle(), &gost, privateKey), CKR_OK);
    std::string digest(32, 'd');
    length = 10;
    EXPECT_EQ(session->C_Sign(session.handle(),
                              reinterpret_cast<CK_BYTE *>(digest.data()),
                              digest.size(),
                              reinterpret_cast<CK_BYTE *>(out.data()),
                              &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(session->C_Sign(session.handle(),
                              reinterpret_cast<CK_BYTE *>(digest.data()),
                              digest.size(),
                              reinterpret_cast<CK_BYTE *>(out.data()),
                              &length),
              CKR_OK);

    // After logout the key is out of reach.
    ASSERT_EQ(session->C_Logout(session.handle()), CKR_OK);
    EXPECT_EQ(session->C_SignInit(session.handle(), &gost, privateKey), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SoftTokenSignTest, KeyGenerationChecksItsTemplates)
{
    Pkcs11Session session(library(), 0);
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    CK_MECHANISM generation{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(session->C_GenerateKeyPair(
                  session.handle(), &generation, nullptr, 0, nullptr, 0, &publicKey, &privateKey),
              CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(session.login(userPin), CKR_OK);

    // A 512-bit parameter set for the 256-bit mechanism.
    std::vector<CK_ATTRIBUTE> wrongSet{bytesAttribute(CKA_GOSTR3410_PARAMS, tc26A512)};
    EXPECT_EQ(session->C_GenerateKeyPair(session.handle(),
                                         &generation,
                                         wrongSet.data(),
                                         wrongSet.size(),
                                         nullptr,
                                         0,
                                         &publicKey,
                                         &privateKey),
              CKR_DOMAIN_PARAMS_INVALID);
    // A key type that is not what the mechanism makes.
    static const CK_ULONG rsaType = CKK_RSA;
    std::vector<CK_ATTRIBUTE> wrongType{ulongAttribute(CKA_KEY_TYPE, rsaType)};
    EXPECT_EQ(session->C_GenerateKeyPair(session.handle(),
                                         &generation,
                                         wrongType.data(),
                                         wrongType.size(),
                                         nullptr,
                                         0,
                                         &publicKey,
                                         &privateKey),
              CKR_TEMPLATE_INCONSISTENT);
    // A CK_ULONG attribute with a 32-bit length.
    CK_ATTRIBUTE narrow{CKA_KEY_TYPE, const_cast<CK_ULONG *>(&rsaType), 4};
    EXPECT_EQ(session->C_GenerateKeyPair(
                  session.handle(), &generation, &narrow, 1, nullptr, 0, &publicKey, &privateKey),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // An extractable private key.
    std::vector<CK_ATTRIBUTE> extractable{boolAttribute(CKA_EXTRACTABLE, true)};
    EXPECT_EQ(session->C_GenerateKeyPair(session.handle(),
                                         &generation,
                                         nullptr,
                                         0,
                                         extractable.data(),
                                         extractable.size(),
                                         &publicKey,
                                         &privateKey),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // Token objects need a read-write session.
    Pkcs11Session readOnly(library(), 0, false);
    std::vector<CK_ATTRIBUTE> onToken{boolAttribute(CKA_TOKEN, true)};
    EXPECT_EQ(readOnly->C_GenerateKeyPair(readOnly.handle(),
                                          &generation,
                                          onToken.data(),
                                          onToken.size(),
                                          nullptr,
                                          0,
                                          &publicKey,
                                          &privateKey),
              CKR_SESSION_READ_ONLY);
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
