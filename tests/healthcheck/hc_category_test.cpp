/*
 * Drives one health category through registration, judgement, event sending and the guard against
 * overlapping checks, with a fake host that records log lines, events and freed payloads. A
 * judging test presets m_state, registers records, stores in `wanted` what each service should
 * report, calls DoHealthCheck() and then compares the new state, the event and the log. The
 * category keeps pointers to the records, so they must stay in place while it is used. `wanted` is
 * shared between cases, so each case clears its entries when done.
 */
#include "hc_test_util.h"

namespace {

using hctest::HcTest;
using hctest::reportWanted;
using hctest::wanted;

constexpr const char* kConnectedText = "Orvane and Tessly are connected";

// A service occupies bit (number mod 32) of m_registered, and a record whose bit is taken is
// refused. With 0, 31 and 32 the first two give 0x1 | 0x80000000 = 0x80000001, and 32 falls on bit
// 0 again, so it is turned away.
TEST(CategoryRegistration, OneRecordPerBitOfTheServiceNumber) {
  struct Case {
    const char* name;
    std::vector<uint32_t> services;
    std::vector<bool> accepted;
    uint32_t registered;
  };
  const Case cases[] = {
      {"distinct", {0, 3}, {true, true}, 0x9},
      {"same number twice", {3, 3}, {true, false}, 0x8},
      {"33 after 1", {1, 33}, {true, false}, 0x2},
      {"1 after 33", {33, 1}, {true, false}, 0x2},
      {"0 and 31 and 32", {0, 31, 32}, {true, true, false}, 0x80000001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HCCategoryCommon category;
    // Sized once, before registration: growing the vector later could move the records and leave
    // the category with stale pointers.
    std::vector<hc_srv_data_t> records(c.services.size());
    for (size_t i = 0; i < records.size(); ++i) {
      records[i] = hc_srv_data_t{reportWanted, c.services[i], 0, false, nullptr, nullptr};
      EXPECT_EQ(category.RegisterSrv(&records[i]), c.accepted[i]) << "record " << i;
    }
    EXPECT_EQ(category.m_registered, c.registered);
    size_t kept = 0;
    // A true flag adds 1, so this is the number of records the category should hold.
    for (bool a : c.accepted) kept += a;
    ASSERT_EQ(category.m_services.size(), kept);
    EXPECT_EQ(category.m_services[0], &records[0]);
  }
  HCCategoryCommon category;
  EXPECT_FALSE(category.RegisterSrv(nullptr));
}

TEST_F(HcTest, EngineFillsRecordsAndRegistersOnlyUnderKeyZero) {
  HCEngine engine;
  engine.InitHCSrvData(0, 5, nullptr, reportWanted, nullptr);  // ignored
  hc_srv_data_t record;
  // Filling the record with a non-zero pattern shows a field that InitHCSrvData() fails to set;
  // fresh memory might hold zeros by chance.
  memset(&record, 0xAB, sizeof record);
  bool (*pred)() = [] { return true; };
  engine.InitHCSrvData(0, 5, &record, reportWanted, pred);
  EXPECT_EQ(record.service, 5u);
  EXPECT_EQ(record.type, 0u);
  EXPECT_EQ(record.thread_start, reportWanted);
  EXPECT_EQ(record.should_run, pred);
  EXPECT_FALSE(record.healthy);
  EXPECT_EQ(record.errorString, nullptr);

  hc_srv_data_t other;
  engine.InitHCSrvData(1, 6, &other, reportWanted, nullptr);
  EXPECT_EQ(other.type, 1u);
  EXPECT_EQ(other.service, 6u);
  // Neither a record with type 1 nor a null one may reach the category or leave a log line. This
  // is checked before the valid registration below, which does both.
  engine.RegisterSrv(&other);
  engine.RegisterSrv(nullptr);
  EXPECT_TRUE(engine.m_common.m_services.empty());
  EXPECT_TRUE(hchost::logLines().empty());

  engine.RegisterSrv(&record);
  ASSERT_EQ(engine.m_common.m_services.size(), 1u);
  char prefix[128];
  // The function address differs from run to run, so the expected line is built here with the same
  // %p format.
  snprintf(prefix, sizeof prefix,
           "[nq_am/7] | [DumpSrv] service=5, type=0, healthy=0, errorString=(null), thread_start=%p",
           reinterpret_cast<void*>(reportWanted));
  EXPECT_TRUE(hchost::logged(prefix)) << prefix;
}

// What the check of one service will report; a null text means it fails, or passes, without an
// explanation.
struct Service {
  uint32_t number;
  bool healthy;
  const char* text;
};

// One judgement. States are 0 initial, 1 connected and 2 disconnected, and eventStatus uses the
// same 1 and 2 for the state announced.
struct JudgeCase {
  const char* name;
  uint8_t before;
  std::vector<Service> services;
  uint8_t after;
  uint32_t eventStatus;  // 0: no event
  const char* message;
  const char* notice;
};

// An event goes out on 0 to 2, 1 to 2 and 2 to 1. The first healthy result (0 to 1), an unchanged
// state and a damaged start value are silent, though the new state is still stored. For example,
// services 0 and 3 failing with "a" and "b" from state 0 give state 2 and one event with status 2
// and text "a|b".
TEST_F(HcTest, JudgementAndEventForEachTransition) {
  const char* kDown = "[HealthCheck] Send out DISCONNECTED event for category 0";
  const char* kUp = "[HealthCheck] Send out CONNECTED event for category 0";
  const JudgeCase cases[] = {
      {"initial, all healthy", 0, {{0, true, nullptr}, {3, true, nullptr}}, 1, 0, nullptr, nullptr},
      {"connected, one fails", 1, {{0, true, nullptr}, {3, false, "svc3 down"}}, 2, 2, "svc3 down", kDown},
      {"initial, two fail", 0, {{0, false, "a"}, {3, false, "b"}}, 2, 2, "a|b", kDown},
      {"connected, fails without text", 1, {{0, false, nullptr}}, 2, 2, "", kDown},
      {"disconnected, all healthy", 2, {{0, true, nullptr}, {3, true, nullptr}}, 1, 1, kConnectedText, kUp},
      {"connected, still healthy", 1, {{0, true, nullptr}}, 1, 0, nullptr, nullptr},
      {"disconnected, still failing", 2, {{0, false, "x"}}, 2, 0, nullptr, nullptr},
      {"damaged value, failing", 0x7f, {{0, false, "x"}}, 2, 0, nullptr, nullptr},
      {"damaged value, healthy", 0x7f, {{0, true, nullptr}}, 1, 0, nullptr, nullptr},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    hchost::reset();
    HCCategoryCommon category;
    category.m_state = c.before;
    std::vector<hc_srv_data_t> records(c.services.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const Service& s = c.services[i];
      // The record starts unhealthy and without text, so a healthy verdict or a text seen later
      // came from the check function.
      records[i] = hc_srv_data_t{reportWanted, s.number, 0, false, nullptr, nullptr};
      wanted[s.number] = {s.healthy, s.text};
      ASSERT_TRUE(category.RegisterSrv(&records[i]));
    }
    category.DoHealthCheck();
    EXPECT_EQ(category.m_state, c.after);
    std::vector<hchost::Event> events = hchost::events();
    if (c.eventStatus == 0) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(hctest::countLogged("Send out"), 0u);
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].word0, 0x00040000u);
      EXPECT_EQ(events[0].word1, 0x00002000u);
      EXPECT_EQ(events[0].word2, 0x0004000Bu);
      EXPECT_TRUE(events[0].releasedByHostRoutine);
      EXPECT_EQ(events[0].status, c.eventStatus);
      // A disconnect without any error text still carries a message, which is then empty.
      EXPECT_TRUE(events[0].hasMessage);
      EXPECT_EQ(events[0].message, c.message);
      EXPECT_TRUE(hchost::logged(std::string("[nq_am/5] | ") + c.notice));
      EXPECT_EQ(hchost::payloadsFreed(), 1u);
    }
    EXPECT_EQ(hchost::liveRecords(), 0u);
    char state[64];
    snprintf(state, sizeof state, "[HealthCheck] Health state for category 0 is %d", c.after);
    EXPECT_TRUE(hchost::logged(state));
    // Texts that went into an event are freed and cleared; others stay.
    for (size_t i = 0; i < records.size(); ++i) {
      // Only a disconnect event takes the texts. In "disconnected, still failing" no event is
      // sent, so "x" stays in the record and is freed below.
      bool consumed = c.eventStatus == 2 && c.services[i].text != nullptr;
      if (c.services[i].text != nullptr && !consumed)
        EXPECT_STREQ(records[i].errorString, c.services[i].text);
      else
        EXPECT_EQ(records[i].errorString, nullptr);
      free(records[i].errorString);
    }
    for (const Service& s : c.services) wanted[s.number] = {};
  }
}

// Healthy records and records without text add nothing, not even a separator, so four records give
// "first|last".
TEST_F(HcTest, ErrorTextsAreJoinedInRegistrationOrderAndHealthyTextsKept) {
  HCCategoryCommon category;
  // The texts are heap copies because BuildErrorMessage() frees those it uses.
  hc_srv_data_t records[4] = {
      {reportWanted, 0, 0, false, strdup("first"), nullptr},
      {reportWanted, 1, 0, true, strdup("healthy keeps it"), nullptr},
      {reportWanted, 2, 0, false, nullptr, nullptr},
      {reportWanted, 3, 0, false, strdup("last"), nullptr},
  };
  for (hc_srv_data_t& r : records) ASSERT_TRUE(category.RegisterSrv(&r));
  std::string out;
  category.BuildErrorMessage(out);
  EXPECT_EQ(out, "first|last");
  EXPECT_EQ(records[0].errorString, nullptr);
  EXPECT_STREQ(records[1].errorString, "healthy keeps it");
  EXPECT_EQ(records[3].errorString, nullptr);
  free(records[1].errorString);
}

TEST_F(HcTest, ShouldRunAsksPredicatesInOrderAndStopsAtTheFirstNo) {
  // Static, because lambdas used as plain function pointers cannot capture a local.
  static std::atomic<int> calls;
  calls = 0;
  HCCategoryCommon category;
  EXPECT_FALSE(category.ShouldRunHC());
  EXPECT_TRUE(hchost::logged("[nq_am/7] | [HealthCheck] No service is registered on category 0, give up"));

  hc_srv_data_t records[3] = {
      {reportWanted, 0, 0, false, nullptr,
       [] {
         ++calls;
         return true;
       }},
      {reportWanted, 1, 0, false, nullptr, nullptr},
      {reportWanted, 2, 0, false, nullptr,
       [] {
         ++calls;
         return true;
       }},
  };
  for (hc_srv_data_t& r : records) ASSERT_TRUE(category.RegisterSrv(&r));
  EXPECT_TRUE(category.ShouldRunHC());
  // Two of the three records have a predicate; a null one counts as yes.
  EXPECT_EQ(calls.load(), 2);
  records[0].should_run = [] {
    ++calls;
    return false;
  };
  calls = 0;
  EXPECT_FALSE(category.ShouldRunHC());
  // The first predicate now refuses, so the third record's is not asked.
  EXPECT_EQ(calls.load(), 1);
}

// A lost event is not made up for: the state is already 2, so the next failing check sees no
// change.
TEST_F(HcTest, HostRefusalsAreLoggedAndTheStateChangeStands) {
  struct Case {
    const char* name;
    bool failAlloc;
    int sendRc;
    const char* failure;
    // Without a record there is no payload to free; a refused send still releases the one it was
    // given.
    size_t payloadsFreedByHost;
  };
  const Case cases[] = {
      {"no record", true, 0, "[nq_am/3] | quolm_event_alloc() failed, QUOLM_EVENT_MGMT_HC_CAT_COMMON not sent", 0},
      {"send refused", false, 7, "[nq_am/2] | send_quolm_event_async(QUOLM_EVENT_MGMT_HC_CAT_COMMON) failed: 7",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hchost::reset();
    hchost::failAlloc(c.failAlloc);
    hchost::failSend(c.sendRc);
    HCCategoryCommon category;
    category.m_state = HC_STATE_CONNECTED;
    hc_srv_data_t record{reportWanted, 4, 0, false, nullptr, nullptr};
    ASSERT_TRUE(category.RegisterSrv(&record));
    wanted[4] = {false, "down"};
    category.DoHealthCheck();
    EXPECT_EQ(category.m_state, HC_STATE_DISCONNECTED);
    EXPECT_TRUE(hchost::events().empty());
    EXPECT_TRUE(hchost::logged(c.failure)) << c.failure;
    EXPECT_EQ(hctest::countLogged("Send out"), 0u);
    EXPECT_EQ(hchost::payloadsFreed(), c.payloadsFreedByHost);
    EXPECT_EQ(hchost::liveRecords(), 0u);
    EXPECT_EQ(record.errorString, nullptr);  // consumed even so

    // Not retried: the next judgement finds the state unchanged.
    hchost::reset();
    category.DoHealthCheck();
    EXPECT_TRUE(hchost::events().empty());
    EXPECT_EQ(hctest::countLogged("failed"), 0u);
    // The second check stored "down" again, and with no event to take it, the text is still here.
    free(record.errorString);
    wanted[4] = {};
  }
}

// Global because a check function receives only its record as argument.
hctest::Gate* checkGate;
void* waitAtGate(void* arg) {
  checkGate->pass();
  hctest::recordOf(arg)->healthy = true;
  return nullptr;
}

TEST_F(HcTest, ASecondCheckOfTheSameCategoryGivesUp) {
  hctest::Gate gate;
  checkGate = &gate;
  HCCategoryCommon category;
  hc_srv_data_t record{waitAtGate, 0, 0, false, nullptr, nullptr};
  ASSERT_TRUE(category.RegisterSrv(&record));
  std::thread first([&] { category.DoHealthCheck(); });
  // The first check must be inside its service before the second call. Otherwise this thread could
  // run the check itself and block at the gate that only it opens.
  ASSERT_TRUE(gate.waitEntered(1));
  category.DoHealthCheck();
  EXPECT_TRUE(hchost::logged("[nq_am/4] | DoHealthCheck is doing, give up"));
  // The refused call still logs the state, which is 0 because the first check has not been judged
  // yet.
  EXPECT_TRUE(hchost::logged("[HealthCheck] Health state for category 0 is 0"));
  gate.open();
  first.join();
  EXPECT_EQ(category.m_state, HC_STATE_CONNECTED);
  // One entry in total shows that the refused call started no check function.
  EXPECT_EQ(gate.entered(), 1);
}

}  // namespace
