// The certificate viewer: its fields against the openssl command, plain texts, no network,
// and the C entry's parameter checks.
#include "cryptui/certificate_fields.h"
#include "cryptui/certificate_view.h"
#include "cryptui/cryptui.h"
#include "testing/child_process.h"
#include "wincrypt/wincrypt.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>

namespace orvalen::plugin::cryptui {
namespace {

namespace fs = boost::filesystem;

/// Certificates made by the openssl command, RSA and GOST, in a private folder.
class Fixtures
{
public:
    // Each instance gets a random folder name, so parallel runs do not share files. The
    // configuration written here makes the openssl command load the gost engine, which the GOST
    // keys and signatures need.
    Fixtures()
        : folder(fs::temp_directory_path() / fs::unique_path("cryptui-%%%%%%%%"))
    {
        fs::create_directories(folder);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any openssl run reads it.
        std::ofstream(conf().string())
            << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
               "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
               "default_algorithms = ALL\n";
    }

    ~Fixtures()
    {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    /// A self-signed certificate; `key` is "rsa" or "gost"; extra `-addext` values appended.
    std::string make(const std::string &name,
                     const std::string &key,
                     const std::string &subject,
                     const std::vector<std::string> &extensions = {})
    {
        const std::string keyFile = path(name + ".key");
        if (key == "gost") {
            openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
                     keyFile});
        } else {
            openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                     keyFile});
        }
        // The serial is fixed and begins with a zero digit, so the tests can check that "0A0B0C0D"
        // keeps it. `-utf8` makes openssl read the Cyrillic subjects as UTF-8.
        std::vector<std::string> request{"req",  "-new",   "-x509", "-utf8",         "-key",
                                         keyFile, "-subj", subject, "-set_serial",   "0x0A0B0C0D",
                                         "-days", "30",    "-outform", "DER", "-out", path(name + ".der")};
        // Each extension needs its own `-addext` in front of it.
        for (const auto &extension : extensions) {
            request.push_back("-addext");
            request.push_back(extension);
        }
        openssl(request);
        // Opened as binary because DER is not text; the whole file becomes the returned string.
        std::ifstream file(path(name + ".der"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    /// `openssl x509 -noout -subject -issuer -serial -dates -fingerprint -sha1`, by key.
    std::map<std::string, std::string> opensslFields(const std::string &name)
    {
        // The name options match the flags used by CertificateFields, so both sides can be
        // compared as exact strings.
        const std::string out = openssl({"x509", "-inform", "DER", "-in", path(name + ".der"),
                                         "-noout", "-nameopt", "oneline,-esc_msb", "-subject", "-issuer", "-serial", "-dates",
                                         "-fingerprint", "-sha1"});
        std::map<std::string, std::string> fields;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // Only the first "=" splits, since names contain more of them: "subject=CN = Cut"
            // gives the key "subject" and the value "CN = Cut".
            const auto equals = line.find('=');
            if (equals != std::string::npos) {
                fields[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        return fields;
    }

private:
    fs::path conf() const { return folder / "openssl.cnf"; }
    std::string path(const std::string &file) const { return (folder / file).string(); }

    // Runs openssl with the private configuration and gives its standard output. The variable is
    // set through env, so it reaches only the child and leaves the test process's environment
    // alone.
    std::string openssl(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"OPENSSL_CONF=" + conf().string(), "openssl"});
        const auto result = testing::runProgram("/usr/bin/env", arguments);
        if (result.exitCode != 0) {
            // Stops the test at the failed command instead of letting it go on with a missing or
            // empty file.
            throw std::runtime_error("openssl failed: " + result.errors);
        }
        return result.output;
    }

    fs::path folder;
};

// One instance is made on first use and serves all tests, and its folder is removed when the
// program ends. Tests share that folder, so each certificate needs a name of its own.
Fixtures &fixtures()
{
    static Fixtures instance;
    return instance;
}

// Mixes markup, special characters and Cyrillic in one name. In `-subj` a "/" starts the next
// entry, so this gives a CN and an O, and a closing tag could not be written here as it stands.
const char *const htmlSubject = "/CN=<b>Bold & <a href=x>Co/O=ООО «Ромашка»";

QDateTime opensslTime(const std::string &text)
{
    // "Dec 15 10:00:00 2026 GMT"; the day may be padded with a blank.
    QString value = QString::fromStdString(text).simplified();
    // Drops the four characters " GMT", which the format below does not cover. The result carries
    // no zone, so callers must set UTC themselves.
    value.chop(4);
    return QDateTime::fromString(value, QStringLiteral("MMM d hh:mm:ss yyyy"));
}

TEST(CertificateFields, EqualTheOpensslCommandForRsaAndGost)
{
    // The same checks run for both key types; the trace names the one that failed.
    for (const std::string key : {"rsa", "gost"}) {
        SCOPED_TRACE(key);
        const std::string der = fixtures().make("fields-" + key, key, htmlSubject);
        const auto expected = fixtures().opensslFields("fields-" + key);
        CertificateFields fields;
        ASSERT_TRUE(CertificateFields::read(der, fields));
        EXPECT_EQ(fields.subject.toStdString(), expected.at("subject"));
        EXPECT_EQ(fields.issuer.toStdString(), expected.at("issuer"));
        EXPECT_EQ(fields.serial.toStdString(), expected.at("serial"));
        // A fixed value beside the comparison above, so a lost leading zero is caught whatever the
        // command prints.
        EXPECT_EQ(fields.serial, QStringLiteral("0A0B0C0D"));
        QDateTime from = opensslTime(expected.at("notBefore"));
        // Sets the zone without shifting the clock: 10:00:00 stays 10:00:00 and is now read as
        // UTC.
        from.setTimeSpec(Qt::UTC);
        QDateTime to = opensslTime(expected.at("notAfter"));
        to.setTimeSpec(Qt::UTC);
        EXPECT_EQ(fields.notBefore, from);
        EXPECT_EQ(fields.notAfter, to);
        // The key is the text openssl prints before the "=", so its spelling must match the
        // installed command.
        EXPECT_EQ(fields.sha1.toStdString(), expected.at("sha1 Fingerprint"));
        EXPECT_TRUE(fields.text.contains(QStringLiteral("Serial Number")));
    }
}

TEST(CertificateFields, RefusesWhatIsNoCertificate)
{
    CertificateFields fields;
    EXPECT_FALSE(CertificateFields::read({}, fields));
    EXPECT_FALSE(CertificateFields::read("not a certificate", fields));
    // Half of a real certificate starts with a valid header but ends too early, which tests more
    // of the decoder than plain text does.
    const std::string der = fixtures().make("cut", "rsa", "/CN=Cut");
    EXPECT_FALSE(CertificateFields::read(std::string_view(der).substr(0, der.size() / 2), fields));
}

/// Runs `check` on the viewer once it is the active modal window, then presses Escape.
void whenViewerShown(const std::function<void(QWidget *)> &check, bool &seen)
{
    // The timer fires only inside an event loop, and the viewer's exec starts one. So this must be
    // called before the blocking call under test, and `seen` must outlive that call.
    QTimer::singleShot(0, [check, &seen] {
        QWidget *viewer = QApplication::activeModalWidget();
        if (!viewer || viewer->objectName() != QStringLiteral("certificateViewer")) {
            // Not up yet: look again.
            whenViewerShown(check, seen);
            return;
        }
        // Set before the check runs, so a failed check is not mistaken for a viewer that never
        // appeared.
        seen = true;
        check(viewer);
        // Without this key the viewer's exec would not return and the test would hang. A failed
        // ASSERT inside `check` leaves only that function, so the key is still sent.
        QTest::keyClick(viewer, Qt::Key_Escape);
    });
}

// Owns a certificate context for one test. Creation can fail and leave null, so tests that need
// the context assert it first.
struct Context
{
    explicit Context(const std::string &der)
        : context(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                               reinterpret_cast<const BYTE *>(der.data()),
                                               static_cast<DWORD>(der.size())))
    {}
    ~Context()
    {
        if (context) {
            CertFreeCertificateContext(context);
        }
    }
    PCCERT_CONTEXT context;
};

TEST(ViewCertificate, ShowsPlainFieldsOverItsParentTouchesNoNetworkAndEscapeCloses)
{
    // A local listener on a port chosen by the system. The certificate's issuer, OCSP and CRL
    // addresses all point to it, so an attempt to fetch one of them would show up here as a
    // connection.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const std::string base = "http://127.0.0.1:" + std::to_string(server.serverPort());
    const std::string der = fixtures().make(
        "viewer", "rsa", htmlSubject,
        {"authorityInfoAccess=caIssuers;URI:" + base + "/ca.crt,OCSP;URI:" + base + "/ocsp",
         "crlDistributionPoints=URI:" + base + "/ca.crl"});
    // The expected texts come from the reader, which has its own tests; this test checks that the
    // dialog shows them unchanged.
    CertificateFields expected;
    ASSERT_TRUE(CertificateFields::read(der, expected));
    const Context certificate(der);
    ASSERT_NE(certificate.context, nullptr);

    QWidget parent;
    parent.show();
    CRYPTUI_VIEWCERTIFICATE_STRUCTW info = {};
    info.dwSize = sizeof(info);
    // winId creates the native window if needed, and its value is what the entry maps back to the
    // widget.
    info.hwndParent = reinterpret_cast<HWND>(parent.winId());
    info.pCertContext = certificate.context;

    bool seen = false;
    whenViewerShown(
        [&](QWidget *viewer) {
            // Holds only if the handle was resolved to the very widget it came from.
            EXPECT_EQ(viewer->parentWidget(), &parent);
            const auto label = [viewer](const char *name) {
                return viewer->findChild<QLabel *>(QString::fromLatin1(name));
            };
            for (const char *name :
                 {"subject", "issuer", "serial", "notBefore", "notAfter", "thumbprint"}) {
                SCOPED_TRACE(name);
                ASSERT_NE(label(name), nullptr);
                EXPECT_EQ(label(name)->textFormat(), Qt::PlainText);
            }
            EXPECT_EQ(label("subject")->text(), expected.subject);
            // The tags must appear as typed; rendered as rich text they would still be in text(),
            // which is why the format is checked above as well.
            EXPECT_TRUE(label("subject")->text().contains(QStringLiteral("<b>Bold & <a href=x>Co")));
            EXPECT_TRUE(label("subject")->text().contains(QString::fromUtf8("ООО «Ромашка»")));
            EXPECT_EQ(label("serial")->text(), QStringLiteral("0A0B0C0D"));
            EXPECT_EQ(label("thumbprint")->text(), expected.sha1);
            // TZ=UTC in tests: local time is UTC.
            EXPECT_EQ(label("notBefore")->text(),
                      expected.notBefore.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")));
            const auto *text = viewer->findChild<QPlainTextEdit *>(QStringLiteral("decodedText"));
            ASSERT_NE(text, nullptr);
            // Shows that the address really is in the certificate, so the absence of a connection
            // below means something.
            EXPECT_TRUE(text->toPlainText().contains(QString::fromStdString(base + "/ca.crl")));
        },
        seen);
    // Starts as TRUE, so the FALSE expected below must have been written by the call.
    BOOL changed = TRUE;
    // Blocks until the queued check has pressed Escape.
    EXPECT_EQ(CryptUIDlgViewCertificateW(&info, &changed), TRUE);
    EXPECT_TRUE(seen);
    EXPECT_EQ(changed, FALSE);
    // Runs events still queued after the viewer closed, so a late request would start before the
    // listener is asked.
    QApplication::processEvents();
    // Gives a connection up to 200 ms to arrive; a timeout is the expected result.
    EXPECT_FALSE(server.waitForNewConnection(200));
    EXPECT_FALSE(server.hasPendingConnections());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Covers the optional inputs: no parent handle, no title and no place for the changed flag. The
// Cyrillic name must come out as characters, not as escapes.
TEST(ViewCertificate, GostCertificateWithoutParent)
{
    const std::string der = fixtures().make("viewer-gost", "gost", "/CN=ГОСТ Иванов");
    const Context certificate(der);
    ASSERT_NE(certificate.context, nullptr);
    CRYPTUI_VIEWCERTIFICATE_STRUCTW info = {};
    info.dwSize = sizeof(info);
    info.pCertContext = certificate.context;
    bool seen = false;
    whenViewerShown(
        [](QWidget *viewer) {
            EXPECT_EQ(viewer->parentWidget(), nullptr);
            EXPECT_EQ(viewer->findChild<QLabel *>(QStringLiteral("subject"))->text(),
                      QString::fromUtf8("CN = ГОСТ Иванов"));
        },
        seen);
    EXPECT_EQ(CryptUIDlgViewCertificateW(&info, nullptr), TRUE);
    EXPECT_TRUE(seen);
}

// Each case breaks one condition and resets the last error first, so the code that is read comes
// from that call and not from the one before.
TEST(ViewCertificate, RefusesBadParametersWithInvalidParameter)
{
    const std::string der = fixtures().make("params", "rsa", "/CN=Params");
    const Context certificate(der);
    CRYPTUI_VIEWCERTIFICATE_STRUCTW info = {};
    info.dwSize = sizeof(info);

    SetLastError(0);
    EXPECT_EQ(CryptUIDlgViewCertificateW(nullptr, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SetLastError(0);
    EXPECT_EQ(CryptUIDlgViewCertificateW(&info, nullptr), FALSE) << "null context";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    info.pCertContext = certificate.context;
    // The context is valid by now, so only the size can cause the refusal.
    info.dwSize = 8;
    SetLastError(0);
    EXPECT_EQ(CryptUIDlgViewCertificateW(&info, nullptr), FALSE) << "short structure";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Off the GUI thread no window can be made.
    info.dwSize = sizeof(info);
    // The async policy forces a new thread; a deferred task would run inside get() on the GUI
    // thread and open the viewer.
    auto offThread = std::async(std::launch::async, [&info] {
        SetLastError(0);
        const BOOL result = CryptUIDlgViewCertificateW(&info, nullptr);
        // Read on the thread that made the call, so the result holds even where the last error is
        // kept per thread.
        return std::make_pair(result, GetLastError());
    });
    const auto [result, error] = offThread.get();
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

} // namespace
} // namespace orvalen::plugin::cryptui
