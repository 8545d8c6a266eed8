// Archives from the common producers (made at test time by make_corpus.sh)
// through every path that reads ZIP archives: plugin installation,
// update.extract's relay call and the archive searcher. Each must give the
// tree that unzip makes of it (names, bytes, modes, modification times), or
// be refused before anything is written, with a message naming the entry
// and the reason.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/zipstrm.h>

#include <zourelay/zourelay.h>

#include "description.h"
#include "nq_test_temp.h"
#include "nqa_core/nqa_core.h"
#include "plugins.h"
#include "samples.h"

namespace {

// kPackage carries the same 7.3.0 in its name, so change the two together.
const nqa::Release kRelease{7, 3, 0};
const char kPackage[] = "Kit-Corpus-Linux-7.3.0-1.x86_64.nqp";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the command's own exit code, or -1 when system() itself fails or the shell is ended by a
// signal. A command that exits with 1 arrives from system() as 256 and leaves here as 1.
int Shell(const std::string& command) {
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a tree holds, one line per path: kind, mode, modification time of
// files (folders' times change as their content is placed) and bytes.
struct Node {
  bool dir;
  unsigned mode;
  long mtime;
  std::string bytes;
  bool operator==(const Node& o) const {
    return dir == o.dir && mode == o.mode && mtime == o.mtime && bytes == o.bytes;
  }
};
using Tree = std::map<std::string, Node>;

// Fills tree depth first. relative is empty at the root and starts with a slash below it, so keys
// look like /lib/a.txt whatever the root is, and trees from different folders compare directly.
// skip holds only for the top level, as the recursion passes an empty list.
void Walk(const std::string& root, const std::string& relative, const std::vector<std::string>& skip, Tree& tree) {
  DIR* d = opendir((root + relative).c_str());
  // A folder that cannot be opened adds nothing, so a missing root and an empty one both give an
  // empty tree.
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    const std::string child = relative + "/" + name;
    struct stat st;
    // lstat does not follow links: a symbolic link is judged as itself and never walked into as a
    // folder.
    ASSERT_EQ(lstat((root + child).c_str(), &st), 0);
    const bool dir = S_ISDIR(st.st_mode);
    tree[child] = {dir, static_cast<unsigned>(st.st_mode & 07777), dir ? 0 : static_cast<long>(st.st_mtime),
                   dir ? std::string() : Slurp(root + child)};
    if (dir) Walk(root, child, {}, tree);
  }
  closedir(d);
}

Tree Snapshot(const std::string& root, const std::vector<std::string>& skip = {}) {
  Tree tree;
  Walk(root, "", skip, tree);
  return tree;
}

std::string Describe(const Tree& tree) {
  std::ostringstream s;
  for (const auto& [path, n] : tree)
    s << path << (n.dir ? "/" : "") << " " << std::oct << n.mode << std::dec << " " << n.mtime << " "
      << n.bytes.size() << "\n";
  return s.str();
}

// Sorted because readdir gives no fixed order. A folder that cannot be opened gives an empty list,
// which the tests' checks on the count turn into a failure.
std::vector<std::string> Archives(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  while (d != nullptr) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    // The length test keeps size() - 4 from wrapping below zero and leaves out a file called just
    // .zip. For jar.zip the comparison starts at 3.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) names.push_back(name);
  }
  if (d != nullptr) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the place of the active log target for its own lifetime and puts the former one back when
// destroyed, so instances have to end in the reverse order of their creation.
class CapturingLog : public wxLog {
 public:
  CapturingLog() : previous_(wxLog::SetActiveTarget(this)) {}
  ~CapturingLog() override { wxLog::SetActiveTarget(previous_); }
  std::string text;

 protected:
  void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override { text += msg.utf8_string() + "\n"; }

 private:
  wxLog* previous_;
};

bool InstallEntry(void*, wxZipEntry* entry, const wxString*) { return nqa::AcceptPluginEntry(entry); }

class ZipCorpus : public ::testing::Test {
 protected:
  // Runs once for the suite, since both tests only read the archives. NQ_MAKE_CORPUS has to be a
  // string literal, as it is joined to its neighbours at compile time.
  static void SetUpTestSuite() {
    corpus_ = new nq_test::TempDir("nq_zip_corpus");
    ASSERT_EQ(Shell("sh '" NQ_MAKE_CORPUS "' '" + corpus_->path() + "/c'"), 0);
    ASSERT_GT(ZOURELAY_Startup(0), 0);
  }
  static void TearDownTestSuite() {
    ZOURELAY_Shutdown();
    delete corpus_;
  }
  static std::string Corpus(const std::string& name) { return corpus_->path() + "/c/" + name; }

  // The plugin pass over a fresh executable folder holding only the package.
  bool Install(const std::string& archive, const std::string& bin) {
    EXPECT_EQ(mkdir(bin.c_str(), 0755), 0);
    EXPECT_EQ(Shell("cp '" + archive + "' '" + bin + "/" + kPackage + "'"), 0);
    NqaCore::CDom* dom = NqaCore::CDom::New(nullptr, nullptr, nullptr, false);
    dom->SetWx("app.path.bin", wxString::FromUTF8(bin));
    // The work folder lies beside bin, not in it, so what is put there stays out of the snapshots
    // of bin.
    dom->SetWx("app.path.work", wxString::FromUTF8(bin + "-work"));
    mkdir((bin + "-work").c_str(), 0755);
    nqa::InstallPluginPackages(*dom, kRelease, InstallEntry, nullptr);
    dom->Release();
    // Success is read from the .done file next to the package, not from a return value.
    return access((bin + "/" + kPackage + ".done").c_str(), F_OK) == 0;
  }

  // The relay's extraction of a repository that holds the archive as a component.
  // *detail: the context's message after the call (which entry, and why).
  ZOURELAY_Status Extract(const std::string& archive, const std::string& root, const std::string& dest,
                          std::string* detail = nullptr) {
    const std::string repo = root + "/repo";
    EXPECT_EQ(Shell("mkdir -p '" + repo + "/packages' && cp '" + archive + "' '" + repo + "/packages/c3t4.zip'"),
              0);
    // The description has to agree with the copied file: class 3 and type 4 name the item asked
    // for below, and the hash and size are taken from the copy itself.
    zourelay::Component c;
    c.item = zourelay::blankItem();
    c.item.klass = 3;
    c.item.type = 4;
    c.file = "c3t4.zip";
    c.sha256 = zourelay::samples::sha256OfFile(repo + "/packages/c3t4.zip");
    struct stat st;
    EXPECT_EQ(stat((repo + "/packages/c3t4.zip").c_str(), &st), 0);
    c.size = static_cast<uint64_t>(st.st_size);
    zourelay::Description d;
    d.products.push_back(zourelay::Product{zourelay::blankItem(), {c}});
    // The stream is a temporary, so server.ini is written out and closed at the end of this
    // statement, before the context is created on the repository.
    std::ofstream(repo + "/server.ini") << zourelay::formatDescription(d);
    const std::wstring wrepo(repo.begin(), repo.end()), wdest(dest.begin(), dest.end());
    ZOURELAY_Context* ctx = nullptr;
    EXPECT_GT(ZOURELAY_CreateContext(&ctx, wrepo.c_str()), 0);
    const ZOURELAY_Status status = ZOURELAY_ExportComponent(ctx, &c.item, wdest.c_str());
    wchar_t message[ZOURELAY_DETAIL_LENGTH] = {0};
    // The message belongs to the context, so it is fetched after the export whose outcome it tells
    // and before the context is destroyed.
    ZOURELAY_GetContextMessage(ctx, message);
    if (detail != nullptr)
      for (const wchar_t* w = message; *w; ++w)
        detail->push_back(static_cast<char>(static_cast<uint32_t>(*w) & 0xFF));
    ZOURELAY_DestroyContext(ctx);
    return status;
  }

  // require(module) through the archive searcher with the archive as the list.
  std::string Require(const std::string& archive, const std::string& module) {
    NqaCore::CDom* dom = NqaCore::CDom::New(nullptr, nullptr, nullptr, false);
    dom->Set("app.lua.zippath", archive);
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    // Replaces Lua's default search paths, so that a module installed on the machine cannot answer
    // in place of the archive.
    lua_pushstring(L, "");
    lua_setfield(L, -2, "path");
    lua_pushstring(L, "");
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
    dom->RegisterLoader(L);
    std::string result;
    // A failing require gives its message behind 'error: ', so a mismatch in the test shows the
    // reason. A result that is neither a string nor a number gives the text 'nil'.
    if (luaL_dostring(L, ("return require('" + module + "')").c_str()) != LUA_OK)
      result = std::string("error: ") + lua_tostring(L, -1);
    else
      result = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "nil";
    lua_close(L);
    dom->Release();
    return result;
  }

  nq_test::TempDir tmp_{"nq_zip_case"};
  static nq_test::TempDir* corpus_;
};

nq_test::TempDir* ZipCorpus::corpus_ = nullptr;

TEST_F(ZipCorpus, EveryProducersArchiveGivesUnzipsTreeThroughEveryPath) {
  const std::vector<std::string> names = Archives(Corpus("good"));
  ASSERT_GE(names.size(), 12u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string archive = Corpus("good/" + name), root = tmp_.path() + "/" + name;
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // unzip writes names as stored only in a UTF-8 locale (1: warnings only).
    const int unzipped =
        Shell("LC_ALL=C.UTF-8 unzip -qq '" + archive + "' -d '" + root + "/unzip' >/dev/null 2>&1");
    ASSERT_TRUE(unzipped == 0 || unzipped == 1) << "unzip exit " << unzipped;
    Tree expected = Snapshot(root + "/unzip");
    // unzip translates names from MS-DOS hosts out of the DOS code page even
    // when their UTF-8 flag says they are UTF-8 already (jar writes such
    // names): there the name as stored is the right one.
    if (name == "jar.zip") {
      const std::string stored = "/lib/na\xc3\xafve-\xc3\xbc.txt";
      for (auto it = expected.begin(); it != expected.end(); ++it)
        if (it->first.rfind("/lib/na", 0) == 0 && it->first != stored) {
          // The copy has to come before the erase, which ends the iterator; that is also why the
          // loop stops here instead of advancing. Adding to a map leaves its iterators valid.
          expected[stored] = it->second;
          expected.erase(it);
          break;
        }
    }
    // Two empty trees are equal, so without this an unzip that wrote nothing could let the
    // comparisons below pass.
    ASSERT_FALSE(expected.empty());

    CapturingLog log;
    EXPECT_TRUE(Install(archive, root + "/bin")) << log.text;
    // Only the marker is left out, so a package still lying in bin after a successful installation
    // would count as a difference.
    const Tree installed = Snapshot(root + "/bin", {std::string(kPackage) + ".done"});
    EXPECT_TRUE(installed == expected) << "plugin:\n" << Describe(installed) << "unzip:\n" << Describe(expected);

    EXPECT_EQ(Extract(archive, root, root + "/extract"), ZOURELAY_OK);
    const Tree extracted = Snapshot(root + "/extract");
    EXPECT_TRUE(extracted == expected) << "extract:\n" << Describe(extracted) << "unzip:\n" << Describe(expected);

    if (expected.count("/lib/corpusmod.lua") != 0) {
      EXPECT_EQ(Require(archive, "lib.corpusmod"), "from the corpus");
    }
    nq_test::RemoveTree(root);
  }
}

TEST_F(ZipCorpus, RefusedArchivesWriteNothingAndNameTheEntryAndReason) {
  // entry is the name as the messages print it, not as stored: a backslash is doubled, so a\b\c
  // reads a\\b\\c, and bytes that are not UTF-8 appear as escapes such as \xff, four characters.
  const struct {
    const char* archive;
    const char* entry;
    const char* reason;
  } cases[] = {
      {"parent", "a/../../escape.txt", "leaves the destination"},
      {"absolute", "/tmp/nq-zip-absolute.txt", "absolute name"},
      {"symlink", "link", "symbolic links are not extracted"},
      {"device", "dev", "devices, FIFOs and sockets are not extracted"},
      {"fifo", "fifo", "devices, FIFOs and sockets are not extracted"},
      {"backslash-unix", "a\\\\b\\\\c", "backslash"},
      {"duplicate", "fine.txt", "duplicate name"},
      {"bzip2", "packed.txt", "compression method 12 (BZIP2) not supported"},
      {"lzma", "packed.txt", "compression method 14 (LZMA) not supported"},
      {"deflate64", "zeros.bin", "compression method 9 (Deflate64) not supported"},
      {"not-utf8", "bad-\\xff\\xfe.txt", "name is not UTF-8"},
  };
  // Ties the table to the folder: a bad archive added to the corpus without a row here fails at
  // once.
  ASSERT_EQ(Archives(Corpus("bad")).size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string archive = Corpus("bad/") + c.archive + ".zip", root = tmp_.path() + "/" + c.archive;
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    CapturingLog log;
    EXPECT_FALSE(Install(archive, root + "/bin"));
    // The refused package itself stays in bin and is skipped; anything beside it would count as
    // written.
    EXPECT_EQ(Snapshot(root + "/bin", {kPackage}).size(), 0u) << Describe(Snapshot(root + "/bin"));
    const std::string expected = "Refusing entry '" + std::string(c.entry) + "' of archive '";
    EXPECT_NE(log.text.find(expected), std::string::npos) << log.text;
    EXPECT_NE(log.text.find(c.reason), std::string::npos) << log.text;

    ASSERT_EQ(mkdir((root + "/extract").c_str(), 0755), 0);
    std::string detail;
    EXPECT_EQ(Extract(archive, root, root + "/extract", &detail), ZOURELAY_E_UNSAFE_ENTRY);
    EXPECT_TRUE(Snapshot(root + "/extract").empty()) << Describe(Snapshot(root + "/extract"));
    EXPECT_NE(detail.find("entry '" + std::string(c.entry) + "'"), std::string::npos) << detail;
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
  }
  // The snapshots cover only the case's own folders, so the absolute name is looked up where it
  // would have landed.
  EXPECT_NE(access("/tmp/nq-zip-absolute.txt", F_OK), 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wxInitializer wx;
  return RUN_ALL_TESTS();
}
