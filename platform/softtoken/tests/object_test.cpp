/*
 * Exercises certificate and data objects of the soft token through its PKCS #11 function table.
 * Each test starts with a new token in slot 0 and a GOST certificate made by openssl, stores
 * objects through a session, then reads them back and compares bytes and return codes. Persistence
 * tests close their sessions in an inner scope before restarting or unloading the library, so what
 * they find afterwards has to come from the token's storage. Templates hold borrowed pointers, so
 * the values behind them have to outlive the call that reads them.
 */
#include "fixture.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>

namespace orvalen::plugin::softtoken::testing {

namespace {

// These are variables rather than direct uses of the macros because ulongAttribute keeps the
// address of its argument. A macro value would bind to a temporary, and a template stored in a
// vector would point at it after it is gone.
const CK_ULONG certificateClass = CKO_CERTIFICATE;
const CK_ULONG dataClass = CKO_DATA;
const CK_ULONG x509 = CKC_X_509;

class SoftTokenObjectTest : public SoftTokenTest
{
protected:
    // The base set-up runs first, since the token and the files under work() build on it. The key
    // has to exist before the req call signs with it. Serial 4660 is 0x1234, the number that
    // addCertificate writes in DER form, so the two must change together.
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        makeToken(0, "JaCarta GOST 2.0", "objects", "9001");
        const std::string key = work() + "/key.pem";
        const std::string certificate = work() + "/certificate.pem";
        openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
        openssl({"req",
                 "-x509",
                 "-new",
                 "-key",
                 key,
                 "-subj",
                 "/CN=Object Test",
                 "-md_gost12_256",
                 "-days",
                 "2",
                 "-set_serial",
                 "4660",
                 "-out",
                 certificate});
        // The DER output is kept in memory as the reference that later CKA_VALUE reads are
        // compared with, byte for byte.
        certificate_ = openssl({"x509", "-in", certificate, "-outform", "DER"});
    }

    /// Writes the certificate the way the token code adds one next to its key.
    CK_OBJECT_HANDLE addCertificate(const Pkcs11Session &session, bool onToken = true)
    {
        // Eight 0x01 bytes cannot be mistaken for the encoded name /CN=Object Test, so a test
        // reading CKA_SUBJECT can tell the caller's value from one taken out of the certificate.
        const std::string subject(8, '\x01');
        // A DER INTEGER: tag 02, length 02, then 12 34, which is 4660.
        const std::string serial("\x02\x02\x12\x34", 4);
        // The entries point into subject, serial and certificate_ without copying, so these
        // strings have to stay alive and unchanged until C_CreateObject returns. CKA_ISSUER and
        // CKA_LABEL are left out on purpose of the template: other tests read the issuer and set
        // the label later.
        std::vector<CK_ATTRIBUTE> attributes{bytesAttribute(CKA_ID, "container"),
                                             boolAttribute(CKA_TOKEN, onToken),
                                             bytesAttribute(CKA_SUBJECT, subject),
                                             ulongAttribute(CKA_CLASS, certificateClass),
                                             ulongAttribute(CKA_CERTIFICATE_TYPE, x509),
                                             bytesAttribute(CKA_VALUE, certificate_),
                                             bytesAttribute(CKA_SERIAL_NUMBER, serial)};
        CK_OBJECT_HANDLE object = 0;
        // A failure is recorded but does not stop the test, because ASSERT macros cannot be used
        // in a function that returns a value. The caller then gets whatever handle was left, 0 if
        // the library wrote none.
        EXPECT_EQ(session->C_CreateObject(
                      session.handle(), attributes.data(), attributes.size(), &object),
                  CKR_OK);
        return object;
    }

    // The result depends on the session passed in, which is what the visibility tests rely on: the
    // same query can give one handle in one session and none in another.
    std::vector<CK_OBJECT_HANDLE> certificates(const Pkcs11Session &session)
    {
        return session.find({ulongAttribute(CKA_CLASS, certificateClass)});
    }

    std::string certificate_;
};

// The first session is read-write and logged in, while the second is read-only and has no login.
// The objects carry no CKA_PRIVATE, so finding them again also shows that they are public.
TEST_F(SoftTokenObjectTest, CertificatesAndDataObjectsPersistAcrossFinalize)
{
    {
        Pkcs11Session session(library(), 0);
        ASSERT_EQ(session.login(userPin), CKR_OK);
        addCertificate(session);
        std::vector<CK_ATTRIBUTE> data{ulongAttribute(CKA_CLASS, dataClass),
                                       boolAttribute(CKA_TOKEN, true),
                                       bytesAttribute(CKA_LABEL, "settings"),
                                       bytesAttribute(CKA_APPLICATION, "host"),
                                       bytesAttribute(CKA_VALUE, "payload")};
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(session->C_CreateObject(session.handle(), data.data(), data.size(), &object),
                  CKR_OK);
    }
    // The inner scope has already closed the session. Its destructor uses the session handle,
    // which would no longer be valid after C_Finalize.
    library().restart();
    Pkcs11Session session(library(), 0, false);
    const auto found = certificates(session);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(session.attribute(found[0], CKA_VALUE), certificate_);
    // The caller's subject is kept as written; what it left out comes from the certificate.
    EXPECT_EQ(session.attribute(found[0], CKA_SUBJECT), std::string(8, '\x01'));
    EXPECT_EQ(session.attribute(found[0], CKA_ID), "container");
    // addCertificate gives no issuer, so a non-empty answer can only have been filled in by the
    // library.
    EXPECT_FALSE(session.attribute(found[0], CKA_ISSUER).empty());
    const auto data = session.find(
        {ulongAttribute(CKA_CLASS, dataClass), bytesAttribute(CKA_APPLICATION, "host")});
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(session.attribute(data[0], CKA_VALUE), "payload");
}

// Checks three answers for one handle in order: refused through a read-only session, destroyed
// through a read-write one, then invalid. The refused call has to come first, while the object
// still exists, or it would not show that the session type was the reason.
TEST_F(SoftTokenObjectTest, DestroyingACertificateRemovesItsFile)
{
    CK_OBJECT_HANDLE object = 0;
    {
        Pkcs11Session session(library(), 0);
        object = addCertificate(session);
        Pkcs11Session readOnly(library(), 0, false);
        EXPECT_EQ(readOnly->C_DestroyObject(readOnly.handle(), object), CKR_SESSION_READ_ONLY);
        ASSERT_EQ(session->C_DestroyObject(session.handle(), object), CKR_OK);
        EXPECT_EQ(session->C_DestroyObject(session.handle(), object), CKR_OBJECT_HANDLE_INVALID);
    }
    // Unloading makes the last search work on a newly loaded library, so an empty result means
    // that the stored object is gone and not just its handle.
    unload();
    Pkcs11Session session(library(), 0);
    EXPECT_TRUE(certificates(session).empty());
}

// keeper is open before, during and after owner's life, so it can show both that the object is
// hidden while owner lives and that it does not turn up once owner closes.
TEST_F(SoftTokenObjectTest, SessionObjectsLiveOnlyInTheirSession)
{
    auto &module = library();
    Pkcs11Session keeper(module, 0);
    {
        Pkcs11Session owner(module, 0);
        const CK_OBJECT_HANDLE object = addCertificate(owner, false);
        EXPECT_EQ(certificates(owner).size(), 1u);
        EXPECT_TRUE(certificates(keeper).empty());
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        // Even a size query with a null buffer is refused: a handle from one session does not
        // reveal a session object to another.
        EXPECT_EQ(keeper->C_GetAttributeValue(keeper.handle(), object, &value, 1),
                  CKR_OBJECT_HANDLE_INVALID);
    }
    EXPECT_TRUE(certificates(keeper).empty());
    // A session certificate may be made in a read-only session; a token one may not.
    Pkcs11Session readOnly(module, 0, false);
    addCertificate(readOnly, false);
    // The same kind of certificate is now requested with CKA_TOKEN true, so the refusal comes from
    // asking a read-only session to write to the token.
    std::vector<CK_ATTRIBUTE> attributes{ulongAttribute(CKA_CLASS, certificateClass),
                                         boolAttribute(CKA_TOKEN, true),
                                         bytesAttribute(CKA_VALUE, certificate_)};
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(
        readOnly->C_CreateObject(readOnly.handle(), attributes.data(), attributes.size(), &object),
        CKR_SESSION_READ_ONLY);
}

// One call mixes four outcomes: a class that fits, a size query, a 3-byte buffer for the 9-byte
// "container", and a modulus, which a certificate does not have. Entries after a failing one must
// still be answered, and both failing entries get CK_UNAVAILABLE_INFORMATION as their length.
TEST_F(SoftTokenObjectTest, AttributesAreReadSizeFirstAndEachEntryGetsItsAnswer)
{
    Pkcs11Session session(library(), 0);
    const CK_OBJECT_HANDLE object = addCertificate(session);
    CK_ULONG classValue = 0;
    std::string small(3, '\0');
    std::vector<CK_ATTRIBUTE> attributes{{CKA_CLASS, &classValue, sizeof classValue},
                                         {CKA_VALUE, nullptr, 0},
                                         {CKA_ID, small.data(), small.size()},
                                         {CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(session->C_GetAttributeValue(
                  session.handle(), object, attributes.data(), attributes.size()),
              CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(classValue, CKO_CERTIFICATE);
    EXPECT_EQ(attributes[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(attributes[1].ulValueLen, certificate_.size());
    EXPECT_EQ(attributes[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(attributes[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // Asked alone, the short buffer gives its own code. In the mixed call above, the invalid type
    // decided the return value.
    CK_ATTRIBUTE idOnly{CKA_ID, small.data(), small.size()};
    EXPECT_EQ(session->C_GetAttributeValue(session.handle(), object, &idOnly, 1),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(session.attribute(object, CKA_ID), "container");
    EXPECT_EQ(ulongOf(session.attribute(object, CKA_CERTIFICATE_TYPE)), CKC_X_509);
}

// The label is absent when the certificate is created, so this covers adding an attribute as well
// as keeping it. Changing CKA_VALUE must fail and leave the certificate intact, which is checked
// again after the restart.
TEST_F(SoftTokenObjectTest, LabelsCanBeChangedAndTheChangeIsKept)
{
    {
        Pkcs11Session session(library(), 0);
        const CK_OBJECT_HANDLE object = addCertificate(session);
        CK_ATTRIBUTE label = bytesAttribute(CKA_LABEL, "renamed");
        ASSERT_EQ(session->C_SetAttributeValue(session.handle(), object, &label, 1), CKR_OK);
        CK_ATTRIBUTE value = bytesAttribute(CKA_VALUE, "other");
        EXPECT_EQ(session->C_SetAttributeValue(session.handle(), object, &value, 1),
                  CKR_ATTRIBUTE_READ_ONLY);
    }
    library().restart();
    Pkcs11Session session(library(), 0);
    const auto found = certificates(session);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(session.attribute(found[0], CKA_LABEL), "renamed");
    EXPECT_EQ(session.attribute(found[0], CKA_VALUE), certificate_);
}

// The same template is refused before login and accepted after it, so the login alone makes the
// difference. After logout the object is hidden in both ways: a search skips it, and its old
// handle is reported as invalid.
TEST_F(SoftTokenObjectTest, PrivateDataObjectsNeedTheUser)
{
    Pkcs11Session session(library(), 0);
    std::vector<CK_ATTRIBUTE> data{ulongAttribute(CKA_CLASS, dataClass),
                                   boolAttribute(CKA_TOKEN, true),
                                   boolAttribute(CKA_PRIVATE, true),
                                   bytesAttribute(CKA_VALUE, "secret note")};
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(session->C_CreateObject(session.handle(), data.data(), data.size(), &object),
              CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    ASSERT_EQ(session->C_CreateObject(session.handle(), data.data(), data.size(), &object), CKR_OK);
    EXPECT_EQ(session.find({ulongAttribute(CKA_CLASS, dataClass)}).size(), 1u);
    ASSERT_EQ(session->C_Logout(session.handle()), CKR_OK);
    EXPECT_TRUE(session.find({ulongAttribute(CKA_CLASS, dataClass)}).empty());
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(session->C_GetAttributeValue(session.handle(), object, &value, 1),
              CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SoftTokenObjectTest, MalformedTemplatesAreRefused)
{
    Pkcs11Session session(library(), 0);

    struct Case
    {
        const char *name;
        std::vector<CK_ATTRIBUTE> attributes;
        CK_RV expected;
    };

    // Named for the same reason as the constants at the top: the table keeps its address until the
    // loop has run.
    const CK_ULONG secretClass = CKO_SECRET_KEY;
    // Each row has one defect, so the expected code belongs to that defect. The 32-bit row points
    // at a real CK_ULONG but claims 4 bytes, where a 64-bit Linux build uses 8. The two-byte
    // boolean gets its length from strlen, which counts both 0x01 bytes.
    const Case cases[]{
        {"not a certificate",
         {ulongAttribute(CKA_CLASS, certificateClass), bytesAttribute(CKA_VALUE, "garbage")},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"no value", {ulongAttribute(CKA_CLASS, certificateClass)}, CKR_TEMPLATE_INCOMPLETE},
        {"no class", {bytesAttribute(CKA_VALUE, certificate_)}, CKR_TEMPLATE_INCOMPLETE},
        {"a class it does not make",
         {ulongAttribute(CKA_CLASS, secretClass)},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a 32-bit class",
         {{CKA_CLASS, const_cast<CK_ULONG *>(&certificateClass), 4}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a two-byte boolean",
         {ulongAttribute(CKA_CLASS, dataClass), bytesAttribute(CKA_TOKEN, "\x01\x01")},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a repeated type",
         {ulongAttribute(CKA_CLASS, dataClass),
          bytesAttribute(CKA_LABEL, "a"),
          bytesAttribute(CKA_LABEL, "b")},
         CKR_TEMPLATE_INCONSISTENT},
        {"an attribute a data object has not",
         {ulongAttribute(CKA_CLASS, dataClass), bytesAttribute(CKA_MODULUS, "n")},
         CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE object = 0;
        // The table is const but C_CreateObject takes a non-const template pointer, so each row is
        // copied. Only the entries are copied; their pValue pointers still lead to the same data.
        std::vector<CK_ATTRIBUTE> attributes = c.attributes;
        EXPECT_EQ(session->C_CreateObject(
                      session.handle(), attributes.data(), attributes.size(), &object),
                  c.expected);
    }
    // A refused template must not leave a certificate behind.
    EXPECT_TRUE(certificates(session).empty());
}

TEST_F(SoftTokenObjectTest, UnreadableObjectFilesAreSkipped)
{
    {
        Pkcs11Session session(library(), 0);
        addCertificate(session);
    }
    // The library is dropped before the stray files are planted, so the next one meets them when
    // it reads the directory.
    unload();
    const std::string objects = root() + "/slots/0/objects";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the library is loaded again. This name has the .obj ending but bad content,
    // while the next file has a different ending.
    std::ofstream(objects + "/00000000000000aa.obj") << "not an object";
    std::ofstream(objects + "/notes.txt") << "ignored";
    Pkcs11Session session(library(), 0);
    EXPECT_EQ(certificates(session).size(), 1u);
    // An empty template matches every visible object, so a count of 1 shows that neither stray
    // file became an object of some other class.
    EXPECT_EQ(session.find({}).size(), 1u);
}

TEST_F(SoftTokenObjectTest, ObjectsWrittenByAnotherProcessAreSeenByTheNextSearch)
{
    Pkcs11Session session(library(), 0);
    // This search runs before the import, so the library has already looked at the empty token.
    // The later search in the same session, without a restart, has to notice the new object.
    EXPECT_TRUE(certificates(session).empty());
    const std::string file = writeFile("certificate.der", certificate_);
    admin({"import-cert", "--slot", "0", "--cert", file, "--label", "late"});
    const auto found = certificates(session);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(session.attribute(found[0], CKA_LABEL), "late");
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
