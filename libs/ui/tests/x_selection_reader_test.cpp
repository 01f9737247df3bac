#include "ui/x_selection_reader.h"

#include "shared/secret.h"
#include "ui/secret_line_edit.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orvalen::plugin::ui {
namespace {

// The text the selection owner of the test's driver offers in the clipboard and the primary
// selection, as hexadecimal UTF-8: empty where its owner refuses text or does not answer.
constexpr char pastedVariable[] = "ORVALEN_TEST_PASTED";

/// A private anonymous mapping of its own, apart from everything the code under test
/// allocates, so that a search of the memory can leave it out.
class Mapping
{
public:
    explicit Mapping(std::size_t size)
        : size(size)
        , data(static_cast<char *>(
              mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
    {}

    ~Mapping() { munmap(data, size); }

    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;

    bool holds(uintptr_t start, uintptr_t end) const
    {
        const auto begin = reinterpret_cast<uintptr_t>(data);
        return start < begin + size && begin < end;
    }

    const std::size_t size;
    char *const data;
};

// Regions larger than this are a sanitizer's shadow or reserve, where no program data lives.
constexpr uintptr_t largestRegion = uintptr_t{1} << 32;

/// How often the UTF-8 of `text` lies in this process's writable memory: read through
/// /proc/self/mem, so that a page that cannot be read is passed over.
int occurrencesAsUtf8(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    const Mapping needle(static_cast<std::size_t>(utf8.size()));
    std::memcpy(needle.data, utf8.constData(), needle.size);
    wipe(utf8);
    const Mapping scratch(std::size_t{1} << 24);

    std::vector<std::pair<uintptr_t, uintptr_t>> regions;
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode, name;
            fields >> range >> permissions >> offset >> device >> inode >> name;
            const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
            const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
            if (permissions.compare(0, 2, "rw") != 0 || name == "[vvar]" || name == "[vsyscall]"
                || end - start > largestRegion || needle.holds(start, end)
                || scratch.holds(start, end)) {
                continue;
            }
            regions.emplace_back(start, end);
        }
    }
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        ADD_FAILURE() << "cannot read this process's memory";
        return -1;
    }
    int found = 0;
    const std::size_t overlap = needle.size - 1;
    const std::size_t step = scratch.size - overlap;
    for (const auto &[start, end] : regions) {
        for (uintptr_t position = start; position < end; position += step) {
            const ssize_t got = pread(memory,
                                      scratch.data,
                                      std::min<uintptr_t>(scratch.size, end - position),
                                      static_cast<off_t>(position));
            if (got < static_cast<ssize_t>(needle.size)) {
                continue;
            }
            // A match that begins in the overlap is counted with the next step.
            const std::size_t first = static_cast<std::size_t>(got) - overlap;
            const std::size_t counted = position + step < end ? std::min(first, step) : first;
            const char *from = scratch.data;
            while (const void *match =
                       memmem(from, scratch.data + got - from, needle.data, needle.size)) {
                if (static_cast<const char *>(match) - scratch.data >= static_cast<long>(counted)) {
                    break;
                }
                ++found;
                from = static_cast<const char *>(match) + 1;
            }
        }
    }
    close(memory);
    wipe(scratch.data, scratch.size);
    return found;
}

/// Empty when both are the same, else where they part: a long text is not shown whole.
std::string difference(const QString &got, const QString &wanted)
{
    if (got == wanted) {
        return {};
    }
    int same = 0;
    while (same < got.size() && same < wanted.size() && got[same] == wanted[same]) {
        ++same;
    }
    return "got " + std::to_string(got.size()) + " UTF-16 units, wanted "
           + std::to_string(wanted.size()) + "; they part at " + std::to_string(same) + ": got "
           + got.mid(same, 4).toUtf8().toHex(' ').toStdString() + ", wanted "
           + wanted.mid(same, 4).toUtf8().toHex(' ').toStdString();
}

// Run by x_selection_test.py on a virtual display where another program owns the clipboard
// and the primary selection.
TEST(XSelectionOnTheDisplay, DISABLED_PastesWhatAnotherProgramOffers)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const char *const pasted = std::getenv(pastedVariable);
    ASSERT_NE(pasted, nullptr);
    QByteArray bytes = QByteArray::fromHex(pasted);
    const QString expected = QString::fromUtf8(bytes);
    wipe(bytes);

    const XSelectionReader reader;
    EXPECT_EQ(difference(reader.read(XSelection::Clipboard), expected), "");
    EXPECT_EQ(difference(reader.read(XSelection::Primary), expected), "");

    // The field inserts it after what was typed, by each way a person pastes.
    const QString typed = QStringLiteral("ab");

    const struct
    {
        const char *name;
        void (*paste)(QWidget *);
    } ways[] = {
        {"Ctrl+V", [](QWidget *field) { QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier); }},
        {"Shift+Insert",
         [](QWidget *field) { QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier); }},
        {"middle click", [](QWidget *field) { QTest::mouseClick(field, Qt::MiddleButton); }},
    };

    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        SecretLineEdit field;
        QTest::keyClicks(&field, typed);
        way.paste(&field);
        EXPECT_EQ(difference(field.text(), typed + expected), "");
    }
    // What reached the process on the way (the transfer, the connection's buffers) is
    // overwritten: the text is nowhere as UTF-8.
    if (!expected.isEmpty()) {
        EXPECT_EQ(occurrencesAsUtf8(expected), 0);
    }
    std::printf("pasted %d characters\n", static_cast<int>(expected.size()));
}

} // namespace
} // namespace orvalen::plugin::ui
