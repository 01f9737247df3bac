// The host's translation step: the translation the build ships, in a folder only its owner may
// change, turns the tray's and the About box's texts Russian; a missing file, one that others
// could have placed or changed, and one that is no translation of this program are refused
// with their reason and "load translator file failed", and the texts stay English.
#include "src/translation.h"

#include "src/about_dialog.h"
#include "src/system_tray.h"
#include "testing/severity_log.h"
#include "testing/trusted_folder.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPushButton>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvalen::plugin;
namespace support = orvalen::plugin::testing;
namespace fs = boost::filesystem;

namespace {

// Tests work on copies of this file, so the modes, sizes and links they change leave the build's
// own output as it was.
const fs::path shipped = fs::path(PLUGIN_BIN_DIR) / "localization.qm";

// Gives a path the form it has in the log, where Boost prints paths in double quotes.
std::string quoted(const fs::path &path)
{
    return "\"" + path.string() + "\"";
}

/// The tray menu's actions in both editions and the About box's button, as a person reads
/// them.
std::vector<std::string> trayTexts()
{
    // Tray and box are built anew on each call, so the texts come from the translator installed at
    // that moment, not from an earlier call.
    std::vector<std::string> texts;
    for (const TrayEdition &edition :
         {TrayEdition{"OrvalenPlugin", "orvalen.plugin", ":/orvalen_plugin/"},
          TrayEdition{"Циворплагин", "civora.plugin", ":/civora_plugin/"}}) {
        SystemTray tray(edition);
        tray.setupMenu();
        for (const QAction *action : tray.trayMenu().actions()) {
            // A separator has no text to read and would add an empty entry that the expected lists
            // do not have.
            if (!action->isSeparator()) {
                texts.push_back(action->text().toStdString());
            }
        }
    }
    AboutDialog about({"OrvalenPlugin", "", "", ""});
    for (const auto *button : about.findChild<QDialogButtonBox *>()->buttons()) {
        texts.push_back(button->text().toStdString());
    }
    return texts;
}

// In the order trayTexts() gathers them: the menu texts of both editions, then the button of the
// About box. Both lists must change together with the menus.
const std::vector<std::string> english = {"About", "Exit", "Exit", "Close"};
const std::vector<std::string> russian = {"О программе", "Выход", "Выход", "Закрыть"};

// Gives each test a program folder of its own, with `file` naming the place of the translation in
// it. Nothing is there until the test puts it there.
class HostTranslation : public ::testing::Test
{
public:
    void SetUp() override
    {
        folder = trusted.path() / "program";
        // The mode is set explicitly afterwards because the umask shapes what is created here:
        // with 0002 the folder would be 0775, and group write access alone gets a file refused.
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        file = folder / "localization.qm";
    }

    /// A translation file of another program, made by lrelease.
    void writeOthersTranslation() const
    {
        const fs::path source = trusted.path() / "other_ru.ts";
        // The stream is a temporary, closed at the end of this statement, so the source is
        // complete on disk before lrelease reads it.
        std::ofstream(source.string())
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
               "<TS version=\"2.1\" language=\"ru_RU\"><context><name>Other</name><message>"
               "<source>Quit</source><translation>Выйти</translation></message></context></TS>\n";
        const std::string command = std::string(LRELEASE) + " -silent '" + source.string()
                                    + "' -qm '" + file.string() + "'";
        // A failed assertion returns from this helper only, which is why it returns void; the
        // calling test goes on with the failure recorded.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ::chmod(file.c_str(), 0644);
    }

    // Parent of the program folder. Translation sources and link targets are put here, beside
    // `folder`, so that they stay out of the folder under test.
    const TrustedFolder trusted;
    fs::path folder;
    fs::path file;
};

TEST_F(HostTranslation, TheShippedFileTurnsTheTextsRussianWhileItIsInstalled)
{
    ASSERT_TRUE(fs::exists(shipped));
    fs::copy_file(shipped, file);
    ::chmod(file.c_str(), 0644);
    {
        // Held by pointer so that the log is captured during construction only, while the
        // translation lives on to the end of the outer block.
        std::unique_ptr<Translation> translation;
        {
            support::SeverityLog log;
            translation = std::make_unique<Translation>(file);
            EXPECT_EQ(log.text(), "");
        }
        EXPECT_TRUE(translation->installed());
        EXPECT_EQ(trayTexts(), russian);
        // This is the text the constructor itself probes for, looked up here through the
        // application instead of the translator.
        EXPECT_EQ(QCoreApplication::translate("QObject", "Sign files").toStdString(),
                  "Подписать файлы");
        // This source text is already Russian and must come back unchanged; translate() also
        // returns the source text when no entry is found.
        EXPECT_EQ(QCoreApplication::translate("FileInfo", "Файл").toStdString(), "Файл");
    }
    // The translation is gone with the block above: a QTranslator removes itself from the
    // application when destroyed, so newly built texts are English again.
    EXPECT_EQ(trayTexts(), english);
}

TEST_F(HostTranslation, FilesThatAreRefusedLeaveTheTextsEnglish)
{
    // One way to be refused: `make` brings about the state on disk, and `reason` gives the
    // expected words afterwards, when the paths exist.
    struct Case
    {
        const char *what;
        std::function<void(HostTranslation &)> make;
        /// Why the file is not loaded, from its path.
        std::function<std::string(const HostTranslation &)> reason;
    };

    // Starts a case from a file that would be accepted, so that only what the case changes next
    // can be the cause of the refusal.
    const auto copyShipped = [](const fs::path &to) {
        fs::copy_file(shipped, to, fs::copy_option::overwrite_if_exists);
        ::chmod(to.c_str(), 0644);
    };
    // Wraps a fixed reason in the signature that Case wants. Only the pointer is captured, which
    // is enough for string literals, as they live as long as the program.
    const auto text = [](const char *reason) {
        return [reason](const HostTranslation &) { return std::string(reason); };
    };
    const Case cases[] = {
        {"missing", [](HostTranslation &) {}, text("No such file or directory")},
        {"of 0 bytes",
         [](HostTranslation &t) {
             std::ofstream(t.file.string());
             ::chmod(t.file.c_str(), 0644);
         },
         text("not a translation file")},
        {"cut short",
         [&](HostTranslation &t) {
             // Half the file still begins like a translation, so the refusal has to come from the
             // translator's check of the contents.
             copyShipped(t.file);
             fs::resize_file(t.file, fs::file_size(t.file) / 2);
         },
         text("not a translation file")},
        {"another program",
         [&](HostTranslation &t) {
             fs::copy_file("/bin/true", t.file);
             ::chmod(t.file.c_str(), 0644);
         },
         text("not a translation file")},
        {"another program's translation",
         [](HostTranslation &t) { t.writeOthersTranslation(); },
         text("holds none of this program's texts")},
        {"a folder",
         [](HostTranslation &t) { fs::create_directory(t.file); },
         text("not a regular file")},
        {"too large",
         [](HostTranslation &t) {
             std::ofstream(t.file.string());
             ::chmod(t.file.c_str(), 0644);
             // 5 MiB is 5242880 bytes, above the limit of 4194304. The size is tested before the
             // contents are loaded, so the reason is the size and not the zero bytes.
             fs::resize_file(t.file, 5 * 1024 * 1024);
         },
         text("larger than 4194304 bytes")},
        {"writable by others",
         [&](HostTranslation &t) {
             copyShipped(t.file);
             ::chmod(t.file.c_str(), 0666);
         },
         text("writable by group or others")},
        {"in a folder others may write",
         [&](HostTranslation &t) {
             copyShipped(t.file);
             ::chmod(t.folder.c_str(), 0777);
         },
         [](const HostTranslation &t) {
             // The folder is reported by its resolved path, so links on the way to the temporary
             // folder have to be resolved here too.
             return "folder " + fs::canonical(t.folder).string() + " writable by group or others";
         }},
        {"a link to a file others may write",
         [&](HostTranslation &t) {
             // The reason expected is the link itself, not the mode of its target; the next case
             // shows that a target with good modes does not help.
             const fs::path target = t.trusted.path() / "open.qm";
             copyShipped(target);
             ::chmod(target.c_str(), 0666);
             fs::create_symlink(target, t.file);
         },
         text("not a regular file")},
        {"a link to the shipped file",
         [&](HostTranslation &t) {
             const fs::path target = t.trusted.path() / "kept.qm";
             copyShipped(target);
             fs::create_symlink(target, t.file);
         },
         text("not a regular file")},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        // Clears what the previous case left, including a folder mode of 0777. A link is removed
        // without touching its target.
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        test.make(*this);
        std::unique_ptr<Translation> translation;
        {
            support::SeverityLog log;
            translation = std::make_unique<Translation>(file);
            // The whole log is compared, so both warnings must appear in this order and nothing
            // else may be logged.
            EXPECT_EQ(log.text(),
                      "warning: localization file " + quoted(file) + " is not loaded: "
                          + test.reason(*this) + "\nwarning: load translator file failed\n");
        }
        EXPECT_FALSE(translation->installed());
        EXPECT_EQ(trayTexts(), english);
    }
}

} // namespace

namespace {

/// A program folder below a folder of the given owner and mode, the shipped translation in it.
class StickyFolderTranslation : public ::testing::Test
{
public:
    /// Makes `parent/program/localization.qm`; `parent` gets `mode` and `owner`.
    fs::path programIn(const fs::path &parent, mode_t mode, uid_t owner) const
    {
        fs::create_directories(parent / "program");
        // File and program folder get modes that pass the check, which leaves the parent as the
        // only thing to object to.
        const fs::path qm = parent / "program" / "localization.qm";
        fs::copy_file(shipped, qm);
        ::chmod(qm.c_str(), 0644);
        ::chmod((parent / "program").c_str(), 0755);
        // A group of -1 leaves the group as it is. Giving the folder to another user takes root's
        // rights, so other callers pass their own id.
        EXPECT_EQ(::chown(parent.c_str(), owner, static_cast<gid_t>(-1)), 0);
        // Set by chmod because a mode given at creation would lose its write bits to the umask.
        EXPECT_EQ(::chmod(parent.c_str(), mode), 0);
        return qm;
    }

    const TrustedFolder trusted;
};

TEST_F(StickyFolderTranslation, ASharedStickyFolderOfRootsKeepsTheTranslation)
{
    struct stat tmp
    {};

    // The test needs a real folder that root owns, that is sticky and that everyone may write, and
    // an ordinary user cannot make one.
    if (::stat("/tmp", &tmp) != 0 || tmp.st_uid != 0 || (tmp.st_mode & S_ISVTX) == 0
        || (tmp.st_mode & S_IWOTH) == 0) {
        GTEST_SKIP() << "/tmp is no sticky folder of root's that everyone may write";
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array. The folder it
    // makes has mode 0700 and is opened to 0755 below.
    char name[] = "/tmp/sticky-translation-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path program(name);
    ::chmod(program.c_str(), 0755);
    const fs::path qm = program / "localization.qm";
    fs::copy_file(shipped, qm);
    ::chmod(qm.c_str(), 0644);
    {
        support::SeverityLog log;
        const Translation translation(qm);
        EXPECT_EQ(log.text(), "");
        EXPECT_TRUE(translation.installed());
        EXPECT_EQ(trayTexts(), russian);
    }
    // This folder lies outside `trusted`, so the test removes it itself.
    fs::remove_all(program);
}

TEST_F(StickyFolderTranslation, OtherFoldersOthersMayWriteLeaveTheTextsEnglish)
{
    // For root, "another user" is nobody; for anyone else, the user's own sticky folder is
    // still one that others may write and that root does not own.
    const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid();

    struct Case
    {
        const char *what;
        const char *folder;
        mode_t mode;
        uid_t owner;
        std::string reason;
    };

    // The two modes differ in the sticky bit alone, 0777 against 01777. The second reason depends
    // on who runs the test: root sees a foreign owner, anyone else sees their own folder, writable
    // by others.
    const Case cases[] = {
        {"writable by others, not sticky",
         "open",
         0777,
         ::geteuid(),
         "writable by group or others"},
        {"sticky, of another user",
         "theirs",
         01777,
         other,
         ::geteuid() == 0 ? "not owned by root" : "writable by group or others"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        // Each case has its own parent name, since copy_file in programIn() fails when the target
        // already exists.
        const fs::path parent = trusted.path() / test.folder;
        const fs::path qm = programIn(parent, test.mode, test.owner);
        support::SeverityLog log;
        const Translation translation(qm);
        // Only this part of the log is searched for: the parent's resolved path and the reason,
        // which shows that the parent was refused and not the file.
        EXPECT_NE(log.text().find("folder " + fs::canonical(parent).string() + " " + test.reason),
                  std::string::npos)
            << log.text();
        EXPECT_FALSE(translation.installed());
        EXPECT_EQ(trayTexts(), english);
    }
}

} // namespace
