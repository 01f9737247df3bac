/*
 * Checks that the PKCS#11 module keeps sessions apart, both across threads and within one thread.
 * The threaded test prepares two tokens with a key pair each on the main thread, then lets workers
 * sign and verify with those keys and adds up failures for one check after the join. The other
 * test interleaves two digests step by step. Both take their tokens and the loaded module from the
 * shared fixture.
 */
#include "fixture.h"

#include <atomic>
#include <thread>

namespace orvalen::plugin::softtoken::testing {

namespace {

using SoftTokenConcurrencyTest = SoftTokenTest;

TEST_F(SoftTokenConcurrencyTest, SessionsOnSeveralThreadsSignAndVerifyAtOnce)
{
    makeToken(0, "Rutoken ECP", "first", "1");
    makeToken(1, "JaCarta GOST 2.0", "second", "2");
    auto &module = library();
    CK_OBJECT_HANDLE keys[2][2] = {};
    std::vector<std::unique_ptr<Pkcs11Session>> owners;
    for (CK_SLOT_ID slot = 0; slot < 2; ++slot) {
        owners.push_back(std::make_unique<Pkcs11Session>(module, slot));
        // PKCS#11 shares login state among an application's sessions on a token and drops it when
        // the last one closes. The workers below do not log in, so these owner sessions must stay
        // open until the workers have finished.
        ASSERT_EQ(owners.back()->login(userPin), CKR_OK);
        std::vector<CK_ATTRIBUTE> publicTemplate{boolAttribute(CKA_TOKEN, true)};
        std::vector<CK_ATTRIBUTE> privateTemplate{boolAttribute(CKA_TOKEN, true)};
        CK_MECHANISM generation{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ((*owners.back())
                      ->C_GenerateKeyPair(owners.back()->handle(),
                                          &generation,
                                          publicTemplate.data(),
                                          publicTemplate.size(),
                                          privateTemplate.data(),
                                          privateTemplate.size(),
                                          &keys[slot][0],
                                          &keys[slot][1]),
                  CKR_OK);
    }

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The loop variable t is copied because it changes while the thread starts; the rest is
        // captured by reference and has to outlive the join.
        threads.emplace_back([&, t] {
            const CK_SLOT_ID slot = t % 2;
            // Thread 0 on slot 0 and thread 3 on slot 1 pass true as the last argument, the other
            // four pass false.
            Pkcs11Session session(module, slot, t % 3 == 0);
            for (int i = 0; i < 15; ++i) {
                const std::string data =
                    "thread " + std::to_string(t) + " round " + std::to_string(i);
                std::string digest = session.digest(CKM_GOSTR3411_12_256, data);
                std::string signature = session.sign(CKM_GOSTR3410, keys[slot][1], digest);
                CK_MECHANISM mechanism{CKM_GOSTR3410, nullptr, 0};
                if (session->C_VerifyInit(session.handle(), &mechanism, keys[slot][0]) != CKR_OK
                    || session->C_Verify(session.handle(),
                                         reinterpret_cast<CK_BYTE *>(digest.data()),
                                         digest.size(),
                                         reinterpret_cast<CK_BYTE *>(signature.data()),
                                         signature.size())
                           != CKR_OK) {
                    // Failures are counted here and checked on the main thread after the join,
                    // since an ASSERT would merely return from the lambda.
                    ++failures;
                }
                CK_TOKEN_INFO info;
                if (module->C_GetTokenInfo(slot, &info) != CKR_OK) {
                    ++failures;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(SoftTokenConcurrencyTest, OperationsOfOneSessionDoNotDisturbAnother)
{
    makeToken(0, "Rutoken ECP", "first", "1");
    auto &module = library();
    Pkcs11Session first(module, 0);
    Pkcs11Session second(module, 0);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_MECHANISM streebog{CKM_GOSTR3411_12_512, nullptr, 0};
    ASSERT_EQ(first->C_DigestInit(first.handle(), &sha), CKR_OK);
    ASSERT_EQ(second->C_DigestInit(second.handle(), &streebog), CKR_OK);
    std::string part = "abc";
    ASSERT_EQ(first->C_DigestUpdate(first.handle(), reinterpret_cast<CK_BYTE *>(part.data()), 3),
              CKR_OK);
    ASSERT_EQ(second->C_DigestUpdate(second.handle(), reinterpret_cast<CK_BYTE *>(part.data()), 3),
              CKR_OK);
    CK_ULONG length = 0;
    // A null buffer asks for the size and leaves the operation active, so the real C_DigestFinal
    // further down can still finish it. The sizes differ, 32 against 64 bytes, which would expose
    // a mix-up of the two operations.
    ASSERT_EQ(first->C_DigestFinal(first.handle(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 32u);
    ASSERT_EQ(second->C_DigestFinal(second.handle(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 64u);
    std::string out(32, '\0');
    // length holds 64 from the second session and must go back to the 32 bytes that out really
    // has.
    length = out.size();
    ASSERT_EQ(
        first->C_DigestFinal(first.handle(), reinterpret_cast<CK_BYTE *>(out.data()), &length),
        CKR_OK);
    EXPECT_EQ(hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(second->C_CloseSession(second.handle() + 1000), CKR_SESSION_HANDLE_INVALID);
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
