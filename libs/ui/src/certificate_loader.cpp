/*
 * Collects the certificates offered for choice and prepares a card and a search text for each.
 * loadCertificates visits the token devices, then the personal store, then the provider stores,
 * and puts the candidates through one Gathering, which holds the filters and remembers what is
 * already listed. The order of the sources matters: the first entry for a certificate wins, so a
 * token's entry hides the same certificate in a store. A close request noticed while gathering
 * drops the whole result. CertificateSources::registry binds the sources to a session.
 */
#include "ui/certificate_loader.h"

#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_certificate_store.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/crypto_core/vocabulary.h"
#include "session/itoken.h"
#include "shared/encoding.h"
#include "ui/certificate_texts.h"
#include "ui/text_helpers.h"

#include <QObject>
#include <QString>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/log/trivial.hpp>

#include <map>

namespace orvalen::plugin::ui {

namespace {

using CertificatePtr = boost::shared_ptr<crypto::ICertificate>;

// State of one load, shared by its sources. It keeps references to the sources and filters, so
// both must outlive it.
class Gathering final
{
public:
    Gathering(const CertificateSources &sources,
              const std::string &requestProvider,
              const CertificateFilters &filters,
              const boost::posix_time::ptime &loadTime)
        : sources(sources)
        , filters(filters)
        , loadTime(loadTime)
    {
        // An empty request selects no provider, and containerMatches then accepts any container
        // that has a name.
        if (!requestProvider.empty()) {
            const std::wstring wanted = utf8ToWide(requestProvider);
            for (const auto &provider : sources.providers()) {
                if (provider && crypto::isProviderNamed(wanted, provider)) {
                    const auto containers = provider->containers();
                    selectedContainers.insert(containers.begin(), containers.end());
                    // Counted apart from the containers: a matching provider with no containers
                    // still counts as selected, and containerMatches then rejects everything.
                    ++selectedProviders;
                }
            }
        }
    }

    bool providersSelected() const { return selectedProviders > 0; }

    // Must come before appendUnique, which dereferences the certificate: a null one is turned away
    // here.
    bool passes(const CertificatePtr &certificate)
    {
        if (!certificate) {
            return false;
        }
        if (filters.container) {
            const auto container = certificate->container();
            if (!container || container->empty()) {
                return false;
            }
        }
        if (filters.provider && !providerHoldsKey(*certificate)) {
            return false;
        }
        if (filters.validity && !crypto::tools::isValidAt(certificate, loadTime)) {
            return false;
        }
        return true;
    }

    // A selected name need only occur within the container's name: "key1" accepts "reader/key1".
    bool containerMatches(const std::wstring &container) const
    {
        // A certificate without a container is dropped here even when the container filter is off.
        if (container.empty()) {
            return false;
        }
        if (!providersSelected()) {
            return true;
        }
        for (const auto &name : selectedContainers) {
            if (container.find(name) != std::wstring::npos) {
                return true;
            }
        }
        return false;
    }

    void appendUnique(CertificateData entry, std::vector<CertificateData> &list)
    {
        // One certificate is one issuer and serial number; two issuers may share a serial.
        auto key = std::make_pair(entry.certificate->issuer(), entry.certificate->serialNumber());
        // The key is taken before the entry is moved into the list. A failed insert means an
        // earlier source already gave this certificate, and that entry stays.
        if (!seen.insert(std::move(key)).second) {
            return;
        }
        list.push_back(std::move(entry));
    }

private:
    // Unlike containerMatches, this needs the exact container name among those the certificate's
    // own provider reports.
    bool providerHoldsKey(crypto::ICertificate &certificate)
    {
        const auto provider = certificate.provider(true);
        const auto container = certificate.container();
        if (!provider || !container) {
            return false;
        }
        // Each provider is asked for its containers once per load; later certificates with the
        // same provider pointer reuse the set.
        auto cached = containerCache.find(provider);
        if (cached == containerCache.end()) {
            cached = containerCache.emplace(provider, provider->containers()).first;
        }
        return cached->second.count(*container) > 0;
    }

    const CertificateSources &sources;
    const CertificateFilters &filters;
    const boost::posix_time::ptime loadTime;
    int selectedProviders = 0;
    std::set<std::wstring> selectedContainers;
    std::map<boost::shared_ptr<crypto::IProvider>, std::set<std::wstring>> containerCache;
    std::set<std::pair<std::string, std::string>> seen;
};

// The CryptoAPI entries of one source: the personal store or a provider store.
void gatherStore(Gathering &gathering,
                 const CertificateSources::Certificates &certificates,
                 const std::string &store,
                 const std::string &requestProvider,
                 const std::atomic<int> &closeRequested,
                 std::vector<CertificateData> &list,
                 bool &stopped)
{
    for (const auto &certificate : certificates) {
        // Polled for each certificate, so a long store can be left midway. The flag tells the
        // caller that the list is incomplete and must be discarded.
        if (closeRequested.load() != 0) {
            stopped = true;
            return;
        }
        if (!gathering.passes(certificate)) {
            continue;
        }
        const std::wstring container = certificate->container().value_or(std::wstring());
        if (!gathering.containerMatches(container)) {
            continue;
        }
        std::string providerName;
        // A certificate without a provider skips the name test and is listed with an empty
        // provider name.
        if (const auto provider = certificate->provider(true)) {
            providerName = wideToUtf8(provider->name());
            // The comparison ignores case, and an empty request is contained in every name, so it
            // excludes nothing.
            if (!boost::algorithm::icontains(providerName, requestProvider)) {
                continue;
            }
        }
        // The card and search texts stay empty until describe fills them; the device stays null,
        // so the card gets no token picture.
        gathering.appendUnique(
            CertificateData{certificate, store, providerName, wideToUtf8(container), {}, {}, {}},
            list);
    }
}

void describe(CertificateData &entry, const boost::posix_time::ptime &loadTime)
{
    // A certificate whose end time equals the load time does not count as expired yet.
    const bool expired = entry.certificate->notAfter() < loadTime;
    const QString owner = QObject::tr("Owner");
    const QString validity = QObject::tr("Validity");
    const QString expiredText = QObject::tr("Certificate has expired");
    // A long owner name wraps inside the card instead of running past the menu's edge.
    QStringList ownerShown = ownerLines(entry.certificate, true);
    for (QString &line : ownerShown) {
        line = withBreakChancesInLongWords(line);
    }
    // The break chances go in before the markup is made, so they cannot land inside a tag.
    const QString ownerValue = ownerHtml(ownerShown);
    const QString validityValue = QString::fromStdString(validityText(entry.certificate));
    const QString store = QString::fromStdString(entry.store);

    QString card = QStringLiteral("<table><tr><td style='color: #8A8A8D;' width=245>") + owner
                   + QStringLiteral("</td></tr><tr><td colspan='2'>") + ownerValue
                   + QStringLiteral("</td></tr><tr><td style='color: #8A8A8D;'>") + validity
                   + QStringLiteral("</td>");
    // This cell belongs to the row of the validity title and spans the next row too, so it must be
    // added before that row is closed below. The store name is escaped because the card is shown
    // as rich text.
    if (entry.device) {
        card += QStringLiteral("<td rowspan='2'><img style='vertical-align:middle;' "
                               "src='data:image/png;base64,")
                + QLatin1String(tokenPictureBase64()) + QStringLiteral("'/>&#160;&#160;<span>")
                + store.toHtmlEscaped() + QStringLiteral("</span></td>");
    }
    card += QStringLiteral("</tr><tr><td>") + validityValue + QStringLiteral("</td></tr>");
    if (expired) {
        card += QStringLiteral("<tr><td style='color: red;'>") + expiredText
                + QStringLiteral("</td></tr>");
    }
    card += QStringLiteral("</table>");
    entry.card = card.toStdString();

    // The search reads the owner as the person sees it, not its markup.
    QString search = owner + validity + validityValue
                     + ownerLines(entry.certificate, true).join(QString()) + store;
    // Typing the expiry notice in the search thus marks the expired certificates.
    if (expired) {
        search += expiredText;
    }
    entry.searchText = search.toStdString();
}

} // namespace

// The text is a string literal, so callers may keep the pointer and must not free it.
const char *tokenPictureBase64()
{
    return "iVBORw0KGgoAAAANSUhEUgAAABQAAAAUCAYAAACNiR0NAAAAH0lEQVR42mNgGAUjDBgt/"
           "PufHDxq4KiB1DRwFAxTAADxijqgWtR+HQAAAABJRU5ErkJggg==";
}

std::vector<CertificateData> loadCertificates(const CertificateSources &sources,
                                              const std::string &requestProvider,
                                              const CertificateFilters &filters,
                                              const std::atomic<int> &closeRequested,
                                              const boost::posix_time::ptime &loadTime)
{
    Gathering gathering(sources, requestProvider, filters, loadTime);
    std::vector<CertificateData> list;
    bool stopped = false;

    for (const auto &device : sources.devices()) {
        if (closeRequested.load() != 0) {
            return {};
        }
        if (!device) {
            continue;
        }
        // Devices are narrowed by the request only if it matched a provider; otherwise each device
        // is read.
        if (gathering.providersSelected()
            && !boost::algorithm::icontains(device->id, requestProvider)) {
            continue;
        }
        for (const auto &certificate : sources.tokenCertificates(*device)) {
            if (!gathering.passes(certificate)) {
                continue;
            }
            // The container comes from the token itself here, while the container filter in passes
            // asks the certificate.
            const std::wstring container =
                sources.tokenContainer(*device, *certificate).value_or(std::wstring());
            if (!gathering.containerMatches(container)) {
                continue;
            }
            // For a token the store field carries the device's alias, which the card shows beside
            // the picture, and the provider field carries its id.
            gathering.appendUnique(
                CertificateData{
                    certificate, device->alias, device->id, wideToUtf8(container), {}, {}, device},
                list);
        }
    }

    gatherStore(
        gathering, sources.personal(), "my", requestProvider, closeRequested, list, stopped);
    if (stopped) {
        return {};
    }
    for (const auto &[name, certificates] : sources.providerStores()) {
        if (closeRequested.load() != 0) {
            return {};
        }
        // The registry's sources already leave these stores out; the check holds the rule for
        // sources built otherwise.
        if (crypto::preferredCspNames.count(name) == 0) {
            continue;
        }
        gatherStore(gathering, certificates, name, requestProvider, closeRequested, list, stopped);
        if (stopped) {
            return {};
        }
    }

    BOOST_LOG_TRIVIAL(info) << "visualisation: добавлено " << list.size() << " сертификатов";
    // Described only now, so duplicates and abandoned loads cost no formatting.
    for (auto &entry : list) {
        describe(entry, loadTime);
    }
    return list;
}

// The callables capture the weak pointer by value, so they do not keep the session alive.
CertificateSources CertificateSources::registry(const boost::weak_ptr<Session> &session)
{
    CertificateSources sources;
    sources.providers = [session] {
        return crypto::CryptoRegistry::providers(session, boost::none);
    };
    sources.devices = [session] {
        const auto devices = crypto::CryptoRegistry::instance()->devices(session);
        return std::vector<boost::shared_ptr<cryptoki::Device>>(devices.begin(), devices.end());
    };
    sources.tokenCertificates = [](const cryptoki::Device &device) {
        // A device without a token yields no certificates rather than an error.
        return device.token ? const_cast<module::IToken *>(device.token)->certificates(device)
                            : Certificates();
    };
    sources.tokenContainer = [](const cryptoki::Device &device,
                                const crypto::ICertificate &certificate) {
        // Without a token there is no container, which the loader turns into an empty name and
        // containerMatches rejects.
        return device.token ? const_cast<module::IToken *>(device.token)
                                  ->findContainer(device, certificate, nullptr)
                            : boost::optional<std::wstring>();
    };
    sources.personal = [session] {
        return crypto::CryptoRegistry::certificates(session, std::string("my"));
    };
    sources.providerStores = [session] {
        std::vector<std::pair<std::string, Certificates>> stores;
        for (const auto &store : crypto::CryptoRegistry::instance()->stores(session, 2)) {
            // Only the preferred CSPs' stores are listed: the others are not even read.
            if (store && crypto::preferredCspNames.count(store->name()) > 0) {
                stores.emplace_back(store->name(), store->certificates());
            }
        }
        return stores;
    };
    return sources;
}

} // namespace orvalen::plugin::ui
