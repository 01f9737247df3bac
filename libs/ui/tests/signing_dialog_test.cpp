/*
 * Drives the signing dialog from a JSON request to its reply: reading and rewriting the request,
 * gathering certificates from tokens and a personal store, showing documents with previews,
 * signing on another thread, and turning each ending into an exit code or an error code. Most
 * dialog cases build a real dialog from a request string and fake certificate sources, then turn
 * the Qt event loop with spinUntil or exec until background work has delivered. The reply is read
 * from a message object shared with the dialog. The edition is process-wide state, so the portal
 * dialog cases carry DISABLED_ names and run through passesAlone.
 */
#include "crypto/crypto_core/crypto_exception.h"
#include "dialog_testing.h"
#include "shared/base64.h"
#include "shared/exception.h"
#include "signing_testing.h"
#include "ui/certificate_loader.h"
#include "ui/certificate_texts.h"
#include "ui/civora_document_item_widget.h"
#include "ui/civora_visualization_dialog.h"
#include "ui/gui_registry.h"
#include "ui/orvalen_document_item_widget.h"
#include "ui/orvalen_visualization_dialog.h"
#include "ui/person_available.h"
#include "ui/pin_dialog.h"
#include "ui/show_visualization_dialog.h"
#include "ui/signing_request.h"
#include "ui/text_helpers.h"
#include "ui/text_wrap_label.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace orvalen::plugin::ui {
namespace {

using fixtures::CertificateFixtures;
using fixtures::Documents;
using fixtures::fileJson;
using fixtures::ListSources;
using fixtures::makeDevice;
using fixtures::makeMessage;
using CertificatePtr = boost::shared_ptr<crypto::ICertificate>;

class SigningDialog : public ::testing::Test
{
protected:
    // GoogleTest calls this before each test body, so the edition is set before the resources are
    // initialised and before a dialog is built.
    void SetUp() override
    {
        fixtures::useOwnEdition();
        initResources();
    }

    // `sources` is a bare pointer, so tests declare the ListSources before the dialog and it is
    // destroyed after it. `named` is the certificate the dialog works with when the request names
    // one: the JSON then holds just a token value such as "x", which is not a certificate.
    BaseVisualizationDialog::Params
    params(const std::string &data, ListSources *sources = nullptr, CertificatePtr named = {})
    {
        return fixtures::signingParams(data, sources, std::move(named));
    }
};

// ---- the request record -------------------------------------------------------------------

TEST(SigningRequestTest, ReadsWhatTheDialogNeedsAndRewritesOnlyCertificateAndProvider)
{
    // File "a" has only a path, "b" only inline content, and filesSignParams has an entry for "b"
    // alone, so both ways of giving a document and both sources of a signature type are covered.
    const std::string json =
        R"({"files":[{"id":"a","path":"/x/a.txt"},{"id":"b","name":"b.xml","content":"PGE+",)"
        R"("contentEncoding":"base64"}],"type":"attached","filesSignParams":[{"id":"b","type":"xmldsig"}],)"
        R"("provider":"Crypto","xml":{"referenceURI":"body","elementToSignXPath":"//x"},)"
        R"("timestamp":{"tsaUrl":"http://127.0.0.1:1/"}})";
    const SigningRequest request = parseSigningRequest(json);
    ASSERT_EQ(request.files.size(), 2u);
    EXPECT_EQ(request.files[0].path, "/x/a.txt");
    EXPECT_EQ(request.files[1].contentEncoding, "base64");
    // "a" has no entry in filesSignParams and takes the type of the request, "attached"; "b" has
    // one, and its "xmldsig" wins.
    EXPECT_EQ(request.signatureType(request.files[0]), "attached");
    EXPECT_EQ(request.signatureType(request.files[1]), "xmldsig");
    EXPECT_EQ(request.provider, "Crypto");
    EXPECT_EQ(request.xml.referenceURI, "body");
    EXPECT_EQ(request.xml.elementToSignXPath, "//x");
    EXPECT_TRUE(request.certificate.path.empty() && request.certificate.content.empty());

    FileInfo certificate;
    certificate.content = "TUlJ";
    const std::string rewritten = rewriteSigningRequest(json, certificate, "");
    rapidjson::Document document;
    document.Parse(rewritten.c_str());
    ASSERT_TRUE(document.IsObject());
    // RapidJSON asserts on a missing member instead of returning an empty value, so these lookups
    // also prove that "certificate", its "path" and "provider" are present in the rewritten text.
    EXPECT_STREQ(document["certificate"]["content"].GetString(), "TUlJ");
    EXPECT_STREQ(document["certificate"]["path"].GetString(), "");
    // An empty provider replaces "Crypto"; it does not mean "leave the old value".
    EXPECT_STREQ(document["provider"].GetString(), "");
    EXPECT_STREQ(document["timestamp"]["tsaUrl"].GetString(), "http://127.0.0.1:1/");
    EXPECT_EQ(document["files"].Size(), 2u);
}

TEST(SigningRequestTest, UnpairedSurrogatesAreReadAsReplacementCharacters)
{
    // A lone surrogate has no UTF-8 form: it reads as U+FFFD, as in the rest of the host, so
    // neither the dialog nor the request it rewrites holds bytes that are not UTF-8.
    const std::string json =
        R"({"files":[{"id":"a","name":"\ud800","path":"/x/a.txt"},{"id":"b","name":"\udc00x",)"
        R"("path":"/x/b.txt"},{"id":"c","name":"\ud83d\ude00","path":"/x/c.txt"}],"type":"attached"})";
    // The raw literals keep the backslashes, so the JSON parser meets the escapes, not the C++
    // compiler. The third name is a valid pair and must survive: 0x10000 + (0x3D << 10) + 0x200 =
    // U+1F600, which is F0 9F 98 80 in UTF-8.
    const SigningRequest request = parseSigningRequest(json);
    ASSERT_EQ(request.files.size(), 3u);
    EXPECT_EQ(request.files[0].name, "\xEF\xBF\xBD");
    EXPECT_EQ(request.files[1].name, "\xEF\xBF\xBDx");
    EXPECT_EQ(request.files[2].name, "\xF0\x9F\x98\x80");

    const std::string rewritten = rewriteSigningRequest(json, FileInfo{}, "");
    // A surrogate pushed through UTF-8 encoding unchecked would start with the byte ED (U+D800
    // would give ED A0 80). None of the valid characters here has that byte, so finding it would
    // mean a surrogate got through.
    EXPECT_EQ(rewritten.find("\xED"), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("\xEF\xBF\xBDx"), std::string::npos) << rewritten;
}

TEST(SigningRequestTest, BadRequestsAreApplicationErrors)
{
    // The inputs are empty text, a root that is no object, a cut-off object, and two members of
    // the wrong type. They share one code, so a caller cannot tell broken syntax from a wrong type
    // by it.
    for (const char *text : {"", "[]", "{", R"({"files":{}})", R"({"provider":3})"}) {
        SCOPED_TRACE(text);
        try {
            parseSigningRequest(text);
            // Records a failure without leaving the loop, so the remaining inputs are still tried.
            // An exception of another type is not caught below and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const exception::ApplicationException &e) {
            EXPECT_EQ(e.code().value(), 20001);
        }
    }
}

// ---- certificate texts and gathering ------------------------------------------------------

TEST(CertificateTextsTest, OwnerSerialAndValidity)
{
    // This suite does not use the SigningDialog fixture, so it has to choose the edition itself.
    fixtures::useOwnEdition();
    auto &certs = CertificateFixtures::instance();
    // The owner is marked up with div elements when there are two parts to show. A single part, as
    // for bob and carol, comes back as plain text.
    EXPECT_EQ(ownerText(certs.make("alice"), false),
              "<div style='margin-bottom: 4px;'>Alice Cert</div><div>Smith Alice</div>");
    EXPECT_EQ(ownerText(certs.make("bob"), false), "Jones Bob");
    EXPECT_EQ(ownerText(certs.make("carol"), false), "Carol Expired");
    const std::string longOwner = CertificateFixtures::longName() + " G";
    EXPECT_EQ(ownerText(certs.make("long"), false), longOwner);
    // With the second argument true, the text is cut after 64 characters and "..." is added, which
    // gives 67 characters at most.
    EXPECT_EQ(ownerText(certs.make("long"), true), longOwner.substr(0, 64) + "...");
    // A null certificate gives an empty text, so callers may ask before a certificate is chosen.
    EXPECT_EQ(ownerText(nullptr, true), "");
    EXPECT_EQ(serialText(certs.make("alice")), "0A0B0C");
    const std::string validity = validityText(certs.make("carol"), " - ");
    // Compares the shape and not the clock times: 16 characters for each moment and 3 for the
    // separator, 35 in all.
    EXPECT_EQ(validity.size(), std::string("dd.MM.yyyy hh:mm - dd.MM.yyyy hh:mm").size());
    EXPECT_NE(validity.find(".2020 "), std::string::npos);
}

TEST(CertificateLoaderTest, TokensFirstEachSerialOnceAndContainersRequired)
{
    fixtures::useOwnEdition();
    auto &certs = CertificateFixtures::instance();
    ListSources lists;
    const auto token = makeDevice("Rutoken ECP", "0001");
    lists.tokens.push_back({token, {certs.make("alice")}});
    // Of these four only bob gets through. Alice's serial has already come from the token, "long"
    // has no container name and carol has an empty one. Carol being expired plays no part, since
    // the filters below are left at their defaults.
    lists.personal = {certs.make("alice"),
                      certs.make("bob"),
                      certs.make("long", boost::none),
                      certs.make("carol", std::wstring())};
    // The loader reads this flag to learn that its result is no longer wanted. Zero means carry
    // on; ValidityFilterAndExpiredLine shows what a non-zero value does.
    const std::atomic<int> closed{0};
    const auto now = boost::posix_time::second_clock::universal_time();
    const auto entries = loadCertificates(lists.sources(), "", {}, closed, now);

    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(serialText(entries[0].certificate), "0A0B0C");
    EXPECT_EQ(entries[0].store, "Rutoken ECP");
    // A token entry's provider is the device's name and serial joined by a space. Choosing such an
    // entry writes this text into the request, as the signing case further down expects.
    EXPECT_EQ(entries[0].provider, "Rutoken ECP 0001");
    EXPECT_EQ(entries[0].device, token);
    // The card of a token entry carries its picture inline as a data URI, while the card of a
    // personal store entry has none.
    EXPECT_NE(entries[0].card.find("data:image/png;base64,"), std::string::npos);
    EXPECT_EQ(entries[1].store, "my");
    EXPECT_EQ(entries[1].container, "box");
    EXPECT_EQ(entries[1].card.find("data:image/png"), std::string::npos);
    EXPECT_NE(entries[1].tooltipText().find("store: my\n"), std::string::npos);
}

TEST(CertificateLoaderTest, ValidityFilterAndExpiredLine)
{
    fixtures::useOwnEdition();
    auto &certs = CertificateFixtures::instance();
    ListSources lists;
    lists.personal = {certs.make("carol"), certs.make("bob")};
    const std::atomic<int> closed{0};
    // A certificate made in this second starts at it, and validity is strict at both ends.
    const auto now =
        boost::posix_time::second_clock::universal_time() + boost::posix_time::seconds(2);

    // Without a filter the expired certificate stays in the list and is marked on its card
    // instead.
    const auto all = loadCertificates(lists.sources(), "", {}, closed, now);
    ASSERT_EQ(all.size(), 2u);
    for (const auto &entry : all) {
        // Carol's serial is "02" and bob's is "01", so the comparison ties the expired line to the
        // right entry without relying on the order of the list.
        const bool expired = serialText(entry.certificate) == "02";
        EXPECT_EQ(entry.card.find("Certificate has expired") != std::string::npos, expired);
        // rfind with position 0 is a prefix test. The search text begins with the captions run
        // together, which is why a search for "owner" marks both rows in the menu case below.
        EXPECT_EQ(entry.searchText.rfind("OwnerValidity", 0), 0u);
    }

    CertificateFilters filters;
    filters.validity = true;
    const auto valid = loadCertificates(lists.sources(), "", filters, closed, now);
    ASSERT_EQ(valid.size(), 1u);
    EXPECT_EQ(serialText(valid[0].certificate), "01");

    // notAfter equal to the load time is not valid: both ends are strict.
    const auto atEnd =
        loadCertificates(lists.sources(), "", filters, closed, certs.make("carol")->notAfter());
    // Bob, who was made just now, has not started at the moment carol ends, so the list may be
    // empty. The loop therefore checks just that carol is absent and assumes no count.
    for (const auto &entry : atEnd) {
        EXPECT_NE(serialText(entry.certificate), "02");
    }

    // A non-zero flag yields an empty list even though both certificates would pass without a
    // filter.
    const std::atomic<int> closing{1};
    EXPECT_TRUE(loadCertificates(lists.sources(), "", {}, closing, now).empty());
}

// ---- the dialog ---------------------------------------------------------------------------

TEST_F(SigningDialog, RequestWithoutCertificateLoadsTheMenuAndChoosingFillsTheCard)
{
    auto &certs = CertificateFixtures::instance();
    ListSources lists;
    lists.tokens.push_back({makeDevice("Rutoken ECP", "0001"), {certs.make("alice")}});
    lists.personal = {certs.make("bob")};
    OrvalenVisualizationDialog dialog(params(R"({"files":[],"type":"attached"})", &lists));

    auto *sign = dialog.findChild<QPushButton *>("signButton");
    ASSERT_NE(sign, nullptr);
    // Nothing is chosen yet, so there is nothing to sign with. The button is enabled further down,
    // once Return has chosen a row.
    EXPECT_FALSE(sign->isEnabled());
    // This button exists when the request leaves the choice to the user. With a named certificate
    // it is not created at all, as the next case shows.
    EXPECT_NE(dialog.findChild<QPushButton *>("changeCertificateButton"), nullptr);
    EXPECT_TRUE(dialog.findChild<QPushButton *>("chooseCertificateButton")->isEnabled());
    EXPECT_EQ(dialog.size(), QSize(680, 576));
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);

    // The load started while the dialog was built.
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.certificateEntries().size() == 2; }));
    // Entries being present does not prove that the load is over, so idleness is awaited as well
    // before the loads are counted.
    EXPECT_TRUE(fixtures::spinUntil([&] { return dialog.isIdle(); }));
    EXPECT_EQ(lists.loads.load(), 1);

    auto *list = dialog.findChild<QListWidget *>();
    QListWidget *menuList = nullptr;
    // The menu's list is found by its "qss" property among the widgets of the whole application,
    // so the lookup does not depend on which window owns the menu.
    for (auto *candidate : QApplication::allWidgets()) {
        if (auto *l = qobject_cast<QListWidget *>(candidate);
            l && l->property("qss") == "menuListWidget") {
            menuList = l;
        }
    }
    ASSERT_NE(menuList, nullptr);
    (void)list;
    // Token entries come first, so row 0 is alice from the token and row 1 is bob from the
    // personal store.
    ASSERT_EQ(menuList->count(), 2);
    EXPECT_TRUE(menuList->item(0)->data(Qt::UserRole).toString().contains("Alice"));

    // Searching marks rows; the captions are part of every row's search text.
    QMetaObject::invokeMethod(&dialog, "onCertificateFilterChanged", Q_ARG(QString, "owner"));
    // The menu shows search hits as selected rows, so the number of selected rows is the number of
    // hits.
    EXPECT_EQ(menuList->selectionModel()->selectedRows().size(), 2);
    // The owner is "Jones Bob", so this also shows that case is ignored.
    QMetaObject::invokeMethod(&dialog, "onCertificateFilterChanged", Q_ARG(QString, "jones"));
    EXPECT_EQ(menuList->selectionModel()->selectedRows().size(), 1);

    // A current row is no choice; Return on it from the search field is.
    auto *search = menuList->window()->findChild<QLineEdit *>("certificateSearch");
    ASSERT_NE(search, nullptr);
    // The keys go to the search field and still move the list. Two presses end on row 1, bob, the
    // last of the two rows, and the certificate stays unset until Return is pressed.
    QTest::keyClick(search, Qt::Key_Down);
    QTest::keyClick(search, Qt::Key_Down);
    EXPECT_FALSE(dialog.currentCertificate());
    QTest::keyClick(search, Qt::Key_Return);
    EXPECT_EQ(serialText(dialog.currentCertificate()), "01");
    EXPECT_TRUE(sign->isEnabled());
    auto labels = dialog.findChildren<TextWrapLabel *>();
    // Guards the indexing below. The owner label comes before the serial label among the dialog's
    // children.
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->fullText(), "Jones Bob");
    EXPECT_EQ(labels[1]->fullText(), "01");
}

TEST_F(SigningDialog, NamedCertificateNeedsNoLoadAndRowsFollowTheRequest)
{
    auto &certs = CertificateFixtures::instance();
    Documents documents;
    const std::string a = documents.write("a.txt", "hello text");
    // The upper-case extension is deliberate input: the title must keep "b.PDF", while the caption
    // below shows ".pdf".
    const std::string b = documents.write("b.PDF", "%PDF");
    const std::string c = documents.write("c", "plain");
    ListSources lists;
    // The request names a certificate, and filesSignParams has two entries for the same id "b" to
    // show which of them counts.
    OrvalenVisualizationDialog dialog(params(
        R"({"certificate":{"content":"x"},"type":"attached","filesSignParams":[{"id":"b","type":"detached"},{"id":"b","type":"xmldsig"}],"files":[)"
            + fileJson("a", a) + "," + fileJson("b", b) + "," + fileJson("c", c) + "]}",
        &lists,
        certs.make("alice")));
    EXPECT_TRUE(dialog.findChild<QPushButton *>("signButton")->isEnabled());
    EXPECT_EQ(dialog.findChild<QPushButton *>("changeCertificateButton"), nullptr);

    const auto rows = dialog.findChildren<OrvalenDocumentItemWidget *>();
    ASSERT_EQ(rows.size(), 3);
    // A row reaches page 1 when its document is ready. The rows get there independently, so the
    // test waits for the slowest before reading anything from them.
    ASSERT_TRUE(fixtures::spinUntil([&] {
        for (auto *row : rows) {
            if (row->currentIndex() != 1) {
                return false;
            }
        }
        return true;
    }));
    // The named certificate is enough to sign with, so the tokens and stores were never asked.
    EXPECT_EQ(lists.loads.load(), 0);
    std::map<std::string, OrvalenDocumentItemWidget *> byName;
    for (auto *row : rows) {
        byName[row->fileDescription().title] = row;
    }
    // Two rows with the same title would share one map entry. This count catches that before the
    // lookups below, where operator[] would insert a null pointer for a missing title.
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName["b.PDF"]->caption()->text().toStdString(),
              byName["b.PDF"]->fileDescription().typeText + " (.pdf) "
                  + byName["b.PDF"]->fileDescription().sizeText);
    // Without an extension the bracketed part disappears together with its space, leaving just the
    // type and the size.
    EXPECT_EQ(byName["c"]->caption()->text().toStdString(),
              byName["c"]->fileDescription().typeText + " "
                  + byName["c"]->fileDescription().sizeText);
    // A format that cannot be previewed does not fail the row: it still reaches page 1, with its
    // preview button disabled and the reason ("unsupported file format") in a tooltip.
    EXPECT_FALSE(byName["b.PDF"]->previewButton()->isEnabled());
    EXPECT_TRUE(byName["b.PDF"]
                    ->findChild<QLabel *>("attentionLabel")
                    ->toolTip()
                    .endsWith("Неподдерживаемый формат файла"));
    EXPECT_TRUE(byName["a.txt"]->findChild<QPushButton *>() != nullptr);
    // "Copy hash" shows with a chosen certificate.
    EXPECT_FALSE(byName["a.txt"]->copyHashAction()->isHidden());
    const auto typeName = [](OrvalenDocumentItemWidget *row) {
        return row->findChild<QLabel *>("signatureTypeLabel")->text().toStdString();
    };
    // The first of the two entries for "b" wins, so the type is "detached" and not "xmldsig".
    EXPECT_EQ(typeName(byName["b.PDF"]),
              GuiRegistry::instance().impl().signatureTypeName("detached"));
    EXPECT_EQ(typeName(byName["a.txt"]),
              GuiRegistry::instance().impl().signatureTypeName("attached"));
    // Not a single document: no preview opens by itself; ticking shows the text.
    EXPECT_FALSE(byName["a.txt"]->previewButton()->isChecked());
    byName["a.txt"]->previewButton()->click();
    EXPECT_EQ(byName["a.txt"]->textPreview()->toPlainText(), "hello text");
    // A document without an extension is previewed as text.
    ASSERT_TRUE(byName["c"]->previewButton()->isEnabled());
    byName["c"]->previewButton()->click();
    EXPECT_EQ(byName["c"]->textPreview()->toPlainText(), "plain");
}

TEST_F(SigningDialog, SingleDocumentPreviewOpensByItselfAndShowsUtf16AndPictures)
{
    Documents documents;
    // The explicit length of 10 is needed because the text contains zero bytes. Without it the
    // string would end after FF FE 'h', three bytes. FF FE is the byte order mark of little-endian
    // UTF-16.
    const std::string utf16("\xFF\xFEh\0i\0\r\0\n\0", 10);
    // An empty expected text marks the second case, where only the length of the preview is
    // compared.
    for (const auto &[name, bytes, text] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"u.txt", utf16, "hi\n"},
                                                                        {"w.txt", "caf\xE9", ""}}) {
        SCOPED_TRACE(name);
        const std::string path = documents.write(name, bytes);
        OrvalenVisualizationDialog dialog(params(R"({"files":[)" + fileJson("a", path) + "]}"));
        auto *row = dialog.findChild<OrvalenDocumentItemWidget *>();
        ASSERT_TRUE(fixtures::spinUntil([&] { return row->currentIndex() == 1; }));
        // With one document in the request the preview is already open; with three, in the case
        // above, it stays closed until it is clicked.
        EXPECT_TRUE(row->previewButton()->isChecked());
        if (!text.empty()) {
            EXPECT_TRUE(row->textPreview()->toPlainText().startsWith("hi"));
        } else {
            // A lone E9 byte is not valid UTF-8. Which character appears for it is left open, but
            // it must take exactly one place: c, a, f and one more make 4.
            EXPECT_EQ(row->textPreview()->toPlainText().size(), 4);
        }
    }
    QImage image(400, 10, QImage::Format_RGB32);
    image.fill(Qt::red);
    // Written empty just to obtain a path; image.save then fills the file. The upper-case
    // extension must still be recognised as a picture.
    const std::string png = documents.write("p.PNG", "");
    image.save(QString::fromStdString(png), "PNG");
    OrvalenVisualizationDialog dialog(params(R"({"files":[)" + fileJson("a", png) + "]}"));
    auto *row = dialog.findChild<OrvalenDocumentItemWidget *>();
    ASSERT_TRUE(fixtures::spinUntil([&] { return row->currentIndex() == 1; }));
    const QPixmap shown = row->imagePreview()->pixmap(Qt::ReturnByValue);
    ASSERT_FALSE(shown.isNull());
    // The picture is 400 pixels wide and is scaled down to 325, the width a row offers.
    EXPECT_EQ(shown.width(), 325);
}

/// A PNG whose header declares `width` x `height` and whose data is a few stray bytes.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height)
{
    // PNG stores its integers with the highest byte first. For 20000, which is 0x4E20, this gives
    // 00 00 4E 20.
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24),
                           static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // A chunk is its length, its kind, its data and a checksum. The length counts the data alone,
    // while the checksum covers kind and data. The checksum has to be right, or a decoder could
    // reject the header as damaged before looking at the declared size.
    const auto chunk = [&](const std::string &kind, const std::string &data) {
        const std::string body = kind + data;
        std::uint32_t crc = 0xFFFFFFFFu;
        for (const unsigned char byte : body) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) {
                // One bit of a CRC-32. 0u - (crc & 1u) is either 0 or 0xFFFFFFFF, so the constant
                // is mixed in only when the bit shifted out was 1, without a branch.
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
            }
        }
        crc ^= 0xFFFFFFFFu;
        return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
    };
    // The strings with embedded zeros need their explicit lengths, or they would be cut at the
    // first zero and the chunk lengths would change with them.
    return std::string("\x89PNG\r\n\x1a\n", 8)
           + chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5))
           + chunk("IDAT", std::string("\x78\x9c\x63\x60\0\0\0\x02\0\x01", 10)) + chunk("IEND", "");
}

TEST_F(SigningDialog, PicturesAreCheckedByTheirHeaderAndDecodedAtRowWidth)
{
    Documents documents;
    const std::string huge = documents.write("huge.png", pngHeaderOnly(20000, 20000));
    // The file has 8 + 25 + 22 + 12 = 67 bytes, yet its picture would need 20000 x 20000 x 4
    // bytes, about 1.6 GB, at 32 bits per pixel. The limit confirms that the file really is tiny,
    // so its size on disk gives no hint of that.
    ASSERT_LT(boost::filesystem::file_size(huge), 120u);
    QImage large(4000, 3000, QImage::Format_RGB32);
    large.fill(Qt::darkCyan);
    const std::string big = documents.write("big.png", "");
    ASSERT_TRUE(large.save(QString::fromStdString(big), "PNG"));

    struct Case
    {
        std::string path;
        int width; // 0: nothing shown
    };

    // The huge picture must be refused, and the 4000 x 3000 one must come out at the row width of
    // 325.
    for (const Case &c : {Case{huge, 0}, Case{big, 325}}) {
        SCOPED_TRACE(c.path);
        OrvalenVisualizationDialog dialog(params(R"({"files":[)" + fileJson("a", c.path) + "]}"));
        auto *row = dialog.findChild<OrvalenDocumentItemWidget *>();
        // A refused picture is no error of the document: the row still becomes ready and its
        // preview still opens, just with nothing in it.
        ASSERT_TRUE(fixtures::spinUntil([&] { return row->currentIndex() == 1; }));
        ASSERT_TRUE(row->previewButton()->isChecked());
        const QPixmap shown = row->imagePreview()->pixmap(Qt::ReturnByValue);
        EXPECT_EQ(shown.isNull() ? 0 : shown.width(), c.width);
    }
}

TEST_F(SigningDialog, APinDialogOpenedOverItIsItsModalChild)
{
    OrvalenVisualizationDialog dialog(params(R"({"files":[]})"));
    // PinDialog is given no parent, so it has to find one itself. The dialog is therefore shown,
    // activated and awaited as the active window before the PIN dialog is built.
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.isActiveWindow(); }));
    fixtures::TestSession session;
    auto handle = std::make_shared<fixtures::FakeHandle>();
    handle->owner = session.session;
    PinDialog pin(handle);
    EXPECT_EQ(pin.parentWidget(), &dialog);
    EXPECT_EQ(pin.windowModality(), Qt::WindowModal);
}

TEST_F(SigningDialog, AMissingDocumentEndsTheDialogAcceptedWithItsError)
{
    Documents documents;
    auto p = params(R"({"files":[)" + fileJson("a", documents.missing()) + "]}");
    // The pointer is shared with the dialog, so what the dialog writes as its answer can be read
    // here after exec has returned.
    const auto message = p.message;
    OrvalenVisualizationDialog dialog(p);
    // Exit code 1 means that the message holds an answer, and an error counts as one. Code 0 is
    // kept for a cancelled dialog. No button is pressed here: the unreadable document ends the
    // dialog by itself.
    EXPECT_EQ(dialog.exec(), 1);
    EXPECT_EQ(message->code, "20009");
    EXPECT_FALSE(message->error.empty());
    EXPECT_TRUE(message->method.result.empty());
}

TEST(DocumentLocateTest, ElementsByNameAndById)
{
    using Row = DocumentItemWidget;
    const QString nested = "<r><a>1<a>2</a>3</a></r>";
    // The third argument counts start tags from 1, and the range covers the content without the
    // tags, end excluded. The first "a" opens at 3, so its content is [6, 16). The inner end tag
    // at 11 closes the inner element and must not end the outer one.
    const auto inner = Row::locateElementByName(nested, "a", 1, 0, nested.size());
    ASSERT_TRUE(inner.found);
    EXPECT_EQ(nested.mid(inner.start, inner.end - inner.start), "1<a>2</a>3");
    // The second start tag is the nested one, and its content is the single character at [10, 11).
    const auto second = Row::locateElementByName(nested, "a", 2, 0, nested.size());
    ASSERT_TRUE(second.found);
    EXPECT_EQ(nested.mid(second.start, second.end - second.start), "2");
    EXPECT_FALSE(Row::locateElementByName(nested, "a", 3, 0, nested.size()).found);
    EXPECT_FALSE(Row::locateElementByName(nested, "b", 1, 0, nested.size()).found);
    const QString empties = "<x><a><b/></a></x>";
    // A self-closing child is part of the content, giving [6, 10).
    const auto withEmpty = Row::locateElementByName(empties, "a", 1, 0, empties.size());
    ASSERT_TRUE(withEmpty.found);
    EXPECT_EQ(empties.mid(withEmpty.start, withEmpty.end - withEmpty.start), "<b/>");

    const QString soap = "<s:Envelope><s:Body ID=\"body\" x=\"1\"><p>v</p></s:Body></s:Envelope>";
    // The attribute is spelled "ID" here and "Id" in the preview case below; both are found.
    const auto body = Row::locateElementById(soap, "body");
    ASSERT_TRUE(body.found);
    EXPECT_EQ(soap.mid(body.start, body.end - body.start), "<p>v</p>");
    const QString prefixed = "<s:Body wsu:Id=\"body\"><p/></s:Body>";
    // An attribute with a namespace prefix does not count as the id, even though its local name
    // and its value fit.
    EXPECT_FALSE(Row::locateElementById(prefixed, "body").found);
    // A value from the request is text, not a pattern.
    EXPECT_FALSE(Row::locateElementById(soap, "b.dy").found);
    // As a pattern "b.dy" would match "body", and "(" would not even compile. Taken as plain text,
    // neither occurs as an id.
    EXPECT_FALSE(Row::locateElementById(soap, "(").found);
}

TEST_F(SigningDialog, XmlPreviewHighlightsTheSignedElement)
{
    Documents documents;
    const std::string path = documents.write(
        "m.xml", "<s:Envelope>\n<s:Body Id=\"body\">\n<p>signed</p>\n</s:Body>\n</s:Envelope>");
    OrvalenVisualizationDialog dialog(
        params(R"({"xml":{"referenceURI":"body"},"files":[)" + fileJson("a", path) + "]}"));
    auto *row = dialog.findChild<OrvalenDocumentItemWidget *>();
    ASSERT_TRUE(fixtures::spinUntil([&] { return row->currentIndex() == 1; }));
    ASSERT_TRUE(row->previewButton()->isChecked());
    QTextDocument *document = row->textPreview()->document();
    const QString text = document->toPlainText();
    const int inside = text.indexOf("signed");
    const int outside = text.indexOf("Envelope");
    QTextCursor cursor(document);
    // QTextCursor::charFormat describes the character before the cursor, so the position is moved
    // one past the first letter of the word.
    cursor.setPosition(inside + 1);
    EXPECT_EQ(cursor.charFormat().background().color(), QColor("#32A1FD"));
    cursor.setPosition(outside + 1);
    EXPECT_NE(cursor.charFormat().background().color(), QColor("#32A1FD"));
}

// One way of arriving at a chosen certificate. With fromMenu the request names none and `row` is
// picked from the menu; otherwise the request names it and `row` is not used.
struct SignCase
{
    const char *name;
    bool fromMenu;
    int row; // menu row chosen
    const char *expectedProvider;
};

TEST_F(SigningDialog, SigningSendsTheChosenCertificateAndProviderAndEndsAcceptedWithTheReply)
{
    auto &certs = CertificateFixtures::instance();
    // The request asks for provider "Crypto" in each case. A token entry replaces it with the
    // device, a personal store entry clears it, and a certificate named by the request leaves it
    // alone.
    const SignCase cases[] = {
        {"token entry", true, 0, "Rutoken ECP 0001"},
        {"personal store entry", true, 1, ""},
        {"certificate of the request", false, -1, "Crypto"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ListSources lists;
        lists.tokens.push_back({makeDevice("Rutoken ECP", "0001"), {certs.make("alice")}});
        lists.personal = {certs.make("bob")};
        auto p = params(c.fromMenu
                            ? R"({"files":[],"provider":"Crypto"})"
                            : R"({"files":[],"provider":"Crypto","certificate":{"path":"/c.pem"}})",
                        &lists,
                        c.fromMenu ? CertificatePtr() : certs.make("bob"));

        // What the job saw, written before it ends and read once the dialog has ended.
        struct Seen
        {
            std::string data;
            std::thread::id thread;
        };

        // Held by shared pointer and captured by value, so the job owns its share of the record
        // for as long as it may write to it.
        const auto seen = std::make_shared<Seen>();
        // The job's answer depends on this flag, so finding {"signatures":[]} in the reply proves
        // that the flag reached the job.
        p.signatureV2 = true;
        p.sign = [seen](const boost::weak_ptr<Session> &,
                        const boost::shared_ptr<format::Message> &m,
                        bool v2) {
            seen->data = m->method.data;
            seen->thread = std::this_thread::get_id();
            return std::string(v2 ? R"({"signatures":[]})" : "[]");
        };
        const auto message = p.message;
        OrvalenVisualizationDialog dialog(p);
        if (c.fromMenu) {
            ASSERT_TRUE(fixtures::spinUntil(
                [&] { return dialog.certificateEntries().size() == 2 && dialog.isIdle(); }));
            // The slot is called by name with the row number, in place of a mouse click in the
            // menu. That is why the entries had to be loaded first.
            QMetaObject::invokeMethod(
                &dialog, "onCertificateMenuTriggered", Q_ARG(size_t, static_cast<size_t>(c.row)));
        }
        // Taken before signing, so that the certificate in the sent request can be compared with
        // the one the dialog showed as chosen.
        const CertificatePtr chosen = dialog.currentCertificate();
        ASSERT_TRUE(chosen);
        // exec blocks the test body, so the click is queued first and runs once the event loop of
        // exec is turning.
        QTimer::singleShot(
            0, &dialog, [&] { dialog.findChild<QPushButton *>("signButton")->click(); });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(dialog.exec(), 1);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // At least the two seconds the signed state is shown; the upper bound leaves room for load.
        EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
        EXPECT_LT(elapsed, std::chrono::seconds(20));
        // Signing must not run on the GUI thread, which has to keep the window alive meanwhile.
        EXPECT_NE(seen->thread, std::this_thread::get_id());
        const std::string &seenData = seen->data;
        EXPECT_EQ(message->method.result, R"({"signatures":[]})");
        EXPECT_TRUE(message->error.empty());
        rapidjson::Document sent;
        sent.Parse(seenData.c_str());
        ASSERT_TRUE(sent.IsObject());
        EXPECT_STREQ(sent["provider"].GetString(), c.expectedProvider);
        EXPECT_EQ(std::string(sent["certificate"]["content"].GetString()),
                  base64::encode(chosen->encoded()));
        // The third case's request had the path "/c.pem". It is emptied, so the certificate is
        // given by its content alone and the two cannot disagree.
        EXPECT_STREQ(sent["certificate"]["path"].GetString(), "");
        // The request is rewritten in the shared message itself, so what the job saw is also what
        // the message still holds afterwards.
        EXPECT_EQ(message->method.data, seenData);
    }
}

TEST_F(SigningDialog, AFailedSigningEndsAcceptedAtOnceWithTheErrorFields)
{
    auto &certs = CertificateFixtures::instance();

    struct Case
    {
        const char *name;
        // Called inside the signing job, so the exception starts on the job's thread and has to be
        // carried back to the dialog.
        std::function<void()> raise;
        const char *code;
        // Null means that the wording is left open and only has to be non-empty.
        const char *error;
    };

    // An exception of the program keeps its own code, here 30019. A foreign one is reported under
    // the general code 20001 with its what() text as the error.
    const Case cases[] = {
        {"system exception",
         [] { BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30019)); },
         "30019",
         nullptr},
        {"foreign exception",
         [] { throw std::runtime_error("engine broke"); },
         "20001",
         "engine broke"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto p =
            params(R"({"files":[],"certificate":{"content":"x"}})", nullptr, certs.make("alice"));
        // Capturing `c` by reference works because it refers to an element of `cases`, which
        // outlives the dialog and the job that exec waits for.
        p.sign = [&c](const boost::weak_ptr<Session> &,
                      const boost::shared_ptr<format::Message> &,
                      bool) -> std::string {
            c.raise();
            return "unreached";
        };
        const auto message = p.message;
        OrvalenVisualizationDialog dialog(p);
        QTimer::singleShot(
            0, &dialog, [&] { dialog.findChild<QPushButton *>("signButton")->click(); });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(dialog.exec(), 1);
        // At once: the signed state, which is shown for two seconds, never came.
        EXPECT_EQ(dialog.findChild<QWidget *>("signedOverlay"), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(message->code, c.code);
        EXPECT_FALSE(message->errorMessage.empty());
        // The message meant for display must contain the code as text, besides the separate code
        // field.
        EXPECT_NE(message->errorMessage.find(c.code), std::string::npos);
        if (c.error) {
            EXPECT_EQ(message->error, c.error);
        } else {
            EXPECT_FALSE(message->error.empty());
        }
        EXPECT_TRUE(message->method.result.empty());
    }
}

TEST_F(SigningDialog, OwnEditionCannotBeClosedWhileSigningButClosesWithZeroOtherwise)
{
    auto &certs = CertificateFixtures::instance();
    {
        OrvalenVisualizationDialog dialog(params(R"({"files":[]})"));
        // Waits for the certificate load that the missing certificate sets off, so the close meets
        // a dialog with nothing running.
        ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.isIdle(); }));
        QTimer::singleShot(0, &dialog, [&] { dialog.close(); });
        EXPECT_EQ(dialog.exec(), 0);
    }
    auto p = params(R"({"files":[],"certificate":{"content":"x"}})", nullptr, certs.make("alice"));
    const auto release = std::make_shared<std::atomic<bool>>(false);
    p.sign = fixtures::signWhenReleased(release);
    OrvalenVisualizationDialog dialog(p);
    bool closeRefused = false;
    // The order matters. The click starts a job that stays blocked until `release` is set, so the
    // checks on the disabled button and the refused close run while signing is surely in progress.
    // Setting the flag last lets exec come to its end.
    QTimer::singleShot(0, &dialog, [&] {
        dialog.findChild<QPushButton *>("signButton")->click();
        EXPECT_FALSE(dialog.findChild<QPushButton *>("cancelButton")->isEnabled());
        // Sent by hand so that the event can still be inspected after delivery: a refused close
        // leaves it not accepted and the dialog visible.
        QCloseEvent event;
        QApplication::sendEvent(&dialog, &event);
        closeRefused = !event.isAccepted() && dialog.isVisible();
        *release = true;
    });
    EXPECT_EQ(dialog.exec(), 1);
    EXPECT_TRUE(closeRefused);
    EXPECT_EQ(p.message->method.result, "[]");
}

TEST_F(SigningDialog, CancelAsksAndOnlyYesEndsTheDialog)
{
    OrvalenVisualizationDialog dialog(params(R"({"files":[]})"));
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog.isIdle(); }));
    int asked = 0;
    QMessageBox::StandardButton answer = QMessageBox::No;
    QTimer timer;
    timer.setInterval(20);
    // The test body is blocked inside exec, so a repeating timer looks for the question box and
    // answers it: No the first time, Yes the second.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (auto *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (box && box->isVisible()) {
                ++asked;
                EXPECT_EQ(box->text(), "Отменить подписание файлов?");
                EXPECT_EQ(box->property("qss"), "cancelMessageBox");
                box->button(answer)->click();
                if (answer == QMessageBox::No) {
                    answer = QMessageBox::Yes;
                    // The second attempt is put off by 50 ms so that the first question can close.
                    // The button must be enabled again by then, as No returns the dialog to its
                    // former state.
                    QTimer::singleShot(50, &dialog, [&] {
                        EXPECT_TRUE(dialog.findChild<QPushButton *>("cancelButton")->isEnabled());
                        dialog.findChild<QPushButton *>("cancelButton")->click();
                    });
                }
                // Answering a box may destroy widgets, and the list being walked is a copy that
                // could then hold stale pointers, so the walk stops here.
                return;
            }
        }
    });
    timer.start();
    QTimer::singleShot(
        0, &dialog, [&] { dialog.findChild<QPushButton *>("cancelButton")->click(); });
    EXPECT_EQ(dialog.exec(), 0);
    // One question answered No and one answered Yes: the first left the dialog open, or there
    // could not have been a second.
    EXPECT_EQ(asked, 2);
}

// ---- opening the dialog -------------------------------------------------------------------

struct RunOutcome
{
    // True only if the call came back without an exception.
    bool returned = false;
    // The code of the program's own exception, -1 for an exception of another type, or 0 if there
    // was none.
    int code = 0;
};

// Calls showVisualizationDialog from a second thread while the calling thread turns the event
// loop. Widgets belong to the GUI thread, so the dialog has to be built and run over here while
// the worker waits for its outcome.
RunOutcome runFromWorker(const boost::shared_ptr<format::Message> &message)
{
    RunOutcome outcome;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            showVisualizationDialog({}, message, false, {});
            outcome.returned = true;
        } catch (const exception::Exception &e) {
            outcome.code = e.code().value();
        } catch (...) {
            // An exception that leaves a thread's function ends the whole process, so everything
            // is caught and turned into a value.
            outcome.code = -1;
        }
        // Set after `outcome` has been written. The join below then makes those plain fields
        // readable in this thread.
        done = true;
    });
    fixtures::spinUntil([&] { return done.load(); });
    worker.join();
    return outcome;
}

TEST_F(SigningDialog, HeadlessAnswerIsCancelledWithoutAWindow)
{
    ::setenv(headlessVariable, "1", 1);
    int shown = 0;
    QTimer timer;
    // If a window did appear, it would be counted and closed, so the case would fail on its count
    // and not sit waiting for someone to answer.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (auto *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<BaseVisualizationDialog *>(widget) && widget->isVisible()) {
                ++shown;
                widget->close();
            }
        }
    });
    timer.start(10);
    const RunOutcome outcome = runFromWorker(makeMessage(R"({"files":[]})"));
    ::unsetenv(headlessVariable);
    EXPECT_FALSE(outcome.returned);
    // The same code that closing the dialog gives in the next case: a caller sees a headless run
    // as a cancelled one.
    EXPECT_EQ(outcome.code, 20003);
    EXPECT_EQ(shown, 0);
}

TEST_F(SigningDialog, RunnerRaisesCancelledOnCloseAndPassesBuildErrorsOn)
{
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (auto *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<BaseVisualizationDialog *>(widget);
            // Closes the dialog only when it is idle, so the certificate load started during its
            // construction is already over.
            if (dialog && dialog->isVisible() && dialog->isIdle()) {
                EXPECT_NE(qobject_cast<OrvalenVisualizationDialog *>(dialog), nullptr);
                EXPECT_EQ(dialog->windowTitle().toStdString(),
                          GuiRegistry::instance().impl().productName());
                dialog->close();
            }
        }
    });
    timer.start(20);
    // The dialog ends with 0 when it is closed, and the call turns that into the exception with
    // code 20003; it does not return quietly.
    const RunOutcome closed = runFromWorker(makeMessage(R"({"files":[]})"));
    EXPECT_FALSE(closed.returned);
    EXPECT_EQ(closed.code, 20003);

    // The request is parsed while the dialog is being built. The error 20001, the same as in
    // BadRequestsAreApplicationErrors, must reach the worker although it arises on the other
    // thread.
    const RunOutcome broken = runFromWorker(makeMessage("not json"));
    EXPECT_FALSE(broken.returned);
    EXPECT_EQ(broken.code, 20001);

    const auto p = visualizationParams({}, makeMessage("{}"), true, {});
    EXPECT_EQ(p.logoPath.toStdString(), GuiRegistry::instance().resourcePath("logo_32x32.png"));
    EXPECT_EQ(p.certificateIconPath.toStdString(),
              GuiRegistry::instance().resourcePath("certificate_32x32.png"));
    EXPECT_TRUE(p.signatureV2);
}

// ---- the portal edition, in a process of its own ------------------------------------------

TEST(CivoraSigningDialogTest, FileTypeIcons)
{
    EXPECT_EQ(CivoraDocumentItemWidget::fileTypeIcons().size(), 50u);
    // The lookup ignores case, several extensions may share a picture, and an unknown or empty
    // extension falls back to the same default picture.
    EXPECT_EQ(CivoraDocumentItemWidget::fileTypeIcon(".PDF"), ":/file_extension/pdf.png");
    EXPECT_EQ(CivoraDocumentItemWidget::fileTypeIcon(".docx"), ":/file_extension/doc.png");
    EXPECT_EQ(CivoraDocumentItemWidget::fileTypeIcon(".weird"), ":/file_extension/unw.png");
    EXPECT_EQ(CivoraDocumentItemWidget::fileTypeIcon(""), ":/file_extension/unw.png");
    EXPECT_EQ(CivoraDocumentItemWidget::fileTypeIcon(".sgn"), ":/file_extension/xml+sig.png");
}

TEST(CivoraSigningDialogTest, TokenFailureReasons)
{
    // Throws and catches the value at once to get an exception_ptr. Going through
    // BOOST_THROW_EXCEPTION gives the stored exception the same wrapped type that a real throw in
    // the program has.
    const auto raised = [](auto error) {
        try {
            BOOST_THROW_EXCEPTION(error);
        } catch (...) {
            return std::current_exception();
        }
    };
    EXPECT_TRUE(CivoraVisualizationDialog::tokenFailureReason(
                    raised(crypto::exception::CryptoException(30019)))
                    .startsWith("нет сертификата"));
    EXPECT_TRUE(CivoraVisualizationDialog::tokenFailureReason(
                    raised(crypto::exception::CryptoException(30001)))
                    .startsWith("нет ключа"));
    // Other codes and foreign exceptions give an empty reason. Only 30019 (no certificate) and
    // 30001 (no key) are explained here.
    EXPECT_TRUE(CivoraVisualizationDialog::tokenFailureReason(
                    raised(crypto::exception::CryptoException(30014)))
                    .isEmpty());
    EXPECT_TRUE(CivoraVisualizationDialog::tokenFailureReason(
                    std::make_exception_ptr(std::runtime_error("x")))
                    .isEmpty());
}

TEST(CivoraSigningDialogTest, DISABLED_PortalDialog)
{
    // The edition is written before the resources are initialised and before
    // createVisualizationDialog picks the class of dialog from it.
    fixtures::writeEdition("civora.plugin");
    initResources();
    Documents documents;
    const std::string path = documents.write("a-rather-long-document-name-for-the-header-"
                                             "button-which-is-elided-in-its-middle.txt",
                                             "text");
    BaseVisualizationDialog::Params p;
    p.message = makeMessage(R"({"files":[)" + fileJson("a", path) + "]}");
    // Shared with the lambda below, so the empty lists live as long as something can still ask for
    // them.
    const auto empty = std::make_shared<ListSources>();
    p.sources = [empty] { return empty->sources(); };
    const auto dialog = createVisualizationDialog(p);
    ASSERT_NE(qobject_cast<CivoraVisualizationDialog *>(dialog.data()), nullptr);
    // In this edition the button is disabled right after construction, while the other edition has
    // it enabled at that point.
    EXPECT_FALSE(dialog->findChild<QPushButton *>("chooseCertificateButton")->isEnabled());
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
    auto *row = dialog->findChild<CivoraDocumentItemWidget *>();
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(fixtures::spinUntil([&] { return row->currentIndex() == 1; }));
    EXPECT_EQ(row->fileSize()->text().toStdString(), row->fileDescription().sizeText);
    const QString header = row->header()->text();
    EXPECT_TRUE(header.startsWith("a-rather"));
    // The title ends in "middle.txt", so the header drops the extension. U+2026 is the ellipsis
    // that replaces the cut-out middle; the beginning and the end of the name stay readable.
    EXPECT_TRUE(header.endsWith("middle"));
    EXPECT_TRUE(header.contains(QChar(0x2026)));
    // The name as it is, not read as markup.
    EXPECT_EQ(row->toolTip(), plainToolTip(QString::fromStdString(row->fileDescription().title)));
    EXPECT_TRUE(row->previewButton()->isChecked());
    EXPECT_EQ(validityText(CertificateFixtures::instance().make("bob")).find(" -\n")
                  != std::string::npos,
              true);
    ASSERT_TRUE(fixtures::spinUntil([&] { return dialog->isIdle(); }));
}

TEST(CivoraSigningDialogTest, DISABLED_PortalCancelWhileSigningWaitsForTheJobAndRejects)
{
    fixtures::writeEdition("civora.plugin");
    initResources();
    BaseVisualizationDialog::Params p;
    p.message = makeMessage(R"({"files":[],"certificate":{"content":"x"}})");
    const auto empty = std::make_shared<ListSources>();
    p.sources = [empty] { return empty->sources(); };
    const auto named = CertificateFixtures::instance().make("alice");
    // Returns the prepared certificate whatever the request says, so the "x" in the JSON is never
    // read as a certificate.
    p.lookup = [named](const boost::weak_ptr<Session> &, const FileInfo &, const std::string &) {
        return named;
    };

    // `release` is set by the GUI thread and read by the job, `finished` the other way round. Both
    // are atomic because the threads share them without a lock.
    struct Job
    {
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
    };

    const auto job = std::make_shared<Job>();
    p.sign =
        [job](const boost::weak_ptr<Session> &, const boost::shared_ptr<format::Message> &, bool) {
            while (!job->release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Set after the release has been seen, so finding it true once exec has returned
            // proves that the dialog waited for the job.
            job->finished = true;
            return std::string("[]");
        };
    const auto dialog = createVisualizationDialog(p);
    bool hiddenWhileWaiting = false;
    bool returnedBeforeTheJob = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (auto *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (box && box->isVisible()) {
                box->button(QMessageBox::Yes)->click();
                // The job is still held for these 300 ms, so the dialog must already be hidden
                // while it waits. Releasing the job afterwards is what allows exec to return.
                QTimer::singleShot(300, [&] {
                    hiddenWhileWaiting = !dialog->isVisible();
                    job->release = true;
                });
            }
        }
    });
    timer.start(20);
    QTimer::singleShot(0, dialog.data(), [&] {
        dialog->findChild<QPushButton *>("signButton")->click();
        // The portal edition can be cancelled while signing.
        auto *cancel = dialog->findChild<QPushButton *>("cancelButton");
        EXPECT_TRUE(cancel->isEnabled());
        // The question is answered by the polling timer while this call is still under way, so the
        // dialog is already hidden when the click returns.
        cancel->click();
        // No waiting loop inside the slot: it returns while the job still runs.
        returnedBeforeTheJob = !job->finished.load() && !dialog->isVisible();
    });
    EXPECT_EQ(dialog->exec(), 0);
    EXPECT_TRUE(hiddenWhileWaiting);
    EXPECT_TRUE(returnedBeforeTheJob);
    EXPECT_TRUE(job->finished.load());
    // The job did return "[]", but after a cancel that result is dropped and the message stays
    // without one.
    EXPECT_TRUE(p.message->method.result.empty());
}

TEST(CivoraSigningDialogTest, PortalEditionRunsAlone)
{
    // GoogleTest skips tests with a DISABLED_ name in a normal run, so the portal cases count only
    // through these calls. The strings must match the suite and test names exactly, so a renamed
    // test has to be renamed here too.
    EXPECT_TRUE(fixtures::passesAlone("CivoraSigningDialogTest.DISABLED_PortalDialog"));
    EXPECT_TRUE(fixtures::passesAlone(
        "CivoraSigningDialogTest.DISABLED_PortalCancelWhileSigningWaitsForTheJobAndRejects"));
}

} // namespace
} // namespace orvalen::plugin::ui
