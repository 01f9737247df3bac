#include "fixture.h"

#include <algorithm>
#include <cstring>

#include <dlfcn.h>

namespace orvalen::plugin::softtoken::testing {

namespace {

using SoftTokenInfoTest = SoftTokenTest;

struct ModelCase
{
    const char *model;
    const char *manufacturer;
};

TEST_F(SoftTokenInfoTest, PresentsEachVendorModelWithBlankPaddedFields)
{
    const ModelCase cases[]{{"Rutoken ECP", "Aktiv Co."},
                            {"JaCarta GOST 2.0", "Aladdin R.D."},
                            {"ESMARTToken GOST", "ISBC"}};
    for (unsigned long slot = 0; slot < 3; ++slot) {
        makeToken(slot,
                  cases[slot].model,
                  "Token " + std::to_string(slot),
                  "00" + std::to_string(slot) + "4242");
    }
    auto &module = library();
    const auto slots = module.slots();
    ASSERT_EQ(slots, (std::vector<CK_SLOT_ID>{0, 1, 2}));
    for (unsigned long slot = 0; slot < 3; ++slot) {
        CK_TOKEN_INFO info;
        ASSERT_EQ(module->C_GetTokenInfo(slot, &info), CKR_OK);
        EXPECT_EQ(trimmed(info.model, sizeof info.model), cases[slot].model);
        EXPECT_EQ(trimmed(info.manufacturerID, sizeof info.manufacturerID),
                  cases[slot].manufacturer);
        EXPECT_EQ(trimmed(info.label, sizeof info.label), "Token " + std::to_string(slot));
        EXPECT_EQ(trimmed(info.serialNumber, sizeof info.serialNumber),
                  "00" + std::to_string(slot) + "4242");
        // Blank padding, never a terminating zero inside the field.
        EXPECT_EQ(std::count(info.label, info.label + sizeof info.label, 0), 0);
        EXPECT_EQ(info.flags
                      & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED),
                  CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
        EXPECT_EQ(info.flags
                      & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED),
                  0u);
    }
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(module->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_NE(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(module->C_GetTokenInfo(7, nullptr), CKR_ARGUMENTS_BAD);
    CK_TOKEN_INFO info;
    EXPECT_EQ(module->C_GetTokenInfo(7, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(SoftTokenInfoTest, ACopyNamedLikeAVendorLibraryPresentsThatVendorsTokensOnly)
{
    makeToken(0, "Rutoken ECP", "r", "1");
    makeToken(1, "JaCarta GOST 2.0", "j", "2");
    makeToken(2, "ESMARTToken GOST", "e", "3");
    makeToken(3, "Rutoken ECP", "r2", "4");

    struct Case
    {
        const char *fileName;
        std::vector<CK_SLOT_ID> slots;
    };

    const Case cases[]{
        {"librtpkcs11ecp.so", {0, 3}}, {"libjcPKCS11-2.so", {1}}, {"libisbc_pkcs11_main.so", {2}}};
    std::vector<std::unique_ptr<Pkcs11Library>> loaded;
    for (const auto &c : cases) {
        const std::string copy = writeFile(c.fileName, readFile(SOFTTOKEN_MODULE));
        loaded.push_back(std::make_unique<Pkcs11Library>(copy));
        ASSERT_TRUE(loaded.back()->loaded());
        EXPECT_EQ(loaded.back()->slots(), c.slots) << c.fileName;
    }
    // Each copy is an instance of its own: a login on one is not a login on another.
    Pkcs11Session rutoken(*loaded[0], 0);
    ASSERT_EQ(rutoken.login(userPin), CKR_OK);
    EXPECT_EQ(library().slots(), (std::vector<CK_SLOT_ID>{0, 1, 2, 3}));
    Pkcs11Session plain(library(), 0);
    CK_SESSION_INFO info;
    ASSERT_EQ(plain->C_GetSessionInfo(plain.handle(), &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(SoftTokenInfoTest, VersionsAndSessionCountsComeFromTheTokenAndItsSessions)
{
    admin({"init-token",
           "--slot",
           "3",
           "--model",
           "Rutoken ECP",
           "--label",
           "R",
           "--serial",
           "1",
           "--hardware",
           "1.0",
           "--firmware",
           "3.1"},
          std::string(soPin) + "\n" + userPin + "\n");
    auto &module = library();
    Pkcs11Session readOnly(module, 3, false);
    Pkcs11Session readWrite(module, 3, true);
    CK_TOKEN_INFO info;
    ASSERT_EQ(module->C_GetTokenInfo(3, &info), CKR_OK);
    EXPECT_EQ(info.firmwareVersion.major, 3);
    EXPECT_EQ(info.firmwareVersion.minor, 1);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.ulSessionCount, 2u);
    EXPECT_EQ(info.ulRwSessionCount, 1u);
}

TEST_F(SoftTokenInfoTest, AnEmptyOrMissingRootHasNoSlots)
{
    auto &module = library();
    EXPECT_TRUE(module.slots().empty());
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(module->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_SLOT_ID_INVALID);
    // A slot folder without a readable token description is no slot.
    makeToken(0, "Rutoken ECP", "r", "1");
    writeFile("../root/slots/0/token.conf", "model=Rutoken ECP\nnot a line\n");
    makeToken(1, "Rutoken ECP", "r", "2");
    unload();
    EXPECT_EQ(library().slots(), std::vector<CK_SLOT_ID>{1});
}

TEST_F(SoftTokenInfoTest, TokensAddedWhileLoadedAppearInTheSlotList)
{
    makeToken(0, "Rutoken ECP", "first", "1");
    auto &module = library();
    EXPECT_EQ(module.slots().size(), 1u);
    makeToken(5, "JaCarta GOST 2.0", "second", "2");
    EXPECT_EQ(module.slots(), (std::vector<CK_SLOT_ID>{0, 5}));
    CK_ULONG count = 1;
    CK_SLOT_ID one[1];
    EXPECT_EQ(module->C_GetSlotList(CK_TRUE, one, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
}

TEST_F(SoftTokenInfoTest, ListsTheGostAndRsaMechanismsIncludingTheVendorNumbers)
{
    makeToken(0, "Rutoken ECP", "r", "1");
    auto &module = library();
    CK_ULONG count = 0;
    ASSERT_EQ(module->C_GetMechanismList(0, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(module->C_GetMechanismList(0, list.data(), &count), CKR_OK);
    for (const CK_MECHANISM_TYPE wanted : {CK_MECHANISM_TYPE{0x1200},
                                           CK_MECHANISM_TYPE{0x1201},
                                           CK_MECHANISM_TYPE{0x1210},
                                           CK_MECHANISM_TYPE{0xD4321005},
                                           CK_MECHANISM_TYPE{0xD4321006},
                                           CK_MECHANISM_TYPE{0xD4321012},
                                           CK_MECHANISM_TYPE{0xD4321013},
                                           CK_MECHANISM_TYPE{CKM_SHA256},
                                           CK_MECHANISM_TYPE{CKM_SHA_1},
                                           CK_MECHANISM_TYPE{CKM_RSA_PKCS},
                                           CK_MECHANISM_TYPE{CKM_RSA_PKCS_KEY_PAIR_GEN}}) {
        EXPECT_NE(std::find(list.begin(), list.end(), wanted), list.end()) << std::hex << wanted;
    }
    CK_MECHANISM_INFO info;
    ASSERT_EQ(module->C_GetMechanismInfo(0, 0xD4321006, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_SIGN, CKF_SIGN);
    EXPECT_EQ(info.ulMaxKeySize, 512u);
    EXPECT_EQ(module->C_GetMechanismInfo(0, CKM_MD5, &info), CKR_MECHANISM_INVALID);
}

TEST_F(SoftTokenInfoTest, ExportsOnlyTheFunctionListWhoseEveryEntryAnswers)
{
    makeToken(0, "Rutoken ECP", "r", "1");
    auto &module = library();
    EXPECT_EQ(::dlsym(module.handle(), "C_Initialize"), nullptr);
    EXPECT_EQ(module->version.major, 2);
    // Every entry of the list is set; an unsupported call answers, it does not crash.
    const auto *entries = reinterpret_cast<void *const *>(&module->C_Initialize);
    const std::size_t count =
        (sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void *);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
    }
    EXPECT_EQ(module->C_InitToken(0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(module->C_EncryptInit(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(module->C_DeriveKey(1, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(module->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_INFO info;
    ASSERT_EQ(module->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(trimmed(info.manufacturerID, sizeof info.manufacturerID), "Orvalen");
}

TEST_F(SoftTokenInfoTest, CallsBeforeInitialiseAreRefused)
{
    makeToken(0, "Rutoken ECP", "r", "1");
    auto &module = library();
    CK_FUNCTION_LIST *functions = module.functions();
    ASSERT_EQ(functions->C_Finalize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(functions->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(functions->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(functions->C_Initialize(&arguments), CKR_OK);
}

TEST_F(SoftTokenInfoTest, RawTextsAreReturnedAsTheGivenBytesWithNulPadding)
{
    // "Токен" in Windows-1251, a serial with a NUL inside, NUL padding.
    admin({"init-token",
           "--slot",
           "0",
           "--model-hex",
           "527574f66b656e",
           "--label-hex",
           "d2eeeae5ed",
           "--serial-hex",
           "300031",
           "--pad",
           "nul"},
          std::string(soPin) + "\n" + userPin + "\n");
    makeToken(1, "Rutoken ECP", "plain", "2");
    CK_TOKEN_INFO info;
    ASSERT_EQ(library()->C_GetTokenInfo(0, &info), CKR_OK);
    const auto field = [](const unsigned char *bytes, std::size_t size) {
        return std::string(reinterpret_cast<const char *>(bytes), size);
    };
    EXPECT_EQ(field(info.label, sizeof info.label),
              std::string("\xd2\xee\xea\xe5\xed") + std::string(27, '\0'));
    EXPECT_EQ(field(info.model, sizeof info.model),
              std::string("Rut\xf6ken", 7) + std::string(9, '\0'));
    EXPECT_EQ(field(info.serialNumber, sizeof info.serialNumber),
              std::string("0\0"
                          "1",
                          3)
                  + std::string(13, '\0'));
    ASSERT_EQ(library()->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(field(info.label, sizeof info.label), "plain" + std::string(27, ' '));
}

TEST_F(SoftTokenInfoTest, PollingForSlotEventsReportsEachCreatedAndRemovedTokenOnce)
{
    makeToken(0, "Rutoken ECP", "first", "1");
    CK_SLOT_ID slot = 99;
    EXPECT_EQ(library()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(library()->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);

    makeToken(4, "JaCarta GOST 2.0", "second", "2");
    EXPECT_EQ(library()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 4u);
    EXPECT_EQ(library()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    admin({"delete-token", "--slot", "0"});
    slot = 99;
    EXPECT_EQ(library()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(library()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    // A copy that does not present the vendor's tokens sees no event for them.
    Pkcs11Library rutoken(moduleCopy("librtpkcs11ecp.so"));
    makeToken(5, "JaCarta GOST 2.0", "third", "3");
    EXPECT_EQ(rutoken->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(library()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 5u);
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
