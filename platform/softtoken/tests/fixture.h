#pragma once

#include "pkcs11_client.h"
#include "softtoken/softtoken.h"
#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvalen::plugin::softtoken::testing {

constexpr char userPin[] = "12345678";
constexpr char soPin[] = "87654321";

/// A fresh token root per test, the admin command, the module loaded like a client loads it,
/// and the openssl command with the GOST engine for checking what the module makes.
class SoftTokenTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string &root() const { return root_; }

    const std::string &work() const { return work_; }

    /// Runs softtoken-admin; fails the test unless it exits with `expected`.
    std::string admin(const std::vector<std::string> &arguments,
                      const std::string &input = {},
                      int expected = 0);

    /// A token in a slot with the test PINs.
    void makeToken(unsigned long slot,
                   const std::string &model,
                   const std::string &label,
                   const std::string &serial,
                   unsigned long maxTries = 10);

    /// Runs openssl with the GOST engine; fails the test on a non-zero exit.
    std::string openssl(const std::vector<std::string> &arguments, const std::string &input = {});

    /// Runs openssl with the GOST engine and hands back how it ended. The engine is
    /// configured for the openssl command only: the module (in this process) and the admin
    /// command load it by themselves, as they must in the host.
    plugin::testing::ChildResult opensslResult(const std::vector<std::string> &arguments,
                                               const std::string &input = {});

    /// The module, loaded and initialised on first use.
    Pkcs11Library &library();

    /// Drops the loaded module (C_Finalize, dlclose).
    void unload() { library_.reset(); }

    /// A copy of the module under a file name (a vendor's library name) in the work folder.
    std::string moduleCopy(const std::string &fileName) const;

    /// Points the call trace ($ORVALEN_SOFTTOKEN_TRACE) at a file, until the test ends.
    void traceTo(const std::string &file);

    /// Points the injected results ($ORVALEN_SOFTTOKEN_INJECT) at a file, until the test ends.
    void injectFrom(const std::string &file);

    /// The lines of a file, without their line ends.
    static std::vector<std::string> lines(const std::string &path);

    std::string writeFile(const std::string &name, const std::string &bytes) const;
    static std::string readFile(const std::string &path);

    /// Every file under the root, read whole.
    std::vector<std::string> rootFiles() const;

private:
    std::string base_;
    std::string root_;
    std::string work_;
    std::string opensslConf_;
    std::unique_ptr<Pkcs11Library> library_;
};

std::string hex(const std::string &bytes);

} // namespace orvalen::plugin::softtoken::testing
