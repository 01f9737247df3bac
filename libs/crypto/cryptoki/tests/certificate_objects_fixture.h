/*
 * Gives certificate tests a soft token, a small CA and an outside view of what the token holds.
 * SetUp makes the token and loads the library under test; issue then creates keys and certificates
 * as files with openssl, signed by a CA that authority makes on demand. The import helpers put
 * those files on the token, while listedCertificates reads the objects back through pkcs11-tool,
 * independently of the plugin's own code. The trace file lets a test see which library functions
 * were called.
 */
#pragma once

// Certificates issued by test CAs, put on a soft token or read back from it with OpenSC's
// pkcs11-tool, for the tests of writing, finding and deleting certificate objects.

#include "crypto/cryptoki/token.h"
#include "pin_typist.h"
#include "shared/path_registry.h"
#include "testing/child_process.h"
#include "token_fixture.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvalen::plugin::cryptoki::testing {

constexpr char pkcs11Tool[] = "/usr/bin/pkcs11-tool";

/// One object of `pkcs11-tool --list-objects`: its field lines by name ("label", "subject",
/// "serial", "ID").
using ListedObject = std::map<std::string, std::string>;

struct Issued
{
    // The certificate itself in DER, not a path, unlike the two members below.
    std::string der;
    std::string pem; ///< file
    std::string key; ///< file of the private key
};

class CertificateObjectsTest : public TokenTest
{
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        // GTEST_SKIP returns from SetUp here, so token stays null; TearDown still runs and must
        // cope with that.
        if (!boost::filesystem::exists(pkcs11Tool)) {
            GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
        }
        // The PIN dialog takes the edition of the user configuration.
        const auto config = PathRegistry::userConfigFile();
        boost::filesystem::create_directories(config.parent_path());
        std::ofstream(config.string(), std::ios::binary | std::ios::trunc)
            << R"({"type":"core","state":"running","format":{"type":"core","version":"1.3.12.0",)"
            << R"("category":"orvalen.plugin"}})";
        makeToken(0, "Rutoken ECP", "store", "4001");
        libraryFile = vendorCopy("librtpkcs11ecp.so");
        // The token is made in slot 0 and the library copied before this object is built from that
        // copy.
        token = std::make_unique<TestToken>(libraryFile, session);
        trace = work() + "/trace.log";
        traceTo(trace);
        injectFrom(work() + "/inject.txt");
    }

    void TearDown() override
    {
        // Released before the base class tears down, so that the loaded library is let go while
        // the fixture's surroundings still exist.
        token.reset();
        TokenTest::TearDown();
    }

    boost::shared_ptr<Device> device() const
    {
        const auto devices = token->devices();
        EXPECT_EQ(devices.size(), 1u);
        // The failed expectation does not stop the test, so an empty set gives a null pointer
        // instead of dereferencing the end iterator.
        return devices.empty() ? nullptr : *devices.begin();
    }

    /// A CA with an RSA key; made once per name.
    std::string authority(const std::string &name)
    {
        const std::string base = work() + "/ca-" + name;
        // The certificate file serves as the marker that this CA exists: a later call with the
        // same name in the same work directory reuses its key, so certificates of one issuer share
        // one signer.
        if (!boost::filesystem::exists(base + ".pem")) {
            openssl({"req",
                     "-x509",
                     "-newkey",
                     "rsa:2048",
                     "-nodes",
                     "-keyout",
                     base + ".key",
                     "-out",
                     base + ".pem",
                     "-subj",
                     "/CN=" + name,
                     "-days",
                     "30"});
        }
        return base;
    }

    /// A certificate for a new key ("gost2012_256" or "rsa") issued by the CA `issuer`.
    Issued issue(const std::string &name,
                 const std::string &serial,
                 const std::string &algorithm = "gost2012_256",
                 const std::string &issuer = "Test CA")
    {
        const std::string ca = authority(issuer);
        Issued made;
        // Name, serial and the issuer's first letter make the file name: issue("Ann", "5") gives
        // Ann-5-T.key and Ann-5-T.pem. Two issuers that begin with the same letter need different
        // names or serials, or the later files replace the earlier ones.
        const std::string base = work() + "/" + name + "-" + serial + "-" + issuer.substr(0, 1);
        made.key = base + ".key";
        made.pem = base + ".pem";
        if (algorithm == "rsa") {
            openssl({"genpkey",
                     "-algorithm",
                     "RSA",
                     "-pkeyopt",
                     "rsa_keygen_bits:1024",
                     "-out",
                     made.key});
        } else {
            openssl(
                {"genpkey", "-algorithm", algorithm, "-pkeyopt", "paramset:A", "-out", made.key});
        }
        openssl({"req", "-new", "-key", made.key, "-subj", "/CN=" + name, "-out", base + ".csr"});
        openssl({"x509",
                 "-req",
                 "-in",
                 base + ".csr",
                 "-CA",
                 ca + ".pem",
                 "-CAkey",
                 ca + ".key",
                 "-set_serial",
                 serial,
                 "-days",
                 "2",
                 "-out",
                 made.pem});
        // Without -out openssl prints the DER bytes, and these become the value kept in memory.
        made.der = openssl({"x509", "-in", made.pem, "-outform", "DER"});
        return made;
    }

    /// Puts the private and public key on the token under `idArguments` (--id or --id-hex).
    void importKey(const Issued &issued, const std::vector<std::string> &idArguments)
    {
        std::vector<std::string> arguments{"import-key", "--slot", "0", "--key", issued.key};
        arguments.insert(arguments.end(), idArguments.begin(), idArguments.end());
        // Private keys need a login to be written, so the user PIN goes along, ended by a newline;
        // importCertificate below passes none.
        admin(arguments, std::string(softtoken::testing::userPin) + "\n");
    }

    void importCertificate(const Issued &issued, const std::vector<std::string> &idArguments = {})
    {
        std::vector<std::string> arguments{"import-cert", "--slot", "0", "--cert", issued.pem};
        arguments.insert(arguments.end(), idArguments.begin(), idArguments.end());
        admin(arguments);
    }

    std::string tool(const std::string &module, std::vector<std::string> arguments)
    {
        // The module option goes in front of the caller's arguments, which is why the vector is
        // taken by value.
        arguments.insert(arguments.begin(), {"--module", module});
        const auto result = plugin::testing::runProgramLoadingOurLibrary(pkcs11Tool, arguments);
        // A failing run is reported but its output is still returned, so the caller goes on to
        // parse whatever was printed.
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        return result.output;
    }

    /// The certificate objects pkcs11-tool lists on the token of `module`.
    std::vector<ListedObject> listedCertificates(const std::string &module)
    {
        std::vector<ListedObject> objects;
        std::istringstream lines(tool(module, {"--list-objects", "--type", "cert"}));
        for (std::string line; std::getline(lines, line);) {
            if (boost::starts_with(line, "Certificate Object")) {
                // Each header line starts a new object, and the indented lines after it belong to
                // that object.
                objects.emplace_back();
                continue;
            }
            // The first colon splits the line, so later ones stay in the value: "  subject:    DN:
            // CN=Ann" gives the field "subject" with "DN: CN=Ann". Lines before the first header,
            // unindented lines and lines without a colon are skipped.
            const auto colon = line.find(':');
            if (objects.empty() || line.empty() || line[0] != ' ' || colon == std::string::npos) {
                continue;
            }
            objects.back()[boost::trim_copy(line.substr(0, colon))] =
                boost::trim_copy(line.substr(colon + 1));
        }
        return objects;
    }

    /// The listed object whose subject is CN=`name`; empty when there is none.
    static ListedObject withSubject(const std::vector<ListedObject> &listed,
                                    const std::string &name)
    {
        for (const auto &object : listed) {
            const auto subject = object.find("subject");
            // The whole subject must be equal: a name that is only the beginning of another, or a
            // subject with further parts, does not match. The first match wins when several
            // certificates share the subject.
            if (subject != object.end() && subject->second == "DN: CN=" + name) {
                return object;
            }
        }
        return {};
    }

    /// The trace lines that name `function`.
    std::vector<std::string> traced(const std::string &function) const
    {
        std::vector<std::string> found;
        for (const auto &line : lines(trace)) {
            // The blanks on both sides keep C_FindObjects from also matching C_FindObjectsInit.
            if (line.find(" " + function + " ") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    std::unique_ptr<TestToken> token;
    std::string libraryFile;
    std::string trace;
};

} // namespace orvalen::plugin::cryptoki::testing
