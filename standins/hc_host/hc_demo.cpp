// hc_demo: a small host for libquolm_healthcheck. Run it in an empty
// folder: it registers two services whose checks probe this machine (a file
// it creates and removes, a loopback TCP port it listens on and closes), asks
// for checks, makes the file service fail and recover, drives a monitor
// thread into fail-open mode and out again, and prints every event and the
// bytes of "health_state" each time they change.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "hc_host.h"
#include "healthcheck/hc_c_iface.h"
#include "healthcheck/hc_engine.h"
#include "healthcheck/hc_monitor_thread.h"

namespace {

constexpr const char* kFlagFile = "service.flag";
uint16_t tcpPort = 0;
int listener = -1;

hc_srv_data_t* recordOf(void* arg) {
  return reinterpret_cast<hc_srv_data_t*>(static_cast<char*>(arg) - offsetof(hc_srv_data_t, service));
}

char* textf(const char* format, const char* a, const char* b) {
  char buf[256];
  snprintf(buf, sizeof buf, format, a, b);
  return strdup(buf);
}

void* checkFile(void* arg) {
  hc_srv_data_t* record = recordOf(arg);
  record->healthy = access(kFlagFile, F_OK) == 0;
  int err = errno;
  // A text the engine did not report is ours to drop.
  free(record->errorString);
  record->errorString = nullptr;
  if (!record->healthy) record->errorString = textf("file service: %s: %s", kFlagFile, strerror(err));
  return nullptr;
}

bool tcpAnswers(int* err = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = errno;
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tcpPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (err) *err = errno;
  close(fd);
  return ok;
}

// The monitor thread's probe.
bool probeTcp() {
  bool up = tcpAnswers();
  printf("  probe  monitor thread: tcp %s\n", up ? "answers" : "refused");
  return up;
}

void* checkTcp(void* arg) {
  hc_srv_data_t* record = recordOf(arg);
  int err = 0;
  record->healthy = tcpAnswers(&err);
  free(record->errorString);
  record->errorString = nullptr;
  if (!record->healthy) {
    std::string where = "127.0.0.1:" + std::to_string(tcpPort);
    record->errorString = textf("tcp service: %s: %s", where.c_str(), strerror(err));
  }
  return nullptr;
}

bool listenTcp() {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tcpPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
    perror("hc_demo: listen on 127.0.0.1");
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  tcpPort = ntohs(addr.sin_port);
  return true;
}

void closeTcp() {
  close(listener);
  listener = -1;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string stateBytes() {
  FILE* f = fopen("health_state", "rb");
  if (!f) return "(no file)";
  std::string out;
  int c;
  while ((c = fgetc(f)) != EOF) {
    char hex[4];
    snprintf(hex, sizeof hex, "%s%02x", out.empty() ? "" : " ", c);
    out += hex;
  }
  fclose(f);
  return out;
}

size_t eventsShown = 0, logShown = 0;
std::string lastState = "(no file)";

// Prints what changed since the last call: notices of the library, events,
// and the state file.
void showChanges() {
  std::vector<std::string> lines = hchost::logLines();
  for (; logShown < lines.size(); ++logShown) {
    const std::string& line = lines[logShown];
    if (line.compare(0, 10, "[nq_am/7] ") != 0) printf("  log    %s\n", line.c_str());
  }
  std::vector<hchost::Event> events = hchost::events();
  for (; eventsShown < events.size(); ++eventsShown) {
    const hchost::Event& e = events[eventsShown];
    printf("  event  %08x %08x %08x  status=%u (%s)  message=\"%s\"\n", e.word0, e.word1, e.word2, e.status,
           e.status == 1 ? "connected" : "disconnected", e.message.c_str());
  }
  std::string now = stateBytes();
  if (now != lastState) {
    printf("  file   health_state = %s\n", now.c_str());
    lastState = now;
  }
}

size_t countLines(const char* text) {
  size_t n = 0;
  for (const std::string& line : hchost::logLines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// Asks for a check and waits until its pass has run. A request is taken as
// soon as the check thread is idle, so one is enough; the pass's last step,
// the state file, is written just after its states are logged.
void checkNow(const char* why) {
  printf("check: %s\n", why);
  size_t before = countLines("DoHealthCheck: m_states[0]");
  DoHealthCheck();
  for (int i = 0; i < 1000; ++i) {
    sleepMs(5);
    if (countLines("DoHealthCheck: m_states[0]") > before) {
      sleepMs(50);
      showChanges();
      return;
    }
  }
  printf("  (no check pass ran)\n");
}

// Asks the monitor thread for one probe and waits until it has run.
void probeNow(HCMonitorThread& monitor) {
  size_t before = countLines("Receive signal");
  monitor.SendSignal();
  for (int i = 0; i < 1000 && (countLines("Receive signal") == before || monitor.IsChecking()); ++i) sleepMs(5);
  sleepMs(20);  // the probe's result is applied just after
  showChanges();
}

}  // namespace

int main() {
  hchost::captureLog();
  // Notices and above are shown; debug lines tell the demo when a pass ended.
  hchost::setLogMask((1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 7));

  FILE* flag = fopen(kFlagFile, "w");
  if (flag == nullptr || !listenTcp()) return 1;
  fclose(flag);
  printf("services: 1 = file %s, 2 = tcp 127.0.0.1:%u\n", kFlagFile, tcpPort);

  static hc_srv_data_t fileService, tcpService;
  HCEngine& engine = Singleton<HCEngine>::GetInstance();
  engine.InitHCSrvData(0, 1, &fileService, checkFile, nullptr);
  engine.InitHCSrvData(0, 2, &tcpService, checkTcp, nullptr);
  engine.RegisterSrv(&fileService);
  engine.RegisterSrv(&tcpService);
  if (int rc = InitHCEngine(); rc != 0) {
    fprintf(stderr, "hc_demo: InitHCEngine: %s\n", strerror(rc));
    return 1;
  }
  showChanges();

  checkNow("both services up (first judgement: connected, no event)");
  unlink(kFlagFile);
  checkNow("file removed");
  checkNow("file still missing (no new event)");
  flag = fopen(kFlagFile, "w");
  if (flag) fclose(flag);
  checkNow("file back");

  printf("monitor: tcp service, fail-open after %d failures\n", HCMonitorThread::TriggerFailOpenCount);
  HCMonitorThread monitor;
  monitor.m_service = tcpService.service;
  monitor.m_name = "tcp";
  monitor.m_monitor_func = probeTcp;
  monitor.ThreadStart();
  closeTcp();
  for (int i = 1; i <= HCMonitorThread::TriggerFailOpenCount; ++i) {
    bool up = tcpAnswers();
    printf("host: tcp probe %d: %s\n", i, up ? "answers" : "refused");
    if (!up) monitor.IncreaseFailureCount();
    sleepMs(20);
    showChanges();
  }
  printf("host: fail-open is %s\n", monitor.IsFailOpened() ? "on" : "off");
  printf("host: ask the monitor to probe while the port is closed\n");
  probeNow(monitor);
  printf("host: fail-open is %s\n", monitor.IsFailOpened() ? "on" : "off");
  if (!listenTcp()) return 1;
  printf("host: port open again; ask the monitor to probe\n");
  probeNow(monitor);
  printf("host: fail-open is %s\n", monitor.IsFailOpened() ? "on" : "off");

  monitor.ThreadStop();
  FiniHCEngine();
  closeTcp();
  unlink(kFlagFile);
  printf("stopped; the file is written once more at exit\n");
  return 0;
}
