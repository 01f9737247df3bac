/*
 * Runs sequences of documents and outputs through a fresh OutputTargets and checks which step is
 * refused when two paths lead to one file. The fixture builds a small tree with a hard link, a
 * symbolic link and a linked folder, and the table names paths inside it. Steps are fed in order
 * and the first one that throws ends its case. Both the numeric code and the text read back
 * through LastError are compared, so the path quoted to the user is checked as well.
 */
#include "shared/output_targets.h"

#include "shared/exception.h"
#include "shared/last_error.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using orvalen::plugin::OutputTargets;

namespace {

class OutputTargetsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = fs::path(std::getenv("HOME")) / fs::unique_path("targets-%%%%%%%%");
        fs::create_directories(folder_ / "d" / "sub");
        fs::create_directories(folder_ / "other");
        // Each file holds its own name as content. Targets such as d/new.sig and d/x.sgn.sig are
        // left out, so the table also covers outputs that do not exist yet.
        for (const char *name : {"a.txt", "a.txt.sig", "doc.bin", "old.sig"}) {
            std::ofstream((folder_ / "d" / name).string(), std::ios::binary) << name;
        }
        // Two directory entries for one inode: resolving the path of hard.sig does not lead to
        // doc.bin, so the match has to come from the identity of the file.
        fs::create_hard_link(folder_ / "d" / "doc.bin", folder_ / "d" / "hard.sig");
        // The link leads to d, so the system resolves "other/link/.." to the test's folder and not
        // to "other".
        fs::create_directory_symlink(folder_ / "d", folder_ / "other" / "link");
        // The relative target is resolved from the link's own folder, which makes it d/a.txt.sig.
        fs::create_symlink("a.txt.sig", folder_ / "d" / "soft.sig");
    }

    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

/// One step: a document or an output, by a path inside the test's folder, spelled as it
/// stands (no normalisation on the way).
struct Step
{
    bool output;
    std::string path;
};

TEST_F(OutputTargetsTest, AnOutputIsNeitherADocumentNorAnotherOutputByAnyName)
{
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        const char *refused; ///< the path named by the error; null when every step is taken
    };

    // Collapsing ".." as text would give wrong answers here. "other/link/../d/new.sig" is really
    // d/new.sig and collides with it, though the text collapses to other/d/new.sig.
    // "other/link/../new.sig" lies in the test's folder and so differs from other/new.sig, though
    // the text collapses to that very name. When a document arrives after the output it clashes
    // with, the error still names the output.
    const Case cases[] = {
        {"the document's own spelling",
         {{false, "d/a.txt.sig"}, {true, "d/a.txt.sig"}},
         "d/a.txt.sig"},
        {"a dot folder", {{false, "d/a.txt.sig"}, {true, "d/./a.txt.sig"}}, "d/./a.txt.sig"},
        {"a doubled separator", {{false, "d/a.txt.sig"}, {true, "d//a.txt.sig"}}, "d//a.txt.sig"},
        {"a folder and back",
         {{false, "d/a.txt.sig"}, {true, "d/sub/../a.txt.sig"}},
         "d/sub/../a.txt.sig"},
        {"back out of a linked folder",
         {{false, "d/a.txt.sig"}, {true, "other/link/sub/../a.txt.sig"}},
         "other/link/sub/../a.txt.sig"},
        {"a linked folder",
         {{false, "d/a.txt.sig"}, {true, "other/link/a.txt.sig"}},
         "other/link/a.txt.sig"},
        {"a hard link to the document", {{false, "d/doc.bin"}, {true, "d/hard.sig"}}, "d/hard.sig"},
        {"a symbolic link to the document",
         {{false, "d/a.txt.sig"}, {true, "d/soft.sig"}},
         "d/soft.sig"},
        {"the file a document's link names",
         {{false, "d/soft.sig"}, {true, "d/a.txt.sig"}},
         "d/a.txt.sig"},
        {"the link itself that names a document",
         {{false, "d/soft.sig"}, {true, "d/soft.sig"}},
         "d/soft.sig"},
        {"two outputs of one name",
         {{false, "d/a.txt"}, {true, "d/x.sgn.sig"}, {true, "d/x.sgn.sig"}},
         "d/x.sgn.sig"},
        {"two outputs, one through a linked folder",
         {{true, "d/new.sig"}, {true, "other/link/./new.sig"}},
         "other/link/./new.sig"},
        {"two outputs, one back out of a linked folder",
         {{true, "d/new.sig"}, {true, "other/link/../d/new.sig"}},
         "other/link/../d/new.sig"},
        {"two outputs, one back out of a linked folder and one beside the link",
         {{true, "other/link/../new.sig"}, {true, "other/new.sig"}},
         nullptr},
        {"two outputs over one existing file",
         {{true, "d/old.sig"}, {true, "d/sub/../old.sig"}},
         "d/sub/../old.sig"},
        {"a document named after the output",
         {{true, "d/a.txt.sig"}, {false, "other/link/a.txt.sig"}},
         "d/a.txt.sig"},
        {"an existing file that is no document",
         {{false, "d/a.txt"}, {true, "d/old.sig"}, {true, "d/doc.bin"}},
         nullptr},
        {"distinct outputs and a document given twice",
         {{false, "d/a.txt"},
          {false, "other/link/a.txt"},
          {true, "d/a.txt.p7s"},
          {true, "d/a.p7s"},
          {true, "d/sub/a.txt.p7s"}},
         nullptr},
    };
    for (const auto &item : cases) {
        OutputTargets targets;
        std::string refused;
        int code = 0;
        try {
            for (const auto &step : item.steps) {
                // Joined as plain text, so that "./", "//" and ".." reach the targets exactly as
                // the table spells them.
                const fs::path path = folder_.string() + "/" + step.path;
                if (step.output) {
                    targets.addOutput(path);
                } else {
                    targets.addDocument(path);
                }
            }
        } catch (const orvalen::plugin::exception::Exception &error) {
            // A code that stays 0 means that no step threw.
            code = error.code().value();
            refused = orvalen::plugin::exception::LastError().what();
        }
        // The null has to be handled before the comparison below, which appends this pointer to a
        // string.
        if (item.refused == nullptr) {
            EXPECT_EQ(code, 0) << item.name << ": " << refused;
            continue;
        }
        EXPECT_EQ(code, 20024) << item.name;
        EXPECT_EQ(refused,
                  "20024 Application 'Ошибка при формировании файла': " + folder_.string() + "/"
                      + item.refused)
            << item.name;
    }
}

} // namespace
