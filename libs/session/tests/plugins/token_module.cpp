// A token module for the session tests: it logs what the session asks of its cache.
#include "session/itoken.h"
#include "session/module.h"
#include "shared/config.h"

#include <QObject>
#include <QtPlugin>

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

using namespace orvalen::plugin;

namespace {

// This is a free function because its result is passed to the base constructor, before the module
// object itself exists. The base refuses an empty pointer and builds its start, ready and finish
// lines from the type set here.
boost::shared_ptr<format::Config> ownDescriptor()
{
    auto config = boost::make_shared<format::Config>();
    config->type = "token";
    config->format = {"module", "1.3.12.0", "plugin"};
    return config;
}

} // namespace

// Nearly every method is a stub with an empty answer, so a session can attach and query the module
// without a device. The exceptions are the access to the interface, the session reference and the
// cache mode call, which leaves a log line.
class TokenModule final
    : public module::Module
    , public module::IToken
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "plugin" FILE "token.json")
    Q_INTERFACES(orvalen::plugin::module::IToken)

public:
    TokenModule()
        : Module(ownDescriptor())
    {}

    // The base class answers null here; this override is what makes the module count as a token
    // module.
    module::IToken *token() override { return this; }

    void startEventDetection(const std::string &) override {}

    void setCacheMode(bool enabled, bool reset) override
    {
        // Nothing is stored: the log line is the only trace of the call, so its wording matters to
        // whoever matches it.
        BOOST_LOG_TRIVIAL(info) << "token cache enabled: " << enabled << ", reset: " << reset;
    }

    boost::shared_ptr<cryptoki::ICryptoki> cryptoki() const override { return {}; }

    // Passes on the base's weak reference, so the module does not keep its session alive.
    boost::weak_ptr<Session> session() override { return sessionReference(); }

    cryptoki::DeviceSet devices() override { return {}; }

    std::set<std::string> containers(const cryptoki::Device &) override { return {}; }

    std::set<boost::shared_ptr<crypto::ICertificate>>
    certificates(const cryptoki::Device &) override
    {
        return {};
    }

    bool addCertificate(const cryptoki::Device &,
                        const crypto::ICertificate &,
                        std::wstring_view) override
    {
        return false;
    }

    bool deleteCertificate(const cryptoki::Device &, const crypto::ICertificate &) override
    {
        return false;
    }

    boost::shared_ptr<crypto::ICertificate> findCertificate(const cryptoki::Device &,
                                                            const crypto::ICertificate &) override
    {
        return {};
    }

    // The pointer argument is left unwritten, so it holds nothing useful after this answer.
    boost::optional<std::wstring>
    findContainer(const cryptoki::Device &, const crypto::ICertificate &, unsigned long *) override
    {
        return boost::none;
    }

    boost::shared_ptr<crypto::ICsrCreator> csrCreator() override { return {}; }

    boost::shared_ptr<cryptoki::ICryptoki> createCryptoki() const override { return {}; }
};

#include "token_module.moc"
