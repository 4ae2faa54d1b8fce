// The survey module in the running server: the birthday gifts are the
// maintenance loop's hour-start job.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "sqlitestore/foundation.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::testing {
namespace {

class SurveyModuleTest : public liveServerTest {
 protected:
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  // The hour-start job whose failure names the birthday gifts.
  const hourStartJob* birthdayJob() {
    for (const hourStartJob& j : srv->Extensions<hourStartJobs>()) {
      if (j.failure == "Falha nos presentes de aniversário") return &j;
    }
    return nullptr;
  }
};

TEST_F(SurveyModuleTest, BirthdayGiftsAreAnHourStartJob) {
  Build();
  const hourStartJob* job = birthdayJob();
  ASSERT_NE(job, nullptr);

  const std::string est = std::to_string(casa.ID);
  exec("UPDATE prizes SET active = 1 WHERE position = 0 AND establishment_id = " + est);
  exec(
      "UPDATE survey_settings SET birthday_prize_id = (SELECT id FROM prizes WHERE position = 0 AND "
      "establishment_id = " +
      est + ") WHERE establishment_id = " + est);
  exec("INSERT INTO customers (establishment_id, phone, birthday, consent_at, last_seen_at) VALUES (" + est +
       ", '11987654321', '05-20', 'x', 'x')");
  std::stop_source stop;
  job->job(stop.get_token(), store::sqlite::parseTime("2025-05-02T12:00:00.000Z"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vouchers WHERE kind = 'birthday'"), 1);

  // A run that cannot list the establishments fails, so the loop logs it and
  // keeps the daily retention for the next hour.
  exec("ALTER TABLE survey_settings RENAME TO survey_settings_gone");
  EXPECT_ANY_THROW(job->job(stop.get_token(), store::sqlite::parseTime("2025-05-02T13:00:00.000Z")));
}

}  // namespace
}  // namespace corvanel::web::testing
