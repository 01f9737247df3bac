#include "fixture.h"
#include "testing/child_process.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

namespace orvalen::plugin::softtoken::testing {

namespace {

using SoftTokenAdminTest = SoftTokenTest;

const std::string pins = std::string(soPin) + "\n" + userPin + "\n";

TEST_F(SoftTokenAdminTest, RefusesBadArgumentsWithAUsageError)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
    };

    const Case cases[]{
        {"no command", {}, "", 2},
        {"unknown command", {"format-disk"}, "", 2},
        {"option without value", {"list", "--slot"}, "", 2},
        {"slot that is a path",
         {"init-token", "--slot", "../1", "--model", "M", "--serial", "1"},
         pins,
         2},
        {"slot with a leading zero",
         {"init-token", "--slot", "01", "--model", "M", "--serial", "1"},
         pins,
         2},
        {"negative slot", {"init-token", "--slot", "-1", "--model", "M", "--serial", "1"}, pins, 2},
        {"no PINs on standard input",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1"},
         "",
         2},
        {"label longer than 32 bytes",
         {"init-token",
          "--slot",
          "1",
          "--model",
          "M",
          "--serial",
          "1",
          "--label",
          std::string(33, 'x')},
         pins,
         2},
        {"serial with a line feed",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1\nx"},
         pins,
         2},
        {"label with a tab",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1", "--label", "a\tb"},
         pins,
         2},
        {"malformed label hex",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1", "--label-hex", "c0f"},
         pins,
         2},
        {"label hex that is no hex",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1", "--label-hex", "zz"},
         pins,
         2},
        {"model hex longer than 16 bytes",
         {"init-token", "--slot", "1", "--model-hex", std::string(34, 'a'), "--serial", "1"},
         pins,
         2},
        {"serial given twice over",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1", "--serial-hex", "31"},
         pins,
         2},
        {"unknown padding",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1", "--pad", "zero"},
         pins,
         2},
        {"unknown option",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1", "--pinpad"},
         pins,
         2},
        {"unlock without a slot", {"unlock"}, "87654321\n", 2},
        {"unlock without the SO PIN", {"unlock", "--slot", "1"}, "", 2},
        {"PIN shorter than 4 bytes",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1"},
         "123\n12345678\n",
         1},
        {"bad version",
         {"init-token", "--slot", "1", "--model", "M", "--serial", "1", "--firmware", "3"},
         pins,
         2},
        {"unknown key type", {"generate-key", "--slot", "1", "--type", "dsa"}, userPin, 2},
        {"bad hexadecimal identifier", {"import-cert", "--slot", "1", "--id-hex", "zz"}, "", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        admin(c.arguments, c.input, c.exitCode);
    }
    EXPECT_FALSE(boost::filesystem::exists(work() + "/../1"));
    EXPECT_FALSE(boost::filesystem::exists(root() + "/slots/1/token.conf"));
}

TEST_F(SoftTokenAdminTest, GeneratedKeysAreListedAndTheirPublicKeysExported)
{
    makeToken(2, "Rutoken ECP", "admin", "31337");
    const std::string written = work() + "/written.pem";
    admin({"generate-key",
           "--slot",
           "2",
           "--type",
           "gost2012-512",
           "--paramset",
           "1.2.643.7.1.2.1.2.2",
           "--id-hex",
           "0a0b",
           "--label",
           "signing",
           "--public-out",
           written},
          std::string(userPin) + "\n");
    admin({"generate-key", "--slot", "2", "--type", "rsa", "--bits", "1024", "--id", "rsa"},
          std::string(userPin) + "\n");
    admin({"generate-key", "--slot", "2", "--type", "gost2012-256", "--id", "x"}, "wrong-pin\n", 1);

    const std::string listing = admin({"list"});
    EXPECT_NE(listing.find("slot 2: model \"Rutoken ECP\" label \"admin\" serial \"31337\""),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("user tries left 9/10"), std::string::npos) << listing;
    EXPECT_NE(listing.find("id 0a0b label \"signing\" private"), std::string::npos) << listing;

    const std::string exported = work() + "/exported.pem";
    admin({"export-public", "--slot", "2", "--id-hex", "0a0b", "--out", exported});
    EXPECT_EQ(readFile(exported), readFile(written));
    EXPECT_NE(openssl({"pkey", "-pubin", "-in", exported, "-text", "-noout"}).find("GOST"),
              std::string::npos);

    // The module sees the same key and signs with it.
    Pkcs11Session session(library(), 2);
    ASSERT_EQ(session.login(userPin), CKR_OK);
    static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
    const std::string id("\x0a\x0b", 2);
    const auto keys =
        session.find({ulongAttribute(CKA_CLASS, privateClass), bytesAttribute(CKA_ID, id)});
    ASSERT_EQ(keys.size(), 1u);
    const std::string data = "checked by openssl";
    const std::string dataFile = writeFile("data.txt", data);
    const std::string signatureFile =
        writeFile("signature.bin", session.sign(0xD4321007, keys[0], data));
    EXPECT_NE(
        openssl(
            {"dgst", "-md_gost12_512", "-verify", exported, "-signature", signatureFile, dataFile})
            .find("Verified OK"),
        std::string::npos);
}

TEST_F(SoftTokenAdminTest, DeletedTokensLeaveTheSlotList)
{
    makeToken(0, "Rutoken ECP", "a", "1");
    makeToken(1, "ESMARTToken GOST", "b", "2");
    EXPECT_EQ(library().slots().size(), 2u);
    admin({"delete-token", "--slot", "0"});
    EXPECT_EQ(library().slots(), std::vector<CK_SLOT_ID>{1});
    admin({"import-key", "--slot", "1", "--key", work() + "/missing.pem"},
          std::string(userPin) + "\n",
          1);
    admin({"import-cert", "--slot", "0", "--cert", work() + "/missing.pem"}, "", 1);
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing

namespace orvalen::plugin::softtoken::testing {

namespace {

TEST_F(SoftTokenAdminTest, EachMistakeIsNamed)
{
    makeToken(0, "Rutoken ECP", "mine", "0A0B0C01");
    const std::string encrypted = work() + "/encrypted.pem";
    openssl({"genpkey",
             "-algorithm",
             "RSA",
             "-pkeyopt",
             "rsa_keygen_bits:1024",
             "-aes256",
             "-pass",
             "pass:secret",
             "-out",
             encrypted});
    const std::string folder = work() + "/folder.pem";
    const std::string fifo = work() + "/fifo.pem";
    const std::string garbage = work() + "/garbage.pem";
    boost::filesystem::create_directory(folder);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeFile("garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");

    struct Case
    {
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
        std::string message;
    };

    const Case cases[] = {
        {{"list", "--bogus"}, "", 2, "unknown option --bogus"},
        {{"--bogus", "list"}, "", 2, "unknown option --bogus"},
        {{"list", "--slot"}, "", 2, "--slot needs a value"},
        {{"list", "--slot", "1", "--slot", "2"}, "", 2, "--slot is given twice"},
        {{"list", "extra"}, "", 2, "unexpected argument extra"},
        {{}, "", 2, "no command given"},
        {{"import-key", "--slot", "0", "--key", encrypted},
         userPin,
         1,
         "the key file is encrypted: \"" + encrypted + "\""},
        {{"import-key", "--slot", "0", "--key", folder},
         userPin,
         1,
         "the key file cannot be read: \"" + folder + "\": it is not a regular file"},
        {{"import-key", "--slot", "0", "--key", fifo},
         userPin,
         1,
         "the key file cannot be read: \"" + fifo + "\": it is not a regular file"},
        {{"import-key", "--slot", "0", "--key", ""},
         userPin,
         1,
         "the key file cannot be read: \"\": no path is given"},
        {{"import-key", "--slot", "0", "--key", work() + "/missing.pem"},
         userPin,
         1,
         "the key file cannot be read: \"" + work() + "/missing.pem\": No such file or directory"},
        {{"import-cert", "--slot", "0", "--cert", garbage},
         "",
         1,
         "the certificate file holds no certificate: \"" + garbage + "\""},
        {{"import-cert", "--slot", "0", "--cert", fifo},
         "",
         1,
         "the certificate file cannot be read: \"" + fifo + "\": it is not a regular file"},
        {{"import-cert", "--slot", "7", "--cert", garbage},
         "",
         1,
         "the certificate file holds no certificate"},
        {{"init-token", "--slot", "1", "--model", std::string(10000, 'm'), "--serial", "1"},
         pins,
         2,
         "--model takes at most 16 bytes"},
        {{"import-cert", "--slot", "0", "--cert", std::string(10000, 'c')},
         "",
         1,
         "the certificate file cannot be read: \"" + std::string(60, 'c')
             + "…\" (10000 bytes): File name too long"},
        {{"init-token", "--slot", "1", "--model", "M", "--serial", "1"},
         "123\n12345678\n",
         1,
         "the SO PIN has 3 bytes; a PIN takes 4 to 32"},
        {{"init-token", "--slot", "1", "--model", "M", "--serial", "1"},
         "12345678\n" + std::string(33, '1') + "\n",
         1,
         "the user PIN has 33 bytes; a PIN takes 4 to 32"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.message);
        const std::string output = admin(test.arguments, test.input, test.exitCode);
        EXPECT_NE(output.find("softtoken-admin: " + test.message), std::string::npos) << output;
    }
}

TEST_F(SoftTokenAdminTest, HelpShowsTheSynopsisAndOptions)
{
    for (const auto &arguments :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"import-key", "--help"}}) {
        const std::string output = admin(arguments);
        EXPECT_EQ(output.rfind("usage: softtoken-admin", 0), 0u) << output;
        for (const char *option : {"--root DIR", "--slot N", "--public-out", "Exit codes:"}) {
            EXPECT_NE(output.find(option), std::string::npos) << option;
        }
    }
}

} // namespace
} // namespace orvalen::plugin::softtoken::testing
