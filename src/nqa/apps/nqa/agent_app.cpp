#include "agent_app.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/translation.h>

#include "agent_logic.h"
#include "cmdline.h"
#include "openssl_compat.h"
#include "nqa_core/nqa_core.h"

const char* const CAgentApp::s_Trace = nqa::kTraceModule;

CAgentApp& wxGetApp() { return *static_cast<CAgentApp*>(wxApp::GetInstance()); }

namespace {

// Process-wide once-flags. Start-up runs on the main thread before any other
// thread; clean-up runs on the main thread after the script thread is joined,
// or on the script thread right before it ends the process.
bool g_startupDone = false;
bool g_terminationDone = false;

constexpr int kMaxSeedRounds = 100;

// The first argument that is not valid text (RefuseArgument), -1 for none.
int g_refusedIndex = -1;
std::string g_refusedText;

}  // namespace

wxLog* CAgentAppTraits::CreateLogTarget() { return new NqaCore::CLog2Disk(); }

CAgentApp::CAgentApp() {
  tzset();
  m_startTime = wxDateTime::UNow();
  wxLog::SetVerbose(true);
  wxLog::SetLogLevel(wxLOG_Info);
  wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
  // The user's locale. For English and the C locale the framework's catalogs
  // translate nothing, and building its language table costs more start-up
  // time than anything else here, so only the C library's locale is set.
  if (nqa::IsUntranslatedLocale(getenv("LC_ALL"), getenv("LC_MESSAGES"), getenv("LANG")))
    setlocale(LC_ALL, "");
  else
    m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
  nqa::UseUtf8ForText();
  StartupInit();
  m_dom = NqaCore::CDom::New(nullptr, nullptr, nullptr, false);
}

CAgentApp::~CAgentApp() {
  delete m_lua;
  m_lua = nullptr;
  if (m_dom != nullptr) {
    m_dom->Release();
    m_dom = nullptr;
  }
  TerminationCleanup();
}

void CAgentApp::StartupInit() {
  if (g_startupDone) return;
  g_startupDone = true;
  nqa::ssl::LibraryStartup();
  NqaCore::OpenSSLThreadSetup();
  for (int round = 0; round < kMaxSeedRounds; ++round) {
    if (nqa::ssl::SeedRandomOnce()) break;
  }
}

void CAgentApp::TerminationCleanup() {
  if (g_terminationDone) return;
  g_terminationDone = true;
  NqaCore::OpenSSLThreadShutdown();
  nqa::ssl::LibraryCleanup();
  NqaCore::CSqliteDatabase::ShutdownSQLite();
}

void CAgentApp::RefuseArgument(int index, const std::string& shown) {
  g_refusedIndex = index;
  g_refusedText = shown;
}

wxAppTraits* CAgentApp::CreateTraits() { return new CAgentAppTraits; }

bool CAgentApp::OnInit() {
  if (g_refusedIndex >= 0) {
    // Treated like any other bad command line: the reason, the usage text and
    // the framework's failure status.
    fprintf(stderr, "Argument %d ('%s') is not valid text in this system's encoding.\n", g_refusedIndex,
            g_refusedText.c_str());
    wxCmdLineParser parser(argc, argv);
    OnInitCmdLine(parser);
    parser.Usage();
    return false;
  }
  const nqa::AgentPaths paths = nqa::DiscoverPaths(argv[0]);
  m_dom->SetWx("app.path.bin", paths.bin);
  m_dom->SetWx("app.path.lib", paths.lib);
  m_dom->SetWx("app.path.vq", paths.vq);
  m_dom->Set("app.version", nqa::AgentVersion());
  SetVendorName(wxGetTranslation("Obrelo"));

  if (!wxAppConsoleBase::OnInit()) return false;

  const wxFileName dump(m_dom->GetPluginWorkdirWx("diag"), GetAppName(), "mdmp");
  bool fullDump = false;
  m_dom->Get("app.fulldump", fullDump);
  NqaCore::InitCrashHandler(dump.GetFullPath(), GetAppName(), fullDump);

  if (m_isAgent) wxLogVerbose("NQA %s starting.", nqa::AgentVersion());
  return true;
}

void CAgentApp::OnInitCmdLine(wxCmdLineParser& parser) {
  wxAppConsoleBase::OnInitCmdLine(parser);
  nqa::AddCommandLineOptions(parser);
}

bool CAgentApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  if (parser.Found("version")) {
    // Before anything is made on disk: asking for the version changes nothing.
    printf("nq_agent %s\n", nqa::AgentVersion());
    fflush(stdout);
    exit(0);
  }
  nqa::CmdLineState state;
  state.appName = GetAppName();
  if (!nqa::ApplyCommandLine(parser, argv[0], *m_dom, state)) return false;
  SetAppName(state.appName);
  m_isAgent = state.isAgent;
  m_background = state.background;
  m_installPlugins = state.installPlugins;
  m_extDir = state.extDir;
  m_zipPath = state.zipPath;
  m_unitTestScript = state.unitTestScript;

  wxConfigBase* cfg = nqa::OpenConfiguration(*m_dom, GetAppName(), GetVendorName());
  nqa::ApplyConfiguration(*cfg, *m_dom, m_isAgent, GetAppName());
  NqaCore::CSqliteDatabase::InitializeSQLite(*m_dom);

  return wxAppConsoleBase::OnCmdLineParsed(parser);
}
