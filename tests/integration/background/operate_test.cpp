// nq_agent as an operator runs it: a refused start says why on the terminal;
// SIGHUP reopens the log (also in the worker, also across restarts) and
// SIGUSR1/SIGUSR2 do no harm; the shipped logrotate configuration rotates a
// running agent; the journal gets every line and each event; the service
// manager hears readiness, status, the watchdog and the stop. The journal and
// the service manager are real receivers: datagram sockets bound here.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <poll.h>

#include <cstring>

#include "background_fixture.h"

namespace nqa::test {
namespace {

// Lua module run as the agent's worker. Each run of main appends one line to the events file,
// built from /proc/self/stat: a stat of "1234 (name) S 1200 ..." becomes "main 1234 1200", the
// process and its parent. Append mode keeps the lines of earlier workers, which is what Starts()
// counts. With FIX_EVENTS set it also writes two events, the second with a new line in its text so
// that the journal entry has to use the length-prefixed form.
constexpr char kEventModule[] = R"(
local dir = os.getenv('FIX_DIR')
local function record(line)
  local f = assert(io.open(dir .. '/events', 'a'))
  f:write(line, '\n')
  f:close()
end
local M = {}
function M.main()
  local f = assert(io.open('/proc/self/stat'))
  local stat = f:read('*l')
  f:close()
  if os.getenv('FIX_EVENTS') then
    dom:writeEvent('plugin|Kit-Sample|/opt/nq_agent/Kit-Sample.nqp', 5101, 0)
    dom:writeEvent('removal failed\nsecond line', 5106, 2)
  end
  record('main ' .. stat:match('^(%d+)') .. ' ' .. stat:match('%) %a+ (%d+)'))
  return 0
end
function M.shutdown() record('shutdown') return 0 end
return M
)";

// A datagram socket bound at a path, reading each message with its sender.
class Receiver {
 public:
  struct Message {
    // Stays 0 when the datagram carried no credentials. No real process has that number, so such a
    // message matches no expected sender.
    pid_t sender = 0;
    std::string data;
  };

  explicit Receiver(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short, so the path always ends in a zero
    // byte.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int on = 1;
    // Credentials are switched on before bind gives the socket its name, so no message can arrive
    // without its sender attached.
    ok_ = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
          bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Receiver() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  // The next message within `ms`, or false.
  bool Next(Message& m, int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a failed poll both count as "no message"; the callers below simply try again
    // until their own deadline.
    if (poll(&p, 1, ms) != 1) return false;
    std::vector<char> buf(1 << 17);
    // CMSG_SPACE counts the control header and its padding as well as the ucred itself.
    char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf.data(), buf.size()};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &h, 0);
    if (n < 0) return false;
    m.data.assign(buf.data(), static_cast<size_t>(n));
    m.sender = 0;
    // The pid comes from the kernel's control data, not from the message text, so the tests can
    // tell a worker's message from the supervisor's.
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
        m.sender = reinterpret_cast<ucred*>(CMSG_DATA(c))->pid;
    return true;
  }

  // Reads messages until `done` holds for the ones read so far, at most
  // `seconds` long.
  std::vector<Message> Until(const std::function<bool(const std::vector<Message>&)>& done, int seconds) {
    // The condition is tried before the first read, so messages kept from earlier calls can
    // satisfy it at once. Running out of time is not reported: the caller gets what has arrived
    // and must check it. Each read waits at most 100 ms, which bounds how far the deadline is
    // overrun.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done(all_) && std::chrono::steady_clock::now() < deadline) {
      Message m;
      if (Next(m, 100)) all_.push_back(m);
    }
    return all_;
  }

  // Everything that arrives within `ms`.
  const std::vector<Message>& Drain(int ms) {
    // Always takes the whole time span, even when messages come early. The result holds the
    // messages of earlier calls too, so a caller looking for new ones has to compare counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (Message m; std::chrono::steady_clock::now() < deadline;)
      if (Next(m, 20)) all_.push_back(m);
    return all_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  // Grows over the receiver's life and is not cleared between calls; conditions and counts
  // therefore cover the whole history.
  std::vector<Message> all_;
};

// One journal entry in the native protocol: "KEY=value" lines, or "KEY", a
// new line, a 64-bit little-endian length and the value's bytes for values
// holding a new line.
using Entry = std::map<std::string, std::string>;

// Walks the datagram field by field, with i at the start of a field. A truncated tail ends the
// loop and the fields read so far are returned. A key that occurs twice keeps its last value.
Entry DecodeJournal(const std::string& d) {
  Entry e;
  size_t i = 0;
  while (i < d.size()) {
    const size_t nl = d.find('\n', i);
    if (nl == std::string::npos) break;
    const std::string line = d.substr(i, nl - i);
    // Only the first equals sign separates key and value, so a value may hold more of them. A line
    // without one is the bare key of a length-prefixed field.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      e[line.substr(0, eq)] = line.substr(eq + 1);
      i = nl + 1;
      continue;
    }
    // The eight length bytes follow the new line at nl, so the value starts at nl + 9.
    if (nl + 9 > d.size()) break;
    uint64_t len = 0;
    // Goes from the highest byte down, which makes the result independent of the host's byte
    // order. For "removal failed\nsecond line" the bytes are 1A and seven zeros, giving 26.
    for (int b = 7; b >= 0; --b) len = (len << 8) | static_cast<unsigned char>(d[nl + 1 + static_cast<size_t>(b)]);
    e[line] = d.substr(nl + 9, static_cast<size_t>(len));
    // The extra 1 steps over the new line that closes the value.
    i = nl + 9 + static_cast<size_t>(len) + 1;
  }
  return e;
}

// Signal 0 only checks that the process can be signalled. The test for a positive pid matters
// because kill treats 0 and negative numbers as process groups.
bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

class Operate : public BackgroundAgent {
 protected:
  // Counts the worker starts recorded so far; rfind with position 0 matches only at the start of a
  // line.
  int Starts() {
    int n = 0;
    for (const std::string& line : Events()) n += line.rfind("main ", 0) == 0;
    return n;
  }
  std::string Read(const std::string& name) { return Slurp(dir_ + "/work/" + name); }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Reads the file by name on every try, so after a rename it sees the newly created log and not
  // the rotated one.
  bool WaitForLog(const std::string& name, const std::string& text, int seconds = 30) {
    return WaitUntil([&] { return Read(name).find(text) != std::string::npos; }, seconds);
  }
  // The start of an agent on kEventModule ("opfix"), with its output.
  ProgramResult StartOpfix(const std::vector<std::string>& moreEnv = {}) {
    // The temporary stream closes at the end of this statement, so the module is completely on
    // disk before the agent is started.
    std::ofstream(dir_ + "/opfix.lua") << kEventModule;
    logName_ = "opfix.log";
    std::vector<std::string> env = {"FIX_DIR=" + dir_, "NQ_AGENT_PIDFILE=" + pidFile_};
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    return RunProgram(kAgent, {"-b", "-w", dir_ + "/work", "-l", dir_ + "/?.lua", "-a", "opfix"}, dir_, env, 60);
  }
};

TEST_F(Operate, RefusedBackgroundStartSaysWhyOnStandardError) {
  ASSERT_EQ(StartAgent("wait"), 0);
  WaitForStart(1);
  const std::string unsafe = dir_ + "/unsafe";
  ASSERT_EQ(mkdir(unsafe.c_str(), 0700), 0);
  // The umask can take bits away from mkdir's mode, so the open permissions are set separately.
  ASSERT_EQ(chmod(unsafe.c_str(), 0777), 0);
  // Each case breaks one thing only: the pid file cases use a different working folder from the
  // running agent, and the folder case uses a pid file of its own. The status tells them apart
  // too, 1 for the pid file and 255 for the folder.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string reason;
  } const cases[] = {
      {"pid file held",
       {"-w", dir_ + "/work2"},
       {"NQ_AGENT_PIDFILE=" + pidFile_},
       1,
       pidFile_ + " present, exiting"},
      {"pid file cannot be opened",
       {"-w", dir_ + "/work2"},
       {"NQ_AGENT_PIDFILE=" + dir_ + "/none/x.pid"},
       1,
       "Cannot open the pid file '" + dir_ + "/none/x.pid'"},
      {"working folder refused",
       {"-w", unsafe},
       {"NQ_AGENT_PIDFILE=" + dir_ + "/run/other.pid"},
       255,
       "Refusing the working folder '" + unsafe + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-b", "-l", dir_ + "/?.lua", "-a", "bgfix"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult r = RunProgram(kAgent, args, dir_, c.env, 30);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  // Still the one start of the first agent: no refused start added a worker to the events.
  EXPECT_EQ(Starts(), 1);
}

TEST_F(Operate, HupReopensTheLogInSupervisorAndWorkerAcrossRestarts) {
  ASSERT_EQ(StartAgent("wait"), 0);
  const Start first = WaitForStart(1);
  kill(first.supervisor, SIGUSR1);  // a first line in the log
  ASSERT_TRUE(WaitForLog("bgfix.log", "Received SIGUSR1"));

  // Renaming does not touch open descriptors, so the agent would go on writing to bgfix.log.1
  // until SIGHUP makes it open the old name again.
  ASSERT_EQ(rename((dir_ + "/work/bgfix.log").c_str(), (dir_ + "/work/bgfix.log.1").c_str()), 0);
  kill(first.supervisor, SIGHUP);
  // Finding the line under the original name shows that the file was reopened before the line was
  // written.
  ASSERT_TRUE(WaitForLog("bgfix.log", "Received SIGHUP"));
  // Both processes get both signals, yet each "ignored" line is expected once below, so only one
  // of the two logs it.
  for (int signal : {SIGUSR1, SIGUSR2}) {
    kill(first.supervisor, signal);
    kill(first.worker, signal);
  }
  ASSERT_TRUE(WaitForLog("bgfix.log", "Received SIGUSR2"));
  EXPECT_TRUE(Alive(first.supervisor));
  EXPECT_TRUE(Alive(first.worker));
  EXPECT_TRUE(Exists(pidFile_));

  // A worker started after the rotation writes where the supervisor does.
  kill(first.worker, SIGKILL);
  // The second worker must be running before the next rename, otherwise it could open the new file
  // by itself and prove nothing about SIGHUP.
  const Start second = WaitForStart(2);
  ASSERT_EQ(rename((dir_ + "/work/bgfix.log").c_str(), (dir_ + "/work/bgfix.log.2").c_str()), 0);
  kill(first.supervisor, SIGHUP);
  ASSERT_TRUE(WaitForLog("bgfix.log", "Received SIGHUP"));
  // Its own lines (the stop it takes) go to the new file too.
  kill(first.supervisor, SIGTERM);
  EXPECT_EQ(WaitForEnd(first.supervisor), 0);

  const std::string rotated1 = Read("bgfix.log.1"), rotated2 = Read("bgfix.log.2"), current = Read("bgfix.log");
  // Only the SIGUSR1 line from before the first rename; the SIGHUP line already belongs to the
  // next file.
  EXPECT_EQ(Occurrences(rotated1, "Received"), 1) << rotated1;
  EXPECT_EQ(Occurrences(rotated2, "Received SIGHUP: log file reopened, signal passed to the worker"), 1)
      << rotated2;
  EXPECT_EQ(Occurrences(rotated2, "Received SIGUSR1: ignored"), 1) << rotated2;
  EXPECT_EQ(Occurrences(rotated2, "Received SIGUSR2: ignored"), 1) << rotated2;
  EXPECT_NE(rotated2.find("Child process exited with status 9 (signal 9"), std::string::npos) << rotated2;
  EXPECT_EQ(Occurrences(current, "Received SIGHUP"), 1) << current;
  EXPECT_NE(current.find("sigwait(): caught signal 15"), std::string::npos) << current;
  // Together with the line above: the second worker's stop is in the new file and not in the one
  // it started with, so it reopened its log as well.
  EXPECT_EQ(rotated2.find("sigwait()"), std::string::npos) << rotated2;
  EXPECT_EQ(Starts(), 2);
  (void)second;
}

TEST_F(Operate, ShippedLogrotateConfigurationRotatesARunningAgent) {
  std::string config = Slurp(NQ_SOURCE_DIR "/dist/nq_agent.logrotate");
  // Checked before the replacement, so a changed path in the shipped file fails here instead of
  // leaving the test rotating a system path.
  ASSERT_NE(config.find("/var/opt/nq_agent/nq_agent.log"), std::string::npos);
  ASSERT_NE(config.find("/run/nq_agent/nq_agent.pid"), std::string::npos);
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"/var/opt/nq_agent/nq_agent.log", dir_ + "/work/bgfix.log"},
        {"/opt/nq_agent/work/nq_agent.log", dir_ + "/work/other.log"},
        {"/run/nq_agent/nq_agent.pid", pidFile_},
        {"/run/nq_agent.pid", dir_ + "/run/none.pid"}}) {
    // The search starts from the beginning each time, so it ends only if the new path does not
    // contain the old one.
    for (size_t at; (at = config.find(from)) != std::string::npos;) config.replace(at, from.size(), to);
  }
  const std::string conf = dir_ + "/logrotate.conf";
  std::ofstream(conf) << config;
  ASSERT_EQ(StartAgent("wait"), 0);
  const Start s = WaitForStart(1);
  kill(s.supervisor, SIGUSR1);  // a first line in the log
  ASSERT_TRUE(WaitForLog("bgfix.log", "Received SIGUSR1"));

  // -f rotates regardless of age or size, and -s keeps the rotation state in the test's folder
  // instead of the system's.
  const ProgramResult r = RunProgram(NQ_LOGROTATE, {"-f", "-s", dir_ + "/state", conf}, dir_, {}, 60);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(Read("bgfix.log.1").find("Received SIGUSR1"), std::string::npos);
  ASSERT_TRUE(WaitForLog("bgfix.log", "Received SIGHUP"));
  EXPECT_TRUE(Alive(s.supervisor));

  // A second rotation compresses the first one (a day late, delaycompress).
  const ProgramResult again = RunProgram(NQ_LOGROTATE, {"-f", "-s", dir_ + "/state", conf}, dir_, {}, 60);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(Exists(dir_ + "/work/bgfix.log.2.gz"));
  // The files have moved on by one: the SIGUSR1 log is now .2.gz, and .1 is the log opened after
  // the first rotation, which begins with its SIGHUP line.
  EXPECT_NE(Read("bgfix.log.1").find("Received SIGHUP"), std::string::npos);
  ASSERT_TRUE(WaitForLog("bgfix.log", "Received SIGHUP"));
  kill(s.supervisor, SIGTERM);
  EXPECT_EQ(WaitForEnd(s.supervisor), 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/work/bgfix.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The journal's socket exists only in this test's own mount namespace, over
// a private /run: the agent's children inherit it.
TEST_F(Operate, JournalGetsEveryLineAndEachEventAsOneEntry) {
  // Needs a privilege that a plain user or container may lack, hence a skip and not a failure.
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
  // Without private propagation, the tmpfs mounted next could also appear over the host's real
  // /run.
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
  ASSERT_EQ(mkdir("/run/systemd", 0755), 0);
  ASSERT_EQ(mkdir("/run/systemd/journal", 0755), 0);
  // Bound before the agent starts, since a datagram sent to a path with no socket is lost.
  Receiver journal("/run/systemd/journal/socket");
  ASSERT_TRUE(journal.ok());

  ASSERT_EQ(StartOpfix({"FIX_EVENTS=1"}).status, 0);
  const Start s = WaitForStart(1);
  auto entries = [](const std::vector<Receiver::Message>& all) {
    std::vector<Entry> out;
    for (const auto& m : all) out.push_back(DecodeJournal(m.data));
    return out;
  };
  auto has = [&](const std::vector<Receiver::Message>& all, const std::string& key, const std::string& value) {
    for (const Entry& e : entries(all))
      if (e.count(key) && e.at(key) == value) return true;
    return false;
  };
  // The module writes 5106 after 5101, so once it is here the worker may be stopped.
  journal.Until([&](const auto& all) { return has(all, "NQA_EVENT_NUMBER", "5106"); }, 30);
  kill(s.supervisor, SIGTERM);
  EXPECT_EQ(WaitForEnd(s.supervisor), 0);
  const auto all = journal.Until(
      [&](const auto& got) { return has(got, "MESSAGE", "Child process exited with status 0 (exit 0)"); }, 30);

  // Events and plain log lines are counted apart, because only the lines are compared with the log
  // file.
  int lines = 0;
  std::vector<Entry> events;
  for (const Entry& e : entries(all)) {
    EXPECT_EQ(e.count("SYSLOG_IDENTIFIER") ? e.at("SYSLOG_IDENTIFIER") : "", "opfix");
    if (e.count("NQA_EVENT_NUMBER"))
      events.push_back(e);
    else
      ++lines;
  }
  // Each line with its priority: informational, and a warning.
  EXPECT_TRUE(has(all, "MESSAGE", "Child process exited with status 0 (exit 0)"));
  // Priorities are syslog levels: 4 is a warning, 6 informational, 3 an error.
  bool warning = false;
  for (const Entry& e : entries(all))
    warning |= e.count("MESSAGE") && e.at("MESSAGE") == "sigwait(): caught signal 15" && e.at("PRIORITY") == "4";
  EXPECT_TRUE(warning);
  for (const Entry& e : entries(all))
    if (e.count("MESSAGE") && e.at("MESSAGE").rfind("NQA ", 0) == 0) {
      EXPECT_EQ(e.at("PRIORITY"), "6");
    }
  // The file keeps every line as before.
  EXPECT_GE(Occurrences(Read("opfix.log"), "\n"), lines);
  EXPECT_NE(Read("opfix.log").find("Child process exited with status 0 (exit 0)"), std::string::npos);

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["NQA_EVENT_NUMBER"], "5101");
  EXPECT_EQ(events[0]["NQA_EVENT_SEVERITY"], "0");
  EXPECT_EQ(events[0]["NQA_EVENT_DESCRIPTION"], "plugin|Kit-Sample|/opt/nq_agent/Kit-Sample.nqp");
  // The event's severity is translated, not copied: 0 becomes priority 6 here and 2 becomes
  // priority 3 below.
  EXPECT_EQ(events[0]["PRIORITY"], "6");
  EXPECT_EQ(events[1]["NQA_EVENT_NUMBER"], "5106");
  EXPECT_EQ(events[1]["NQA_EVENT_SEVERITY"], "2");
  EXPECT_EQ(events[1]["NQA_EVENT_DESCRIPTION"], "removal failed\nsecond line");
  EXPECT_EQ(events[1]["PRIORITY"], "3");
  // Both kinds of event share one message id, written as 32 characters.
  EXPECT_EQ(events[0]["MESSAGE_ID"], events[1]["MESSAGE_ID"]);
  EXPECT_EQ(events[0]["MESSAGE_ID"].size(), 32u);
}

// Started as a service manager starts it: NOTIFY_SOCKET set, the process
// stays the supervisor (no fork away), the worker feeds the watchdog.
TEST_F(Operate, ServiceManagerHearsReadinessStatusWatchdogAndStop) {
  Receiver manager(dir_ + "/notify");
  ASSERT_TRUE(manager.ok());
  nq_test::ChildSetup setup;
  // The watchdog interval is in microseconds, so this is 0.3 seconds.
  setup.env = {"FIX_DIR=" + dir_, "FIX_PLAN=wait", "NQ_AGENT_PIDFILE=" + pidFile_,
               "NOTIFY_SOCKET=" + dir_ + "/notify", "WATCHDOG_USEC=300000"};
  setup.out = "/dev/null";
  const pid_t agent =
      nq_test::StartProgram(kAgent, {"-b", "-w", dir_ + "/work", "-l", dir_ + "/?.lua", "-a", "bgfix"}, setup);
  ASSERT_GT(agent, 0);
  Remember(agent);
  // With from left at 0 messages of any sender count; otherwise only those whose kernel-given pid
  // matches.
  auto count = [](const std::vector<Receiver::Message>& all, const std::string& text, pid_t from = 0) {
    int n = 0;
    for (const auto& m : all) n += m.data.find(text) != std::string::npos && (from == 0 || m.sender == from);
    return n;
  };
  const Start s = WaitForStart(1);
  EXPECT_EQ(s.supervisor, agent) << "the started process is the supervisor";
  EXPECT_TRUE(Exists(pidFile_));
  auto all = manager.Until([&](const auto& got) { return count(got, "WATCHDOG=1", s.worker) >= 3; }, 30);
  // Readiness comes from the worker itself and once only, while the status line is accepted from
  // either process.
  EXPECT_EQ(count(all, "READY=1", s.worker), 1);
  EXPECT_EQ(count(all, "STATUS=Running (worker " + std::to_string(s.worker) + ")"), 1);

  // A worker whose loop does not turn feeds nothing.
  kill(s.worker, SIGSTOP);
  // The first 300 ms collect what was sent before the stop took effect. The next 800 ms span more
  // than two watchdog intervals, and as counts are cumulative, an equal count means nothing new
  // came from either process.
  const int fed = count(manager.Drain(300), "WATCHDOG=1");
  EXPECT_EQ(count(manager.Drain(800), "WATCHDOG=1"), fed);
  kill(s.worker, SIGCONT);

  kill(s.worker, SIGKILL);
  const Start again = WaitForStart(2);
  // The new worker has to announce readiness under its own pid; the first worker's message is
  // still in the history and must not count.
  all = manager.Until([&](const auto& got) { return count(got, "READY=1", again.worker) == 1; }, 30);
  EXPECT_EQ(count(all, "STATUS=Restarting the worker in 1000 ms after it ended (restart 1)", agent), 1);

  kill(agent, SIGTERM);
  EXPECT_EQ(WaitForEnd(agent), 0);
  // The datagram stays queued in this socket after its sender has ended, so it can be read after
  // WaitForEnd.
  all = manager.Until([&](const auto& got) { return count(got, "STOPPING=1") > 0; }, 5);
  EXPECT_EQ(count(all, "STOPPING=1", agent), 1);
}

}  // namespace
}  // namespace nqa::test
