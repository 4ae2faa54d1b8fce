// Survey submission in the SQLite store: idempotent nonces, the
// participation rules, the prize draw with its weights and daily limits,
// voucher codes, lookup and redemption, and the hourly birthday gifts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/testing.h"
#include "sqlitestore/survey_test_util.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Log records written while alive.
struct SurveyLogCapture {
  logging::testing::MemoryLog log;
  SurveyLogCapture() { logging::SetDefault(logging::NewLogger(log, "text", std::make_shared<logging::LevelVar>())); }
  // The destructor body runs before the member log is destroyed, so the default logger is replaced
  // while the log it was built on still exists.
  ~SurveyLogCapture() { logging::SetDefault(nullptr); }
};

// Fixture for the submission tests. Its SetUp chooses the free rule so that one test can submit
// repeatedly and reach the draw each time; a test of another rule calls settings again.
class SurveySubmitTest : public SurveyStoreTest {
 protected:
  void SetUp() override { settings("free"); }

  std::int64_t responses() { return count("survey_responses"); }
  std::int64_t vouchers() { return count("vouchers"); }
  // Replaces the whole settings document of the establishment, with 0 standing for est. The name
  // is pasted into JSON inside an SQL literal, so it must contain no quotes.
  void zone(const std::string& name, std::int64_t establishmentID = 0) {
    exec("UPDATE establishments SET settings_json = '{\"timezone\":\"" + name +
         "\"}' WHERE id = " + id(establishmentID ? establishmentID : est));
  }
};

TEST_F(SurveySubmitTest, StoresTheResponseAndItsAnswers) {
  // A weight of 0 leaves a prize paused, so four zeros leave nothing to draw and the result
  // carries no voucher.
  prizes({0, 0, 0, 0});
  store::SurveySubmission in = submission("(11) 98765-4321", 10);
  in.Name = "Ana";
  in.Birthday = "03-15";
  in.AcceptsPromo = true;
  const store::SurveyResult r = survey.SubmitSurvey(est, in);
  EXPECT_GT(r.ResponseID, 0);
  EXPECT_EQ(r.NPS, 10);
  EXPECT_EQ(r.GameMode, "random");
  EXPECT_FALSE(r.Voucher.has_value()) << "no active prize";
  EXPECT_EQ(text("SELECT phone || '|' || name || '|' || birthday || '|' || accepts_promo || '|' || visits || '|' || "
                 "last_nps || '|' || consent_at FROM customers"),
            "11987654321|Ana|03-15|1|1|10|2025-03-09T12:00:00.000Z");
  // SQLite renders a REAL of 4 as 4.0 when read as text, while an integer would read as 4, so the
  // comparison also checks how the score is stored.
  EXPECT_EQ(text("SELECT csat FROM survey_responses"), "4.0");
  EXPECT_EQ(count("survey_answers"), 5);
  // Index 4 is the seeded tags question. Its answer is stored as a JSON array of the chosen texts.
  EXPECT_EQ(text("SELECT value FROM survey_answers WHERE question_id = " + id(questionIDs()[4])), R"(["Temperos"])");

  // The same phone again: an empty name and birthday keep the stored ones,
  // the promotion choice follows the latest answer, the visit counts.
  clock += hours(1);
  // The phone is given as bare digits this time. It matches the customer created from the
  // punctuated form because the stored key is the digits. Visits go from 1 to 2 and last_nps from
  // 10 to 5, while consent_at keeps the time of the first submission and last_seen_at moves an
  // hour on.
  store::SurveySubmission again = submission("11987654321", 5);
  survey.SubmitSurvey(est, again);
  EXPECT_EQ(text("SELECT name || '|' || birthday || '|' || accepts_promo || '|' || visits || '|' || last_nps || '|' || "
                 "consent_at || '|' || last_seen_at FROM customers"),
            "Ana|03-15|0|2|5|2025-03-09T12:00:00.000Z|2025-03-09T13:00:00.000Z");

  // Without a phone nothing of the person is kept.
  store::SurveySubmission anonymous = submission();
  anonymous.Name = "Bia";
  anonymous.Birthday = "04-01";
  survey.SubmitSurvey(est, anonymous);
  // The one customer is still Ana. The anonymous response is stored with a NULL customer_id, so
  // its name and birthday reach no row in customers.
  EXPECT_EQ(count("customers"), 1);
  EXPECT_EQ(count("survey_responses", "customer_id IS NULL"), 1);
}

TEST_F(SurveySubmitTest, CommentBytesThatAreNotUTF8AreReplaced) {
  // The seeded questions are of kinds emoji5, nps and tags, so a text question has to be added
  // first. New questions go last, which is why questionIDs().back() finds it.
  survey.SaveSurveyQuestion(est, {.Kind = "text", .Text = "Algo mais?", .Active = true}, "save");
  store::SurveySubmission in = submission();
  // The byte 0xFF cannot occur in UTF-8. It is expected back as U+FFFD, the three bytes EF BF BD,
  // with the readable "ok" before it kept.
  in.Answers[questionIDs().back()] = {"ok\xff"};
  in.Nonce = "n-utf8";
  in.NonceExpiresAt = clock + hours(1);
  survey.SubmitSurvey(est, in);
  EXPECT_EQ(text("SELECT value FROM survey_answers WHERE question_id = " + id(questionIDs().back())),
            "[\"ok\xEF\xBF\xBD\"]");
}

TEST_F(SurveySubmitTest, InvalidSubmissionsStoreNothing) {
  const std::int64_t inactive = store.tables.CreateTable(est, "Mesa 2").ID;
  exec("UPDATE tables SET active = 0 WHERE id = " + id(inactive));
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  const std::int64_t foreign = store.tables.CreateTable(other, "Mesa 9").ID;
  const std::int64_t retired = questionIDs()[0];

  // Starts from a valid submission and changes one thing, so a refusal can be put down to that
  // field alone.
  auto with = [&](auto change) {
    store::SurveySubmission s = submission("11987654321");
    change(s);
    return s;
  };
  // The cases cover a missing and a 101-character client ID, an 81-character name, 29 February of
  // a year that is not a leap year, a birthday in the wrong format, missing consent, a phone one
  // digit short, a phone with trailing words, an unknown question, and 11 for the question that
  // runs from 0 to 10.
  for (const store::SurveySubmission& s :
       {with([](auto& s) { s.ClientID = ""; }), with([](auto& s) { s.ClientID = std::string(101, 'c'); }),
        with([](auto& s) { s.Name = std::string(81, 'n'); }), with([](auto& s) { s.Birthday = "2023-02-29"; }),
        with([](auto& s) { s.Birthday = "15/03"; }), with([](auto& s) { s.Consent = false; }),
        with([](auto& s) { s.Phone = "1187654321"; }), with([](auto& s) { s.Phone = "11 98765-4321 ramal"; }),
        with([&](auto& s) { s.Answers[99999] = {"1"}; }),
        with([&](auto& s) { s.Answers[questionIDs()[3]] = {"11"}; })}) {
    EXPECT_THROW(survey.SubmitSurvey(est, s), SurveyData);
  }
  // An inactive table, another establishment's table and an ID that does not exist all give the
  // same NotFound, so the error type does not tell a caller which it was.
  for (const std::int64_t t : {inactive, foreign, std::int64_t{999}}) {
    EXPECT_THROW(survey.SubmitSurvey(est, with([&](auto& s) { s.TableID = t; })), NotFound);
  }
  // Built before the question is deleted, because it has to carry an answer to a question that
  // existed when the form was filled in.
  const store::SurveySubmission answersRetired = submission();
  survey.SaveSurveyQuestion(est, {.ID = retired}, "delete");
  EXPECT_THROW(survey.SubmitSurvey(est, answersRetired), SurveyData) << "an answer to a deleted question";
  settings("free", 24, false);
  // The same submission gave SurveyData a moment ago and still holds the bad answer. NotFound now
  // shows that the survey being off is reported ahead of the answers.
  EXPECT_THROW(survey.SubmitSurvey(est, answersRetired), NotFound) << "survey off";
  EXPECT_EQ(responses(), 0);
  // A phone was given in most of the refused submissions, so zero customers shows that the refusal
  // leaves no customer row behind either.
  EXPECT_EQ(count("customers"), 0);
  EXPECT_EQ(count("survey_answers"), 0);
}

TEST_F(SurveySubmitTest, RepeatedNonceGivesTheFirstResult) {
  prizes({1});
  // A submission that wins consumes the played numbers in order: first the prize draw, then the
  // number of the code. Here 0 picks the prize and 42 becomes RES-000042, padded to six digits.
  draws = {0, 42};
  store::SurveySubmission in = submission("11987654321");
  in.Nonce = "nonce-1";
  in.NonceExpiresAt = clock + hours(1);
  const store::SurveyResult first = survey.SubmitSurvey(est, in);
  ASSERT_TRUE(first.Voucher.has_value());
  EXPECT_EQ(first.Voucher->Code, "RES-000042");
  EXPECT_EQ(first.Voucher->ExpiresAt, "2025-03-10T12:00:00.000Z");

  // The repeat must be recognised before the settings are checked, otherwise a client retrying
  // after a lost reply would get NotFound instead of its voucher.
  settings("free", 24, false);  // even with the survey off meanwhile
  clock += minutes(5);
  const store::SurveyResult second = survey.SubmitSurvey(est, in);
  // The clock has moved five minutes, so a voucher made anew would expire at 12:05. Equality,
  // expiry included, shows that the first result is given back. The counts below show that neither
  // a response, a voucher nor a visit was added.
  EXPECT_EQ(second, first);
  EXPECT_EQ(responses(), 1);
  EXPECT_EQ(vouchers(), 1);
  EXPECT_EQ(text("SELECT visits FROM customers"), "1");

  // The survey is turned on again so that the refusal below comes from the differing client ID and
  // not from the survey being off.
  settings("free");
  store::SurveySubmission thief = in;
  thief.ClientID = "client-2";
  EXPECT_ANY_THROW(survey.SubmitSurvey(est, thief)) << "another device's nonce";
  EXPECT_EQ(responses(), 1);
  EXPECT_EQ(vouchers(), 1);
  EXPECT_EQ(text("SELECT visits FROM customers"), "1");
}

TEST_F(SurveySubmitTest, PerPhoneRuleWaitsReevalHours) {
  prizes({1});
  settings("per_phone_24h", 24);
  EXPECT_TRUE(survey.SubmitSurvey(est, submission("11987654321")).Voucher.has_value());
  clock += hours(23);
  // This refused draw still stores a response for the phone, which is the phone's latest one when
  // the clock moves again.
  EXPECT_FALSE(survey.SubmitSurvey(est, submission("11987654321")).Voucher.has_value()) << "within 24 hours";
  EXPECT_TRUE(survey.SubmitSurvey(est, submission("11912345678")).Voucher.has_value()) << "another phone";
  EXPECT_FALSE(survey.SubmitSurvey(est, submission()).Voucher.has_value()) << "no phone, no draw";
  // Now 48 hours after the win and 25 hours after the phone's latest response, so both lie outside
  // the 24 hours.
  clock += hours(25);
  EXPECT_TRUE(survey.SubmitSurvey(est, submission("11987654321")).Voucher.has_value());
  // Three of the five responses won and two did not. The rule withholds the draw, not the
  // response.
  EXPECT_EQ(responses(), 5) << "every response is stored";
}

TEST_F(SurveySubmitTest, PerTableRuleIgnoresReevalHours) {
  prizes({1});
  // Reeval hours is set to 1 so that the two rules would disagree: after 90 minutes a one-hour
  // wait would be over, but the two hours of the table are not.
  settings("per_table_2h", 1);
  EXPECT_TRUE(survey.SubmitSurvey(est, submission()).Voucher.has_value());
  clock += minutes(90);
  EXPECT_FALSE(survey.SubmitSurvey(est, submission("11987654321")).Voucher.has_value()) << "same table, any phone";
  // It is now 209 minutes since the win but 119 since the last response. The refusal shows that a
  // response without a draw restarts the wait, so a busy table can go on being refused.
  clock += minutes(119);
  EXPECT_FALSE(survey.SubmitSurvey(est, submission()).Voucher.has_value()) << "the last response counts too";
  clock += minutes(121);
  EXPECT_TRUE(survey.SubmitSurvey(est, submission()).Voucher.has_value()) << "2 hours after the last response";
}

TEST_F(SurveySubmitTest, WeightsSplitTheOutcomes) {
  // The weights add up to 4, so the draw is a number from 0 to 3: 0 falls to the first prize, and
  // 1, 2 and 3 to the second.
  const std::vector<std::int64_t> ids = prizes({1, 3});
  const std::string names[] = {"Café de cortesia", "Doce da casa"};
  // Every outcome of a draw below 4, each followed by a code.
  draws = {0, 10, 1, 11, 2, 12, 3, 13};
  std::vector<std::string> won;
  for (int i = 0; i < 4; ++i) won.push_back(survey.SubmitSurvey(est, submission()).Voucher->Prize);
  EXPECT_EQ(won, (std::vector<std::string>{names[0], names[1], names[1], names[1]}));
  EXPECT_EQ(count("vouchers", "prize_id = " + id(ids[1])), 3);
  EXPECT_EQ(text("SELECT group_concat(code) FROM vouchers"), "RES-000010,RES-000011,RES-000012,RES-000013");
}

TEST(SurveyRandom, UniformBelowRejectsTheBiasedTail) {
  // The first two numbers must be rejected. The third is accepted and gives 1000041 mod 1000000 =
  // 41.
  std::vector<std::uint64_t> played{UINT64_MAX, UINT64_MAX - 615, 1000041};
  std::size_t next = 0;
  // Plays one number for each call, as eight bytes with the most significant first: the loop
  // writes the low byte to out[7] and shifts. uniformBelow has to read the bytes in the same order
  // for 41 to come out, and out must hold at least eight bytes.
  const env::RandomSource source = [&](std::span<std::uint8_t> out) {
    std::uint64_t x = played[next++];
    for (int i = 7; i >= 0; --i, x >>= 8) out[static_cast<std::size_t>(i)] = x & 0xFF;
  };
  // 2^64 mod 10^6 is 551616: the numbers from 2^64 − 551616 up are drawn
  // again; UINT64_MAX − 615 lies inside that tail as well.
  EXPECT_EQ(uniformBelow(source, 1000000), 41u);
  // Three numbers consumed means both tail values were drawn again. Reducing them instead would
  // favour the low results, since 2^64 is not a multiple of 10^6.
  EXPECT_EQ(next, 3u);
}

TEST_F(SurveySubmitTest, CodesAreRetriedAndBounded) {
  const std::vector<std::int64_t> ids = prizes({1});
  draws = {0, 7};
  survey.SubmitSurvey(est, submission());
  // The 0 picks the prize, both 7s collide with RES-000007 from the first submission, and 8 is
  // free. The prize is not drawn again between attempts.
  draws = {0, 7, 7, 8};
  EXPECT_EQ(survey.SubmitSurvey(est, submission()).Voucher->Code, "RES-000008") << "a taken code is drawn again";

  draws = {0};
  // One prize draw is followed by twenty code numbers alternating between 8 and 7, both taken by
  // now, so every one of the 20 attempts collides.
  for (int i = 0; i < 20; ++i) draws.push_back(i % 2 ? 7 : 8);
  try {
    survey.SubmitSurvey(est, submission());
    ADD_FAILURE() << "no free code in 20 attempts";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("voucher code allocation exhausted"));
  }
  // The count stays at the two earlier submissions, so the response and its voucher are written
  // together or not at all.
  EXPECT_EQ(responses(), 2) << "the response of a failed allocation is not stored";
}

TEST_F(SurveySubmitTest, DailyLimitFollowsTheLocalDayAcrossDaylightSaving) {
  // New York's clocks move forward on 9 March 2025: that local day runs
  // from 05:00Z to 04:00Z the next day, 23 hours.
  zone("America/New_York");
  const std::vector<std::int64_t> ids = prizes({1, 1});
  exec("UPDATE prizes SET daily_limit = 1 WHERE id = " + id(ids[0]));
  // Submits at the given time and returns the name of the prize won. The draw of 0 takes the first
  // prize still available, so once the limited prize drops out the same 0 lands on the second.
  // Adding the response count gives each call a code number of its own: 100, 101, 102 and so on.
  auto at = [&](const char* when) {
    clock = parseTime(when);
    draws = {0, static_cast<std::uint64_t>(100 + responses())};  // the first candidate, a fresh code
    return survey.SubmitSurvey(est, submission()).Voucher->Prize;
  };
  EXPECT_EQ(at("2025-03-09T12:00:00.000Z"), "Café de cortesia");
  EXPECT_EQ(at("2025-03-10T03:30:00.000Z"), "Doce da casa") << "23:30 local: the limit of the day is reached";
  // A day counted as a fixed 24 hours from 05:00Z would run until 05:00Z and still include 04:30Z.
  // The win here depends on the end of the day being worked out in local time.
  EXPECT_EQ(at("2025-03-10T04:30:00.000Z"), "Café de cortesia") << "00:30 local: a new day";

  // A birthday voucher of the prize counts against its limit too.
  exec("INSERT INTO customers (establishment_id, phone, consent_at, last_seen_at) VALUES (" + id(est) +
       ", '11900000000', 'x', 'x')");
  const std::string holder = id(scalar("SELECT MAX(id) FROM customers"));
  // Created at 05:00Z on 11 March, which is 01:00 in New York, the same local day as the
  // submission that follows. The first prize has no survey voucher on that day, so this row alone
  // must use up its limit of 1.
  exec(
      "INSERT INTO vouchers (establishment_id, prize_id, code, created_at, expires_at, kind, customer_id, "
      "birthday_year) VALUES (" +
      id(est) + ", " + id(ids[0]) + ", 'AN-1', '2025-03-11T05:00:00.000Z', '2025-04-01T04:00:00.000Z', 'birthday', " +
      holder + ", 2025)");
  EXPECT_EQ(at("2025-03-11T12:00:00.000Z"), "Doce da casa");

  // The second prize was won at 12:00Z on this same local day, so a limit of 1 is already met when
  // it is set, and no candidate is left.
  exec("UPDATE prizes SET daily_limit = 1 WHERE id = " + id(ids[1]));
  clock = parseTime("2025-03-11T13:00:00.000Z");
  EXPECT_FALSE(survey.SubmitSurvey(est, submission()).Voucher.has_value()) << "every prize at its limit";
}

TEST_F(SurveySubmitTest, LookupAndRedemption) {
  prizes({1});
  draws = {0, 42};
  survey.SubmitSurvey(est, submission());
  const std::int64_t waiter = user(est, "bia@casa");
  const std::int64_t stranger = user(store.establishments.CreateEstablishment("Outra", "outra").ID, "x@outra");

  // Lookup tolerates the spaces and lower case of a typed code. Redemption, further down, does
  // not, so a caller should redeem with the Code that lookup returned.
  const store::Voucher v = survey.LookupVoucher(est, " res-000042 ");
  EXPECT_EQ(v.Code, "RES-000042");
  EXPECT_EQ(v.Prize, "Café de cortesia");
  EXPECT_EQ(v.Description, "Uma pausa para saborear");
  EXPECT_EQ(v.Table, "Mesa 1");
  EXPECT_EQ(v.CreatedAt, "2025-03-09T12:00:00.000Z");
  EXPECT_EQ(v.RedeemedAt, "");
  try {
    survey.LookupVoucher(est, "RES-000043");
    ADD_FAILURE() << "unknown code";
  } catch (const NotFound& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("voucher: "));
  }
  EXPECT_THROW(survey.LookupVoucher(est + 1, "RES-000042"), NotFound) << "another establishment's code";

  EXPECT_THROW(survey.RedeemVoucher(est, "RES-000042", stranger), NotFound) << "a user of another establishment";
  EXPECT_THROW(survey.RedeemVoucher(est, "res-000042", waiter), NotFound) << "redemption takes the code as given";
  clock += hours(24);
  // The expiry is exclusive: a voucher made at 12:00 and valid for 24 hours is already refused at
  // 12:00 the next day, and one minute earlier it is still accepted.
  EXPECT_THROW(survey.RedeemVoucher(est, "RES-000042", waiter), VoucherExpired) << "exactly at the expiry";
  clock -= minutes(1);
  survey.RedeemVoucher(est, "RES-000042", waiter);
  // The clock is still before the expiry, so this refusal comes from the earlier redemption.
  EXPECT_THROW(survey.RedeemVoucher(est, "RES-000042", waiter), VoucherRedeemed);
  EXPECT_EQ(survey.LookupVoucher(est, "RES-000042").RedeemedAt, "2025-03-10T11:59:00.000Z");
  EXPECT_EQ(scalar("SELECT redeemed_by FROM vouchers"), waiter);

  store.tables.DeleteTable(est, table);
  // Deletes the row itself after DeleteTable, so that the lookup finds no table to name and has to
  // fall back on a fixed text.
  exec("DELETE FROM tables WHERE id = " + id(table));
  EXPECT_EQ(survey.LookupVoucher(est, "RES-000042").Table, "Mesa removida");
}

TEST_F(SurveySubmitTest, FailingVoucherReadIsNotAnUnknownCode) {
  const std::int64_t waiter = user(est, "bia@casa");
  // Without the table the read itself fails. An unknown code and a failed read both start their
  // message with "voucher: ", so the exception type is what tells them apart.
  exec("DROP TABLE vouchers");
  try {
    survey.RedeemVoucher(est, "RES-000042", waiter);
    ADD_FAILURE() << "the read failed";
  } catch (const NotFound&) {
    ADD_FAILURE() << "a broken read must not read as an unknown code";
  } catch (const DatabaseError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("voucher: "));
  }
}

// Fixture for the birthday gifts. Its SetUp replaces the one of SurveySubmitTest without calling
// it, so the survey stays off as seeded, and the gifts are expected all the same.
class BirthdayTest : public SurveySubmitTest {
 protected:
  std::int64_t gift = 0;

  void SetUp() override { gift = birthdayPrize(est); }

  // Activates the prize at position 1 and makes it the birthday prize. It writes straight to the
  // tables, so the checks of SaveSurveySettings are not involved.
  std::int64_t birthdayPrize(std::int64_t establishmentID) {
    exec("UPDATE prizes SET active = 1 WHERE position = 1 AND establishment_id = " + id(establishmentID));
    const std::int64_t prize =
        scalar("SELECT id FROM prizes WHERE position = 1 AND establishment_id = " + id(establishmentID));
    exec("UPDATE survey_settings SET birthday_prize_id = " + id(prize) +
         " WHERE establishment_id = " + id(establishmentID));
    return prize;
  }
  std::int64_t customer(const std::string& birthday, std::int64_t establishmentID = 0,
                        const std::string& phone = "11987654321") {
    // NULLIF turns an empty birthday into NULL, which gives a customer without a birthday. An
    // establishment ID of 0 means est.
    exec("INSERT INTO customers (establishment_id, phone, birthday, consent_at, last_seen_at) VALUES (" +
         id(establishmentID ? establishmentID : est) + ", '" + phone + "', NULLIF('" + birthday +
         "', ''), '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')");
    return scalar("SELECT MAX(id) FROM customers");
  }
  // Lists the birthday vouchers of a customer, oldest first, each as "year expiry creation".
  std::vector<std::string> gifts(std::int64_t customerID) {
    std::vector<std::string> out;
    // The inner query sorts by id before the rows are joined. COALESCE is needed because
    // group_concat over no rows gives NULL.
    const std::string rows = text(
        "SELECT COALESCE(group_concat(birthday_year || ' ' || expires_at || ' ' || created_at, ';'), '') FROM "
        "(SELECT * FROM vouchers WHERE kind = 'birthday' AND customer_id = " +
        id(customerID) + " ORDER BY id)");
    std::size_t at = 0;
    while (!rows.empty() && at <= rows.size()) {
      const std::size_t end = rows.find(';', at);
      // For the last piece end is npos. The length npos - at is then larger than what is left, and
      // substr cuts it to the rest of the string.
      out.push_back(rows.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
};

TEST_F(BirthdayTest, OneGiftPerBirthdayMonthValidToItsEnd) {
  // Birthdays are stored both with and without a year, and either form must be matched by its
  // month.
  const std::int64_t march = customer("1990-03-15");
  const std::int64_t marchShort = customer("03-31", 0, "11911111111");
  const std::int64_t december = customer("12-31", 0, "11922222222");
  const std::int64_t none = customer("", 0, "11933333333");

  survey.MaintainBirthdays(parseTime("2025-03-01T02:59:00.000Z"));  // still 28 February in São Paulo
  EXPECT_EQ(vouchers(), 0);
  // São Paulo is three hours behind UTC, so 03:00Z is local midnight and March has begun. The gift
  // expires at the next such midnight, on 1 April at 03:00Z. The customer born on the 31st gets it
  // now too, because the month decides and not the day.
  survey.MaintainBirthdays(parseTime("2025-03-01T03:00:00.000Z"));
  EXPECT_THAT(gifts(march), ::testing::ElementsAre("2025 2025-04-01T03:00:00.000Z 2025-03-01T03:00:00.000Z"));
  EXPECT_EQ(gifts(marchShort).size(), 1u);
  const std::string code = text("SELECT code FROM vouchers WHERE customer_id = " + id(march));
  EXPECT_TRUE(std::regex_match(code, std::regex("AN-[0-9A-F]{20}"))) << code;
  // A birthday voucher comes from no table, so the lookup gives a fixed word in place of the table
  // name.
  EXPECT_EQ(survey.LookupVoucher(est, code).Table, "Aniversário");

  survey.MaintainBirthdays(parseTime("2025-03-20T12:00:00.000Z"));
  survey.MaintainBirthdays(parseTime("2025-04-20T12:00:00.000Z"));
  EXPECT_EQ(gifts(march).size(), 1u) << "once a year";
  survey.MaintainBirthdays(parseTime("2025-12-05T12:00:00.000Z"));
  // The expiry falls in 2026 while the birthday year stays 2025. A first run on the 5th creates
  // the gift then, with the same end of month.
  EXPECT_THAT(gifts(december), ::testing::ElementsAre("2025 2026-01-01T03:00:00.000Z 2025-12-05T12:00:00.000Z"));
  survey.MaintainBirthdays(parseTime("2026-03-02T12:00:00.000Z"));
  EXPECT_EQ(gifts(march).size(), 2u) << "again the next March";
  EXPECT_TRUE(gifts(none).empty());
}

TEST_F(BirthdayTest, PausedOrDeletedPrizeStopsTheGift) {
  customer("03-10");
  exec("UPDATE prizes SET active = 0 WHERE id = " + id(gift));
  survey.MaintainBirthdays(parseTime("2025-03-10T12:00:00.000Z"));
  // A deleted prize whose active flag was set behind the store's back still
  // gives nothing.
  exec("UPDATE prizes SET active = 1, deleted_at = '2025-03-01T00:00:00.000Z' WHERE id = " + id(gift));
  // With the active flag back at 1, deleted_at is the one thing left that can stop the gift.
  survey.MaintainBirthdays(parseTime("2025-03-10T13:00:00.000Z"));
  EXPECT_EQ(vouchers(), 0);
}

TEST_F(BirthdayTest, UnreadableSettingsTakeSaoPauloTime) {
  SurveyLogCapture captured;
  const std::int64_t march = customer("03-15");
  exec("UPDATE establishments SET settings_json = 'não é JSON' WHERE id = " + id(est));
  // In UTC this is already April and a March birthday would get nothing, so the gift itself shows
  // which zone was taken. It is valid for just one more hour.
  survey.MaintainBirthdays(parseTime("2025-04-01T02:00:00.000Z"));  // 31 March, 23:00 in São Paulo
  EXPECT_THAT(gifts(march), ::testing::ElementsAre("2025 2025-04-01T03:00:00.000Z 2025-04-01T02:00:00.000Z"));
  const std::vector<std::string> lines = captured.log.Lines("Documento de configurações inválido; lido como vazio");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("establishment_id=" + id(est)));
  // The broken document contains the word JSON, so its absence shows that the content of the
  // settings is not copied into the log.
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("JSON")));
}

TEST_F(BirthdayTest, OneFailingEstablishmentDoesNotStopTheOthers) {
  SurveyLogCapture captured;
  const std::int64_t second = store.establishments.CreateEstablishment("Segunda", "segunda").ID;
  const std::int64_t third = store.establishments.CreateEstablishment("Terceira", "terceira").ID;
  birthdayPrize(second);
  birthdayPrize(third);
  const std::int64_t a = customer("03-15");
  const std::int64_t b = customer("03-15", second);
  const std::int64_t c = customer("03-15", third);
  // Makes each voucher insert of the second establishment fail. It was created between the other
  // two, so the third getting its gift shows that the run goes on after a failure.
  exec("CREATE TRIGGER refuse_second BEFORE INSERT ON vouchers WHEN NEW.establishment_id = " + id(second) +
       " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  EXPECT_NO_THROW(survey.MaintainBirthdays(parseTime("2025-03-10T12:00:00.000Z")));
  // The second run meets the same failure but must add no log line, and it must not give the other
  // two a second gift.
  EXPECT_NO_THROW(survey.MaintainBirthdays(parseTime("2025-03-10T13:00:00.000Z")));
  EXPECT_EQ(gifts(a).size(), 1u);
  EXPECT_TRUE(gifts(b).empty());
  EXPECT_EQ(gifts(c).size(), 1u);
  const std::vector<std::string> lines = captured.log.Lines("Falha nos presentes de aniversário do estabelecimento");
  ASSERT_EQ(lines.size(), 1u) << "logged once per establishment across runs";
  EXPECT_THAT(lines[0], ::testing::HasSubstr("establishment_id=" + id(second)));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("refused by test"));

  exec("DROP TRIGGER refuse_second");
  survey.MaintainBirthdays(parseTime("2025-03-10T14:00:00.000Z"));
  EXPECT_EQ(gifts(b).size(), 1u) << "the next run gives what failed";
}

// Failing to list the establishments leaves nothing to go on with, so it reaches the caller,
// unlike the failure of a single establishment above.
TEST_F(BirthdayTest, ListingFailureThrows) {
  exec("ALTER TABLE survey_settings RENAME TO survey_settings_gone");
  EXPECT_THROW(survey.MaintainBirthdays(parseTime("2025-03-10T12:00:00.000Z")), DatabaseError);
}

}  // namespace
}  // namespace corvanel::store::sqlite
