#include "fixture.h"

#include <boost/filesystem/operations.hpp>

#include <sstream>

namespace orvalen::plugin::softtoken::testing {

namespace {

constexpr char pkcs11Tool[] = "/usr/bin/pkcs11-tool";

/// OpenSC's pkcs11-tool as an independent client of each vendor copy.
class SoftTokenPkcs11ToolTest : public SoftTokenTest
{
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        if (!boost::filesystem::exists(pkcs11Tool)) {
            GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
        }
    }

    std::string tool(const std::string &module, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--module", module});
        const auto result = plugin::testing::runProgramLoadingOurLibrary(pkcs11Tool, arguments);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        return result.output;
    }
};

TEST_F(SoftTokenPkcs11ToolTest, ListsEachCopysTokensMechanismsAndObjects)
{
    admin({"init-token",
           "--slot",
           "0",
           "--model",
           "Rutoken PINPad",
           "--label",
           "pad",
           "--serial",
           "1001",
           "--protected-path"},
          std::string(soPin) + "\n" + userPin + "\n");
    makeToken(1, "JaCarta GOST 2.0", "jacarta", "2002");
    makeToken(2, "ESMARTToken GOST", "esmart", "3003");
    admin(
        {"generate-key", "--slot", "1", "--type", "gost2012-512", "--id", "k512", "--label", "big"},
        std::string(userPin) + "\n");

    struct Case
    {
        const char *library;
        const char *model;
        const char *serial;
        const char *flags;
    };

    const Case cases[]{
        {"librtpkcs11ecp.so", "Rutoken PINPad", "1001", "login required, PIN pad present, rng"},
        {"libjcPKCS11-2.so", "JaCarta GOST 2.0", "2002", "login required, rng"},
        {"libisbc_pkcs11_main.so", "ESMARTToken GOST", "3003", "login required, rng"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.library);
        const std::string module = moduleCopy(c.library);
        const std::string slots = tool(module, {"--list-slots"});
        EXPECT_NE(slots.find(std::string("token model        : ") + c.model), std::string::npos)
            << slots;
        EXPECT_NE(slots.find(std::string("serial num         : ") + c.serial), std::string::npos);
        EXPECT_NE(slots.find(std::string("token flags        : ") + c.flags), std::string::npos);
        EXPECT_NE(slots.find("PIN initialized"), std::string::npos);
        EXPECT_EQ(slots.find("Slot 3"), std::string::npos);
        // One token per copy.
        EXPECT_EQ(slots.find("token model", slots.find("token model") + 1), std::string::npos);
    }

    // Exactly the module's mechanisms, the vendor numbers among them.
    Pkcs11Library loaded(moduleCopy("libjcPKCS11-2.so"));
    CK_ULONG count = 0;
    ASSERT_EQ(loaded->C_GetMechanismList(1, nullptr, &count), CKR_OK);
    const std::string mechanisms = tool(moduleCopy("libjcPKCS11-2.so"), {"--list-mechanisms"});
    std::istringstream lines(mechanisms);
    std::size_t listed = 0;
    for (std::string line; std::getline(lines, line);) {
        listed += line.rfind("  ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(listed, count) << mechanisms;
    for (const char *name : {"GOSTR3410-512-KEY-PAIR-GEN",
                             "GOSTR3410_512",
                             "GOSTR3410-WITH-GOSTR3411-12-256",
                             "GOSTR3411-12-256",
                             "GOSTR3411-12-512"}) {
        EXPECT_NE(mechanisms.find(std::string("  ") + name), std::string::npos) << name;
    }

    // After a login the objects that the admin command lists.
    const std::string objects =
        tool(moduleCopy("libjcPKCS11-2.so"), {"--login", "--pin", userPin, "--list-objects"});
    EXPECT_NE(objects.find("Private Key Object; GOSTR3410-2012-512"), std::string::npos) << objects;
    EXPECT_NE(objects.find("Public Key Object; GOSTR3410-2012-512"), std::string::npos);
    EXPECT_NE(objects.find("ID:         6b353132"), std::string::npos);
    const std::string listedByAdmin = admin({"list"});
    EXPECT_NE(listedByAdmin.find("class 3 id 6b353132 label \"big\" private"), std::string::npos)
        << listedByAdmin;
    EXPECT_NE(listedByAdmin.find("class 2 id 6b353132 label \"big\""), std::string::npos);
    EXPECT_NE(objects.find("label:      big"), std::string::npos);
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
