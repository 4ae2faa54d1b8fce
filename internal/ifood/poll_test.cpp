// One poll cycle against the fake marketplace and a real SQLite inbox: the
// batch is stored before it is acknowledged, in chunks of 2,000; events
// that cannot be taken are set aside alone, never acknowledged, logged once,
// and the cycle still reports them.

#include "ifood/poll.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/testing.h"
#include "env/system.h"
#include "ifood/errors.h"
#include "ifood/inbox.h"
#include "logging/logging.h"
#include "logging/testing.h"
#include "sqlitestore/context.h"
#include "sqlitestore/ifood_inbox.h"
#include "testing/fake_ifood.h"

namespace corvanel::ifood::polltest {
namespace {

using Fake = corvanel::testing::FakeIFood;

// A valid UUID and the store Cycle polls for by default. kOther is just as well formed, so an
// event carrying it can fail on scope but not on the shape of its id.
const std::string kMerchant = "6b487a27-c4fc-4f26-b05e-3967c2331882";
const std::string kOther = "9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
const std::string kOrder = "d0e1f2a3-b4c5-4d6e-8f70-8192a3b4c5d6";

// Pads n to twelve digits so the result keeps the 36 characters of a UUID: ID(3) ends in
// 000000000003. The letters in the prefix make upper and lower case distinguishable.
std::string ID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "abcdef00-0000-4000-8000-%012d", n);
  return buf;
}

// Pastes its arguments into the JSON unescaped, so they must need no escaping. `metadata` is a raw
// JSON value, and empty leaves the key out instead of sending an empty one. fullCode stays empty,
// which leaves `code` to tell events apart.
std::string PollEventJSON(const std::string& id, const std::string& merchant = kMerchant, const std::string& code = "PLC",
                      const std::string& createdAt = "2026-12-16T05:00:00.123Z", const std::string& metadata = "") {
  return R"({"id":")" + id + R"(","code":")" + code + R"(","fullCode":"","orderId":")" + kOrder +
         R"(","merchantId":")" + merchant + R"(","createdAt":")" + createdAt + R"(","salesChannel":"IFOOD")" +
         (metadata.empty() ? "" : R"(,"metadata":)" + metadata) + "}";
}

std::string Batch(const std::vector<std::string>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
  return out + "]";
}

// The ids of every acknowledgement the fake received, one list per request.
std::vector<std::vector<std::string>> Acks(const Fake& fake) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : fake.Requests("acknowledgment")) {
    std::vector<std::string> ids;
    for (const auto& item : nlohmann::json::parse(r.body)) ids.push_back(item["id"]);
    out.push_back(std::move(ids));
  }
  return out;
}

// Each test runs PollOnce through the real client and store, with its own fake server and database
// file. The member order matters: client needs the fake's origin, source refers to client, and
// inbox reaches the database through storeCtx. Destruction runs in reverse, so the database goes
// before its directory.
class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbox.InitSchema();
    previous = logging::Default();
    // Replaces the default logger, at Debug level, so that warnings land in `log` where Logged()
    // can count them.
    logging::SetDefault(logging::NewLogger(log, "text", std::make_shared<logging::LevelVar>(logging::Level::Debug)));
  }
  // The replacement logger writes to a member of this fixture, so the earlier one must be back
  // before `log` is destroyed.
  void TearDown() override { logging::SetDefault(previous); }

  // The text of what one cycle throws, "" when it succeeds.
  std::string Cycle(const std::vector<std::string>& merchants = {kMerchant}) {
    try {
      PollOnce(ctx, source, inbox, merchants, refusals);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::int64_t Stored() {
    return database->Writer().Acquire()->execAndGet("SELECT count(*) FROM ifood_event_inbox").getInt64();
  }
  std::size_t Logged() { return log.Lines("iFood inbox: evento recusado").size(); }

  Fake fake;
  Client client{fake.Origin(), "app-id", "segredo", TransportOptions{Fake::CAFile()}, env::SystemNow};
  ClientSource source{client};
  Context ctx;
  // Shared by the cycles of one test, as the worker keeps it between polls; a second Cycle() can
  // therefore show that nothing is logged twice.
  RefusalLog refusals;
  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::Open(dir / "inbox.db");
  store::sqlite::Context storeCtx{database->Writer(), database->Reader(), env::SystemNow};
  store::sqlite::IFoodInboxArea inbox{storeCtx};
  logging::testing::MemoryLog log;
  std::shared_ptr<logging::Logger> previous;
};

TEST_F(PollTest, RefusesBadMerchantListsBeforeAnyRequest) {
  std::vector<std::string> many;
  // One more than the limit of 100. The ids are valid and distinct, so their number is the sole
  // ground for refusal.
  for (int i = 0; i < 101; ++i) many.push_back(ID(i));
  // The lists are empty, too long, one UUID written in two cases, and a text that is no UUID.
  for (const auto& list :
       {std::vector<std::string>{}, many, std::vector<std::string>{kMerchant, "6B487A27-C4FC-4F26-B05E-3967C2331882"},
        std::vector<std::string>{"not-a-uuid"}}) {
    EXPECT_EQ(Cycle(list), "iFood inbox: informe de 1 a 100 lojas distintas com IDs válidos");
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(PollTest, StoresABigBatchThenAcknowledgesItInChunks) {
  std::vector<std::string> events;
  // 2,500 events exceed kAckChunk, so they need two acknowledgements: 2,000 and 500.
  for (int i = 0; i < 2500; ++i) events.push_back(PollEventJSON(ID(i)));
  // An id sent in upper case is stored lower-cased and acknowledged as sent;
  // the same event twice is stored and acknowledged once.
  const std::string upper = "ABCDEF00-0000-4000-8000-999999999999";
  // Takes the place of ID(7), so the count stays at 2,500; the repeat of ID(3) below then makes
  // 2,501 entries of 2,500 distinct events.
  events[7] = PollEventJSON(upper);
  events.push_back(PollEventJSON(ID(3)));
  fake.Script("polling", {200, {}, Batch(events)});

  EXPECT_EQ(Cycle(), "");
  EXPECT_EQ(Stored(), 2500);
  const auto acks = Acks(fake);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].size(), 2000u);
  EXPECT_EQ(acks[1].size(), 500u);
  // Index 7 is where the event stood in the batch, so this checks the order of the acknowledgement
  // as well as the untouched case.
  EXPECT_EQ(acks[0][7], upper);
  // lower() is applied to the literal and not to the column, so the row is found only if the
  // stored id is itself lower case.
  EXPECT_EQ(database->Writer()
                .Acquire()
                ->execAndGet("SELECT count(*) FROM ifood_event_inbox WHERE id = lower('" + upper + "')")
                .getInt64(),
            1);
  EXPECT_EQ(std::count(acks[0].begin(), acks[0].end(), ID(3)), 1);
  EXPECT_EQ(Logged(), 0u);

  // An empty poll ends the cycle quietly.
  EXPECT_EQ(Cycle(), "");
}

TEST_F(PollTest, BadEventsAreSetAsideAloneAndNeverAcknowledged) {
  for (int i = 0; i < 10; ++i) fake.AddEvent(ID(i), kMerchant, PollEventJSON(ID(i)));
  // Four different defects: another store's event, an id one digit short (35 characters), a slash
  // in the code, and a zero creation time.
  const std::string outOfScope = ID(100), shortID = "abcdef00-0000-4000-8000-00000000010", slash = ID(102),
                    zero = ID(103);
  fake.AddEvent(outOfScope, kMerchant, PollEventJSON(outOfScope, kOther));
  fake.AddEvent(shortID, kMerchant, PollEventJSON(shortID));
  fake.AddEvent(slash, kMerchant, PollEventJSON(slash, kMerchant, "PL/C"));
  fake.AddEvent(zero, kMerchant, PollEventJSON(zero, kMerchant, "PLC", "0001-01-01T00:00:00Z"));

  const std::string err = Cycle();
  EXPECT_NE(err.find("iFood inbox: evento fora do escopo das lojas solicitadas"), std::string::npos) << err;
  EXPECT_NE(err.find("iFood inbox: metadados do evento inválidos"), std::string::npos) << err;
  EXPECT_EQ(Stored(), 10);
  auto acks = Acks(fake);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].size(), 10u);
  EXPECT_EQ(Logged(), 4u);

  // The four come back on every poll: refused again, neither stored nor
  // acknowledged, and not logged again.
  EXPECT_EQ(Cycle(), err);
  EXPECT_EQ(Stored(), 10);
  EXPECT_EQ(Acks(fake).size(), 1u);
  EXPECT_EQ(Logged(), 4u);
  // The Portuguese "metadados" in a reason does not contain this string, so the check is not
  // tripped by the reasons themselves.
  EXPECT_EQ(log.Text().find("metadata"), std::string::npos);
}

// ID(1) arrives as PLC, CFM and PLC again. The third copy equals the first, yet neither is kept:
// one conflict rules out the id for the whole batch, whichever copy came first.
TEST_F(PollTest, AnIDReusedWithOtherContentsLeavesEveryCopyOut) {
  fake.Script("polling", {200,
                          {},
                          Batch({PollEventJSON(ID(1)), PollEventJSON(ID(2)), PollEventJSON(ID(1), kMerchant, "CFM"),
                                 PollEventJSON(ID(3)), PollEventJSON(ID(1))})});
  EXPECT_EQ(Cycle(), "iFood inbox: ID de evento reutilizado com metadados diferentes");
  EXPECT_EQ(Stored(), 2);
  ASSERT_EQ(Acks(fake).size(), 1u);
  EXPECT_EQ(Acks(fake)[0], (std::vector<std::string>{ID(2), ID(3)}));
  EXPECT_EQ(Logged(), 1u) << "once per id";

  // Against the table: a stored id now carried by a different event is
  // refused alone by the store and not acknowledged.
  fake.Script("polling", {200, {}, Batch({PollEventJSON(ID(2), kMerchant, "CFM"), PollEventJSON(ID(4))})});
  EXPECT_EQ(Cycle(), "iFood inbox: ID de evento reutilizado com metadados diferentes");
  EXPECT_EQ(Stored(), 3);
  EXPECT_EQ(Acks(fake).back(), std::vector<std::string>{ID(4)});
}

TEST_F(PollTest, MetadataThatDoesNotReduceLeavesOnlyThatEventOut) {
  // A revision that does reduce. The expected text below shows the canonical form: EDIT_ITEMS
  // becomes CHANGE_ITEMS, the number 2 becomes the string "2", and the absent total and payments
  // become empty objects.
  const std::string revision = R"({"changes":[{"changeType":"EDIT_ITEMS","items":[{"id":"p1","quantity":2}]}]})";
  fake.Script("polling",
              {200,
               {},
               Batch({PollEventJSON(ID(1)), PollEventJSON(ID(2), kMerchant, "HSD", "2026-12-16T05:00:00Z", R"({"nothing":1})"),
                      PollEventJSON(ID(3), kMerchant, "OPA", "2026-12-16T05:00:01Z", revision)})});
  EXPECT_EQ(Cycle(), "iFood inbox: dados operacionais de um ou mais eventos inválidos");
  EXPECT_EQ(Acks(fake), (std::vector<std::vector<std::string>>{{ID(1), ID(3)}}));
  // The instant lies years after the events' times, so both stored events are due.
  const auto due = inbox.DueEvents(kMerchant, *ParseRFC3339("2030-01-01T00:00:00Z"));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(
      due[1].Event.Metadata,
      R"({"changes":[{"changeType":"CHANGE_ITEMS","items":[{"id":"p1","quantity":"2"}]}],"total":{},"payments":{}})");
  EXPECT_EQ(due[0].Event.Metadata, "") << "other events keep no metadata";
}

TEST_F(PollTest, AFailedAcknowledgementKeepsTheStoredEvents) {
  std::vector<std::string> events;
  for (int i = 0; i < 2500; ++i) {
    events.push_back(PollEventJSON(ID(i)));
    // Registered with the fake, not scripted as one answer, so that the events can be handed out
    // again on the second cycle.
    fake.AddEvent(ID(i), kMerchant, PollEventJSON(ID(i)));
  }
  // The first chunk of 2,000 is accepted and the second, of 500, fails; the rows were written
  // before either request.
  fake.Script("acknowledgment", {202});
  fake.Script("acknowledgment", {500});
  EXPECT_EQ(Cycle(), "iFood inbox: confirmar eventos gravados: iFood acknowledgment: HTTP 500");
  EXPECT_EQ(Stored(), 2500);

  // The 500 unacknowledged come back; nothing is stored twice. (The fake
  // forgot nothing for the scripted answers, so all 2,500 come back.)
  EXPECT_EQ(Cycle(), "");
  EXPECT_EQ(Stored(), 2500);
  const auto acks = Acks(fake);
  // Two requests per cycle: the second cycle acknowledges the 2,500 again although their rows
  // already existed, or the marketplace would go on sending them.
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[3].size(), 500u);
}

TEST_F(PollTest, AFailedPollOrStoreStopsTheCycle) {
  fake.Script("polling", {500});
  EXPECT_EQ(Cycle(), "iFood inbox: consultar eventos: iFood polling: HTTP 500");
  fake.Script("polling", {200, {}, Batch({PollEventJSON(ID(1))})});
  // Without its tables the store fails after a successful poll, which separates this failure from
  // the one above.
  database->Writer().Acquire()->exec("DROP TABLE ifood_event_processing; DROP TABLE ifood_event_inbox");
  // rfind with position 0 tests for a prefix; the cause after it comes from the database layer, so
  // its wording is left open.
  EXPECT_EQ(Cycle().rfind("iFood inbox: gravar eventos: ", 0), 0u);
  EXPECT_TRUE(Acks(fake).empty());
}

}  // namespace
}  // namespace corvanel::ifood::polltest
