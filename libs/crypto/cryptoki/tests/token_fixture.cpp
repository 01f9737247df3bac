/*
 * Supplies what the token tests run on: a library wrapper that counts calls before handing them to
 * its base, a token that makes such wrappers, and a fixture with a session, library copies and
 * certificates. The token shares one set of counters with the wrappers it makes, so the numbers
 * add up across a reset and can be read after a wrapper is gone.
 */
#include "token_fixture.h"

#include "crypto/crypto_core/crypto_exception.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

namespace orvalen::plugin::cryptoki::testing {

namespace fs = boost::filesystem;

CountingCryptoki::CountingCryptoki(const fs::path &library, std::shared_ptr<CallCounts> counts)
    : Cryptoki(library, "Test")
    , counts(std::move(counts))
{
    // The parameter of the same name has been moved from and is null here, so the member needs
    // this->.
    ++this->counts->wrappers;
}

std::string CountingCryptoki::modelName(const CK_TOKEN_INFO *info) const
{
    // The field has a fixed width and no terminator, so its size is passed; the padding stays in
    // the result.
    return info ? std::string(reinterpret_cast<const char *>(info->model), sizeof info->model)
                : std::string();
}

std::string CountingCryptoki::displayName(const CK_TOKEN_INFO *info) const
{
    return "Test " + modelName(info);
}

CK_RV CountingCryptoki::initialize(void *ignored)
{
    ++counts->initialize;
    return Cryptoki::initialize(ignored);
}

CK_RV CountingCryptoki::finalize(void *ignored)
{
    ++counts->finalize;
    return Cryptoki::finalize(ignored);
}

CK_RV CountingCryptoki::getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info)
{
    ++counts->tokenInfo;
    return Cryptoki::getTokenInfo(slot, info);
}

TestToken::TestToken(std::string library, boost::weak_ptr<Session> session)
    : library(std::move(library))
    , session_(std::move(session))
{}

TestToken::~TestToken()
{
    // Must run here, while counts, library and this class's overrides still exist; in the base
    // destructor they would be gone.
    shutdown();
}

boost::shared_ptr<ICryptoki> TestToken::createCryptoki() const
{
    if (!fs::exists(library)) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30042)
                              << crypto::exception::Message_("Test libraries not found"));
    }
    return boost::make_shared<CountingCryptoki>(library, counts);
}

void TokenTest::SetUp()
{
    SoftTokenTest::SetUp();
    session = boost::make_shared<Session>("plugin", work() + "/no-modules", work() + "/cache");
}

std::string TokenTest::vendorCopy(const std::string &name)
{
    const std::string path = work() + "/" + name;
    // Overwriting lets one test ask for the same name again.
    fs::copy_file(SOFTTOKEN_MODULE, path, fs::copy_options::overwrite_existing);
    return path;
}

std::string TokenTest::importCertificate(unsigned long slot, const std::string &subject)
{
    const std::string key = work() + "/" + std::to_string(slot) + ".key";
    const std::string pem = work() + "/" + std::to_string(slot) + ".pem";
    const std::string der = work() + "/" + std::to_string(slot) + ".der";
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
    openssl({"req",
             "-x509",
             "-newkey",
             "rsa:2048",
             "-nodes",
             "-keyout",
             key,
             "-out",
             pem,
             "-subj",
             subject,
             "-days",
             "3650"});
    openssl({"x509", "-in", pem, "-outform", "DER", "-out", der});
    admin({"import-cert", "--slot", std::to_string(slot), "--cert", pem});
    return readFile(der);
}

} // namespace orvalen::plugin::cryptoki::testing
