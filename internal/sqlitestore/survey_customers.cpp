// The survey customers list, a customer's erasure and the survey metrics.

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <utility>

#include "db/db.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/survey.h"
#include "store/errors.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {

namespace {

// The customers list with the extra condition of one filter word. Each is a
// fixed text: the filter never reaches SQL, only the choice among these.
#define SURVEY_CUSTOMER_SELECT                                                                                   \
  "SELECT c.id, c.phone, COALESCE(c.name, ''), COALESCE(c.birthday, ''), c.last_seen_at, c.visits, c.last_nps, " \
  "c.accepts_promo, cv.code, COALESCE(p.name, ''), cv.kind FROM customers c "                                    \
  "LEFT JOIN vouchers cv ON cv.id = (SELECT MAX(id) FROM ("                                                      \
  "SELECT v.id FROM vouchers v WHERE v.establishment_id = c.establishment_id AND v.customer_id = c.id "          \
  "AND v.redeemed_at IS NULL AND v.expires_at > ?2 "                                                             \
  "UNION ALL SELECT v.id FROM survey_responses r JOIN vouchers v ON v.response_id = r.id "                       \
  "WHERE r.customer_id = c.id AND v.establishment_id = c.establishment_id AND v.redeemed_at IS NULL "            \
  "AND v.expires_at > ?2)) "                                                                                     \
  "LEFT JOIN prizes p ON p.id = cv.prize_id WHERE c.establishment_id = ?1 "
// The id settles equal times, so the order is the same on each run.
#define SURVEY_CUSTOMER_ORDER "ORDER BY c.last_seen_at DESC, c.id DESC"

// Pairs a filter word with its complete statement. The pieces are macros because the compiler
// joins only adjacent string literals, not constants.
struct SurveyCustomerFilter {
  std::string_view word;
  const char* sql;
};

// Each statement uses ?1 for the establishment and ?2 for the current time; only "birthday" has a
// ?3. A customer whose last_nps is NULL matches none of the three score filters, since a
// comparison with NULL is not true.
constexpr SurveyCustomerFilter surveyCustomerFilters[] = {
    {"", SURVEY_CUSTOMER_SELECT SURVEY_CUSTOMER_ORDER},
    {"all", SURVEY_CUSTOMER_SELECT SURVEY_CUSTOMER_ORDER},
    {"promo", SURVEY_CUSTOMER_SELECT "AND c.accepts_promo = 1 " SURVEY_CUSTOMER_ORDER},
    {"promoters", SURVEY_CUSTOMER_SELECT "AND c.last_nps >= 9 " SURVEY_CUSTOMER_ORDER},
    {"neutral", SURVEY_CUSTOMER_SELECT "AND c.last_nps BETWEEN 7 AND 8 " SURVEY_CUSTOMER_ORDER},
    {"detractors", SURVEY_CUSTOMER_SELECT "AND c.last_nps BETWEEN 0 AND 6 " SURVEY_CUSTOMER_ORDER},
    // The month is the two characters five from the end, in "1990-03-15"
    // and in "03-15".
    {"birthday", SURVEY_CUSTOMER_SELECT "AND substr(c.birthday, -5, 2) = ?3 " SURVEY_CUSTOMER_ORDER},
};

// The establishment's zone from its settings (whose zone always loads).
timezone::Zone surveySettingsZone(const store::Settings& s) {
  // A zone that fails to load is an error and is not replaced by a default, which would silently
  // shift the birthday month and the start of the metrics period.
  if (auto z = timezone::Zone::Load(s.Timezone)) return *z;
  throw std::runtime_error("load time zone \"" + s.Timezone + "\"");
}

}  // namespace

// Lists customers, each with at most one voucher: the highest id among those neither redeemed nor
// expired, whether tied to the customer directly or through a survey response. The filter word
// picks a prepared text from the table, and an unknown word is refused before the database is
// used.
std::vector<store::Customer> SurveyArea::Customers(std::int64_t establishmentID, std::string_view filter) {
  const SurveyCustomerFilter* chosen = nullptr;
  for (const SurveyCustomerFilter& f : surveyCustomerFilters) {
    if (f.word == filter) chosen = &f;
  }
  if (!chosen) throw SurveyData();
  std::string month;
  // Taken once, so that the birthday month and the voucher expiry are judged at the same instant.
  const Time now = ctx_.Now();
  if (filter == "birthday") {
    // The month is the establishment's local one. Late on 31 March in a zone behind UTC it is
    // already April in UTC, but the list must still show March.
    const timezone::LocalTime local = surveySettingsZone(establishments_.Settings(establishmentID)).ToLocal(now);
    char buf[3];
    // The SQL compares text, so March must be "03" and not "3". The buffer holds two digits and
    // the terminator.
    std::snprintf(buf, sizeof buf, "%02d", local.Month);
    month = buf;
  }
  try {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(chosen->sql);
    st->bind(1, establishmentID);
    st->bind(2, stamp(now));
    // The other statements have no third parameter, and SQLite rejects a binding to an index that
    // does not exist.
    if (!month.empty()) st->bind(3, month);
    std::vector<store::Customer> out;
    while (st->executeStep()) {
      store::Customer c;
      c.ID = st->getColumn(0).getInt64();
      c.Phone = st->getColumn(1).getString();
      c.Name = st->getColumn(2).getString();
      c.Birthday = st->getColumn(3).getString();
      c.LastSeenAt = st->getColumn(4).getString();
      c.Visits = st->getColumn(5).getInt64();
      c.LastNPS = optionalID(st->getColumn(6));
      c.AcceptsPromo = st->getColumn(7).getInt() != 0;
      // The voucher comes from a LEFT JOIN: a NULL code means the customer has none to use, and
      // the prize and kind columns then carry nothing worth reading.
      if (!st->getColumn(8).isNull()) {
        c.Voucher = st->getColumn(8).getString();
        c.Prize = st->getColumn(9).getString();
        c.BirthdayVoucher = st->getColumn(10).getString() == "birthday";
      }
      c.MaskedPhone = store::MaskedPhone(c.Phone);
      // This must follow the voucher block, because the message is built from the prize and code
      // set there. It is made only for birthday vouchers of customers who accept promotions.
      if (c.BirthdayVoucher && c.AcceptsPromo)
        c.BirthdayURL = store::BirthdayMessageURL(c.Phone, c.Name, c.Prize, c.Voucher);
      out.push_back(std::move(c));
    }
    return out;
  } catch (...) {
    passError();
  }
}

// Erases a person while keeping the anonymous results. The order matters: the first two deletes
// find their rows through customer_id on the responses, so that link may be cleared only after
// them.
void SurveyArea::DeleteCustomer(std::int64_t establishmentID, std::int64_t customerID) {
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      // The free comments go; scores, ratings and tags stay.
      {
        db::Stmt st = conn.Prepare(
            "DELETE FROM survey_answers WHERE response_id IN (SELECT id FROM survey_responses "
            "WHERE establishment_id = ?1 AND customer_id = ?2) "
            "AND question_id IN (SELECT id FROM survey_questions WHERE establishment_id = ?1 AND kind = 'text')");
        st->bind(1, establishmentID);
        st->bind(2, customerID);
        st->exec();
      }
      // The stored results of the person's devices go with their client ids.
      {
        // The client ids are read from the responses here, before the next statement blanks them;
        // run later, this would find nothing to delete.
        db::Stmt st = conn.Prepare(
            "DELETE FROM survey_nonces WHERE establishment_id = ?1 AND client_id IN (SELECT client_id FROM "
            "survey_responses WHERE establishment_id = ?1 AND customer_id = ?2)");
        st->bind(1, establishmentID);
        st->bind(2, customerID);
        st->exec();
      }
      {
        // The response rows remain, so counts and scores in the metrics do not change when a
        // customer is erased.
        db::Stmt st = conn.Prepare(
            "UPDATE survey_responses SET customer_id = NULL, client_id = '' "
            "WHERE establishment_id = ? AND customer_id = ?");
        st->bind(1, establishmentID);
        st->bind(2, customerID);
        st->exec();
      }
      // Birthday vouchers lose their customer through the foreign key and
      // stay redeemable.
      db::Stmt st = conn.Prepare("DELETE FROM customers WHERE id = ? AND establishment_id = ?");
      st->bind(1, customerID);
      st->bind(2, establishmentID);
      // Runs the delete inside the same transaction as the steps above, so the customer and the
      // traces go together.
      affected(*st);
    });
  } catch (...) {
    passError();
  }
  // Placed after the transaction, so the erasure is noted only once the deletion has gone through.
  ctx_.NoteErasure();
}

store::SurveyMetrics SurveyArea::SurveyMetrics(std::int64_t establishmentID, int days) {
  // Only these three periods exist; another number is refused and not rounded to the nearest.
  if (days != 1 && days != 7 && days != 30) throw SurveyData();
  const timezone::Zone zone = surveySettingsZone(establishments_.Settings(establishmentID));
  // From local midnight `days` − 1 days before today.
  const timezone::LocalTime today = zone.ToLocal(metricsNow_());
  // For 7 days on 10 March the day is 10 - 6 = 4, so the period starts at midnight on 4 March. On
  // 3 March it is -3, and the code relies on FromLocal to carry that into February. The result is
  // compared with stored times as text, so both must have the same format.
  const std::string since = stamp(zone.FromLocal(today.Year, today.Month, today.Day - (days - 1)));
  store::SurveyMetrics m;
  try {
    StoreConn conn = ctx_.Read();
    // Shares binding and stepping among the queries below. Each must have two parameters, the
    // establishment first and the start of the period second.
    auto run = [&](const char* sql, auto&& row) {
      db::Stmt st = conn.Prepare(sql);
      st->bind(1, establishmentID);
      st->bind(2, since);
      while (st->executeStep()) row(*st);
    };
    // SUM over no rows is NULL, hence the COALESCE. COUNT(nps) leaves out responses without a
    // score, while COUNT(*) includes them.
    run("SELECT COUNT(*), COALESCE(SUM(nps >= 9), 0), COALESCE(SUM(nps <= 6), 0), COUNT(nps) FROM survey_responses "
        "WHERE establishment_id = ? AND created_at >= ?",
        [&](SQLite::Statement& st) {
          m.Count = st.getColumn(0).getInt64();
          const std::int64_t promoters = st.getColumn(1).getInt64(), detractors = st.getColumn(2).getInt64();
          const std::int64_t scored = st.getColumn(3).getInt64();
          // Divides by the scored responses, not by all of them. With 12 responses of which 10 are
          // scored, 6 promoters and 2 detractors give 100 * (6 - 2) / 10 = 40. Without any score
          // the field keeps its initial value.
          if (scored > 0) m.NPS = 100.0 * static_cast<double>(promoters - detractors) / static_cast<double>(scored);
        });
    // Every emoji answer counts, whatever became of its question since.
    run("SELECT COALESCE(AVG(CAST(json_extract(a.value, '$[0]') AS INTEGER)), 0) FROM survey_answers a "
        "JOIN survey_responses r ON r.id = a.response_id JOIN survey_questions q ON q.id = a.question_id "
        "WHERE r.establishment_id = ? AND r.created_at >= ? AND q.kind = 'emoji5'",
        [&](SQLite::Statement& st) { m.CSAT = st.getColumn(0).getDouble(); });
    run("SELECT COUNT(*) FROM customers WHERE establishment_id = ? AND consent_at >= ?",
        [&](SQLite::Statement& st) { m.Leads = st.getColumn(0).getInt64(); });
    // COUNT(redeemed_at) counts the non-NULL values. Both numbers cover vouchers created in the
    // period, whenever they were redeemed, so the second cannot exceed the first.
    run("SELECT COUNT(*), COUNT(redeemed_at) FROM vouchers WHERE establishment_id = ? AND created_at >= ?",
        [&](SQLite::Statement& st) {
          m.Emitted = st.getColumn(0).getInt64();
          m.Redeemed = st.getColumn(1).getInt64();
        });
    // With 8 vouchers issued and 2 redeemed the rate is 25; with none issued the division is
    // skipped.
    if (m.Emitted > 0) m.RedemptionRate = 100.0 * static_cast<double>(m.Redeemed) / static_cast<double>(m.Emitted);
    // The LEFT JOIN keeps responses whose table row is gone and gives them the fallback label. The
    // feed is limited to the 20 highest response ids in the period.
    run("SELECT COALESCE(t.label, 'Mesa removida'), r.created_at, r.nps, r.csat FROM survey_responses r "
        "LEFT JOIN tables t ON t.id = r.table_id WHERE r.establishment_id = ? AND r.created_at >= ? "
        "ORDER BY r.id DESC LIMIT 20",
        [&](SQLite::Statement& st) {
          store::SurveyFeed f;
          f.Table = st.getColumn(0).getString();
          f.CreatedAt = st.getColumn(1).getString();
          f.NPS = optionalID(st.getColumn(2));
          // A missing rating stays unset, because reading the NULL as a number would show it as 0.
          if (!st.getColumn(3).isNull()) f.CSAT = st.getColumn(3).getDouble();
          m.Feed.push_back(std::move(f));
        });
    return m;
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
