/*
 * Declares the host's options to the parser, loads the configuration for the different ways of
 * starting, and answers the algorithm query. Both configuration functions load the registry's
 * current file and differ only in their condition. The query picks a token or a provider lookup by
 * argument count and logs the set that comes back.
 */
#include "command_line.h"

#include "crypto/crypto_core/back_ends.h"
#include "crypto/crypto_core/crypto_factory.h"
#include "crypto/crypto_core/i_provider.h"
#include "session/session.h"
#include "shared/config_file.h"
#include "shared/path_registry.h"

#include <boost/log/trivial.hpp>

#include <set>
#include <string>

namespace orvalen::plugin {

// Qt's help lists options in the order they are added. The positional argument is declared for the
// help text alone; the parser does not limit how many may follow.
void HostOptions::addTo(QCommandLineParser &parser) const
{
    parser.setApplicationDescription("Application options");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(config);
    parser.addOption(parentWindow);
    parser.addOption(request);
    parser.addOption(agent);
    parser.addOption(algorithms);
    parser.addPositionalArgument(
        "browser-positional-args", "Positional arguments from browser", "");
}

boost::shared_ptr<format::Config> configFromCommandLine(const QString &)
{
    return format::loadConfig(PathRegistry::currentConfigFile());
}

boost::shared_ptr<format::Config> configFromPositionalArguments(const QStringList &args)
{
    // The scheme may stand anywhere in the argument. One argument without it, none at all, or
    // three and more give an empty pointer.
    const bool fromExtension =
        args.size() == 1 && args.front().contains(QStringLiteral("chrome-extension://"));
    if (fromExtension || args.size() == 2) {
        return format::loadConfig(PathRegistry::currentConfigFile());
    }
    return {};
}

namespace {

std::set<std::string> tokenAlgorithms(const std::string &name)
{
    const auto tokens = crypto::BackEnds::token();
    // The token back end and its lookup function may each be absent; either way the answer is an
    // empty set.
    if (!tokens || !tokens->findDevice) {
        return {};
    }
    const auto device = tokens->findDevice(Session::instance(), name);
    if (!device) {
        return {};
    }
    const auto provider =
        crypto::CryptoFactory::create(crypto::CryptoFactory::Params<crypto::IProvider>(device));
    return provider ? provider->algorithms() : std::set<std::string>();
}

std::set<std::string> providerAlgorithms(const QString &name, const QString &typeText)
{
    bool isNumber = false;
    const unsigned type = typeText.toUInt(&isNumber, 10);
    // The type is always passed as a set value: "75" gives 75, while "abc" or "0x4B" does not
    // parse as decimal and gives 0.
    const crypto::CryptoFactory::Params<crypto::IProvider> params(
        name.toStdWString(), boost::optional<int>(isNumber ? int(type) : 0), boost::none);
    const auto provider = crypto::CryptoFactory::create(params);
    return provider ? provider->algorithms() : std::set<std::string>();
}

} // namespace

void printAlgorithms(const QStringList &args)
{
    if (args.isEmpty() || args.size() > 2) {
        BOOST_LOG_TRIVIAL(error) << "Wrong number of arguments";
        BOOST_LOG_TRIVIAL(error) << "Usage: -A,--algorithms <provider_name> <provider_type>";
        BOOST_LOG_TRIVIAL(error) << "or     -A,--algorithms <token_name>";
        return;
    }
    const std::set<std::string> algorithms = args.size() == 1
                                                 ? tokenAlgorithms(args[0].toStdString())
                                                 : providerAlgorithms(args[0], args[1]);
    // An unknown token or a provider that could not be created also ends here, so the log does not
    // tell these cases apart.
    if (algorithms.empty()) {
        BOOST_LOG_TRIVIAL(info) << "No algorithms found";
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "Founded algorithms:";
    for (const auto &algorithm : algorithms) {
        BOOST_LOG_TRIVIAL(info) << algorithm;
    }
}

} // namespace orvalen::plugin
