// The certificate store of a soft token: its snapshot, adding and deleting through it.

#include "certificate_objects_fixture.h"
#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/back_end.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/device_certificate_store.h"
#include "crypto/ssl/certificate.h"
#include "crypto/wincrypt/certificate.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

using namespace orvalen::plugin;
using namespace orvalen::plugin::cryptoki::testing;
using softtoken::testing::userPin;

namespace {

using DeviceStore = CertificateObjectsTest;

TEST_F(DeviceStore, TheSnapshotKnowsCertificatesByIssuerAndSerial)
{
    // Both certificates have the same serial, so only the issuer can tell them apart. The leading
    // 0x80 makes DER put a zero sign byte before the serial.
    const auto held = issue("Held", "0x80AB01");
    const auto stranger = issue("Stranger", "0x80AB01", "gost2012_256", "Other CA");
    // Imported before the store is created, so that the snapshot includes it; the certificate
    // imported further down shows the opposite case.
    importCertificate(held);
    cryptoki::registerBackEnd();
    const auto store = crypto::BackEnds::token()->deviceStore(device());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->type(), 3);
    EXPECT_EQ(store->name(), "Rutoken ECP 4001");
    ASSERT_EQ(store->certificates().size(), 1u);

    // Either class finds it, one keeping the serial's sign byte; another issuer does not.
    const auto found =
        store->findCertificate(wincrypt::Certificate(held.der, crypto::ICertificate::Der));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->asCryptoki());
    EXPECT_EQ(found->encoded(), held.der);
    EXPECT_TRUE(store->findCertificate(ssl::Certificate(held.der)));
    EXPECT_FALSE(store->findCertificate(ssl::Certificate(stranger.der)));

    // Written by other means: listed at once, not in the snapshot.
    const auto later = issue("Later", "0x33");
    importCertificate(later);
    // With caching off and the cache reset, the token is read again: certificates() gives two,
    // while findCertificate() still answers from the snapshot.
    token->setCacheMode(false, true);
    EXPECT_EQ(store->certificates().size(), 2u);
    EXPECT_FALSE(store->findCertificate(ssl::Certificate(later.der)));
}

TEST_F(DeviceStore, AddingWritesOnlyWhatNeitherTheStoreNorTheTokenHolds)
{
    const auto held = issue("Held", "0x80AB01");
    const auto stranger = issue("Stranger", "0x80AB01", "gost2012_256", "Other CA");
    importKey(held, {"--id", "held"});
    importCertificate(held, {"--id", "held"});
    // The key and certificate are already on the token here, so the store starts out knowing the
    // held certificate.
    cryptoki::DeviceCertificateStore store(device());

    // Already in the store: no token call at all.
    const auto before = lines(trace).size();
    // The empty list supplies no PIN, so an addition that needed a login would fail here. The
    // unchanged trace length shows that the library is not called either.
    auto failure = withPins({}, [&] {
        store.addCertificate(wincrypt::Certificate(held.der, crypto::ICertificate::Der));
    });
    ASSERT_FALSE(failure) << describe(failure);
    EXPECT_EQ(lines(trace).size(), before);

    // The same serial from another issuer is another certificate: written, then found.
    const int finalizedBefore = token->counts->finalize;
    // This addition has to write, so a user PIN is supplied. The checks below expect one object
    // created, the library finalized once more, and the store finding the certificate without
    // being rebuilt.
    failure = withPins({userPin}, [&] { store.addCertificate(ssl::Certificate(stranger.der)); });
    ASSERT_FALSE(failure) << describe(failure);
    EXPECT_EQ(traced("C_CreateObject").size(), 1u);
    EXPECT_EQ(token->counts->finalize, finalizedBefore + 1);
    EXPECT_TRUE(store.findCertificate(ssl::Certificate(stranger.der)));
    // The listing goes through the library file and not through the store, so it shows what was
    // really written to the token.
    const auto listed = listedCertificates(libraryFile);
    ASSERT_EQ(listed.size(), 2u);
    const auto written = withSubject(listed, "Stranger");
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.count("ID"), 0u) << "the store lets the token choose no container";

    // On the token but not in this store's snapshot: cached without a write.
    cryptoki::DeviceCertificateStore early(device());
    const auto later = issue("Later", "0x44");
    importKey(later, {"--id", "later"});
    importCertificate(later, {"--id", "later"});
    // Resetting the token's cache lets the addition see the certificate that was just imported
    // behind its back.
    token->setCacheMode(false, true);
    failure = withPins({}, [&] { early.addCertificate(ssl::Certificate(later.der)); });
    ASSERT_FALSE(failure) << describe(failure);
    // The trace is cumulative: the one call is still the earlier write of the other issuer's
    // certificate.
    EXPECT_EQ(traced("C_CreateObject").size(), 1u);
    EXPECT_TRUE(early.findCertificate(ssl::Certificate(later.der)));
}

TEST_F(DeviceStore, AFailedWriteRaisesAndCachesNothing)
{
    const auto issued = issue("Refused", "0x90");
    cryptoki::DeviceCertificateStore store(device());
    // Makes C_CreateObject answer 0x6. The result has to reach the caller as errorCode(6) in a
    // CryptokiException, with neither the store nor the token keeping the certificate.
    writeFile("inject.txt", "* C_CreateObject 0x6 1\n");
    const auto failure =
        withPins({userPin}, [&] { store.addCertificate(ssl::Certificate(issued.der)); });
    EXPECT_EQ(codeOf<cryptoki::exception::CryptokiException>(failure), cryptoki::errorCode(6));
    EXPECT_FALSE(store.findCertificate(ssl::Certificate(issued.der)));
    EXPECT_TRUE(listedCertificates(libraryFile).empty());
    // A cancelled PIN raises too and caches nothing.
    const auto cancelled =
        withPins({}, [&] { store.addCertificate(ssl::Certificate(issued.der)); });
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(store.findCertificate(ssl::Certificate(issued.der)));
}

TEST_F(DeviceStore, DeletingTwiceGivesTrueThenFalseWithoutAToken)
{
    const auto held = issue("Held", "0x80AB01");
    importKey(held, {"--id", "held"});
    importCertificate(held, {"--id", "held"});
    cryptoki::DeviceCertificateStore store(device());
    // Both flags start as the opposite of the expected result, so a deletion that never assigned
    // its flag would fail the test.
    bool first = false;
    bool second = true;
    const int finalizedBefore = token->counts->finalize;
    auto failure = withPins({userPin}, [&] {
        // The first deletion passes a wincrypt certificate and the second an ssl one made from the
        // same bytes, so the match cannot depend on the class.
        first = store.deleteCertificate(wincrypt::Certificate(held.der, crypto::ICertificate::Der));
    });
    ASSERT_FALSE(failure) << describe(failure);
    EXPECT_TRUE(first);
    EXPECT_EQ(token->counts->finalize, finalizedBefore + 1);
    EXPECT_TRUE(listedCertificates(libraryFile).empty());
    const auto before = lines(trace).size();
    // No PIN is supplied and the trace must not grow: the second deletion has to learn from the
    // store's own state that the certificate is gone.
    failure = withPins({}, [&] { second = store.deleteCertificate(ssl::Certificate(held.der)); });
    ASSERT_FALSE(failure) << describe(failure);
    EXPECT_FALSE(second);
    EXPECT_EQ(lines(trace).size(), before);
    EXPECT_FALSE(store.findCertificate(ssl::Certificate(held.der)));
}

TEST_F(DeviceStore, AWriteWithoutALibraryRaises30043AndCachesNothing)
{
    const auto issued = issue("Unwritten", "0x91");
    // The device and the store are made while the library still initialises; the injected failure
    // below then affects just the addition.
    const auto dev = device();
    cryptoki::DeviceCertificateStore store(dev);
    // The library answers its initialisation with a general failure from now on: the token
    // offers no library, so nothing can be written.
    writeFile("inject.txt", "* C_Initialize 0x6\n");
    // A PIN is available, yet no dialog may open: the missing library has to be noticed before the
    // user is asked for anything.
    std::size_t dialogs = 0;
    const auto failure = withPins(
        {userPin}, [&] { store.addCertificate(ssl::Certificate(issued.der)); }, &dialogs);
    EXPECT_EQ(codeOf<crypto::exception::CryptoException>(failure), 30043);
    EXPECT_EQ(dialogs, 0u);
    EXPECT_FALSE(store.findCertificate(ssl::Certificate(issued.der)));
    // The injection is cleared first because the listing has to initialise the same library to
    // read the token.
    writeFile("inject.txt", "");
    EXPECT_TRUE(listedCertificates(libraryFile).empty());
    EXPECT_TRUE(traced("C_CreateObject").empty());
}

} // namespace
