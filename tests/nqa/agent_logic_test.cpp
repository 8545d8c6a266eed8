/*
 * Checks the helpers the agent uses at start and exit: finding its folders, splitting and
 * converting arguments, expanding search paths, and turning exceptions, Lua results and run times
 * into texts and exit codes. Where there are many cases, a test walks a table of inputs and
 * expected results, and SCOPED_TRACE puts the row's input into a failure message. The tests share
 * no state and hand their inputs over as arguments, even the locale settings, so they can run in
 * any order.
 */
#include "agent_logic.h"

#include <climits>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "test_support.h"

namespace nqa {
namespace {

// A relative argv0, a bare nq_agent included, is taken against cwd, and its . and .. parts are
// resolved. lib lies below bin. The maker folder is the parent of bin if its name starts as these
// rows show, else bin itself.
TEST(DiscoverPaths, FindsBinLibAndMakerFolder) {
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* bin;
    const char* lib;
    const char* vq;
  } const cases[] = {
      {"/opt/nq_agent/nq_agent", "/", "/opt/nq_agent", "/opt/nq_agent/lib", "/opt/nq_agent"},
      {"/opt/Obrelo/Agent/nq_agent", "/", "/opt/Obrelo/Agent", "/opt/Obrelo/Agent/lib", "/opt/Obrelo"},
      {"/opt/ObreloX/Agent/nq_agent", "/", "/opt/ObreloX/Agent", "/opt/ObreloX/Agent/lib", "/opt/ObreloX"},
      {"/Obrelo/Agent/nq_agent", "/", "/Obrelo/Agent", "/Obrelo/Agent/lib", "/Obrelo"},
      {"/opt/obrelo/Agent/nq_agent", "/", "/opt/obrelo/Agent", "/opt/obrelo/Agent/lib",
       "/opt/obrelo/Agent"},  // the match is case-sensitive
      {"/bin2/nq_agent", "/", "/bin2", "/bin2/lib", "/bin2"},
      {"./nq_agent", "/opt/nq_agent", "/opt/nq_agent", "/opt/nq_agent/lib", "/opt/nq_agent"},
      {"nq_agent", "/opt/nq_agent", "/opt/nq_agent", "/opt/nq_agent/lib", "/opt/nq_agent"},
      {"../Agent/./nq_agent", "/opt/Obrelo/x", "/opt/Obrelo/Agent", "/opt/Obrelo/Agent/lib", "/opt/Obrelo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    const AgentPaths paths = DiscoverPaths(c.argv0, c.cwd);
    EXPECT_EQ(paths.bin, c.bin);
    EXPECT_EQ(paths.lib, c.lib);
    EXPECT_EQ(paths.vq, c.vq);
  }
}

// The expected texts of the ExitMessage test spell out the same version, so a new release has to
// change both tests.
TEST(AgentVersion, IsTheFourBuildNumbers) {
  EXPECT_STREQ(AgentVersion(), "7.3.0.1180");
  EXPECT_EQ(kVersionMajor, 7);
  EXPECT_EQ(kVersionMinor, 3);
  EXPECT_EQ(kVersionPatch, 0);
}

// With plugins, each element appears once per plugin, whether it holds an @ or not: two elements
// and a,b give four. Without plugins the text comes back as it is, @ included.
TEST(ExpandPathPlugins, RepeatsEachElementPerPlugin) {
  struct Case {
    const char* paths;
    const char* plugins;
    const char* expected;
  } const cases[] = {
      {"lib/@/?.lua;lib/?.lua", "a,b", "lib/a/?.lua;lib/b/?.lua;lib/?.lua;lib/?.lua"},
      {"lib/@/?.lua;lib/?.lua", "", "lib/@/?.lua;lib/?.lua"},
      {"@/@.so", "x", "x/x.so"},
      {"a;;b", "p", "a;;b"},  // an empty element between separators counts
      {"a;b;", "p", "a;b"},   // a trailing separator adds none
      {"", "p", ""},
      {"@", "a,,b", "a;;b"},  // so does an empty plugin name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wxString(c.paths) + " / " + c.plugins);
    EXPECT_EQ(ExpandPathPlugins(c.paths, c.plugins), c.expected);
  }
}

// Later equals signs belong to the value, so x=1=2 gives x and 1=2. The value may be empty, the
// key may not.
TEST(ParseDomainVar, SplitsAtFirstEqualsSign) {
  struct Case {
    const char* spec;
    bool valid;
    const char* key;
    const char* value;
  } const cases[] = {
      {"x=1", true, "x", "1"}, {"x=1=2", true, "x", "1=2"}, {"x=", true, "x", ""}, {"a.b=c d", true, "a.b", "c d"},
      {"=1", false, "", ""},   {"x", false, "", ""},        {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto var = ParseDomainVar(c.spec);
    ASSERT_EQ(var.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(var->key, c.key);
    EXPECT_EQ(var->value, c.value);
  }
}

TEST(ConvertArguments, AnArgumentThatIsNotTextKeepsItsPlaceAndIsNamed) {
  // \xff can never occur in UTF-8 and \xc3 alone is a sequence cut short, so indexes 2 and 4 are
  // refused; \xc3\xa9 is complete and passes.
  char a0[] = "nq_agent", a1[] = "-d", a2[] = "x=\xff", a3[] = "-w", a4[] = "\xc3", a5[] = "w\xc3\xa9";
  char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
  const ArgumentTexts texts = ConvertArguments(6, argv, wxConvUTF8);
  EXPECT_EQ(texts.refused, 2);  // the first of two
  ASSERT_EQ(texts.args.size(), 6u);
  EXPECT_EQ(wxString(texts.args[2].data()), "");
  EXPECT_EQ(wxString(texts.args[3].data()), "-w");  // nothing shifts
  EXPECT_EQ(wxString(texts.args[5].data()), wxString::FromUTF8("w\xc3\xa9"));

  char* valid[] = {a0, a1, a5, nullptr};
  EXPECT_EQ(ConvertArguments(3, valid, wxConvUTF8).refused, -1);
  // The backslash is escaped as well, so an escape in the output cannot be mistaken for text the
  // argument held. The line feed becomes \x0a, which keeps a message on one line.
  EXPECT_EQ(EscapedArgument("x=\xff\\y\n"), "x=\\xff\\x5cy\\x0a");
}

TEST(StripQuotes, RemovesEverySingleAndDoubleQuote) {
  EXPECT_EQ(StripQuotes("'Appl','Cmd'"), "Appl,Cmd");
  EXPECT_EQ(StripQuotes("\"Appl\",Cmd'"), "Appl,Cmd");
  EXPECT_EQ(StripQuotes("Appl"), "Appl");
}

TEST(IsUnitTestScriptAccepted, WildcardsOrReadableFiles) {
  test::TempDir dir;
  const wxString script = dir.Write("a.lua", "return 0\n");
  EXPECT_TRUE(IsUnitTestScriptAccepted("tests/*.lua"));  // no file check for patterns
  EXPECT_TRUE(IsUnitTestScriptAccepted("tests/a?.lua"));
  EXPECT_TRUE(IsUnitTestScriptAccepted(script));
  EXPECT_FALSE(IsUnitTestScriptAccepted(dir / "missing.lua"));
  EXPECT_FALSE(IsUnitTestScriptAccepted(dir.path()));  // a folder is not a script
}

struct NotAnException {};

// T decides which description applies; a literal passed by value arrives as a pointer to its
// characters. DescribeCurrentException takes no argument and works on the exception being handled,
// so it has to be called inside the catch block.
template <class T>
wxString DescribeThrown(T value) {
  try {
    throw value;
  } catch (...) {
    return DescribeCurrentException();
  }
}

TEST(DescribeCurrentException, OneDescriptionPerKind) {
  const std::runtime_error error("x");
  EXPECT_EQ(DescribeThrown(error),
            wxString::Format("std::exception of type \"%s\", what() = \"x\"", typeid(std::runtime_error).name()));
  EXPECT_EQ(DescribeThrown("boom"), "char * exception 'boom'");
  EXPECT_EQ(DescribeThrown(L"wide"), "wchar_t * exception 'wide'");
  EXPECT_EQ(DescribeThrown(42), "int exception 42");
  EXPECT_EQ(DescribeThrown(42u), "unsigned int exception 42");
  EXPECT_EQ(DescribeThrown(-7L), "long exception -7");
  EXPECT_EQ(DescribeThrown(7UL), "unsigned long exception 7");
  EXPECT_EQ(DescribeThrown(-8LL), "long long exception -8");
  EXPECT_EQ(DescribeThrown(18446744073709551615ULL), "unsigned long long exception 18446744073709551615");
  EXPECT_EQ(DescribeThrown(NotAnException{}), "<unknown exception>");
  EXPECT_EQ(DescribeThrown(1.5), "<unknown exception>");
}

// The system passes on only the low eight bits of an exit status. 256, 512 and -256 have zeros
// there and would read as success, so they become 255; 257 leaves 1 and -1 leaves 255, so both may
// pass unchanged.
TEST(ExitCodeFor, NonZeroStatusNeverReadsAsSuccess) {
  EXPECT_EQ(ExitCodeFor(0), 0);
  EXPECT_EQ(ExitCodeFor(5), 5);
  EXPECT_EQ(ExitCodeFor(255), 255);
  EXPECT_EQ(ExitCodeFor(256), 255);
  EXPECT_EQ(ExitCodeFor(512), 255);
  EXPECT_EQ(ExitCodeFor(257), 257);  // reads as 1: still a failure
  EXPECT_EQ(ExitCodeFor(-256), 255);
  EXPECT_EQ(ExitCodeFor(-1), -1);  // reads as 255
}

// A number is taken over only if it is whole and fits an int; other numbers become 255. 2147483648
// is one above the largest int, and 0.5 cut to an int would be 0, a success.
TEST(StatusFromLuaNumber, OnlyZeroAndNonNumbersAreSuccess) {
  struct Case {
    bool isNumber;
    double value;
    int status;
  } const cases[] = {
      {false, 7, 0},  // not a number: 0 whatever was read
      {true, 0, 0},
      {true, -0.0, 0},
      {true, 5, 5},
      {true, -1, -1},
      {true, 2147483647.0, 2147483647},
      {true, -2147483648.0, INT_MIN},
      {true, 4294967296.0, 255},  // 2^32 would truncate to 0
      {true, 2147483648.0, 255},
      {true, -4294967296.0, 255},
      {true, 1e300, 255},
      {true, 0.5, 255},
      {true, std::numeric_limits<double>::infinity(), 255},
      {true, std::numeric_limits<double>::quiet_NaN(), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(StatusFromLuaNumber(c.isNumber, c.value), c.status);
  }
}

TEST(ExitMessage, FormatsRunTimeWithDays) {
  const wxTimeSpan runTime(26, 3, 4, 500);  // 1 day 2 h 3 min 4.5 s
  EXPECT_EQ(ExitMessage(runTime), "NQA 7.3.0.1180 exiting. Run time was 1d 02:03:04.500");
  EXPECT_EQ(ExitMessage(wxTimeSpan(0, 0, 0, 7)), "NQA 7.3.0.1180 exiting. Run time was 0d 00:00:00.007");
}

}  // namespace
}  // namespace nqa

namespace nqa {
namespace {

// The first of the three that is neither null nor empty decides, and none at all counts as
// untranslated. The language has to be exactly en up to a _, . or @, so eng needs catalogs.
TEST(IsUntranslatedLocale, EnglishAndCNeedNoCatalogs) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    bool untranslated;
  } const cases[] = {
      {nullptr, nullptr, nullptr, true},
      {"", "", "", true},
      {nullptr, nullptr, "C", true},
      {nullptr, nullptr, "C.UTF-8", true},
      {nullptr, nullptr, "POSIX", true},
      {nullptr, nullptr, "en_US.UTF-8", true},
      {nullptr, nullptr, "en", true},
      {nullptr, nullptr, "en@euro", true},
      {nullptr, nullptr, "de_DE.UTF-8", false},
      {nullptr, nullptr, "eng", false},
      {"de_DE", nullptr, "en_US", false},  // LC_ALL first
      {"", "fr_FR", "C", false},           // then LC_MESSAGES
      {nullptr, "C", "fr_FR", true},
  };
  for (const Case& c : cases) {
    // A null must not reach %s, so it is shown as -; an empty setting shows as nothing.
    SCOPED_TRACE(wxString::Format("%s/%s/%s", c.lcAll ? c.lcAll : "-", c.lcMessages ? c.lcMessages : "-",
                                  c.lang ? c.lang : "-"));
    EXPECT_EQ(IsUntranslatedLocale(c.lcAll, c.lcMessages, c.lang), c.untranslated);
  }
}

}  // namespace
}  // namespace nqa
