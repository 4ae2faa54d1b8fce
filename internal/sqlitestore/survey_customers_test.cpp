// The survey customers list, customer erasure and the metrics in the SQLite
// store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sqlitestore/survey_test_util.h"

namespace corvanel::store::sqlite {
namespace {

using std::chrono::hours;
using ::testing::ElementsAre;

// Sets up customers, responses and vouchers, partly through SubmitSurvey and partly as rows
// written straight into the tables, and checks what the customer list, the erasure and the metrics
// make of them. Direct rows allow exact stamps and scores that a submission would take from the
// clock and the answers. The fixture's clock is moved by hand to cross expiry times and month
// ends, and the queued draws fix which prize and code a submission gets. Stamps are UTC while
// months and days are judged in São Paulo time, so many inputs sit a minute either side of 03:00
// UTC.
class SurveyCustomersTest : public SurveyStoreTest {
 protected:
  // A response written directly, at `at`, with its score and mean.
  std::int64_t response(const std::string& at, std::optional<int> nps = std::nullopt,
                        std::optional<std::int64_t> tableID = std::nullopt) {
    // A missing table or score is written as NULL, not as 0, because 0 is a real score. The csat
    // column is not named, and the text is spliced in unescaped, so arguments must hold no single
    // quote.
    exec("INSERT INTO survey_responses (establishment_id, table_id, client_id, created_at, nps) VALUES (" + id(est) +
         ", " + (tableID ? id(*tableID) : "NULL") + ", 'c', '" + at + "', " + (nps ? std::to_string(*nps) : "NULL") +
         ")");
    // The highest id is the row just inserted, as ids grow with each insert. MetricsScores also
    // counts back from such an id to reach earlier responses.
    return scalar("SELECT MAX(id) FROM survey_responses");
  }
  void answer(std::int64_t responseID, std::int64_t questionID, const std::string& value) {
    // The value goes in as given, so callers pass the stored form themselves: a JSON array of
    // strings such as ["5"].
    exec("INSERT INTO survey_answers (response_id, question_id, value) VALUES (" + id(responseID) + ", " +
         id(questionID) + ", '" + value + "')");
  }
  std::int64_t customer(const std::string& phone, const std::string& birthday, std::optional<int> lastNPS,
                        bool promo = false, const std::string& seen = "2025-03-01T00:00:00.000Z") {
    // NULLIF turns an empty birthday into NULL, as SubmitSurvey does. The one stamp fills both
    // consent_at and last_seen_at.
    exec(
        "INSERT INTO customers (establishment_id, phone, name, birthday, accepts_promo, consent_at, last_seen_at, "
        "last_nps) VALUES (" +
        id(est) + ", '" + phone + "', 'Ana', NULLIF('" + birthday + "', ''), " + (promo ? "1" : "0") + ", '" + seen +
        "', '" + seen + "', " + (lastNPS ? std::to_string(*lastNPS) : "NULL") + ")");
    return scalar("SELECT MAX(id) FROM customers");
  }
  std::vector<std::string> phones(const std::string& filter) {
    std::vector<std::string> out;
    // The order of the list is kept, so ElementsAre checks the sorting together with the filter.
    for (const store::Customer& c : survey.Customers(est, filter)) out.push_back(c.Phone);
    return out;
  }
};

TEST_F(SurveyCustomersTest, Filters) {
  // The scores sit on the band edges: 9 is a promoter, 7 neutral, 6 and 0 detractors, and one
  // customer has none. Birthdays come with and without a year, and "04-03" and "1990-12-03" carry
  // 03 as the day, so a filter that looked at the wrong part would let them in. Visits are one
  // second apart, which makes the expected order the reverse of insertion.
  customer("11900000001", "1980-03-01", 0, false, "2025-03-01T00:00:01.000Z");
  customer("11900000002", "03-31", std::nullopt, true, "2025-03-01T00:00:02.000Z");
  customer("11900000003", "", 9, true, "2025-03-01T00:00:03.000Z");
  customer("11900000004", "04-03", 7, false, "2025-03-01T00:00:04.000Z");
  customer("11900000005", "1990-12-03", 6, false, "2025-03-01T00:00:05.000Z");

  EXPECT_THAT(phones(""), ElementsAre("11900000005", "11900000004", "11900000003", "11900000002", "11900000001"))
      << "latest visit first";
  EXPECT_EQ(phones("all"), phones(""));
  EXPECT_THAT(phones("promo"), ElementsAre("11900000003", "11900000002"));
  EXPECT_THAT(phones("promoters"), ElementsAre("11900000003"));
  EXPECT_THAT(phones("neutral"), ElementsAre("11900000004"));
  EXPECT_THAT(phones("detractors"), ElementsAre("11900000005", "11900000001")) << "a missing score is no detractor";
  EXPECT_THAT(phones("birthday"), ElementsAre("11900000002", "11900000001")) << "March in São Paulo";
  // 02:59 UTC on 1 April is 23:59 on 31 March at UTC-3. Taking the month from UTC would list the
  // "04-03" customer instead.
  clock = parseTime("2025-04-01T02:59:00.000Z");
  EXPECT_THAT(phones("birthday"), ElementsAre("11900000002", "11900000001")) << "still March locally";
  // Filter names match exactly, including case and spaces. An unknown one throws and does not fall
  // back to the full list.
  for (const char* bad : {"ALL", "birthday ", "x' OR 1=1 --", "todos"}) {
    EXPECT_THROW(survey.Customers(est, bad), SurveyData) << bad;
  }
  EXPECT_EQ(survey.Customers(est, "")[0].MaskedPhone, "(11) 9xxxx-0005");
}

TEST_F(SurveyCustomersTest, CurrentVoucherPrefersTheNewestUsableOne) {
  prizes({1, 1});
  settings("free");
  // The draws are used in order, first for the prize and then for the code: 0 lands on the first
  // prize, and 42 becomes RES-000042.
  draws = {0, 42};
  store::SurveySubmission in = submission("11987654321");
  in.Name = "Ana";
  in.AcceptsPromo = true;
  survey.SubmitSurvey(est, in);
  std::vector<store::Customer> list = survey.Customers(est, "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Voucher, "RES-000042");
  EXPECT_EQ(list[0].Prize, "Café de cortesia");
  EXPECT_FALSE(list[0].BirthdayVoucher);
  EXPECT_EQ(list[0].BirthdayURL, "");

  // This row has the shape giveBirthdayGifts writes: a customer_id and no response_id, whereas a
  // drawn voucher reaches its customer through the response. It expires at 03:00 UTC on 1 April,
  // which is the end of March in São Paulo.
  const std::int64_t gift = scalar("SELECT id FROM prizes WHERE position = 1 AND establishment_id = " + id(est));
  exec(
      "INSERT INTO vouchers (establishment_id, prize_id, code, created_at, expires_at, kind, customer_id, "
      "birthday_year) VALUES (" +
      id(est) + ", " + id(gift) +
      ", 'AN-0A', '2025-03-09T12:00:00.000Z', "
      "'2025-04-01T03:00:00.000Z', 'birthday', " +
      id(list[0].ID) + ", 2025)");
  list = survey.Customers(est, "");
  EXPECT_EQ(list[0].Voucher, "AN-0A");
  EXPECT_EQ(list[0].Prize, "Doce da casa");
  EXPECT_TRUE(list[0].BirthdayVoucher);
  // The link puts 55 before the stored phone and form-encodes the message: spaces become "+", and
  // accented letters their UTF-8 bytes, so "á" is %C3%A1.
  EXPECT_EQ(list[0].BirthdayURL,
            "https://wa.me/5511987654321?text=Feliz+anivers%C3%A1rio%2C+Ana%21+Preparamos+um+presente+para+o+seu+"
            "m%C3%AAs%3A+Doce+da+casa.+Apresente+o+c%C3%B3digo+AN-0A+na+sua+visita.+Esperamos+voc%C3%AA%21");

  exec("UPDATE customers SET accepts_promo = 0");
  EXPECT_EQ(survey.Customers(est, "")[0].BirthdayURL, "") << "no link without promotions";

  // Redemption needs a user row of the same establishment, since the UPDATE in RedeemVoucher looks
  // for one.
  const std::int64_t waiter = user(est, "bia@casa");
  survey.RedeemVoucher(est, "AN-0A", waiter);
  list = survey.Customers(est, "");
  EXPECT_EQ(list[0].Voucher, "RES-000042") << "back to the draw voucher";
  EXPECT_FALSE(list[0].BirthdayVoucher);

  // A drawn voucher lives 24 hours, so this lands exactly on its ExpiresAt, and that instant
  // already counts as expired.
  clock += hours(24);
  EXPECT_EQ(survey.Customers(est, "")[0].Voucher, "") << "an expired voucher is no current voucher";
}

TEST_F(SurveyCustomersTest, DeleteErasesThePersonAndKeepsTheFigures) {
  survey.SaveSurveyQuestion(est, {.Kind = "text", .Text = "Algo mais?", .Active = true}, "save");
  // The question saved last comes last in the list, so this is the free-text one.
  const std::int64_t comment = questionIDs().back();
  settings("free");
  store::SurveySubmission in = submission("11987654321", 10);
  // The text is distinctive so that the byte search at the end cannot match anything else in the
  // file.
  in.Answers[comment] = {"comentario-secreto-7f3a9"};
  // With a nonce the submission also leaves a survey_nonces row holding the client id and the
  // encoded result, which the erasure has to remove too.
  in.Nonce = "n-1";
  in.NonceExpiresAt = clock + hours(1);
  survey.SubmitSurvey(est, in);
  const std::int64_t ana = survey.Customers(est, "")[0].ID;
  const std::int64_t gift = scalar("SELECT id FROM prizes WHERE position = 1 AND establishment_id = " + id(est));
  exec(
      "INSERT INTO vouchers (establishment_id, prize_id, code, created_at, expires_at, kind, customer_id, "
      "birthday_year) VALUES (" +
      id(est) + ", " + id(gift) +
      ", 'AN-0B', '2025-03-09T12:00:00.000Z', "
      "'2025-04-01T03:00:00.000Z', 'birthday', " +
      id(ana) + ", 2025)");

  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  // A customer of another establishment and an id that does not exist give the same error, so a
  // caller cannot tell them apart.
  EXPECT_THROW(survey.DeleteCustomer(other, ana), NotFound);
  EXPECT_THROW(survey.DeleteCustomer(est, ana + 1), NotFound);
  EXPECT_EQ(count("survey_answers", "question_id = " + id(comment)), 1) << "a refused erasure changes nothing";

  survey.DeleteCustomer(est, ana);
  EXPECT_EQ(count("customers"), 0);
  EXPECT_EQ(count("survey_answers", "question_id = " + id(comment)), 0);
  // Six answers were stored. The free-text row is deleted outright and the other five remain.
  EXPECT_EQ(count("survey_answers"), 5) << "scores, ratings and tags stay";
  // The response row survives with its customer link and client id blanked, which is why the
  // metrics below still count one response with a score of 10.
  EXPECT_EQ(count("survey_responses", "customer_id IS NULL AND client_id = ''"), 1);
  EXPECT_EQ(count("survey_nonces"), 0);
  const store::SurveyMetrics m = survey.SurveyMetrics(est, 1);
  EXPECT_EQ(m.Count, 1);
  EXPECT_EQ(m.NPS, 100);
  EXPECT_DOUBLE_EQ(m.CSAT, 4);

  // The gift outlives its customer: neither redemption nor lookup joins customers, and the label
  // comes from the voucher's kind.
  survey.RedeemVoucher(est, "AN-0B", user(est, "bia@casa"));
  EXPECT_EQ(survey.LookupVoucher(est, "AN-0B").Table, "Aniversário");

  // The erased comment is not left in freed pages of the file.
  database->Writer().Acquire()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The checkpoint has copied the write-ahead log into the main file, so this one file holds the
  // state after the erasure. Read earlier, it could lack those pages.
  std::ifstream file(dir / "corvanel.db", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An empty read would let both searches below pass without proving anything.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("comentario-secreto-7f3a9"), std::string::npos);
  EXPECT_EQ(bytes.find("11987654321"), std::string::npos);
}

TEST_F(SurveyCustomersTest, MetricsScores) {
  const std::vector<std::int64_t> q = questionIDs();
  // Three promoters (10, 9, 9) and one detractor (3) among five scores give (3 - 1) / 5 = 40 %.
  for (const int nps : {10, 9, 9, 7, 3}) response("2025-03-09T10:00:00.000Z", nps, table);
  store::SurveyMetrics m = survey.SurveyMetrics(est, 1);
  EXPECT_EQ(m.Count, 5);
  EXPECT_DOUBLE_EQ(m.NPS, 40);
  // The count rises to 6 but the score stays at 40. Dividing by all six responses would give 33.3.
  const std::int64_t unscored = response("2025-03-09T11:00:00.000Z");
  m = survey.SurveyMetrics(est, 1);
  EXPECT_EQ(m.Count, 6);
  EXPECT_DOUBLE_EQ(m.NPS, 40) << "a response without a score does not count";

  // These metrics were read before any answer existed, so a mean over nothing is 0.
  EXPECT_DOUBLE_EQ(m.CSAT, 0);
  const std::int64_t first = response("2025-03-09T11:00:00.000Z", 8);
  // The answers 5, 4 and 1 average 10 / 3. Averaging per response first would give (4.5 + 1) / 2 =
  // 2.75, so the expected value tells the two apart.
  answer(first, q[0], R"(["5"])");
  answer(first, q[1], R"(["4"])");
  answer(unscored, q[2], R"(["1"])");
  survey.SaveSurveyQuestion(est, {.ID = q[2]}, "delete");
  EXPECT_NEAR(survey.SurveyMetrics(est, 1).CSAT, 10.0 / 3.0, 1e-9) << "a mean of answers, deleted questions' too";

  EXPECT_DOUBLE_EQ(m.RedemptionRate, 0);
  const std::int64_t prize = survey.Prizes(est)[0].ID;
  // Each voucher hangs on a different earlier response, found by counting back from the last id.
  // Only the first is redeemed, so the rate is 1 of 4, and it counts although redeemed_at falls on
  // a later day than created_at.
  for (int i = 0; i < 4; ++i) {
    exec(
        "INSERT INTO vouchers (establishment_id, response_id, prize_id, code, created_at, expires_at, redeemed_at) "
        "VALUES (" +
        id(est) + ", " + id(first - 1 - i) + ", " + id(prize) + ", 'RES-00000" + std::to_string(i) +
        "', '2025-03-09T10:00:00.000Z', '2025-03-10T10:00:00.000Z', " +
        (i == 0 ? "'2025-03-12T00:00:00.000Z'" : "NULL") + ")");
  }
  m = survey.SurveyMetrics(est, 1);
  EXPECT_EQ(m.Emitted, 4);
  EXPECT_EQ(m.Redeemed, 1);
  EXPECT_DOUBLE_EQ(m.RedemptionRate, 25);
}

TEST_F(SurveyCustomersTest, MetricsPeriodStartsAtLocalMidnight) {
  clock = parseTime("2031-01-01T00:00:00.000Z");  // the metrics do not follow the store's clock
  response("2025-03-09T02:59:00.000Z", 10);       // 23:59 yesterday in São Paulo
  response("2025-03-09T03:01:00.000Z", 0);        // 00:01 today
  response("2025-03-03T03:00:00.000Z", 0);        // six days ago at midnight
  // The first customer was seen exactly at local midnight and the second one day earlier. One lead
  // today and two in seven days show that the start of the period is included.
  customer("11900000001", "", std::nullopt, false, "2025-03-09T03:00:00.000Z");
  customer("11900000002", "", std::nullopt, false, "2025-03-08T03:00:00.000Z");

  store::SurveyMetrics day = survey.SurveyMetrics(est, 1);
  // Only the response at 00:01 is left, and its score of 0 makes every scored response a
  // detractor, hence -100.
  EXPECT_EQ(day.Count, 1);
  EXPECT_DOUBLE_EQ(day.NPS, -100);
  EXPECT_EQ(day.Leads, 1);
  ASSERT_EQ(day.Feed.size(), 1u);
  // The response was written without a table, and the feed gives it the same label LookupVoucher
  // uses.
  EXPECT_EQ(day.Feed[0].Table, "Mesa removida");
  EXPECT_EQ(day.Feed[0].CreatedAt, "2025-03-09T03:01:00.000Z");
  EXPECT_EQ(day.Feed[0].NPS, 0);
  EXPECT_FALSE(day.Feed[0].CSAT.has_value());

  // Seven days are today and the six before it, so the row stamped exactly at midnight on 3 March
  // is still inside.
  EXPECT_EQ(survey.SurveyMetrics(est, 7).Count, 3);
  EXPECT_EQ(survey.SurveyMetrics(est, 7).Leads, 2);
  // The length of the period is not free: values near the accepted ones throw and are not rounded.
  for (const int days : {0, 2, 14, -1}) EXPECT_THROW(survey.SurveyMetrics(est, days), SurveyData) << days;

  // With these there are 28 responses in the period, more than the 20 the feed returns. They are
  // later than 03:01, so one of them must lead the feed.
  for (int i = 0; i < 25; ++i) response("2025-03-09T10:00:00.000Z", 5, table);
  const store::SurveyMetrics busy = survey.SurveyMetrics(est, 30);
  ASSERT_EQ(busy.Feed.size(), 20u);
  EXPECT_EQ(busy.Feed[0].Table, "Mesa 1");
  const std::int64_t newest = scalar("SELECT MAX(id) FROM survey_responses");
  EXPECT_EQ(busy.Feed[0].CreatedAt, text("SELECT created_at FROM survey_responses WHERE id = " + id(newest)));

  // An establishment without responses gets zeros and an empty feed, not an error, and sees
  // nothing of its neighbour's rows.
  const std::int64_t empty = store.establishments.CreateEstablishment("Outra", "outra").ID;
  const store::SurveyMetrics none = survey.SurveyMetrics(empty, 30);
  EXPECT_EQ(none.Count, 0);
  EXPECT_TRUE(none.Feed.empty());
}

}  // namespace
}  // namespace corvanel::store::sqlite
