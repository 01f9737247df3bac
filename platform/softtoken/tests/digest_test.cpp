/*
 * Compares the module's digests with those of the openssl command and pins down how digest calls
 * behave at their edges. A 70000-byte input is built for each test and also written to disk, so
 * the module can hash it from memory while openssl reads the same bytes from the file. The
 * remaining tests follow the state of one session's operation: which calls start it, keep it
 * active or end it.
 */
#include "fixture.h"

namespace orvalen::plugin::softtoken::testing {

namespace {

class SoftTokenDigestTest : public SoftTokenTest
{
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        makeToken(0, "Rutoken ECP", "digest", "1");
        for (int i = 0; i < 70000; ++i) {
            // The cast keeps the low byte: i = 0 gives 0x00, i = 1 gives 989 and so 0xDD, i = 2
            // gives 1979 and so 0xBB. The largest product, 69999 * 7919, still fits a 32-bit int.
            data_.push_back(static_cast<char>((i * 7919) >> 3));
        }
        dataFile_ = writeFile("data.bin", data_);
    }

    /// The digest as `openssl dgst` computes it, in hexadecimal.
    std::string expected(const std::string &digestOption)
    {
        const std::string output = openssl({"dgst", digestOption, "-r", dataFile_});
        // With -r the digest comes first and a space ends it, so the file name after it is cut
        // off.
        return output.substr(0, output.find(' '));
    }

    std::string data_;
    std::string dataFile_;
};

struct DigestCase
{
    CK_MECHANISM_TYPE mechanism;
    const char *opensslOption;
};

const DigestCase digestCases[]{{CKM_SHA_1, "-sha1"},
                               {CKM_SHA256, "-sha256"},
                               {CKM_GOSTR3411, "-md_gost94"},
                               {CKM_GOSTR3411_12_256, "-md_gost12_256"},
                               {CKM_GOSTR3411_12_512, "-md_gost12_512"}};

TEST_F(SoftTokenDigestTest, SingleAndMultiPartDigestsEqualOpenssl)
{
    Pkcs11Session session(library(), 0, false);
    for (const auto &c : digestCases) {
        SCOPED_TRACE(c.opensslOption);
        const std::string wanted = expected(c.opensslOption);
        EXPECT_EQ(hex(session.digest(c.mechanism, data_)), wanted);

        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        ASSERT_EQ(session->C_DigestInit(session.handle(), &mechanism), CKR_OK);
        // The parts are 30000, 30000 and 10000 bytes, as substr stops at the end of the data.
        for (std::size_t offset = 0; offset < data_.size(); offset += 30000) {
            std::string part = data_.substr(offset, 30000);
            ASSERT_EQ(session->C_DigestUpdate(
                          session.handle(), reinterpret_cast<CK_BYTE *>(part.data()), part.size()),
                      CKR_OK);
        }
        CK_ULONG length = 0;
        ASSERT_EQ(session->C_DigestFinal(session.handle(), nullptr, &length), CKR_OK);
        std::string out(length, '\0');
        ASSERT_EQ(session->C_DigestFinal(
                      session.handle(), reinterpret_cast<CK_BYTE *>(out.data()), &length),
                  CKR_OK);
        EXPECT_EQ(hex(out), wanted);
    }
}

TEST_F(SoftTokenDigestTest, GostDigestsAcceptTheirOwnOidAsParameterAndNothingElse)
{
    Pkcs11Session session(library(), 0, false);
    const std::string oid2012 = std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x02", 10);
    const std::string oid94 = std::string("\x06\x07\x2A\x85\x03\x02\x02\x1E\x01", 9);
    CK_MECHANISM withOid{CKM_GOSTR3411_12_256, const_cast<char *>(oid2012.data()), oid2012.size()};
    EXPECT_EQ(session->C_DigestInit(session.handle(), &withOid), CKR_OK);
    CK_ULONG length = 0;
    std::string input = "abc";
    // The null output only asks for the size. The operation stays active, which the refused
    // C_DigestInit just below confirms.
    EXPECT_EQ(session->C_Digest(
                  session.handle(), reinterpret_cast<CK_BYTE *>(input.data()), 3, nullptr, &length),
              CKR_OK);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(session->C_DigestInit(session.handle(), &withOid), CKR_OPERATION_ACTIVE);
    std::string out(32, '\0');
    EXPECT_EQ(session->C_Digest(session.handle(),
                                reinterpret_cast<CK_BYTE *>(input.data()),
                                3,
                                reinterpret_cast<CK_BYTE *>(out.data()),
                                &length),
              CKR_OK);
    // The helper starts an operation of its own on this session, which works because the C_Digest
    // above ended the previous one.
    EXPECT_EQ(out, session.digest(CKM_GOSTR3411_12_256, "abc"));

    CK_MECHANISM gost94{CKM_GOSTR3411, const_cast<char *>(oid94.data()), oid94.size()};
    EXPECT_EQ(session->C_DigestInit(session.handle(), &gost94), CKR_OK);
    // No data was added, so this finishes the digest of an empty message: first its size, then its
    // bytes.
    EXPECT_EQ(session->C_DigestFinal(session.handle(), nullptr, &length), CKR_OK);
    out.assign(length, '\0');
    EXPECT_EQ(
        session->C_DigestFinal(session.handle(), reinterpret_cast<CK_BYTE *>(out.data()), &length),
        CKR_OK);

    // The bytes accepted for the 256-bit digest are refused for the 512-bit one. A refused init
    // leaves nothing active, otherwise the next one would answer CKR_OPERATION_ACTIVE instead of
    // CKR_MECHANISM_INVALID.
    CK_MECHANISM wrongOid{CKM_GOSTR3411_12_512, const_cast<char *>(oid2012.data()), oid2012.size()};
    EXPECT_EQ(session->C_DigestInit(session.handle(), &wrongOid), CKR_MECHANISM_PARAM_INVALID);
    CK_MECHANISM unknown{CKM_MD5, nullptr, 0};
    EXPECT_EQ(session->C_DigestInit(session.handle(), &unknown), CKR_MECHANISM_INVALID);
}

TEST_F(SoftTokenDigestTest, ShortBufferReportsTheSizeAndKeepsTheOperation)
{
    Pkcs11Session session(library(), 0, false);
    CK_MECHANISM mechanism{CKM_GOSTR3411_12_512, nullptr, 0};
    ASSERT_EQ(session->C_DigestInit(session.handle(), &mechanism), CKR_OK);
    std::string input = "message";
    // One byte less than the 64 the digest needs.
    std::string out(63, '\0');
    CK_ULONG length = out.size();
    EXPECT_EQ(session->C_Digest(session.handle(),
                                reinterpret_cast<CK_BYTE *>(input.data()),
                                input.size(),
                                reinterpret_cast<CK_BYTE *>(out.data()),
                                &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64u);
    out.assign(64, '\0');
    // The retry passes the whole input again. Its result equals a fresh digest, so the failed call
    // must not have left that input in the running hash.
    EXPECT_EQ(session->C_Digest(session.handle(),
                                reinterpret_cast<CK_BYTE *>(input.data()),
                                input.size(),
                                reinterpret_cast<CK_BYTE *>(out.data()),
                                &length),
              CKR_OK);
    EXPECT_EQ(out, session.digest(CKM_GOSTR3411_12_512, input));
    EXPECT_EQ(session->C_DigestFinal(session.handle(), nullptr, &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
