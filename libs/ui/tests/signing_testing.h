#pragma once

#include "crypto/ssl/certificate.h"
#include "testing/child_process.h"
#include "ui/base_visualization_dialog.h"
#include "ui/certificate_loader.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvalen::plugin::ui::fixtures {

/// A real certificate (OpenSSL) that also names a key container, as a CryptoAPI or token
/// certificate would; everything else comes from the parsed certificate.
class ContainerCertificate final : public crypto::ICertificate
{
public:
    // Parses the DER once; the getters below then answer from that copy. An empty `container`
    // gives a certificate that names no container.
    ContainerCertificate(const std::string &der, boost::optional<std::wstring> container)
        : parsed(der)
        , key(std::move(container))
    {}

    // Of the three views only asSsl() yields an object, so code that branches on the kind of
    // certificate takes the OpenSSL branch even though a container is named.
    wincrypt::Certificate *asWincrypt() override { return nullptr; }

    cryptoki::Certificate *asCryptoki() override { return nullptr; }

    // The pointer is into this object, so it must not be kept after the certificate is gone.
    ssl::Certificate *asSsl() override { return &parsed; }

    // The container is only a name here: neither a private key nor a provider comes with it.
    boost::shared_ptr<crypto::IPrivateKey> privateKey() const override { return {}; }

    boost::shared_ptr<crypto::IPublicKey> publicKey() override { return parsed.publicKey(); }

    boost::shared_ptr<crypto::IProvider> provider(bool) override { return {}; }

    boost::optional<std::wstring> container() override { return key; }

    std::set<boost::shared_ptr<crypto::IProvider>>
    providers(const boost::weak_ptr<Session> &) override
    {
        return {};
    }

    int version() override { return parsed.version(); }

    std::string encoded() override { return parsed.encoded(); }

    std::string issuer() override { return parsed.issuer(); }

    std::string subject() override { return parsed.subject(); }

    std::string serialNumber() override { return parsed.serialNumber(); }

    std::string hashAlgorithm() override { return parsed.hashAlgorithm(); }

    std::string signatureAlgorithm() override { return parsed.signatureAlgorithm(); }

    std::string friendlyName() override { return {}; }

    crypto::NameFields issuerFields() override { return parsed.issuerFields(); }

    crypto::NameFields subjectFields() override { return parsed.subjectFields(); }

    boost::posix_time::ptime notBefore() override { return parsed.notBefore(); }

    boost::posix_time::ptime notAfter() override { return parsed.notAfter(); }

    boost::optional<std::uint16_t> keyUsage() override { return parsed.keyUsage(); }

    boost::optional<std::wstring> subjectSignTool() override { return parsed.subjectSignTool(); }

    boost::optional<std::wstring> issuerSignTool() override { return parsed.issuerSignTool(); }

    // No key validity period is reported, whatever the certificate itself holds.
    boost::optional<boost::posix_time::ptime> privateKeyNotBefore() override { return {}; }

    boost::optional<boost::posix_time::ptime> privateKeyNotAfter() override { return {}; }

    std::vector<std::string> enhancedKeyUsage() override { return parsed.enhancedKeyUsage(); }

    boost::optional<std::string> thumbprint() override { return parsed.thumbprint(); }

    bool install(const crypto::IProvider &, boost::wstring_view) const override { return false; }

private:
    ssl::Certificate parsed;
    boost::optional<std::wstring> key;
};

/// Self-signed RSA certificates made with openssl once per test process, by name: "alice"
/// (CN, SN and GN differ; serial 0A0B0C), "bob" (CN equals "SN GN"), "carol" (expired; no SN
/// or GN), "long" (a surname of 70 characters; OpenSSL bounds a CN to 64), "twin" (bob's
/// serial number from another issuer), "html" and "htmlcn" (names that look like markup),
/// "huge" (a surname of 1000 characters) and "nameless" (no CN, surname or given name).
class CertificateFixtures final
{
public:
    static CertificateFixtures &instance()
    {
        // Initialised on the first call, thread-safely, so the openssl runs cost time once. If the
        // constructor throws, the static stays uninitialised and the next call starts over.
        static CertificateFixtures fixtures;
        return fixtures;
    }

    // Throws std::out_of_range for a name the constructor did not make. The reference stays good
    // for the life of the fixtures, since the map is filled only during construction.
    const std::string &der(const std::string &name) const { return ders.at(name); }

    // Each call gives a new object, so two calls for "bob" share bytes but not identity. Pass
    // boost::none for a certificate without a container; leaving the argument out gives "box".
    boost::shared_ptr<crypto::ICertificate>
    make(const std::string &name, boost::optional<std::wstring> container = std::wstring(L"box"))
    {
        return boost::make_shared<ContainerCertificate>(der(name), std::move(container));
    }

    static const std::string &longName()
    {
        static const std::string name(70, 'L');
        return name;
    }

private:
    CertificateFixtures()
    {
        // unique_path replaces each % with a random hexadecimal digit, which keeps test processes
        // running at the same time out of each other's folders.
        folder = boost::filesystem::temp_directory_path()
                 / boost::filesystem::unique_path("ui-certs-%%%%%%%%");
        boost::filesystem::create_directories(folder);
        make("alice", "/CN=Alice Cert/SN=Smith/GN=Alice", "0x0A0B0C", "-days 30");
        make("bob", "/CN=Jones Bob/SN=Jones/GN=Bob", "0x01", "-days 30");
        // The date text only selects the branch in make() that signs with the ca command. The
        // period itself is written out again there, so a change of dates has to be made in that
        // command.
        make("carol",
             "/CN=Carol Expired",
             "0x02",
             "-not_before 20200101000000Z -not_after 20200201000000Z");
        make("long", "/SN=" + longName() + "/GN=G", "0x03", "-days 30");
        // Shares serial 0x01 with "bob" on purpose: being self-signed, it differs by issuer, so
        // code that compares serial numbers alone would confuse the two.
        make("twin", "/CN=Twin Issuer", "0x01", "-days 30");
        make("html", "/CN=<b>Bold & Co/SN=<i>Sn/GN=G", "0x04", "-days 30");
        make("htmlcn", "/CN=<b>Solo", "0x05", "-days 30");
        make("huge", "/SN=" + std::string(1000, 'w') + "/GN=G", "0x06", "-days 30");
        make("nameless", "/O=No Owner", "0x07", "-days 30");
    }

    // Runs at process exit. The error_code overload keeps a failed removal from throwing out of
    // the destructor.
    ~CertificateFixtures()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }

    // Makes one self-signed certificate through files in `folder` and stores its DER under `name`.
    // Throws when a command fails or leaves no output.
    void make(const std::string &name,
              const std::string &subject,
              const std::string &serial,
              const std::string &dates)
    {
        const auto key = (folder / (name + ".key")).string();
        const auto out = (folder / (name + ".der")).string();
        // The single quotes keep the shell from acting on spaces, < and & in a subject such as
        // "<b>Bold & Co"; a subject or path containing a single quote would end the quoting early.
        // The trailing space separates the dates appended later.
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key
                              + "' -subj '" + subject + "' -set_serial " + serial + " -outform DER"
                              + " -out '" + out + "' ";
        const bool explicitDates = dates.find("not_before") != std::string::npos;
        if (explicitDates) {
            // openssl req takes no explicit dates: the ca command signs the past period.
            const auto csr = (folder / (name + ".csr")).string();
            run("openssl req -new -newkey rsa:2048 -nodes -keyout '" + key + "' -subj '" + subject
                + "' -out '" + csr + "' 2>/dev/null");
            // Backdate with the ca command's date options.
            const auto pem = (folder / (name + ".pem")).string();
            const auto db = folder / (name + "-ca");
            boost::filesystem::create_directories(db);
            // The ca command needs its database file to exist, and an empty one will do. Each of
            // these temporary streams closes at the end of its statement, so the contents are on
            // disk before openssl starts.
            std::ofstream((db / "index.txt").string());
            // The serial file holds bare hexadecimal digits, so the "0x" is cut off: "0x02"
            // becomes "02".
            std::ofstream((db / "serial").string()) << serial.substr(2) << "\n";
            // The policy names commonName alone: a subject without a CN is refused, and openssl
            // drops fields the policy does not list. A surname or given name would need its own
            // policy line to survive this branch.
            std::ofstream((db / "ca.cnf").string())
                << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << (db / "index.txt").string()
                << "\nserial=" << (db / "serial").string() << "\nnew_certs_dir=" << db.string()
                << "\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n";
            // -selfsign signs with the same key that made the request, so issuer and subject match
            // as in the other branch; -batch stops openssl from asking for confirmation.
            run("openssl ca -batch -config '" + (db / "ca.cnf").string() + "' -selfsign -keyfile '"
                + key + "' -in '" + csr
                + "' -startdate 20200101000000Z -enddate "
                  "20200201000000Z -out '"
                + pem + "' -notext 2>/dev/null");
            // The ca command wrote PEM; converting it lets both branches end with the same DER
            // file for the read below.
            run("openssl x509 -in '" + pem + "' -outform DER -out '" + out + "'");
        } else {
            run(command + dates + " 2>/dev/null");
        }
        std::ifstream file(out, std::ios::binary);
        ders[name] = std::string(std::istreambuf_iterator<char>(file), {});
        // A file that could not be opened also reads as an empty string, so this catches a missing
        // output as well as an empty one.
        if (ders[name].empty()) {
            throw std::runtime_error("no certificate made for " + name);
        }
    }

    // Goes through the shell because the commands rely on its quoting and on redirection. A
    // non-zero exit code becomes an exception carrying the command text.
    static void run(const std::string &command)
    {
        const auto result = orvalen::plugin::testing::runProgram("/bin/sh", {"-c", command});
        if (result.exitCode != 0) {
            throw std::runtime_error("failed: " + command + "\n"
                                     + orvalen::plugin::testing::describe(result));
        }
    }

    boost::filesystem::path folder;
    std::map<std::string, std::string> ders;
};

inline boost::shared_ptr<format::Message> makeMessage(const std::string &data)
{
    auto message = boost::make_shared<format::Message>();
    message->method.data = data;
    return message;
}

/// A folder of documents made for one test.
class Documents final
{
public:
    Documents()
        : folder(boost::filesystem::temp_directory_path()
                 / boost::filesystem::unique_path("ui-docs-%%%%%%%%"))
    {
        boost::filesystem::create_directories(folder);
    }

    ~Documents()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    }

    // The temporary stream is closed before the path is returned, so a reader sees all the bytes.
    // Writing the same name again replaces the earlier content.
    std::string write(const std::string &name, const std::string &bytes)
    {
        const auto path = (folder / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Names a file that does not exist, as long as no test writes "gone.txt" itself.
    std::string missing() const { return (folder / "gone.txt").string(); }

private:
    boost::filesystem::path folder;
};

// Joins the text without escaping: "t" and "/a.txt" give {"id":"t","path":"/a.txt"}, while a quote
// or backslash in either argument would break the JSON.
inline std::string fileJson(const std::string &id, const std::string &path)
{
    return R"({"id":")" + id + R"(","path":")" + path + R"("})";
}

/// Certificate sources made of lists: token devices with their certificates, and the
/// personal store. The sources read the lists from a pool thread: the lists wait, when they
/// go, until the pool has run every job, so that no load reads them after the test.
struct ListSources
{
    ListSources() = default;
    // Not copyable, because the callbacks from sources() capture `this` and would go on reading
    // the original.
    ListSources(const ListSources &) = delete;
    ListSources &operator=(const ListSources &) = delete;

    ~ListSources()
    {
        // Waits only on the application's thread. The last owner may be a callback released on a
        // pool thread, and a pool job waiting for its own pool to finish would never return. The
        // body runs before the members are destroyed, so the lists are still whole during the
        // wait.
        if (QCoreApplication::instance()
            && QThread::currentThread() == QCoreApplication::instance()->thread()) {
            QThreadPool::globalInstance()->waitForDone();
        }
    }

    std::vector<std::pair<boost::shared_ptr<cryptoki::Device>,
                          std::vector<boost::shared_ptr<crypto::ICertificate>>>>
        tokens;
    std::vector<boost::shared_ptr<crypto::ICertificate>> personal;
    // Counts calls of the devices callback, one for each time the device list is read. Atomic
    // because the pool thread adds to it while a test may be reading it.
    std::atomic<int> loads{0};

    // The callbacks read the lists when called, not now, so a change made between loads shows up
    // in the next one. Change the lists only while no load is running, as nothing locks them.
    CertificateSources sources()
    {
        CertificateSources result;
        result.providers = [] { return crypto::ProviderSet(); };
        result.devices = [this] {
            ++loads;
            std::vector<boost::shared_ptr<cryptoki::Device>> devices;
            for (const auto &token : tokens) {
                devices.push_back(token.first);
            }
            return devices;
        };
        result.tokenCertificates = [this](const cryptoki::Device &device) {
            CertificateSources::Certificates certificates;
            for (const auto &token : tokens) {
                // Matches by address, not by model or serial: the device passed in must be the
                // very object held in `tokens`. An equal copy gets an empty set.
                if (token.first.get() == &device) {
                    certificates.insert(token.second.begin(), token.second.end());
                }
            }
            return certificates;
        };
        result.tokenContainer = [](const cryptoki::Device &, const crypto::ICertificate &c) {
            // container() is not const in the interface; the cast is harmless for
            // ContainerCertificate, which just returns its stored value.
            return const_cast<crypto::ICertificate &>(c).container();
        };
        result.personal = [this] {
            return CertificateSources::Certificates(personal.begin(), personal.end());
        };
        result.providerStores = [] {
            return std::vector<std::pair<std::string, CertificateSources::Certificates>>();
        };
        return result;
    }
};

// The id joins both arguments, "Model" and "42" giving "Model 42", so devices of one model differ
// by id while sharing an alias.
inline boost::shared_ptr<cryptoki::Device> makeDevice(const std::string &model,
                                                      const std::string &serial)
{
    auto device = boost::make_shared<cryptoki::Device>();
    device->model = model;
    device->serial = serial;
    device->id = model + " " + serial;
    device->alias = model;
    return device;
}

/// A signing that answers "[]" once `release` is set, waiting on its pool thread until then.
inline BaseVisualizationDialog::SignFunction
signWhenReleased(std::shared_ptr<std::atomic<bool>> release)
{
    // Captures the shared pointer by value, so the flag lives as long as the function does, even
    // after the test has let go of it.
    return [release](
               const boost::weak_ptr<Session> &, const boost::shared_ptr<format::Message> &, bool) {
        // Has no time limit: the flag must be set on every path out of a test, or a ListSources
        // destructor waiting for the pool would hang.
        while (!release->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::string("[]");
    };
}

/// Dialog parameters for a request `data`, certificates from `sources` (none when null),
/// `named` as the certificate a request's own text names.
inline BaseVisualizationDialog::Params
signingParams(const std::string &data,
              ListSources *sources = nullptr,
              boost::shared_ptr<crypto::ICertificate> named = {})
{
    BaseVisualizationDialog::Params p;
    p.message = makeMessage(data);
    p.title = QStringLiteral("Test");
    if (sources) {
        p.sources = [sources] { return sources->sources(); };
    } else {
        // The callback owns this empty ListSources, so it lives as long as the parameters or their
        // copies; a caller's own `sources` is only pointed to.
        const auto empty = std::make_shared<ListSources>();
        p.sources = [empty] { return empty->sources(); };
    }
    p.lookup =
        [named](const boost::weak_ptr<Session> &, const FileInfo &document, const std::string &) {
            // A document with neither path nor content gets no certificate. Any other gets `named`
            // without its text being read, so content "x" is enough to find it; with `named` left
            // out the answer is null too.
            return document.path.empty() && document.content.empty()
                       ? boost::shared_ptr<crypto::ICertificate>()
                       : named;
        };
    return p;
}

} // namespace orvalen::plugin::ui::fixtures
