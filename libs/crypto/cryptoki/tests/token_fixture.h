#pragma once

#include "crypto/cryptoki/cryptoki.h"
#include "crypto/cryptoki/token.h"
#include "session/session.h"
#include "softtoken/tests/fixture.h"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace orvalen::plugin::cryptoki::testing {

/// How often a token's library was asked for what.
struct CallCounts
{
    std::atomic<int> initialize{0};
    std::atomic<int> finalize{0};
    std::atomic<int> tokenInfo{0};
    std::atomic<int> wrappers{0};
};

/// A library wrapper over a soft token copy that counts its calls; the model is the token's
/// own.
class CountingCryptoki final : public Cryptoki
{
public:
    CountingCryptoki(const boost::filesystem::path &library, std::shared_ptr<CallCounts> counts);

    std::string modelName(const CK_TOKEN_INFO *info) const override;
    std::string displayName(const CK_TOKEN_INFO *info) const override;
    CK_RV initialize(void *ignored) override;
    CK_RV finalize(void *ignored) override;
    CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info) override;

private:
    std::shared_ptr<CallCounts> counts;
};

/// The token part over one library file, in a session of its own whose cache switch the
/// test sets.
class TestToken final : public Token
{
public:
    TestToken(std::string library, boost::weak_ptr<Session> session);
    ~TestToken() override;

    boost::weak_ptr<Session> session() override { return session_; }

    /// 30042 when the file is missing.
    boost::shared_ptr<ICryptoki> createCryptoki() const override;

    const std::shared_ptr<CallCounts> counts = std::make_shared<CallCounts>();

private:
    std::string library;
    boost::weak_ptr<Session> session_;
};

/// Soft tokens with a session whose cache is on, and vendor copies of the soft token.
class TokenTest : public softtoken::testing::SoftTokenTest
{
protected:
    void SetUp() override;

    /// A copy of the soft token under `name` in the work folder.
    std::string vendorCopy(const std::string &name);

    /// A self-signed RSA certificate (DER) put on the token in `slot`.
    std::string importCertificate(unsigned long slot, const std::string &subject);

    boost::shared_ptr<Session> session;
};

} // namespace orvalen::plugin::cryptoki::testing
