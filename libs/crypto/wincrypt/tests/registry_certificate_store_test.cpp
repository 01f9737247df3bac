/*
 * Checks the two certificate stores, one opened by name in the system or in memory and one built
 * from the containers of a provider. Certificates are generated with openssl, added, looked up and
 * deleted, and are compared by their encoded bytes because the stores hand out new objects. Lookup
 * tries the exact certificate before falling back to issuer and serial number. Several tests close
 * a store and open it again under the same name to see what the system kept, and some read the log
 * to tell a quiet refusal from a reported one.
 */
#include "crypto/wincrypt/registry_certificate_store.h"

#include "crypto/crypto_core/system_exception.h"
#include "crypto/ssl/certificate.h"
#include "crypto/wincrypt/certificate.h"
#include "crypto/wincrypt/provider.h"
#include "fixture.h"
#include "shared/encoding.h"
#include "testing/severity_log.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace orvalen::plugin::wincrypt {
namespace {

using crypto::exception::SystemException;

const std::string kCp2012 = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

// Counts occurrences by moving on one character after each match, so overlapping ones count too:
// "aa" occurs twice in "aaa".
std::size_t count(const std::string &text, const std::string &part)
{
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Supplies certificates on demand. Fixing the serial number and varying the key file gives
// different certificates that share issuer and serial number.
class StoreTest : public testing::BackEndTest
{
protected:
    /// A self-signed certificate of a new key (kept in `keyFile`), with a random serial
    /// number unless one is given.
    std::string certificatePem(const std::string &subject,
                               const std::string &serial = {},
                               const std::string &keyFile = "key.pem")
    {
        // Every call generates a new key, so a second call with the same key file name replaces
        // the key saved there while the earlier certificate text stays usable.
        std::vector<std::string> arguments{"req",
                                           "-new",
                                           "-x509",
                                           "-newkey",
                                           "gost2012_256",
                                           "-pkeyopt",
                                           "paramset:A",
                                           "-nodes",
                                           "-keyout",
                                           (work() / keyFile).string(),
                                           "-subj",
                                           subject,
                                           "-days",
                                           "3",
                                           "-md_gost12_256"};
        // Without this option openssl picks the serial number itself, which keeps unrelated
        // certificates of one subject apart.
        if (!serial.empty()) {
            arguments.insert(arguments.end(), {"-set_serial", serial});
        }
        return openssl(arguments);
    }
};

TEST_F(StoreTest, ASystemStoreHoldsOneCopyOfACertificateAndKeepsIt)
{
    const auto certificate = boost::make_shared<Certificate>(certificatePem("/CN=Stored"));
    {
        // The inner scope closes this store before it is opened again, so what is read later comes
        // from the system store and not from this object.
        RegistryCertificateStore store("My", crypto::ICertificateStore::System);
        EXPECT_EQ(store.name(), "My");
        EXPECT_EQ(store.type(), 0);
        EXPECT_TRUE(store.certificates().empty());
        EXPECT_FALSE(store.findCertificate(*certificate));
        store.addCertificate(*certificate);
        // Adding the same certificate again must neither throw nor create a second entry.
        store.addCertificate(*certificate);
        EXPECT_EQ(store.certificates().size(), 1u);
    }
    RegistryCertificateStore reopened("My", crypto::ICertificateStore::System);
    const auto first = reopened.certificates();
    const auto second = reopened.certificates();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Both sets are alive here, so different pointers prove that each call builds its own objects
    // and does not share them between callers.
    EXPECT_NE(*first.begin(), *second.begin());
    EXPECT_EQ((*first.begin())->encoded(), certificate->encoded());
    const auto found = reopened.findCertificate(*certificate);
    ASSERT_TRUE(found);
    // The match is also a new object made from the stored entry, not the one passed in; only the
    // encodings agree.
    EXPECT_NE(found, certificate);
    EXPECT_EQ(found->encoded(), certificate->encoded());

    plugin::testing::SeverityLog log;
    EXPECT_TRUE(reopened.deleteCertificate(*certificate));
    // Deleting what is already gone answers false, and the empty log below shows that this is not
    // reported as an error.
    EXPECT_FALSE(reopened.deleteCertificate(*certificate));
    EXPECT_TRUE(reopened.certificates().empty());
    EXPECT_EQ(log.text(), "");
}

TEST_F(StoreTest, TheVeryCertificateIsFoundFirstAndAnotherOfItsIssuerAndSerialAfterIt)
{
    // Two certificates of one issuer and serial number, of two keys.
    const auto make = [&](const char *key) {
        return boost::make_shared<Certificate>(certificatePem("/CN=Twin", "77", key));
    };
    const auto first = make("first.pem");
    const auto second = make("second.pem");
    // These two checks establish the setup: different certificates, and a serial number that
    // cannot tell them apart.
    ASSERT_NE(first->encoded(), second->encoded());
    ASSERT_EQ(first->serialNumber(), second->serialNumber());
    {
        RegistryCertificateStore store("My", crypto::ICertificateStore::System);
        // Only the second certificate is stored, so looking for the first has no exact match and
        // must fall back to issuer and serial number.
        store.addCertificate(*second);
        // Only the other one is there: found by issuer and serial number, as before.
        const auto found = store.findCertificate(*first);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->encoded(), second->encoded());
        // Must be added as a separate entry and not treated as the one already there, although
        // issuer and serial number are equal.
        store.addCertificate(*first);
    }
    // With both there, each finds itself, whichever the store holds first.
    RegistryCertificateStore store("My", crypto::ICertificateStore::System);
    // Now that exact matches exist they must win. Asking for both covers either storage order,
    // since a search by issuer and serial number alone would return the same entry twice.
    for (const auto &wanted : {first, second}) {
        const auto found = store.findCertificate(*wanted);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->encoded(), wanted->encoded());
    }
    EXPECT_EQ(store.certificates().size(), 2u);
}

// A certificate of the other class is skipped without an exception in all three operations: adding
// stores nothing, finding gives nothing and deleting answers false.
TEST_F(StoreTest, CertificatesOfOtherBackEndsAreIgnored)
{
    const std::string pem = certificatePem("/CN=Other");
    const ssl::Certificate foreign(pem);
    RegistryCertificateStore store("My", crypto::ICertificateStore::System);
    store.addCertificate(foreign);
    EXPECT_TRUE(store.certificates().empty());
    EXPECT_FALSE(store.findCertificate(foreign));
    EXPECT_FALSE(store.deleteCertificate(foreign));
}

TEST_F(StoreTest, AMemoryStoreStartsEmptyAndLosesEveryCopyOfADeletedCertificate)
{
    const auto certificate = boost::make_shared<Certificate>(certificatePem("/CN=Twice"));
    RegistryCertificateStore store("memory", crypto::ICertificateStore::Memory);
    EXPECT_TRUE(store.certificates().empty());
    // Goes past addCertificate() to the raw handle, because CERT_STORE_ADD_ALWAYS creates a
    // duplicate where the store's own method keeps one copy.
    ASSERT_TRUE(::CertAddCertificateContextToStore(
        store.handle(), certificate->context(), CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(::CertAddCertificateContextToStore(
        store.handle(), certificate->context(), CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(store.certificates().size(), 2u);
    // One call has to remove both copies, so deletion cannot stop at the first match; the next
    // call then finds nothing and answers false.
    EXPECT_TRUE(store.deleteCertificate(*certificate));
    EXPECT_TRUE(store.certificates().empty());
    EXPECT_FALSE(store.deleteCertificate(*certificate));
}

TEST_F(StoreTest, AStoreThatCannotBeOpenedFindsNothingAndRefusesAdditions)
{
    const auto certificate = boost::make_shared<Certificate>(certificatePem("/CN=Nowhere"));
    // The constructor does not throw when the system refuses the name; it leaves a null handle
    // that the later operations must cope with.
    RegistryCertificateStore store("bad/name", crypto::ICertificateStore::System);
    EXPECT_EQ(store.handle(), nullptr);
    EXPECT_TRUE(store.certificates().empty());
    EXPECT_FALSE(store.findCertificate(*certificate));
    EXPECT_FALSE(store.deleteCertificate(*certificate));
    // Adding is the one operation that throws, so a certificate is not lost unnoticed, while
    // searching and deleting treat the store as empty.
    EXPECT_THROW(store.addCertificate(*certificate), SystemException);
}

TEST_F(StoreTest, AProviderStoreHoldsTheCertificatesOfTheProvidersContainers)
{
    installProvider(kCp2012, 80);
    const std::wstring name = utf8ToWide(kCp2012);
    // The helper returns the encoded certificate it placed in the container, which is what the set
    // of held certificates is compared with at the end.
    const std::string first = containerWithCertificate(name, L"one", 80, "gost2012_256", "0x0101");
    const std::string second = containerWithCertificate(name, L"two", 80, "gost2012_256", "0x0202");
    const auto provider = boost::make_shared<Provider>(80, name, boost::none);
    ProviderCertificateStore store(provider);
    EXPECT_EQ(store.name(), kCp2012);
    EXPECT_EQ(store.type(), 2);
    std::set<std::string> held;
    {
        // The log starts after the store was constructed, so the messages counted below come from
        // the certificates() call, one for each of the two containers.
        plugin::testing::SeverityLog log;
        for (const auto &certificate : store.certificates()) {
            held.insert(certificate->encoded());
            // Certificates read from containers must remain linked to them, so that their keys can
            // be found.
            EXPECT_TRUE(certificate->container());
        }
        EXPECT_EQ(count(log.text(),
                        "info: wincrypt: skipped installing and linking certificate to provider "
                            + kCp2012),
                  2u)
            << log.text();
    }
    EXPECT_EQ(held, (std::set<std::string>{first, second}));

    const auto outsider = boost::make_shared<Certificate>(certificatePem("/CN=Outsider"));
    plugin::testing::SeverityLog log;
    // The outsider is not in the store yet, so the answer is false, but unlike a system store this
    // one still writes a message.
    EXPECT_FALSE(store.deleteCertificate(*outsider));
    EXPECT_NE(
        log.text().find("skipped uninstalling and unlinking certificate from provider " + kCp2012),
        std::string::npos);
    store.addCertificate(*outsider);
    // The two certificates from the containers plus the added one. Adding affects this store
    // object only, as the provider's own count at the end confirms.
    EXPECT_EQ(store.certificates().size(), 3u);
    EXPECT_TRUE(store.deleteCertificate(*outsider));
    // The containers are not changed by the store.
    EXPECT_EQ(provider->certificates().size(), 2u);
}

} // namespace
} // namespace orvalen::plugin::wincrypt
