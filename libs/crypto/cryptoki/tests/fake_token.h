#pragma once

#include "crypto/cryptoki/cryptoki.h"
#include "session/itoken.h"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace orvalen::plugin::cryptoki::testing {

/// A library wrapper with the test's vendor message; the model is the token's own and the
/// display name is "Test <model>".
class TestCryptoki final : public Cryptoki
{
public:
    explicit TestCryptoki(const boost::filesystem::path &library, std::string vendor = "Test")
        : Cryptoki(library, std::move(vendor))
    {}

    std::string modelName(const CK_TOKEN_INFO *info) const override;
    std::string displayName(const CK_TOKEN_INFO *info) const override;

    using Cryptoki::symbol;
};

/// A token whose library is the one given; the other operations have empty results.
class FakeToken final : public module::IToken
{
public:
    // The library may be null, which is how a test gets a token without a library.
    explicit FakeToken(boost::shared_ptr<ICryptoki> library)
        : library(std::move(library))
    {}

    void startEventDetection(const std::string &) override {}

    void setCacheMode(bool, bool) override {}

    boost::shared_ptr<ICryptoki> cryptoki() const override { return library; }

    // An empty weak pointer: locking it gives null, as for a session that has ended.
    boost::weak_ptr<Session> session() override { return {}; }

    DeviceSet devices() override { return {}; }

    std::set<std::string> containers(const Device &) override { return {}; }

    std::set<boost::shared_ptr<crypto::ICertificate>> certificates(const Device &) override
    {
        return {};
    }

    bool addCertificate(const Device &, const crypto::ICertificate &, std::wstring_view) override
    {
        return false;
    }

    bool deleteCertificate(const Device &, const crypto::ICertificate &) override { return false; }

    boost::shared_ptr<crypto::ICertificate> findCertificate(const Device &,
                                                            const crypto::ICertificate &) override
    {
        return {};
    }

    boost::optional<std::wstring>
    findContainer(const Device &, const crypto::ICertificate &, unsigned long *) override
    {
        return {};
    }

    boost::shared_ptr<crypto::ICsrCreator> csrCreator() override { return {}; }

    // Returns the same wrapper as cryptoki() and not a new one, so whether it is initialised is
    // shared by all holders, and finalizing it affects them all.
    boost::shared_ptr<ICryptoki> createCryptoki() const override { return library; }

private:
    boost::shared_ptr<ICryptoki> library;
};

} // namespace orvalen::plugin::cryptoki::testing
