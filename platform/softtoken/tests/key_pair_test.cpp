#include "fixture.h"
#include "pkcs11_client.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <fstream>
#include <map>

namespace fs = boost::filesystem;

namespace orvalen::plugin::softtoken::testing {

namespace {

/// One entry of an object file: its kind ('A' attribute, 'P' public half, 'K' sealed key),
/// its type and its whole bytes.
struct Entry
{
    char kind;
    std::uint64_t type;
    std::string bytes;
};

/// The entries of an object file, read by the file's own layout: a magic line, then entries
/// of a kind byte, an 8-byte type, a 4-byte length (both little-endian) and the value.
std::vector<Entry> entries(const std::string &file, std::string &magic)
{
    const std::size_t start = file.find('\n') + 1;
    magic = file.substr(0, start);
    std::vector<Entry> result;
    for (std::size_t position = start; position + 13 <= file.size();) {
        std::uint64_t type = 0;
        std::uint64_t length = 0;
        for (int i = 0; i < 8; ++i) {
            type |= std::uint64_t(static_cast<unsigned char>(file[position + 1 + i])) << (8 * i);
        }
        for (int i = 0; i < 4; ++i) {
            length |= std::uint64_t(static_cast<unsigned char>(file[position + 9 + i])) << (8 * i);
        }
        result.push_back({file[position], type, file.substr(position, 13 + length)});
        position += 13 + length;
    }
    return result;
}

std::string valueOf(const Entry &entry)
{
    return entry.bytes.substr(13);
}

class SoftTokenKeyPairTest : public SoftTokenTest
{
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        makeToken(0, "Rutoken ECP", "pairs", "43");
        for (const char *id : {"mine", "other"}) {
            const std::string key = work() + "/" + id + ".pem";
            openssl(
                {"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
            admin({"import-key", "--slot", "0", "--key", key, "--id", id},
                  std::string(userPin) + "\n");
        }
    }

    /// The object files of the private keys, by CKA_ID.
    std::map<std::string, fs::path> privateKeyFiles() const
    {
        std::map<std::string, fs::path> found;
        for (fs::recursive_directory_iterator it(root()), end; it != end; ++it) {
            if (it->path().extension() != ".obj") {
                continue;
            }
            std::string magic;
            std::string id;
            bool privateKey = false;
            for (const Entry &entry : entries(readFile(it->path().string()), magic)) {
                if (entry.kind == 'A' && entry.type == CKA_ID) {
                    id = valueOf(entry);
                }
                if (entry.kind == 'A' && entry.type == CKA_CLASS
                    && ulongOf(valueOf(entry)) == CKO_PRIVATE_KEY) {
                    privateKey = true;
                }
            }
            if (privateKey) {
                found[id] = it->path();
            }
        }
        return found;
    }

    /// C_SignInit's answer for the private key of an id, after a login.
    CK_RV signInit(const std::string &id)
    {
        Pkcs11Session session(library(), 0);
        EXPECT_EQ(session.login(userPin), CKR_OK);
        static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
        const auto keys =
            session.find({ulongAttribute(CKA_CLASS, privateClass), bytesAttribute(CKA_ID, id)});
        EXPECT_EQ(keys.size(), 1u);
        if (keys.empty()) {
            return CKR_GENERAL_ERROR;
        }
        CK_MECHANISM mechanism{CKM_GOSTR3410, nullptr, 0};
        const CK_RV rv = session->C_SignInit(session.handle(), &mechanism, keys[0]);
        if (rv == CKR_OK) {
            std::string digest(32, '\x5a');
            CK_BYTE signature[64];
            CK_ULONG size = sizeof signature;
            EXPECT_EQ(session->C_Sign(session.handle(),
                                      reinterpret_cast<CK_BYTE *>(&digest[0]),
                                      static_cast<CK_ULONG>(digest.size()),
                                      signature,
                                      &size),
                      CKR_OK);
        }
        return rv;
    }
};

} // namespace

TEST_F(SoftTokenKeyPairTest, APrivateKeyObjectSignsOnlyWithItsOwnPairsKey)
{
    EXPECT_EQ(signInit("mine"), CKR_OK);
    const auto files = privateKeyFiles();
    ASSERT_EQ(files.size(), 2u);
    const std::string kept = readFile(files.at("mine").string());
    std::string magic;
    std::string sealedOther;
    for (const Entry &entry : entries(readFile(files.at("other").string()), magic)) {
        if (entry.kind == 'K') {
            sealedOther = entry.bytes;
        }
    }
    ASSERT_FALSE(sealedOther.empty());
    // The object keeps its own attributes and public half, but holds the other pair's key;
    // then also a public half that agrees with that key, which the pair's public key object
    // still contradicts.
    for (const bool withItsPublicHalf : {false, true}) {
        SCOPED_TRACE(withItsPublicHalf ? "public half changed too" : "only the key changed");
        std::string changed = magic;
        for (const Entry &entry : entries(kept, magic)) {
            if (entry.kind == 'K') {
                changed += sealedOther;
            } else if (entry.kind == 'P' && withItsPublicHalf) {
                for (const Entry &other : entries(readFile(files.at("other").string()), magic)) {
                    if (other.kind == 'P') {
                        changed += other.bytes;
                    }
                }
            } else {
                changed += entry.bytes;
            }
        }
        std::ofstream(files.at("mine").string(), std::ios::binary | std::ios::trunc) << changed;
        unload();
        EXPECT_NE(signInit("mine"), CKR_OK);
        EXPECT_EQ(signInit("other"), CKR_OK);
    }
    std::ofstream(files.at("mine").string(), std::ios::binary | std::ios::trunc) << kept;
    unload();
    EXPECT_EQ(signInit("mine"), CKR_OK);
}

} // namespace orvalen::plugin::softtoken::testing
