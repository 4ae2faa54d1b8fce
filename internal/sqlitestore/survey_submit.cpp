// The guest's submission with the prize draw, voucher lookup and redemption,
// and the hourly birthday gifts.
//
// A submission is one immediate transaction: the nonce check, the
// eligibility and daily-limit counts and every insert are serialised with all
// other writes, so two submissions cannot both take the last unit of a daily
// limit and a code found free is inserted before anyone else can take it.
// Time windows and day bounds are compared as stored stamps, whose text order
// is their time order.

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "codec/hex.h"
#include "db/db.h"
#include "logging/logging.h"
#include "netutil/text.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/settings_document.h"
#include "sqlitestore/survey.h"
#include "store/checks.h"
#include "store/errors.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {

namespace {

using std::chrono::hours;

// Turns a guest's answers into stored rows and perhaps a voucher, and lets vouchers be looked up
// and redeemed. SubmitSurvey replays a known nonce or else validates, updates the customer,
// decides eligibility, writes the response and calls drawVoucher on the same connection. The
// outcome is kept as JSON under the nonce for a later retry. MaintainBirthdays runs
// giveBirthdayGifts for each establishment with a birthday prize, and both kinds of voucher share
// one table. failedBirthdays_ outlives a run and keeps a lasting failure from being logged again
// and again.
constexpr std::size_t surveyClientIDLimit = 100;
// Applied to RuneCount, so accented letters count once, whereas the client id limit above is in
// bytes.
constexpr std::size_t surveyNameLimit = 80;
// Each try hits a taken code with the share of codes in use. With half of the million taken, 20
// misses in a row have a chance of about one in a million.
constexpr int surveyCodeAttempts = 20;
constexpr std::uint64_t surveyDrawCodes = 1000000;
// Ten bytes are written as 20 hex digits after "AN-".
constexpr std::size_t surveyBirthdayCodeBytes = 10;
constexpr auto surveyVoucherLife = hours(24);
// Used for the per-table rule only; the per-phone window comes from reeval_hours in the settings.
constexpr auto surveyTableWindow = hours(2);

// The zone of a settings document; its "timezone" always loads, but the
// fixed offset of São Paulo stands in should the zone data lack it.
timezone::Zone surveyFallbackZone() {
  if (auto z = timezone::Zone::Load("America/Sao_Paulo")) return *z;
  return timezone::Zone::Fixed("-03", -3 * 3600);
}

timezone::Zone surveyDocumentZone(std::string_view settingsText, std::int64_t establishmentID) {
  // Takes the zone from the fully decoded settings document, while drawVoucher extracts just the
  // timezone in SQL.
  if (auto z = timezone::Zone::Load(settingsFromDocument(settingsText, establishmentID).Timezone)) return *z;
  return surveyFallbackZone();
}

// The stored submission result: the record's field names as keys.
std::string encodeSurveyResult(const store::SurveyResult& r) {
  // The keys must stay in step with decodeSurveyResult, which reads them with at() and throws on a
  // missing one. Rows already stored are read back with the same names, so a renamed key breaks
  // the replay of older nonces.
  nlohmann::json out = nlohmann::json::object();
  out["ResponseID"] = r.ResponseID;
  // An absent score is written as an explicit null so that the key is there for the decoder.
  out["NPS"] = r.NPS ? nlohmann::json(*r.NPS) : nlohmann::json(nullptr);
  if (r.Voucher) {
    const store::Voucher& v = *r.Voucher;
    out["Voucher"] = nlohmann::json{
        {"ID", v.ID},       {"Code", v.Code},           {"Prize", v.Prize},         {"Description", v.Description},
        {"Table", v.Table}, {"CreatedAt", v.CreatedAt}, {"ExpiresAt", v.ExpiresAt}, {"RedeemedAt", v.RedeemedAt}};
  } else {
    out["Voucher"] = nullptr;
  }
  out["GameMode"] = r.GameMode;
  // By default dump throws on text that is not UTF-8. Replacing the bad bytes keeps an odd prize
  // name from failing the whole submission.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Malformed text or a missing key throws out of the JSON library; SubmitSurvey runs this inside
// withStep.
store::SurveyResult decodeSurveyResult(const std::string& text) {
  const nlohmann::json doc = nlohmann::json::parse(text);
  store::SurveyResult r;
  r.ResponseID = doc.at("ResponseID").get<std::int64_t>();
  if (!doc.at("NPS").is_null()) r.NPS = doc.at("NPS").get<std::int64_t>();
  if (const nlohmann::json& v = doc.at("Voucher"); !v.is_null()) {
    r.Voucher = store::Voucher{.ID = v.at("ID").get<std::int64_t>(),
                               .Code = v.at("Code").get<std::string>(),
                               .Prize = v.at("Prize").get<std::string>(),
                               .Description = v.at("Description").get<std::string>(),
                               .Table = v.at("Table").get<std::string>(),
                               .CreatedAt = v.at("CreatedAt").get<std::string>(),
                               .ExpiresAt = v.at("ExpiresAt").get<std::string>(),
                               .RedeemedAt = v.at("RedeemedAt").get<std::string>()};
  }
  r.GameMode = doc.at("GameMode").get<std::string>();
  return r;
}

// The answer texts as stored: a JSON array of strings (bytes that are not
// UTF-8 replaced).
std::string surveyAnswerValue(const std::vector<std::string>& values) {
  // One choice "5" is stored as ["5"] and an empty list as [].
  return nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string surveyDrawCode(std::uint64_t n) {
  // Codes are zero-padded to six digits, so 42 gives RES-000042. Even a ten-digit number would
  // need only 15 bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "RES-%06u", static_cast<unsigned>(n));
  return buf;
}

}  // namespace

// Returns an even draw from 0 to bound - 1. A plain remainder would favour the small results,
// because 2^64 is seldom a multiple of bound.
std::uint64_t uniformBelow(const env::RandomSource& random, std::uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("uniformBelow: bound 0");
  // Numbers at or above the largest multiple of bound below 2^64 are drawn
  // again: 2^64 mod bound of them.
  const std::uint64_t excess = (UINT64_MAX % bound + 1) % bound;
  // For bound 10 the excess is 6, which leaves a count of usable numbers divisible by 10. For
  // bound 8 the outer remainder turns 8 into 0, so nothing is drawn again.
  const std::uint64_t last = UINT64_MAX - excess;  // the highest usable number
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    random(bytes);
    std::uint64_t x = 0;
    // The first byte is the most significant: seven zero bytes and then 0x2A give 42.
    for (std::uint8_t b : bytes) x = (x << 8) | b;
    // Fewer than half of all numbers are ever rejected, so the loop needs under two rounds on
    // average.
    if (x <= last) return x % bound;
  }
}

store::SurveyResult SurveyArea::SubmitSurvey(std::int64_t establishmentID, const store::SurveySubmission& in) {
  // What can be judged without the database is refused before the write transaction opens.
  if (in.ClientID.empty() || in.ClientID.size() > surveyClientIDLimit ||
      netutil::RuneCount(in.Name) > surveyNameLimit || !store::ValidBirthday(in.Birthday)) {
    throw SurveyData();
  }
  std::string phone;
  if (!in.Phone.empty()) {
    // A phone needs consent. Without a phone the submission is anonymous: the name and birthday
    // were checked above but are stored nowhere.
    if (!in.Consent) throw SurveyData();
    phone = store::NormalizePhone(in.Phone);
  }
  try {
    return ctx_.Transaction([&](db::Conn& conn) -> store::SurveyResult {
      // The replay comes before every other check, so a retry gets its first result even if the
      // survey has been switched off since, and neither a visit nor a response is counted twice.
      // The lookup includes establishment and client, so another client's nonce does not reveal
      // its result.
      if (!in.Nonce.empty()) {
        std::optional<std::string> stored;
        withStep("find survey nonce", [&] {
          db::Stmt st = conn.Prepare(
              "SELECT result_json FROM survey_nonces WHERE nonce = ? AND establishment_id = ? AND client_id = ?");
          st->bind(1, in.Nonce);
          st->bind(2, establishmentID);
          st->bind(3, in.ClientID);
          if (st->executeStep()) stored = st->getColumn(0).getString();
        });
        if (stored) return withStep("decode survey result", [&] { return decodeSurveyResult(*stored); });
      }

      store::SurveyResult result;
      std::string rule;
      std::int64_t reevalHours = 0;
      {
        db::Stmt st = conn.Prepare(
            "SELECT survey_enabled, game_mode, participation_rule, reeval_hours FROM survey_settings "
            "WHERE establishment_id = ?");
        st->bind(1, establishmentID);
        // A missing settings row and a disabled survey look the same to the guest.
        if (!st->executeStep() || st->getColumn(0).getInt() == 0) throw NotFound();
        result.GameMode = st->getColumn(1).getString();
        rule = st->getColumn(2).getString();
        reevalHours = st->getColumn(3).getInt64();
      }
      {
        // The table must be active and belong to this establishment; the count is then exactly 1.
        db::Stmt st = conn.Prepare("SELECT COUNT(*) FROM tables WHERE id = ? AND establishment_id = ? AND active = 1");
        st->bind(1, in.TableID);
        st->bind(2, establishmentID);
        st->executeStep();
        if (st->getColumn(0).getInt64() != 1) throw NotFound();
      }
      // The questions are read inside the transaction, so they cannot change between this check
      // and the inserts below.
      const store::SurveyScores scores = store::ValidateSurveyAnswers(readQuestions(conn, establishmentID), in.Answers);
      result.NPS = scores.NPS;

      // One reading of the clock serves the customer, the response, the eligibility window and the
      // voucher, so their stamps agree.
      const Time now = ctx_.Now();
      const std::string at = stamp(now);
      std::optional<std::int64_t> customerID;
      // A known phone updates its row: visits goes from 1 to 2, and last_nps is replaced even when
      // this submission has no score. consent_at is left out of the update, so the first consent
      // time stays. RETURNING yields the id for both insert and update, whereas the last insert
      // rowid would not move on an update.
      if (!phone.empty()) {
        // An empty name or birthday keeps what is stored.
        db::Stmt st = conn.Prepare(
            "INSERT INTO customers (establishment_id, phone, name, birthday, accepts_promo, consent_at, last_seen_at, "
            "visits, last_nps) VALUES (?1, ?2, NULLIF(?3, ''), NULLIF(?4, ''), ?5, ?6, ?6, 1, ?7) "
            "ON CONFLICT (establishment_id, phone) DO UPDATE SET name = COALESCE(excluded.name, customers.name), "
            "birthday = COALESCE(excluded.birthday, customers.birthday), accepts_promo = excluded.accepts_promo, "
            "last_seen_at = excluded.last_seen_at, visits = customers.visits + 1, last_nps = excluded.last_nps "
            "RETURNING id");
        st->bind(1, establishmentID);
        st->bind(2, phone);
        st->bind(3, in.Name);
        st->bind(4, in.Birthday);
        st->bind(5, in.AcceptsPromo ? 1 : 0);
        st->bind(6, at);
        bindOptional(*st, 7, scores.NPS);
        st->executeStep();
        customerID = st->getColumn(0).getInt64();
      }

      // Eligibility decides only about the draw; the response is stored either way. A rule other
      // than the two below leaves every submission eligible.
      bool eligible = true;
      if (rule == "per_table_2h" || rule == "per_phone_24h") {
        const bool byTable = rule == "per_table_2h";
        // Under the per-phone rule an anonymous guest cannot be matched to earlier visits, so
        // there is no voucher.
        if (!byTable && !customerID) {
          eligible = false;
        } else {
          db::Stmt st = conn.Prepare(
              byTable ? "SELECT EXISTS (SELECT 1 FROM survey_responses WHERE table_id = ? AND establishment_id = ? "
                        "AND created_at > ?)"
                      : "SELECT EXISTS (SELECT 1 FROM survey_responses WHERE customer_id = ? AND establishment_id = ? "
                        "AND created_at > ?)");
          st->bind(1, byTable ? in.TableID : *customerID);
          st->bind(2, establishmentID);
          // The comparison is strict. At 12:00 the table window starts at 10:00, and a response
          // stamped exactly 10:00 no longer blocks. The per-phone rule takes its length from
          // reeval_hours, whatever its name says.
          st->bind(3, stamp(now - (byTable ? surveyTableWindow : hours(reevalHours))));
          st->executeStep();
          eligible = st->getColumn(0).getInt() == 0;
        }
      }

      {
        // Must follow the eligibility query: this row carries the current stamp and would
        // otherwise count as the recent response that blocks its own draw.
        db::Stmt st = conn.Prepare(
            "INSERT INTO survey_responses (establishment_id, table_id, customer_id, client_id, created_at, nps, csat) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)");
        st->bind(1, establishmentID);
        st->bind(2, in.TableID);
        bindOptional(*st, 3, customerID);
        st->bind(4, in.ClientID);
        st->bind(5, at);
        bindOptional(*st, 6, scores.NPS);
        if (scores.CSAT) {
          st->bind(7, *scores.CSAT);
        } else {
          // Binding with no value stores NULL, which keeps "no mean" apart from a mean of 0.
          st->bind(7);
        }
        st->exec();
        // Read at once, because the answer inserts below move the last rowid on.
        result.ResponseID = conn->getLastInsertRowid();
      }
      {
        db::Stmt st = conn.Prepare("INSERT INTO survey_answers (response_id, question_id, value) VALUES (?, ?, ?)");
        for (const auto& [questionID, values] : in.Answers) {
          st->bind(1, result.ResponseID);
          st->bind(2, questionID);
          st->bind(3, surveyAnswerValue(values));
          st->exec();
          // SQLite refuses new bindings on a statement that has been stepped and not reset.
          st->reset();
        }
      }
      // No prize to give leaves the voucher empty and the response stands. An exception from the
      // draw leaves the transaction and takes the response with it.
      if (eligible) result.Voucher = drawVoucher(conn, establishmentID, result.ResponseID, now);

      // Stored last because the JSON needs the response id and the voucher. It is written even
      // when nothing was won, so a retry cannot draw again.
      if (!in.Nonce.empty()) {
        withStep("store survey nonce", [&] {
          db::Stmt st = conn.Prepare(
              "INSERT INTO survey_nonces (nonce, expires_at, establishment_id, client_id, result_json) "
              "VALUES (?, ?, ?, ?, ?)");
          st->bind(1, in.Nonce);
          st->bind(2, stamp(in.NonceExpiresAt));
          st->bind(3, establishmentID);
          st->bind(4, in.ClientID);
          st->bind(5, encodeSurveyResult(result));
          st->exec();
        });
      }
      return result;
    });
  } catch (...) {
    passError();
  }
}

// Picks an active prize by weight among those under their daily limit, then stores a voucher under
// a free code. It runs on the caller's connection so that the limit count and the insert belong to
// one transaction. Returns nothing when no prize can be won.
std::optional<store::Voucher> SurveyArea::drawVoucher(db::Conn& conn, std::int64_t establishmentID,
                                                      std::int64_t responseID, Time now) {
  const std::vector<store::Prize> prizes = readPrizes(conn, establishmentID);
  timezone::Zone zone = withStep("read establishment zone", [&] {
    // Only the document's "timezone" is needed; a document that does not
    // decode has none, and an empty or unknown zone is São Paulo's.
    db::Stmt st = conn.Prepare(
        "SELECT CASE WHEN json_valid(settings_json) AND json_type(settings_json, '$.timezone') = 'text' "
        "THEN json_extract(settings_json, '$.timezone') ELSE '' END FROM establishments WHERE id = ?");
    st->bind(1, establishmentID);
    if (!st->executeStep()) throw NotFound();
    if (auto z = timezone::Zone::Load(st->getColumn(0).getString())) return *z;
    return surveyFallbackZone();
  });
  // Today in the establishment's zone: local midnight to the next local
  // midnight (23 or 25 hours across a daylight-saving change).
  const timezone::LocalTime local = zone.ToLocal(now);
  const std::string dayStart = stamp(zone.FromLocal(local.Year, local.Month, local.Day));
  // On the last day of a month this passes a day such as 32, and giveBirthdayGifts can pass month
  // 13, so FromLocal has to carry over into the next month or year.
  const std::string dayEnd = stamp(zone.FromLocal(local.Year, local.Month, local.Day + 1));

  // The pointers refer to elements of prizes, which must not change while they are in use.
  std::vector<const store::Prize*> candidates;
  std::int64_t total = 0;
  for (const store::Prize& p : prizes) {
    if (!p.Active) continue;
    if (p.DailyLimit) {
      // A prize belongs to one establishment and its vouchers to the same
      // one, so the index by prize and creation answers alone; counting
      // stops at the limit.
      db::Stmt st = conn.Prepare(
          "SELECT COUNT(*) FROM (SELECT 1 FROM vouchers WHERE prize_id = ? AND created_at >= ? AND created_at < ? "
          "LIMIT ?)");
      st->bind(1, p.ID);
      st->bind(2, dayStart);
      st->bind(3, dayEnd);
      st->bind(4, *p.DailyLimit);
      st->executeStep();
      // With a limit of 3, the third voucher of the day takes the prize out of the draw. A limit
      // of 0 counts no rows, and 0 >= 0 excludes the prize at once.
      if (st->getColumn(0).getInt64() >= *p.DailyLimit) continue;
    }
    candidates.push_back(&p);
    total += p.Weight;  // at most 10000 each
  }
  // Covers both an empty list and weights that are all 0. Past this point uniformBelow would throw
  // on 0, and back() needs an element.
  if (total == 0) return std::nullopt;

  auto r = static_cast<std::int64_t>(uniformBelow(random_, static_cast<std::uint64_t>(total)));
  const store::Prize* won = candidates.back();
  // Walks the weights until the number is used up. With weights 5, 3 and 2 and r = 6, the first
  // leaves 1 and the second -2, so the second prize wins. A weight of 0 never makes r negative and
  // so never wins. As r is below the total, the loop always ends at the break.
  for (const store::Prize* p : candidates) {
    r -= p->Weight;
    if (r < 0) {
      won = p;
      break;
    }
  }

  store::Voucher v{.Prize = won->Name,
                   .Description = won->Description,
                   .CreatedAt = stamp(now),
                   .ExpiresAt = stamp(now + surveyVoucherLife)};
  db::Stmt st = conn.Prepare(
      "INSERT INTO vouchers (establishment_id, response_id, prize_id, code, created_at, expires_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (code) DO NOTHING");
  for (int attempt = 0; attempt < surveyCodeAttempts; ++attempt) {
    v.Code = surveyDrawCode(uniformBelow(random_, surveyDrawCodes));
    st->bind(1, establishmentID);
    st->bind(2, responseID);
    st->bind(3, won->ID);
    st->bind(4, v.Code);
    st->bind(5, v.CreatedAt);
    st->bind(6, v.ExpiresAt);
    // A taken code inserts nothing and returns 0, so the next round tries another one. The unique
    // index decides, with no separate query for free codes.
    const int inserted = st->exec();
    st->reset();
    if (inserted == 1) {
      v.ID = conn->getLastInsertRowid();
      return v;
    }
  }
  // Throwing, unlike an empty return, undoes the submission, so the guest does not end up with a
  // stored response and a lost prize.
  throw std::runtime_error("voucher code allocation exhausted");
}

store::Voucher SurveyArea::LookupVoucher(std::int64_t establishmentID, std::string_view code) {
  std::string wanted(netutil::TrimSpace(code));
  // Typed codes may be in lower case or have spaces around them: " res-000042 " finds RES-000042.
  // Only ASCII letters are changed.
  for (char& c : wanted) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  try {
    return withStep("voucher", [&] {
      StoreConn conn = ctx_.Read();
      // The left joins keep vouchers that have no response, as birthday gifts do, and those whose
      // table is gone; inner joins would make them unknown codes.
      db::Stmt st = conn.Prepare(
          "SELECT v.id, v.code, p.name, p.description, v.kind, t.label, v.created_at, v.expires_at, "
          "COALESCE(v.redeemed_at, '') FROM vouchers v JOIN prizes p ON p.id = v.prize_id "
          "LEFT JOIN survey_responses r ON r.id = v.response_id LEFT JOIN tables t ON t.id = r.table_id "
          "WHERE v.establishment_id = ? AND v.code = ?");
      st->bind(1, establishmentID);
      st->bind(2, wanted);
      // Expired and redeemed vouchers are returned as well, and the caller tells them by ExpiresAt
      // and RedeemedAt.
      if (!st->executeStep()) throw NotFound();
      store::Voucher v;
      v.ID = st->getColumn(0).getInt64();
      v.Code = st->getColumn(1).getString();
      v.Prize = st->getColumn(2).getString();
      v.Description = st->getColumn(3).getString();
      // The kind is tested first because a gift has no table label either and would otherwise show
      // as a removed table.
      if (st->getColumn(4).getString() == "birthday") {
        v.Table = "Aniversário";
      } else {
        v.Table = st->getColumn(5).isNull() ? "Mesa removida" : st->getColumn(5).getString();
      }
      v.CreatedAt = st->getColumn(6).getString();
      v.ExpiresAt = st->getColumn(7).getString();
      v.RedeemedAt = st->getColumn(8).getString();
      return v;
    });
  } catch (...) {
    passError();
  }
}

// Reads the voucher first so that unknown, redeemed and expired each get an error of their own,
// then marks it in the same transaction. The code is compared as passed, without the trimming and
// upper-casing of LookupVoucher, so callers pass it in its stored form.
void SurveyArea::RedeemVoucher(std::int64_t establishmentID, std::string_view code, std::int64_t userID) {
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      std::string expires, redeemed;
      // Not-found only when there is no such voucher; a failing read is the
      // database's error, never an unknown code.
      withStep("voucher", [&] {
        db::Stmt st = conn.Prepare(
            "SELECT expires_at, COALESCE(redeemed_at, '') FROM vouchers WHERE establishment_id = ? AND code = ?");
        st->bind(1, establishmentID);
        st->bind(2, std::string(code));
        if (!st->executeStep()) throw NotFound();
        expires = st->getColumn(0).getString();
        redeemed = st->getColumn(1).getString();
      });
      // Tested before the expiry, so a voucher that is both used and out of date is reported as
      // redeemed.
      if (!redeemed.empty()) throw VoucherRedeemed();
      const Time expiry = parseTime(expires);
      const Time now = ctx_.Now();
      // The expiry instant itself is too late: a voucher drawn at 10:00 can be redeemed until just
      // before 10:00 the next day.
      if (now >= expiry) throw VoucherExpired();
      // The conditions are repeated here so that a voucher is marked only once and only by a user
      // of its own establishment. A user from elsewhere makes the statement change no row, which
      // is left to affected.
      db::Stmt st = conn.Prepare(
          "UPDATE vouchers SET redeemed_at = ?, redeemed_by = ? WHERE establishment_id = ? AND code = ? "
          "AND redeemed_at IS NULL AND EXISTS (SELECT 1 FROM users WHERE id = ? AND establishment_id = ?)");
      st->bind(1, stamp(now));
      st->bind(2, userID);
      st->bind(3, establishmentID);
      st->bind(4, std::string(code));
      st->bind(5, userID);
      st->bind(6, establishmentID);
      affected(*st);
    });
  } catch (...) {
    passError();
  }
}

// Collects the establishments first and then writes, so the list is complete and its read
// connection is let go before the write connection is taken.
void SurveyArea::MaintainBirthdays(Time now) {
  struct Target {
    std::int64_t id;
    std::string settings;
  };
  std::vector<Target> targets;
  try {
    withStep("list birthday establishments", [&] {
      StoreConn conn = ctx_.Read();
      db::Stmt st = conn.Prepare(
          "SELECT e.id, e.settings_json FROM establishments e JOIN survey_settings s ON s.establishment_id = e.id "
          "WHERE s.birthday_prize_id IS NOT NULL ORDER BY e.id");
      while (st->executeStep()) targets.push_back(Target{st->getColumn(0).getInt64(), st->getColumn(1).getString()});
    });
    // With no birthday prize set anywhere, the write connection is not taken at all.
    if (targets.empty()) return;

    // One transaction; each establishment in a savepoint of its own, rolled
    // back alone when it fails, so one bad establishment neither starves the
    // others nor stops the run.
    StoreConn sc = ctx_.Write();
    WriteTx tx(sc);
    db::Conn& conn = sc;
    for (const Target& t : targets) {
      conn.Exec("SAVEPOINT birthday_gifts");
      try {
        giveBirthdayGifts(conn, t.id, t.settings, now);
      } catch (const std::exception& e) {
        conn.Exec("ROLLBACK TO birthday_gifts");
        // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must still be
        // released; otherwise each failure would nest the next round one level deeper.
        conn.Exec("RELEASE birthday_gifts");
        // Only the first failure in a row is logged. A success clears the mark, so a later relapse
        // is logged again.
        if (firstBirthdayFailure(t.id)) {
          logging::Error("Falha nos presentes de aniversário do estabelecimento",
                         {{"establishment_id", t.id}, {"error", e.what()}});
        }
        continue;
      }
      conn.Exec("RELEASE birthday_gifts");
      birthdaySucceeded(t.id);
    }
    withStep("commit birthday gifts", [&] { tx.Commit(); });
  } catch (...) {
    passError();
  }
}

// Gives each customer with a birthday in the current local month one voucher for the year.
// Repeated runs are harmless: the query skips those already served, and the insert ignores a
// duplicate.
void SurveyArea::giveBirthdayGifts(db::Conn& conn, std::int64_t establishmentID, std::string_view settingsText,
                                   Time now) {
  // Month, year and expiry follow the establishment's own zone. At 01:00 UTC on 1 April it is
  // still 31 March in São Paulo, so the month is "03" and the gifts expire at 03:00 UTC that day.
  const timezone::Zone zone = surveyDocumentZone(settingsText, establishmentID);
  const timezone::LocalTime local = zone.ToLocal(now);
  char month[3];
  // The leading zero matters, because SQL compares this text with two characters of the birthday.
  std::snprintf(month, sizeof month, "%02d", local.Month);
  // The gift lasts to the end of the local month.
  const std::string expires = stamp(zone.FromLocal(local.Year, local.Month + 1, 1));
  const std::string at = stamp(now);

  struct Due {
    std::int64_t customer;
    std::int64_t prize;
  };
  // The list is completed before any insert, since the query depends on the vouchers table that
  // the loop below changes.
  std::vector<Due> due;
  withStep("list birthday customers", [&] {
    // The month is the two characters five from the end of the birthday, in
    // both "1990-03-15" and "03-15".
    db::Stmt st = conn.Prepare(
        "SELECT c.id, s.birthday_prize_id FROM customers c "
        "JOIN survey_settings s ON s.establishment_id = c.establishment_id "
        "JOIN prizes p ON p.id = s.birthday_prize_id AND p.establishment_id = c.establishment_id "
        "AND p.active = 1 AND p.deleted_at IS NULL "
        "WHERE c.establishment_id = ?1 AND c.consent_at <> '' AND substr(c.birthday, -5, 2) = ?2 "
        "AND NOT EXISTS (SELECT 1 FROM vouchers v WHERE v.establishment_id = c.establishment_id "
        "AND v.customer_id = c.id AND v.birthday_year = ?3 AND v.kind = 'birthday') ORDER BY c.id");
    // A customer without a birthday drops out because substr of NULL is NULL and matches no month.
    // An inactive or deleted prize yields no rows, so nobody gets a gift.
    st->bind(1, establishmentID);
    st->bind(2, std::string(month));
    st->bind(3, local.Year);
    while (st->executeStep()) due.push_back(Due{st->getColumn(0).getInt64(), st->getColumn(1).getInt64()});
  });
  if (due.empty()) return;
  withStep("insert birthday voucher", [&] {
    db::Stmt st = conn.Prepare(
        "INSERT INTO vouchers (establishment_id, prize_id, code, created_at, expires_at, kind, customer_id, "
        "birthday_year) VALUES (?, ?, ?, ?, ?, 'birthday', ?, ?) "
        "ON CONFLICT (establishment_id, customer_id, birthday_year, kind) DO NOTHING");
    for (const Due& d : due) {
      // Fresh bytes for every customer. The conflict clause covers only a second gift in the same
      // year. A clash of codes still raises an error, which undoes this establishment's gifts and
      // leaves them due for the next run.
      std::array<std::uint8_t, surveyBirthdayCodeBytes> bytes{};
      random_(bytes);
      st->bind(1, establishmentID);
      st->bind(2, d.prize);
      st->bind(3, "AN-" + codec::EncodeHex(bytes.data(), bytes.size(), codec::HexCase::Upper));
      st->bind(4, at);
      st->bind(5, expires);
      st->bind(6, d.customer);
      st->bind(7, local.Year);
      st->exec();
      st->reset();
    }
  });
}

// insert reports true only when the id was not in the set yet, so the test and the mark are one
// step under the lock.
bool SurveyArea::firstBirthdayFailure(std::int64_t establishmentID) {
  std::lock_guard lock(failedMu_);
  return failedBirthdays_.insert(establishmentID).second;
}

// Erasing an id that is not there does nothing, so this can be called after every success.
void SurveyArea::birthdaySucceeded(std::int64_t establishmentID) {
  std::lock_guard lock(failedMu_);
  failedBirthdays_.erase(establishmentID);
}

}  // namespace corvanel::store::sqlite
