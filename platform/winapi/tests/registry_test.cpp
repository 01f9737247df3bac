/*
 * Tests the file-backed registry lookup and the checks made before an installer script runs. The
 * first test writes a registry view as an .ini file and lists the child keys of one key. The
 * second takes a script through accepted and refused states, with expectations that depend on
 * whether the tests run as root.
 */
#include "winapi/registry.h"

#include "testing/trusted_folder.h"
#include "winapi/elevation.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin::winapi;
namespace fs = boost::filesystem;

namespace {

TEST(RegistryStandIn, ChildKeysPerViewIgnoringCase)
{
    const fs::path root = fs::path(std::getenv("HOME")) / "registry";
    fs::create_directories(root);
    // The data mixes CRLF and LF line ends, letter case and a trailing backslash. The Sub key
    // below Driver must not add an entry of its own, the key itself is no child, and PKCS11X only
    // shares the prefix.
    std::ofstream((root / "registry32.ini").string())
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ISBC CORP\\PKCS11\\Driver]\r\nPath=x\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ISBC CORP\\PKCS11\\Driver\\Sub]\n"
        << "[hkey_local_machine\\software\\isbc corp\\pkcs11\\Other\\]\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ISBC CORP\\PKCS11]\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ISBC CORP\\PKCS11X\\Not]\n";
    const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\ISBC CORP\\PKCS11\\";
    EXPECT_EQ(registryChildKeys(root, RegistryView::Wow32, key),
              (std::vector<std::string>{"Driver", "Other"}));
    EXPECT_TRUE(registryChildKeys(root, RegistryView::Native64, key).empty()) << "no such view";
    EXPECT_TRUE(registryChildKeys(root / "missing", RegistryView::Wow32, key).empty());
}

TEST(ElevationStandIn, OnlyRootOwnedScriptsNobodyElseMayWriteRun)
{
    const TrustedFolder folder;
    const fs::path mine = folder.script("register_esmart.sh", "exit 0\n");
    if (::geteuid() != 0) {
        EXPECT_EQ(scriptRefusal(mine.string()), "not owned by root");
        EXPECT_FALSE(runInstallerScript(mine.string(), false));
    } else if (scriptRefusal(mine.string()).rfind("folder ", 0) != 0) {
        EXPECT_EQ(scriptRefusal(mine.string()), "");
        EXPECT_TRUE(runInstallerScript(mine.string(), false));
        ::chmod(mine.c_str(), 0775);
        EXPECT_EQ(scriptRefusal(mine.string()), "writable by group or others");
        EXPECT_FALSE(runInstallerScript(mine.string(), false));
    }
    const fs::path link = fs::path(std::getenv("HOME")) / "link.sh";
    fs::create_symlink("/bin/true", link);
    EXPECT_EQ(scriptRefusal(link.string()), "not a regular file");
    EXPECT_NE(scriptRefusal("/nonexistent/register_esmart.sh"), "");
    EXPECT_EQ(isAdministrator(), ::geteuid() == 0);
}

} // namespace
