/*
 * Checks the error bits and the length of certificate chains built from real GOST certificates.
 * SetUp makes a root, an intermediate and a leaf with openssl and puts the two issuers into the
 * user's system stores. Most tests then change one circumstance, such as a missing issuer or a
 * revocation, and pass a leaf to chainOf, which builds the chain and returns its status and
 * length. The last test calls the chain function directly with bad parameter sizes.
 */
#include "fixture.h"

#include <boost/filesystem/operations.hpp>

namespace orvalen::plugin::wincrypt::testing {

namespace {

/// A root, an intermediate and leaves made by openssl with GOST keys; the root in "Root",
/// the intermediate in "CA".
class ChainTest : public StandInTest
{
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        // The sections are picked by name when issued signs a request. The self-signed root does
        // not use this file and gets its CA extensions on the command line.
        extensions_ = writeFile("extensions.cnf",
                                "[ca]\nbasicConstraints=critical,CA:TRUE\n"
                                "keyUsage=critical,keyCertSign,cRLSign\n"
                                "[leaf]\nbasicConstraints=CA:FALSE\n"
                                "keyUsage=critical,digitalSignature\n");
        // The order matters: signing reads the issuer's certificate and key files, so each issuer
        // has to exist before what it issues.
        selfSignedCa("root");
        issued("intermediate", "root", "ca", "30");
        issued("leaf", "intermediate", "leaf", "30");
        // Being in "Root" is what makes the root trusted. The leaf is in no store, because chainOf
        // receives it directly.
        addTo(L"Root", der("root"));
        addTo(L"CA", der("intermediate"));
    }

    std::string path(const std::string &name) const { return (work() / name).string(); }

    void key(const std::string &name)
    {
        openssl({"genpkey",
                 "-algorithm",
                 "gost2012_256",
                 "-pkeyopt",
                 "paramset:A",
                 "-out",
                 path(name + ".key")});
    }

    // The name serves both as the common name and as the base of the key and certificate file
    // names, so it must be unique within a test.
    void selfSignedCa(const std::string &name)
    {
        key(name);
        openssl({"req",
                 "-new",
                 "-x509",
                 "-key",
                 path(name + ".key"),
                 "-subj",
                 "/CN=" + name,
                 "-days",
                 "30",
                 "-md_gost12_256",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign",
                 "-out",
                 path(name + ".pem")});
    }

    // Works in two steps, a request signed with the new key and then a certificate signed by the
    // issuer. The lifetime is text handed straight to openssl, which lets a test pass "-1" for a
    // certificate that has already expired.
    void issued(const std::string &name,
                const std::string &issuer,
                const std::string &section,
                const std::string &days)
    {
        key(name);
        openssl({"req",
                 "-new",
                 "-key",
                 path(name + ".key"),
                 "-subj",
                 "/CN=" + name,
                 "-md_gost12_256",
                 "-out",
                 path(name + ".csr")});
        // The extensions come from the chosen section of the file, since the request carries none.
        // -CAcreateserial creates the issuer's serial number file when it does not exist yet.
        openssl({"x509",
                 "-req",
                 "-in",
                 path(name + ".csr"),
                 "-CA",
                 path(issuer + ".pem"),
                 "-CAkey",
                 path(issuer + ".key"),
                 "-CAcreateserial",
                 "-days",
                 days,
                 "-md_gost12_256",
                 "-extfile",
                 extensions_,
                 "-extensions",
                 section,
                 "-out",
                 path(name + ".pem")});
    }

    // The result is binary output from openssl and must not be trimmed or treated as text.
    std::string der(const std::string &name)
    {
        return openssl({"x509", "-in", path(name + ".pem"), "-outform", "DER"});
    }

    static void addTo(const wchar_t *store, const std::string &certificate)
    {
        HCERTSTORE handle =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
        // A fatal assertion leaves only this helper, not the test that called it.
        ASSERT_NE(handle, nullptr) << std::hex << GetLastError();
        PCCERT_CONTEXT context =
            CertCreateCertificateContext(X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE *>(certificate.data()),
                                         static_cast<DWORD>(certificate.size()));
        // Replacing makes the call succeed even if the store already holds the certificate.
        ASSERT_TRUE(CertAddCertificateContextToStore(
            handle, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertFreeCertificateContext(context);
        CertCloseStore(handle, 0);
    }

    /// The chain's error bits and its length.
    static std::pair<DWORD, DWORD> chainOf(const std::string &certificate)
    {
        PCCERT_CONTEXT context =
            CertCreateCertificateContext(X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE *>(certificate.data()),
                                         static_cast<DWORD>(certificate.size()));
        // A plain expectation is used because the fatal form needs a function that returns void.
        EXPECT_NE(context, nullptr);
        CERT_CHAIN_PARA parameters{};
        // The caller must state the size of the structure. The last test shows that smaller values
        // are refused.
        parameters.cbSize = sizeof parameters;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        // The null arguments select the default engine, the current time and no extra store, so
        // issuers have to come from the system stores. The flags keep revocation and issuer
        // lookups to local data, without network access.
        EXPECT_TRUE(CertGetCertificateChain(nullptr,
                                            context,
                                            nullptr,
                                            nullptr,
                                            &parameters,
                                            CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY
                                                | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
                                            nullptr,
                                            &chain))
            << std::hex << GetLastError();
        // The chain is read after this release, so it has to hold its own reference to the
        // certificate.
        CertFreeCertificateContext(context);
        if (chain == nullptr) {
            // A status with every bit set and a length of zero equals none of the expected
            // results, so the calling test fails as well.
            return {0xFFFFFFFFu, 0};
        }
        EXPECT_EQ(chain->cChain, 1u);
        const PCERT_SIMPLE_CHAIN simple = chain->rgpChain[0];
        // Both numbers are copied out before the chain is freed. The status is that of the whole
        // chain context, the length that of its single simple chain.
        const std::pair<DWORD, DWORD> result{chain->TrustStatus.dwErrorStatus, simple->cElement};
        // The certificate itself is element 0.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(
                                  simple->rgpElement[0]->pCertContext->pbCertEncoded),
                              simple->rgpElement[0]->pCertContext->cbCertEncoded),
                  certificate);
        CertFreeCertificateChain(chain);
        return result;
    }

    std::string extensions_;
};

} // namespace

TEST_F(ChainTest, TrustedChainHasNoError)
{
    // The three elements are the leaf, the intermediate and the root.
    EXPECT_EQ(chainOf(der("leaf")), std::make_pair(CERT_TRUST_NO_ERROR, 3u));
}

TEST_F(ChainTest, RootOutsideTheRootStoreIsUntrusted)
{
    selfSignedCa("other-root");
    issued("other-leaf", "other-root", "leaf", "30");
    // The root goes into "CA" so that the chain can be completed. Left out of every store, it
    // would give a partial chain and not an untrusted root.
    addTo(L"CA", der("other-root"));
    EXPECT_EQ(chainOf(der("other-leaf")).first, CERT_TRUST_IS_UNTRUSTED_ROOT);
}

TEST_F(ChainTest, ExpiredCertificateIsNotTimeValid)
{
    // A lifetime of -1 days puts the end date in the past. The exact comparison below also
    // requires that no other error bit is set.
    issued("expired", "intermediate", "leaf", "-1");
    EXPECT_EQ(chainOf(der("expired")).first, CERT_TRUST_IS_NOT_TIME_VALID);
}

TEST_F(ChainTest, DisallowedCertificateIsExplicitlyDistrusted)
{
    // This same leaf passes in TrustedChainHasNoError, so the entry in "Disallowed" is the only
    // difference.
    addTo(L"Disallowed", der("leaf"));
    EXPECT_EQ(chainOf(der("leaf")).first, CERT_TRUST_IS_EXPLICIT_DISTRUST);
}

TEST_F(ChainTest, MissingIntermediateGivesPartialChain)
{
    // The issuer is created but put in no store, so the chain stops at the leaf with a length of
    // 1.
    issued("unknown-intermediate", "root", "ca", "30");
    issued("orphan", "unknown-intermediate", "leaf", "30");
    EXPECT_EQ(chainOf(der("orphan")), std::make_pair(CERT_TRUST_IS_PARTIAL_CHAIN, 1u));
}

TEST_F(ChainTest, CertificateOnALocalCrlIsRevoked)
{
    issued("revoked", "intermediate", "leaf", "30");
    // The openssl ca command keeps its state in files: an empty index of certificates and the
    // number of the next CRL. Both have to exist before it runs.
    writeFile("index.txt", "");
    writeFile("crlnumber", "01\n");
    const auto config =
        writeFile("ca.cnf",
                  "[ca]\ndefault_ca=local\n[local]\ndatabase=" + path("index.txt") + "\ncrlnumber="
                      + path("crlnumber") + "\ndefault_md=md_gost12_256\ndefault_crl_days=30\n");
    // The two ca commands share these arguments, so the revocation and the CRL come from the same
    // issuer, and the CRL is signed with the intermediate's key.
    const std::vector<std::string> issuer{"-config",
                                          config,
                                          "-engine",
                                          "gost",
                                          "-keyfile",
                                          path("intermediate.key"),
                                          "-cert",
                                          path("intermediate.pem")};
    // Revoking only records the certificate in index.txt. The CRL is generated from that index, so
    // this command has to run first.
    std::vector<std::string> revoke{"ca", "-revoke", path("revoked.pem")};
    revoke.insert(revoke.end(), issuer.begin(), issuer.end());
    openssl(revoke);
    std::vector<std::string> crl{
        "ca", "-gencrl", "-out", (root() / "crls" / "intermediate.crl").string()};
    crl.insert(crl.end(), issuer.begin(), issuer.end());
    // openssl does not create the directory of its output file, so it must be there before the
    // next command.
    boost::filesystem::create_directories(root() / "crls");
    openssl(crl);

    EXPECT_EQ(chainOf(der("revoked")).first, CERT_TRUST_IS_REVOKED);
    // Another certificate of the same issuer, and one whose issuer has no CRL here, stay clean.
    EXPECT_EQ(chainOf(der("leaf")).first, CERT_TRUST_NO_ERROR);
}

TEST_F(ChainTest, ChainParametersSmallerThanTheStructureAreRefused)
{
    const std::string leaf = der("leaf");
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING,
                                     reinterpret_cast<const BYTE *>(leaf.data()),
                                     static_cast<DWORD>(leaf.size()));
    ASSERT_NE(context, nullptr);
    // 16 is the size of the structure with 32-bit pointers; the members here need more.
    for (const DWORD size : {DWORD{0}, DWORD{4}, DWORD{16}, DWORD{sizeof(CERT_CHAIN_PARA) - 1}}) {
        // The structure is complete and zeroed, so the stated size is the only thing wrong with
        // it. One byte less than the full size is the boundary case.
        CERT_CHAIN_PARA parameters{};
        parameters.cbSize = size;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        // Cleared so that an error left by an earlier call cannot pass for the one expected here.
        SetLastError(0);
        EXPECT_FALSE(CertGetCertificateChain(
            nullptr, context, nullptr, nullptr, &parameters, 0, nullptr, &chain))
            << size;
        // The constant is a signed HRESULT on some platforms, so it is cast to the unsigned type
        // of GetLastError.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG)) << size;
        EXPECT_EQ(chain, nullptr) << size;
    }
    CertFreeCertificateContext(context);
}

} // namespace orvalen::plugin::wincrypt::testing
