/*
 * Checks how a semicolon-separated list of archive names, patterns and folders becomes the ordered
 * list of files to load, and when the version file beside an archive keeps it out. The fixture
 * builds each layout in its own temporary folder and passes bin, the application name, the
 * extension folder and the list to BuildArchiveList; results are compared with their order and
 * repeats. A CapturingLog holds the warnings, so that silence is tested as well as complaints. The
 * environment test sets variables of the whole process, which stay set afterwards.
 */
#include "archive_path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace nqa {
namespace {

using test::CapturingLog;
using test::TempDir;

const Release k730{7, 3, 0};  // the release the version files below are judged against

std::vector<wxString> Pieces(const wxString& text) {
  wxArrayString out;
  Tokenize(out, text, ";");
  return std::vector<wxString>(out.begin(), out.end());
}

TEST(Tokenize, DropsEmptyPiecesKeepsBlanks) {
  using V = std::vector<wxString>;
  EXPECT_EQ(Pieces(""), V{});
  EXPECT_EQ(Pieces(";;;"), V{});
  EXPECT_EQ(Pieces("a.zip;;b.zip;"), (V{"a.zip", "b.zip"}));
  EXPECT_EQ(Pieces(";a"), V{"a"});
  EXPECT_EQ(Pieces(" a.zip; b"), (V{" a.zip", " b"}));
  EXPECT_EQ(Pieces("single"), V{"single"});

  // What the array already holds stays in front, and each character of the last argument separates
  // by itself.
  wxArrayString appended;
  appended.Add("first");
  Tokenize(appended, "x,y;z", ",;");
  EXPECT_EQ(std::vector<wxString>(appended.begin(), appended.end()), (V{"first", "x", "y", "z"}));
}

TEST(ExtensionVersionIsOK, ChecksTheFirstVersionLine) {
  TempDir dir;
  // These three bytes are no ZIP archive: the check goes by the version file and does not need a
  // readable archive.
  const wxString archive = dir.Write("feature.nqe", "zip");
  const wxString versionFile = archive + ".version";
  const wxString notEnabled = "Extension '" + archive + "' will not be enabled.";
  const wxString noLine = "File '" + versionFile + "' does not contain a 'version:' line. " + notEnabled;
  const wxString badLine = "File '" + versionFile + "' did not contain a properly formatted 'version:' line. " +
                           notEnabled;
  // The limit holds for the lines up to the deciding one, itself included: 4096 characters pass,
  // while a version line of 16 characters and 5000 blanks does not, although its version fits.
  const wxString tooLong = "File '" + versionFile + "' has a line longer than 4096 characters. " + notEnabled;
  // LF, CR and CRLF all end a line, and a byte-order mark is skipped. The line has to begin with
  // version: in lower case, and a build number has to follow the dash, though its value is not
  // compared: -1 and -1180 both pass.
  struct Case {
    std::string content;
    bool ok;
    wxString warning;
  } const cases[] = {
      {"version:7.3.0-1", true, ""},
      {"version: 7.3.0-0042\n", true, ""},
      {"name: x\r\nversion: 7.3.0-1180\r\n", true, ""},
      {"name: x\rversion: 7.3.0-1180\r", true, ""},
      {"\xEF\xBB\xBFversion: 7.3.0-1180\n", true, ""},  // UTF-8 byte-order mark
      {"version: 7.3.0-1180 trailing text\n", true, ""},
      {"version: 7.3.0\n", false, badLine},
      {"version: 7.3.1-5\n", false,
       "Ignoring extension '" + archive + "' since its version (7.3.1) doesn't match ours (7.3.0)"},
      {"version: 7.3.0-1\nversion: 9.9.9-9\n", true, ""},  // the first one decides
      {"version: 6.0.0-1\nversion: 7.3.0-1\n", false,
       "Ignoring extension '" + archive + "' since its version (6.0.0) doesn't match ours (7.3.0)"},
      {" version: 7.3.0-1\n", false, noLine},
      {"Version: 7.3.0-1\n", false, noLine},
      {"", false, noLine},
      // Lines are read up to 4096 characters, never whole beyond that.
      {std::string(4096, '#') + "\nversion: 7.3.0-1\n", true, ""},
      {std::string(100000, '#') + "\nversion: 7.3.0-1\n", false, tooLong},
      {"version: 7.3.0-1" + std::string(5000, ' ') + "\n", false, tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    dir.Write("feature.nqe.version", c.content);
    CapturingLog log;
    EXPECT_EQ(ExtensionVersionIsOK(archive, k730), c.ok);
    if (c.ok) {
      EXPECT_TRUE(log.Warnings().empty());
    } else {
      ASSERT_EQ(log.Warnings().size(), 1u);
      EXPECT_EQ(log.Warnings()[0], c.warning);
    }
  }

  // The release is the caller's: the same file suits another one.
  dir.Write("feature.nqe.version", "version: 7.3.1-5\n");
  EXPECT_TRUE(ExtensionVersionIsOK(archive, Release{7, 3, 1}));

  unlink(versionFile.utf8_str());
  CapturingLog log;
  EXPECT_FALSE(ExtensionVersionIsOK(archive, k730));
  ASSERT_EQ(log.Warnings().size(), 1u);
  EXPECT_EQ(log.Warnings()[0], "Extension file '" + archive +
                                   "' does not have a corresponding '.version' file. It will not "
                                   "be enabled.");
}

class ArchiveListTest : public ::testing::Test {
 protected:
  TempDir dir_;
  wxString bin() const { return dir_ / "bin"; }
  // Without a version no .version file is written, which is how a test shows that a source skips
  // the version check.
  wxString Archive(const wxString& name, const char* version = nullptr) const {
    const wxString path = dir_.Write(name, "zip");
    if (version != nullptr) dir_.Write(name + ".version", std::string("version: ") + version + "\n");
    return path;
  }
  std::vector<wxString> List(const wxString& appName, const wxString& extDir, const wxString& zipPath) {
    const wxArrayString list = BuildArchiveList(bin(), appName, extDir, zipPath, k730);
    return std::vector<wxString>(list.begin(), list.end());
  }
  using V = std::vector<wxString>;
};

TEST_F(ArchiveListTest, EmptyWithoutAnySource) {
  CapturingLog log;
  EXPECT_EQ(List("nq_agent", "", ""), V{});
  EXPECT_TRUE(log.Warnings().empty());
}

// The archive named after the application comes first, then nqa.nqe, then the list. Neither core
// archive has a version file here, so none is asked for. For the name nqa both candidates are the
// same file.
TEST_F(ArchiveListTest, CoreArchivesComeFirst) {
  const wxString named = Archive("bin/nqa_core/nq_agent.nqe");
  const wxString shared = Archive("bin/nqa_core/nqa.nqe");
  const wxString extra = Archive("x/extra.zip");
  EXPECT_EQ(List("nq_agent", "", extra), (V{named, shared, extra}));
  EXPECT_EQ(List("nqa", "", ""), V{shared});  // taken once
  EXPECT_EQ(List("NQA", "", ""), V{shared});  // another name: both candidates
  EXPECT_EQ(List("other", "", ""), V{shared});
}

TEST_F(ArchiveListTest, ExplicitArchivesSkipTheVersionCheckAndMayRepeat) {
  const wxString plain = Archive("x/plain.zip");             // no version file
  const wxString wrong = Archive("x/wrong.nqe", "1.0.0-1");  // wrong version
  EXPECT_EQ(List("nq_agent", "", plain + ";" + wrong + ";" + plain), (V{plain, wrong, plain}));
}

// Sorting goes by character code, so A (65) comes before a (97). The outdated file gives the one
// warning; the hidden file and the folder are passed over in silence.
TEST_F(ArchiveListTest, WildcardMatchesAreSortedVersionCheckedAndNeverHidden) {
  const wxString b = Archive("ext/b.nqe", "7.3.0-1");
  const wxString upperA = Archive("ext/A.nqe", "7.3.0-1");
  const wxString a = Archive("ext/a.nqe", "7.3.0-1");
  Archive("ext/.hidden.nqe", "7.3.0-1");
  Archive("ext/old.nqe", "7.2.0-1");
  Archive("ext/sub.nqe/inner.nqe", "7.3.0-1");  // a folder is not a match
  CapturingLog log;
  EXPECT_EQ(List("nq_agent", "", dir_ / "ext/*.nqe"), (V{upperA, a, b}));
  ASSERT_EQ(log.Warnings().size(), 1u);
  EXPECT_NE(log.Warnings()[0].find("old.nqe' since its version (7.2.0)"), wxString::npos);
}

// The version file is there for the second call: a pattern checks versions, a plain name does not.
TEST_F(ArchiveListTest, RelativeElementsAreTakenAgainstBin) {
  const wxString lib = Archive("bin/lib/m.zip", "7.3.0-1");
  EXPECT_EQ(List("nq_agent", "", "lib/m.zip"), V{lib});
  EXPECT_EQ(List("nq_agent", "", "lib/*.zip"), V{lib});
}

TEST_F(ArchiveListTest, ElementsThatFindNothing) {
  CapturingLog log;
  EXPECT_EQ(List("nq_agent", "", "missing.zip;nowhere/*.zip;" + dir_ / "none*.zip"), V{});
  ASSERT_EQ(log.Warnings().size(), 1u);  // only the element without a wildcard
  EXPECT_EQ(log.Warnings()[0], "missing.zip: no matches");
}

// bin/a.zip exists, so the result shows that blanks are kept as part of the name.
TEST_F(ArchiveListTest, LeadingBlankNamesAnotherFile) {
  Archive("bin/a.zip");
  CapturingLog log;
  EXPECT_EQ(List("nq_agent", "", " a.zip"), V{});
  ASSERT_EQ(log.Warnings().size(), 1u);
  EXPECT_EQ(log.Warnings()[0], " a.zip: no matches");
}

// Whether versions are checked is decided by the element as written, before variables are
// replaced. Both forms reach the same folder, and bad.nqe, which has no version file, is left out
// of the first list and present in the second.
TEST_F(ArchiveListTest, EnvironmentVariablesAndTheWildcardFlag) {
  const wxString good = Archive("env/good.nqe", "7.3.0-9");
  const wxString bad = Archive("env/bad.nqe");
  CapturingLog log;
  ::setenv("NQA_ARCHIVE_DIR", (dir_ / "env").utf8_str(), 1);
  ::setenv("NQA_ARCHIVE_PATTERN", (dir_ / "env/*.nqe").utf8_str(), 1);
  // Written with a wildcard: matches must pass the version check.
  EXPECT_EQ(List("nq_agent", "", "$NQA_ARCHIVE_DIR/*.nqe"), V{good});
  // The wildcard only comes from the variable: no version check.
  EXPECT_EQ(List("nq_agent", "", "${NQA_ARCHIVE_PATTERN}"), (V{bad, good}));
  // Matching nothing through a variable's wildcard is silent.
  ::setenv("NQA_ARCHIVE_PATTERN", (dir_ / "env/*.none").utf8_str(), 1);
  // bad.nqe has already caused a warning above, so only the growth of the count tells.
  const size_t before = log.Warnings().size();
  EXPECT_EQ(List("nq_agent", "", "$NQA_ARCHIVE_PATTERN"), V{});
  EXPECT_EQ(log.Warnings().size(), before);
}

// Neither archive has a version file and one has no extension, yet both are listed.
TEST_F(ArchiveListTest, FolderWithTrailingSlashMatchesEveryPlainFile) {
  const wxString one = Archive("all/one");
  const wxString two = Archive("all/two.zip");
  EXPECT_EQ(List("nq_agent", "", dir_ / "all/"), (V{one, two}));
}

// e.nqe.version lies beside e.nqe and is not listed itself; a folder that does not exist adds
// nothing.
TEST_F(ArchiveListTest, ExtensionFolderComesLast) {
  const wxString ext = Archive("bin/ext/e.nqe", "7.3.0-1");
  const wxString first = Archive("z/first.zip");
  EXPECT_EQ(List("nq_agent", "ext", first), (V{first, ext}));  // relative to bin
  EXPECT_EQ(List("nq_agent", dir_ / "no-such-folder", first), V{first});
}

}  // namespace
}  // namespace nqa
