/*
 * Builds small zip archives, runs Unzip on them and compares the resulting folder with what the
 * callback was told. Unzip offers entries to the callback, writes those it accepts, and then calls
 * it with a null entry for the final verdict. Archives with unacceptable names or links must fail
 * before the first offer, and an entry with damaged data must leave an existing file as it was.
 * Output belongs in dest; outside is a sibling folder that escaping paths aim at.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <wx/zipstrm.h>

#include "nqa_core/unzip.h"
#include "test_support.h"
#include "zip_writer.h"

using testsupport::Exists;
using testsupport::ReadFile;

namespace {

// Holds copies of the callback's data, so the tests can inspect it after Unzip has returned
// without relying on the entry or path pointers.
struct Offer {
  wxString name;
  wxString path;
  wxFileOffset size;
  bool dir;
};

// Scripts the answers and logs the calls. An offer is recorded even when it is then refused, which
// lets tests tell "offered but not written" from "never offered".
struct Recorder {
  std::vector<Offer> offers;
  int nullCalls = 0;
  bool accept = true;
  bool acceptNull = true;
  wxString refuse;  // entry refused by name

  static bool Callback(void* context, wxZipEntry* entry, const wxString* path) {
    // The context must be the Recorder that Run passes in.
    auto* self = static_cast<Recorder*>(context);
    // A null entry is the closing call, and its answer becomes the result of Unzip.
    if (entry == nullptr) {
      ++self->nullCalls;
      EXPECT_EQ(path, nullptr);
      return self->acceptNull;
    }
    self->offers.push_back({entry->GetInternalName(), *path, entry->GetSize(), entry->IsDir()});
    return self->accept && entry->GetInternalName() != self->refuse;
  }
};

class UnzipTest : public ::testing::Test {
 protected:
  // The file name is the same on each call, so a returned path stands for its archive only until
  // the next call.
  std::string Archive(const std::vector<ziptest::Item>& items) {
    const std::string path = tmp / "archive.zip";
    ziptest::WriteFile(path, ziptest::Build(items));
    return path;
  }
  bool Run(const std::string& archive, Recorder& rec) {
    // DirName makes the whole of dest a folder; the plain wxFileName constructor would take its
    // last part as a file name.
    return NqaCore::Unzip(wxFileName(archive), wxFileName::DirName(dest), Recorder::Callback, &rec);
  }
  void SetUp() override {
    dest = tmp / "dest";
    outside = tmp / "outside";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    // It lies beside dest, so that "../outside/evil" would really land in it.
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  }
  testsupport::TempDir tmp;
  std::string dest, outside;
};

TEST_F(UnzipTest, ExtractsFilesFoldersAndModes) {
  const std::string big(300000, 'z');
  auto exe = ziptest::File("bin/tool", "#!/bin/sh\n");
  // The value combines the regular file type, 0100000, with the permissions 0755.
  exe.unixMode = 0100755;
  Recorder rec;
  ASSERT_TRUE(Run(Archive({ziptest::Dir("bin/"), exe, ziptest::File("./doc/readme.txt", "hello", true),
                           ziptest::File("data/big.bin", big, true), ziptest::File("empty", "")}),
                  rec));
  EXPECT_EQ(ReadFile(dest + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(dest + "/doc/readme.txt"), "hello");
  EXPECT_EQ(ReadFile(dest + "/data/big.bin"), big);
  EXPECT_TRUE(Exists(dest + "/empty"));
  struct stat st;
  ASSERT_EQ(stat((dest + "/bin/tool").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
  ASSERT_EQ(stat((dest + "/doc/readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  // Four files (tool, readme.txt, big.bin, empty) and three folders (bin, doc, data) make 7. A
  // leftover temporary file would raise the count.
  EXPECT_EQ(testsupport::CountEntries(dest), 7) << "no temporary files are left";

  // Only the five archive entries are offered. The folders doc and data have no entry of their
  // own, so they are created without asking.
  ASSERT_EQ(rec.offers.size(), 5u);
  EXPECT_TRUE(rec.offers[0].dir);
  // The entry was stored as "bin/", and the callback sees it without the slash.
  EXPECT_EQ(rec.offers[0].name, "bin");
  EXPECT_EQ(rec.offers[2].name, "doc/readme.txt") << "names are normalised";
  EXPECT_EQ(rec.offers[2].path, wxString(dest + "/doc/readme.txt"));
  EXPECT_EQ(rec.offers[3].size, 300000);
  EXPECT_EQ(rec.nullCalls, 1);
}

TEST_F(UnzipTest, CallbackDecidesAndGivesTheVerdict) {
  {
    Recorder rec;
    rec.refuse = "b.txt";
    ASSERT_TRUE(Run(Archive({ziptest::File("a.txt", "a"), ziptest::File("b.txt", "b")}), rec));
    EXPECT_TRUE(Exists(dest + "/a.txt"));
    EXPECT_FALSE(Exists(dest + "/b.txt")) << "an entry is written only when the callback answers true";
  }
  {
    Recorder rec;
    rec.accept = false;  // the removal pass: offered, never written
    ASSERT_TRUE(Run(Archive({ziptest::File("c.txt", "c")}), rec));
    // A refused entry is still offered, and refusing it does not make the run fail.
    EXPECT_EQ(rec.offers.size(), 1u);
    EXPECT_FALSE(Exists(dest + "/c.txt"));
  }
  {
    Recorder rec;
    rec.acceptNull = false;
    // The false answer to the closing call alone turns the result into a failure. Whether d.txt
    // stays on disk is left open here.
    EXPECT_FALSE(Run(Archive({ziptest::File("d.txt", "d")}), rec));
    EXPECT_EQ(rec.nullCalls, 1);
  }
  // No callback: everything is extracted.
  EXPECT_TRUE(NqaCore::Unzip(wxFileName(Archive({ziptest::File("e.txt", "e")})), wxFileName::DirName(dest),
                             nullptr, nullptr));
  EXPECT_EQ(ReadFile(dest + "/e.txt"), "e");
}

TEST_F(UnzipTest, HostileArchivesWriteNothingAnywhere) {
  ASSERT_EQ(symlink(outside.c_str(), (dest + "/link").c_str()), 0);
  struct Case {
    const char* what;
    std::vector<ziptest::Item> items;
  };
  // The harmless ok.txt comes first to show that the whole archive is checked before anything is
  // offered. In "a/../../outside/evil" the first ".." only cancels "a", and the second one leaves
  // dest. "d//./x" comes down to "d/x" and so collides with the entry before it. The explicit
  // length 5 keeps the NUL and the x, where a plain literal would end at "nul".
  const std::vector<Case> cases = {
      {"dot-dot", {ziptest::File("ok.txt", "x"), ziptest::File("../outside/evil", "x")}},
      {"dot-dot inside", {ziptest::File("a/../../outside/evil", "x")}},
      {"absolute", {ziptest::File(outside + "/evil", "x")}},
      {"symlink entry", {ziptest::Symlink("sl", outside), ziptest::File("sl/evil", "x")}},
      {"through existing symlink", {ziptest::File("link/evil", "x")}},
      {"folder through existing symlink", {ziptest::Dir("link/sub/")}},
      {"duplicate", {ziptest::File("twice", "first"), ziptest::File("twice", "second")}},
      {"duplicate after normalising", {ziptest::File("d/x", "1"), ziptest::File("d//./x", "2")}},
      {"NUL in name", {ziptest::File(std::string("nul\0x", 5), "x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    EXPECT_FALSE(Run(Archive(c.items), rec));
    EXPECT_TRUE(rec.offers.empty()) << "nothing of a hostile archive is offered";
    EXPECT_EQ(rec.nullCalls, 0);
    EXPECT_EQ(testsupport::CountEntries(outside), 0);
    // The count does not follow links, so the link is one entry and its target's content is left
    // out.
    EXPECT_EQ(testsupport::CountEntries(dest), 1) << "only the pre-existing symlink";
  }
}

// A wrong CRC is caught for every way the data is read: stored entries are
// copied through unchanged, so nothing but the CRC shows their damage.
TEST_F(UnzipTest, DamagedEntryNeverReplacesAFile) {
  struct Case {
    const char* what;
    std::string data;
    bool deflate;
  };
  // The large cases hold 2,621,440 bytes (2.5 MiB). A CRC covers the whole entry, so damage is
  // certain only after the last chunk, when the earlier ones have long been read. The old file
  // therefore may not be touched until the end.
  const Case cases[] = {
      {"stored", "new content that is damaged", false},
      {"stored, several read chunks", std::string((5u << 20) / 2, 's'), false},
      {"deflated", "new content that is damaged", true},
      {"deflated, several read chunks", std::string((5u << 20) / 2, 'd'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::WriteText(dest + "/keep.txt", "old content");
    auto bad = ziptest::File("keep.txt", c.data, c.deflate);
    bad.badCrc = true;
    Recorder rec;
    EXPECT_FALSE(Run(Archive({bad}), rec));
    EXPECT_EQ(ReadFile(dest + "/keep.txt"), "old content");
    EXPECT_EQ(testsupport::CountEntries(dest), 1) << "the temporary file is removed";
    // After a failed entry the closing call is not made, so the callback cannot overrule the
    // failure.
    EXPECT_EQ(rec.nullCalls, 0);
  }
}

// Modes as unzip sets them under umask 022, never wider: the owner's bits
// and the executable bits stay, group and other get at most read and
// execute, set-user-ID, set-group-ID and sticky bits go; an entry without a
// Unix mode gets 0644 (0755 for a folder). The stored time is set.
TEST_F(UnzipTest, ModesAndTimesAsUnzipSetsThem) {
  struct Case {
    const char* name;
    uint32_t stored;
    mode_t expected;
  };
  // Stored values include the file type: 0100000 for a file, 040000 for a folder. For "everyone",
  // 0777 keeps the owner's 7 while group and other lose the write bit, giving 0755. "setgid" drops
  // 02000 and keeps 0750. "dir-plain/" has a type but no permission bits and gets the folder
  // default.
  const Case cases[] = {
      {"private", 0100600, 0600},   {"tool", 0100755, 0755},        {"everyone", 0100777, 0755},
      {"setuid", 0104755, 0755},    {"setgid", 0102750, 0750},      {"owner-exec", 0100711, 0711},
      {"no-unix-mode", 0, 0644},    {"dir-private/", 040700, 0700}, {"dir-sticky/", 041777, 0755},
      {"dir-plain/", 040000, 0755},
  };
  std::vector<ziptest::Item> items;
  for (const Case& c : cases) {
    auto item = ziptest::File(c.name, "x");
    item.unixMode = c.stored;
    // The trailing slash is what makes an entry a folder, and a folder carries no data.
    if (std::string(c.name).back() == '/') item.data.clear();
    items.push_back(item);
  }
  const mode_t old = umask(022);
  Recorder rec;
  const bool ok = Run(Archive(items), rec);
  // The umask belongs to the whole process, so it is restored before an assertion can leave the
  // test.
  umask(old);
  ASSERT_TRUE(ok);
  struct tm when {};
  when.tm_year = 2024 - 1900;  // the writer's time: 2024-06-15 12:30:00, local
  when.tm_mon = 5;
  when.tm_mday = 15;
  when.tm_hour = 12;
  when.tm_min = 30;
  // -1 lets mktime work out whether daylight saving time applies, as the stored time is local. The
  // month above counts from 0, so 5 is June.
  when.tm_isdst = -1;
  const time_t stamp = mktime(&when);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    ASSERT_EQ(stat((dest + "/" + c.name).c_str(), &st), 0);
    // The mask 07777 includes the set-user-ID, set-group-ID and sticky bits, which 0777 would
    // hide.
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(st.st_mtime, stamp);
  }
}

// Damage in the archive's layout is found before anything is written.
TEST_F(UnzipTest, OverlapsAndDisagreeingHeadersAreRefused) {
  // The same data under two names of one length: only the layout tells
  // the entries apart.
  const std::string plain =
      ziptest::Build({ziptest::File("a.txt", "same data"), ziptest::File("b.txt", "same data")});
  // A local header has 30 fixed bytes, "a.txt" adds 5 and "same data" 9, so the header of b.txt
  // starts at offset 44.
  const size_t second = 30 + 5 + 9;  // local header, name and data of a.txt
  const size_t central = plain.find("PK\x01\x02");
  // Searching from 4 bytes further on skips the signature just found and reaches the record of
  // b.txt.
  const size_t secondCentral = plain.find("PK\x01\x02", central + 4);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  {
    std::string b = plain;  // b.txt's record points at a.txt's header too
    // Bytes 42 to 45 of a central record hold the offset of the local header. Zero is where a.txt
    // starts, and since both names have the same length and the data is equal, size and CRC still
    // match.
    for (int k = 0; k < 4; ++k) b[secondCentral + 42 + k] = 0;
    cases.push_back({"two entries share their data", b});
  }
  {
    std::string b = plain;  // the local header says deflated
    // Byte 8 of the local header is the low byte of the method, and 8 stands for deflate. The
    // central record still says stored.
    b[second + 8] = 8;
    cases.push_back({"local method differs", b});
  }
  {
    std::string b = plain;  // the local header names another CRC
    // The CRC starts at byte 14 of the local header. The central record keeps the right value, so
    // checking the data against that one alone would not reveal the difference.
    b[second + 14] ^= 1;
    cases.push_back({"local CRC differs", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ziptest::WriteFile(tmp / "damaged.zip", c.bytes);
    Recorder rec;
    EXPECT_FALSE(Run(tmp / "damaged.zip", rec));
    EXPECT_FALSE(Exists(dest + "/b.txt"));
  }
}

TEST_F(UnzipTest, ExistingSymlinkAtTheFileNameIsReplacedNotFollowed) {
  const std::string target = outside + "/target";
  testsupport::WriteText(target, "untouched");
  ASSERT_EQ(symlink(target.c_str(), (dest + "/file").c_str()), 0);
  Recorder rec;
  // A link in the last part of the path is replaced and the run succeeds, whereas a link used as a
  // folder on the way, as in "link/evil", makes the archive fail.
  ASSERT_TRUE(Run(Archive({ziptest::File("file", "new")}), rec));
  EXPECT_EQ(ReadFile(target), "untouched");
  struct stat st;
  // lstat examines the name itself; stat would report a regular file even if the link were still
  // there.
  ASSERT_EQ(lstat((dest + "/file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(UnzipTest, NotAnArchive) {
  testsupport::WriteText(tmp / "junk.zip", "this is not a zip file at all, just text");
  // One recorder serves all runs, as nothing it collects is checked here.
  Recorder rec;
  EXPECT_FALSE(Run(tmp / "junk.zip", rec));
  // A file that does not exist is reported in the same way as one that is not an archive.
  EXPECT_FALSE(Run(tmp / "missing.zip", rec));
  std::string truncated = ziptest::Build({ziptest::File("a", std::string(1000, 'a'), true)});
  truncated.erase(40, 30);  // cut into the data, the directory stays intact
  ziptest::WriteFile(tmp / "cut.zip", truncated);
  EXPECT_FALSE(Run(tmp / "cut.zip", rec));
  EXPECT_FALSE(Exists(dest + "/a"));
}

}  // namespace
