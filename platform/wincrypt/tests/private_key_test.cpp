/*
 * Checks how a certificate leads to its private key through the key provider property. SetUp
 * leaves a container "holder" with one imported exchange key, and two certificates: one of that
 * key, one of an unrelated key. A test binds a certificate to the container under a chosen key
 * spec, then acquires the key and compares the error code. The property stays on the certificate
 * context, so the order of binding and acquiring within a test matters.
 */
#include "fixture.h"

namespace orvalen::plugin::wincrypt::testing {

namespace {

const std::wstring provider = L"GOST 2012 Provider";

class PrivateKeyTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        installProvider("GOST 2012 Provider", 80, STANDIN_KEY_GOST2012_256);
        const auto keyFile = (work() / "key.pem").string();
        openssl(
            {"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", keyFile});
        const std::string der = selfSigned(keyFile, "/CN=Holder", "md_gost12_256");
        const HCRYPTPROV context = acquire(provider, L"holder", 80, CRYPT_NEWKEYSET | CRYPT_SILENT);
        const std::string keyBytes = readFile(keyFile);
        HCRYPTKEY key = 0;
        // Only the AT_KEYEXCHANGE key is imported. The AT_SIGNATURE case further down relies on
        // the container having no such key.
        ASSERT_TRUE(StandInImportPrivateKey(context,
                                            AT_KEYEXCHANGE,
                                            reinterpret_cast<const BYTE *>(keyBytes.data()),
                                            static_cast<DWORD>(keyBytes.size()),
                                            &key));
        CryptDestroyKey(key);
        CryptReleaseContext(context, 0);
        certificate_ = certificateOf(der);

        // A certificate of another key that claims the same container.
        const auto otherKey = (work() / "other.pem").string();
        openssl(
            {"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", otherKey});
        other_ = certificateOf(selfSigned(otherKey, "/CN=Other", "md_gost12_256"));
    }

    void TearDown() override
    {
        CertFreeCertificateContext(certificate_);
        CertFreeCertificateContext(other_);
        StandInTest::TearDown();
    }

    static PCCERT_CONTEXT certificateOf(const std::string &der)
    {
        return CertCreateCertificateContext(X509_ASN_ENCODING,
                                            reinterpret_cast<const BYTE *>(der.data()),
                                            static_cast<DWORD>(der.size()));
    }

    // Writes the same container name for either certificate and does not look at the key inside,
    // so the property can claim a key that does not match. The strings are local copies because
    // CRYPT_KEY_PROV_INFO takes pointers to non-const characters.
    static void bind(PCCERT_CONTEXT certificate, DWORD keySpec)
    {
        std::wstring container = L"holder";
        std::wstring name = provider;
        CRYPT_KEY_PROV_INFO info{&container[0], &name[0], 80, 0, 0, nullptr, keySpec};
        ASSERT_TRUE(
            CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }

    /// The last error of an acquisition, 0 when it succeeded (the handle is released).
    static DWORD acquireError(PCCERT_CONTEXT certificate, DWORD flags, DWORD expectedSpec = 0)
    {
        HCRYPTPROV handle = 0;
        DWORD keySpec = 0;
        BOOL callerFrees = FALSE;
        if (!CryptAcquireCertificatePrivateKey(
                certificate, flags, nullptr, &handle, &keySpec, &callerFrees)) {
            return GetLastError();
        }
        // The tests pass no caching flag, so the handle must come back as the caller's to release.
        EXPECT_TRUE(callerFrees);
        if (expectedSpec != 0) {
            EXPECT_EQ(keySpec, expectedSpec);
        }
        EXPECT_TRUE(CryptReleaseContext(handle, 0));
        return 0;
    }

    PCCERT_CONTEXT certificate_ = nullptr;
    PCCERT_CONTEXT other_ = nullptr;
};

} // namespace

TEST_F(PrivateKeyTest, KeyProviderPropertyNamesTheContainer)
{
    // Has to run before bind, since the property is not removed again within the test.
    EXPECT_EQ(acquireError(certificate_, 0), CRYPT_E_NO_KEY_PROPERTY);
    bind(certificate_, AT_KEYEXCHANGE);
    EXPECT_EQ(acquireError(certificate_, 0, AT_KEYEXCHANGE), 0u);
    EXPECT_EQ(acquireError(certificate_, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, AT_KEYEXCHANGE), 0u);
}

TEST_F(PrivateKeyTest, CompareFlagChecksTheContainerKey)
{
    bind(other_, AT_KEYEXCHANGE);
    EXPECT_EQ(acquireError(other_, 0), 0u); // not checked until used
    EXPECT_EQ(acquireError(other_, CRYPT_ACQUIRE_COMPARE_KEY_FLAG), NTE_BAD_PUBLIC_KEY);

    // A key spec the container lacks is found by the comparison only.
    bind(certificate_, AT_SIGNATURE);
    // The reported spec is the one from the property: the container holds no signature key, yet
    // AT_SIGNATURE comes back.
    EXPECT_EQ(acquireError(certificate_, 0, AT_SIGNATURE), 0u);
    EXPECT_EQ(acquireError(certificate_, CRYPT_ACQUIRE_COMPARE_KEY_FLAG), NTE_NO_KEY);
}

} // namespace orvalen::plugin::wincrypt::testing
