/*
 * Checks how a device record is made from a slot's token information, using a real soft token
 * library behind a FakeToken. Tokens are first initialised with known texts and versions, then
 * makeDevice() reads them through the wrapper and the record and its log message are compared. The
 * remaining tests cover a slot without a token, a library that was not initialised and a token
 * without a library.
 */
#include "crypto/cryptoki/device.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "fake_token.h"
#include "softtoken/tests/fixture.h"
#include "testing/severity_log.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvalen::plugin;
using cryptoki::testing::FakeToken;
using cryptoki::testing::TestCryptoki;
using orvalen::plugin::testing::SeverityLog;
namespace fs = boost::filesystem;

namespace {

class DeviceTest : public softtoken::testing::SoftTokenTest
{
protected:
    // Returns an initialised wrapper over a copy of the module in the work folder; the test has to
    // finalize it. The result is checked with EXPECT because the ASSERT macros return without a
    // value and so work only in void functions.
    boost::shared_ptr<TestCryptoki> loadLibrary()
    {
        const std::string path = work() + "/libplugin_softtoken.so";
        fs::copy_file(SOFTTOKEN_MODULE, path, fs::copy_options::overwrite_existing);
        auto library = boost::make_shared<TestCryptoki>(path);
        EXPECT_EQ(library->initialize(nullptr), CKR_OK);
        return library;
    }
};

TEST_F(DeviceTest, FillsTheRecordFromTheTokenInformation)
{
    struct Case
    {
        CK_SLOT_ID slot;
        std::string model, label, serial, hardware, firmware;
    };

    // Inner and leading blanks of a label have to survive, as only the padding at the end is
    // dropped. The third serial fills all 16 characters of its field, leaving no padding, and
    // 255.255 is the largest version two bytes can hold. The minor number is printed as it is, so
    // 12 gives "2.12".
    const std::vector<Case> cases{
        {1, "Rutoken ECP", "My  token", "0A1B2C3D", "1.0", "3.5"},
        {2, "JaCarta GOST 2.0", "  leading", "77", "2.12", "10.0"},
        {3, "ESMARTToken GOST", "x", "1234567890123456", "0.1", "255.255"},
    };
    for (const auto &c : cases) {
        admin({"init-token",
               "--slot",
               std::to_string(c.slot),
               "--model",
               c.model,
               "--label",
               c.label,
               "--serial",
               c.serial,
               "--hardware",
               c.hardware,
               "--firmware",
               c.firmware},
              std::string(softtoken::testing::soPin) + "\n" + softtoken::testing::userPin + "\n");
    }
    const auto library = loadLibrary();
    FakeToken token(library);
    for (const auto &c : cases) {
        // A new log for each device, so that its text holds this device's message alone.
        SeverityLog logs;
        const auto device = cryptoki::makeDevice(&token, c.slot);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->token, &token);
        EXPECT_EQ(device->slot, c.slot);
        EXPECT_EQ(device->label, c.label);
        EXPECT_EQ(device->model, c.model);
        EXPECT_EQ(device->serial, c.serial);
        // The alias comes from TestCryptoki::displayName(), while the id joins model and serial
        // with a blank: slot 1 gives "Test Rutoken ECP" and "Rutoken ECP 0A1B2C3D".
        EXPECT_EQ(device->alias, "Test " + c.model);
        EXPECT_EQ(device->id, c.model + " " + c.serial);
        EXPECT_EQ(device->hardwareVersion, c.hardware);
        EXPECT_EQ(device->firmwareVersion, c.firmware);
        EXPECT_EQ(logs.text(),
                  "info: cryptoki: create device:\nlabel: " + c.label + "\nmodel: " + c.model
                      + "\nserial: " + c.serial + "\nalias: Test " + c.model + "\nid: " + c.model
                      + " " + c.serial + "\n");
    }
    library->finalize(nullptr);
}

TEST_F(DeviceTest, AnEmptySlotGivesARecordOfZeroFilledInformation)
{
    makeToken(1, "Rutoken ECP", "only", "1");
    const auto library = loadLibrary();
    FakeToken token(library);
    const auto device = cryptoki::makeDevice(&token, 9);
    // NUL padding is trimmed like blanks: the record has empty texts, a model no list takes.
    EXPECT_EQ(device->model, "");
    // The id is an empty model, the separating blank and an empty serial.
    EXPECT_EQ(device->id, " ");
    EXPECT_EQ(device->hardwareVersion, "0.0");
    library->finalize(nullptr);
}

TEST_F(DeviceTest, FatalResultsAndAMissingLibraryRaise)
{
    makeToken(1, "Rutoken ECP", "only", "1");
    const std::string path = work() + "/libplugin_softtoken.so";
    fs::copy_file(SOFTTOKEN_MODULE, path);
    // The wrapper is loaded but initialize() is not called. PKCS#11 reports this as
    // CKR_CRYPTOKI_NOT_INITIALIZED, 0x190 or 400, which appears in the expected code 40400.
    FakeToken uninitialised(boost::make_shared<TestCryptoki>(path));
    try {
        cryptoki::makeDevice(&uninitialised, 1);
        ADD_FAILURE() << "no exception";
    } catch (const cryptoki::exception::CryptokiException &error) {
        EXPECT_EQ(error.code().value(), 40400);
    }

    // Without a library there is no PKCS#11 result to report, so a CryptoException with its own
    // code is expected instead.
    FakeToken withoutLibrary(nullptr);
    try {
        cryptoki::makeDevice(&withoutLibrary, 1);
        ADD_FAILURE() << "no exception";
    } catch (const crypto::exception::CryptoException &error) {
        EXPECT_EQ(error.code().value(), 30043);
    }
}

} // namespace
