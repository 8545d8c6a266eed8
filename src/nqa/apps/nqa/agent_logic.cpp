/*
 * Makes the small decisions of the agent's start-up and exit: which locale and folders to use, how
 * arguments and option values are read, and which status and message to end with. The functions
 * keep no state between calls and mostly work from their arguments alone. UseUtf8ForText() is the
 * one that changes the process, through its C locale. ConvertArguments() marks an argument that is
 * not valid text, and EscapedArgument() can make such bytes printable.
 */
#include "agent_logic.h"

#include <langinfo.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>

namespace nqa {

namespace {

constexpr int kNormalizeFlags = wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE;
const wxString kMakerName = "Obrelo";

wxFileName NormalizedProgram(const wxString& argv0, const wxString& cwd) {
  wxFileName exe(argv0);
  exe.Normalize(kNormalizeFlags, cwd);
  return exe;
}

// Two steps are needed: NQ_STR expands its argument first, while NQ_STR2 alone would quote the
// macro's name instead of its number.
#define NQ_STR2(x) #x
#define NQ_STR(x) NQ_STR2(x)

}  // namespace

const char* AgentVersion() {
  return NQ_STR(NQ_AGENT_VERSION_MAJOR) "." NQ_STR(NQ_AGENT_VERSION_MINOR) "." NQ_STR(
      NQ_AGENT_VERSION_PATCH) "." NQ_STR(NQ_AGENT_VERSION_BUILD);
}

// The first non-empty variable decides, so an empty LC_ALL gives way to LC_MESSAGES and then LANG.
// The character after "en" is checked so that a longer language code such as "enm" does not pass
// as English.
bool IsUntranslatedLocale(const char* lcAll, const char* lcMessages, const char* lang) {
  const char* name = "";
  for (const char* candidate : {lcAll, lcMessages, lang}) {
    if (candidate != nullptr && *candidate != '\0') {
      name = candidate;
      break;
    }
  }
  const wxString locale(name);
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.StartsWith("C.")) return true;
  // "en", "en_US", "en_GB.UTF-8", "en@euro": English, whatever the region.
  return locale == "en" || (locale.StartsWith("en") && wxString("_.@").Find(locale[2]) != wxNOT_FOUND);
}

// Looks at the locale now in force, so it has to run after the user's locale is set; the other
// categories keep their settings.
void UseUtf8ForText() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && strcmp(codeset, "UTF-8") == 0) return;
  // C.UTF-8 is built into the C library: present even where no locale is
  // installed.
  setlocale(LC_CTYPE, "C.UTF-8");
}

wxString NormalizedProgramPath(const wxString& argv0, const wxString& cwd) {
  return NormalizedProgram(argv0, cwd).GetFullPath();
}

// With M standing for kMakerName, /opt/M/bin/prog gives /opt/M/bin, /opt/M/bin/lib and /opt/M.
// When the parent path does not contain that name, the third path is the program's own folder.
AgentPaths DiscoverPaths(const wxString& argv0, const wxString& cwd) {
  const wxFileName exe = NormalizedProgram(argv0, cwd);

  wxFileName lib(exe);
  lib.AppendDir("lib");

  wxFileName maker(exe);
  if (maker.GetDirCount() > 1) {
    maker.RemoveLastDir();
    if (maker.GetPath(wxPATH_GET_VOLUME).Find(kMakerName) == wxNOT_FOUND) maker = exe;
  }

  return AgentPaths{exe.GetPath(wxPATH_GET_VOLUME), lib.GetPath(wxPATH_GET_VOLUME),
                    maker.GetPath(wxPATH_GET_VOLUME)};
}

// Paths "a/@;b" with plugins "x,y" become "a/x;a/y;b;b": an element without "@" is repeated for
// each plugin. With no plugins the paths come back unchanged, "@" included.
wxString ExpandPathPlugins(const wxString& paths, const wxString& plugins) {
  if (plugins.empty()) return paths;

  wxString result;
  wxStringTokenizer elements(paths, ";");
  while (elements.HasMoreTokens()) {
    const wxString element = elements.GetNextToken();
    wxStringTokenizer names(plugins, ",");
    while (names.HasMoreTokens()) {
      wxString item = element;
      item.Replace("@", names.GetNextToken());
      if (!result.empty()) result += ';';
      result += item;
    }
  }
  return result;
}

// Splits at the first "=", so "A=b=c" yields "A" and "b=c", and "A=" an empty value; an empty name
// is refused.
std::optional<DomainVar> ParseDomainVar(const wxString& spec) {
  const int eq = spec.Find('=');
  if (eq == wxNOT_FOUND || eq == 0) return std::nullopt;
  // A text that does not convert becomes empty, like the framework's own
  // conversion failures.
  const auto toLibc = [](const wxString& s) {
    const wxCharBuffer buf = s.mb_str(wxConvLibc);
    return std::string(buf.data() ? buf.data() : "", buf.data() ? buf.length() : 0);
  };
  return DomainVar{toLibc(spec.Left(eq)), toLibc(spec.Mid(eq + 1))};
}

ArgumentTexts ConvertArguments(int argc, char** argv, const wxMBConv& conv) {
  ArgumentTexts out;
  for (int i = 0; i < argc; ++i) {
    wxWCharBuffer text = conv.cMB2WC(argv[i]);
    if (!text) {
      // Only the first bad index is kept; the empty text put in its place keeps args in step with
      // argv.
      if (out.refused < 0) out.refused = i;
      text = wxWCharBuffer(L"");
    }
    out.args.push_back(text);
  }
  return out;
}

std::string EscapedArgument(const char* arg) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char* p = arg; *p != '\0'; ++p) {
    // Unsigned, since a negative char would index kHex out of bounds. A tab becomes \x09, and the
    // backslash is escaped too, so the output stays unambiguous.
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

wxString StripQuotes(const wxString& value) {
  wxString out = value;
  // Quotes go wherever they stand, not just at the ends.
  out.Replace("'", "");
  out.Replace("\"", "");
  return out;
}

bool IsUnitTestScriptAccepted(const wxString& value) {
  // A wildcard pattern is accepted without looking at the disk.
  if (value.find_first_of("*?") != wxString::npos) return true;
  return wxFileExists(value) && wxIsReadable(value);
}

// 3.0 gives 3, while 1.5 gives 255. The range is tested before the cast because converting a
// double that does not fit an int is undefined.
int StatusFromLuaNumber(bool isNumber, double value) {
  if (!isNumber || value == 0) return 0;
  constexpr int kNotAStatus = 255;
  if (!(value >= INT_MIN && value <= INT_MAX)) return kNotAStatus;  // also NaN
  const int status = static_cast<int>(value);
  return status == value ? status : kNotAStatus;
}

// A parent process sees just the low eight bits: 256 would look like success, so it becomes 255,
// while 257 stays and is seen as 1.
int ExitCodeFor(int status) { return status != 0 && (status & 0xff) == 0 ? 255 : status; }

// Call it only while an exception is being handled: a bare throw with none active ends the
// program.
wxString DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return wxString::Format("std::exception of type \"%s\", what() = \"%s\"", typeid(e).name(), e.what());
  } catch (const char* s) {
    return wxString::Format("char * exception '%s'", s);
  } catch (const wchar_t* s) {
    return wxString::Format("wchar_t * exception '%s'", s);
  } catch (int v) {
    return wxString::Format("int exception %d", v);
  } catch (unsigned int v) {
    return wxString::Format("unsigned int exception %u", v);
  } catch (long v) {
    return wxString::Format("long exception %ld", v);
  } catch (unsigned long v) {
    return wxString::Format("unsigned long exception %lu", v);
  } catch (long long v) {
    return wxString::Format("long long exception %lld", v);
  } catch (unsigned long long v) {
    return wxString::Format("unsigned long long exception %llu", v);
  } catch (...) {
    return "<unknown exception>";
  }
}

wxString ExitMessage(const wxTimeSpan& runTime) {
  // Hours wrap at 24 because days are shown: 25 hours read "1d 01:00:00.000".
  return wxString("NQA ") + AgentVersion() + " exiting. Run time was " + runTime.Format("%Dd %H:%M:%S.%l");
}

}  // namespace nqa
