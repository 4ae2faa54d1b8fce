#pragma once
// The SQLite area of the satisfaction survey: settings, versioned questions
// and prizes (survey.cpp), the guest's submission with the prize draw,
// voucher lookup and redemption and the hourly birthday gifts
// (survey_submit.cpp), and the customers list, customer erasure and the
// metrics (survey_customers.cpp).
//
// Every operation that writes runs in one immediate transaction on the
// writer; listings use the reader pool. The time of every decision is the
// context's clock, except the metrics' period, which follows the clock given
// for it (the system clock unless a test replaces it). Codes and draws take
// their randomness from the source given at construction.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "sqlitestore/areas.h"
#include "sqlitestore/context.h"
#include "env/clock.h"
#include "store/survey.h"

namespace corvanel::store::sqlite {

// A number drawn uniformly from 0 to bound − 1 out of `random`'s bytes: each
// draw reads 8 bytes as a big-endian number and is used only below the
// largest multiple of `bound` (no modulo bias); a number above it is drawn
// again. `bound` must be above 0.
std::uint64_t uniformBelow(const env::RandomSource& random, std::uint64_t bound);

class SurveyArea : protected Area, public store::SurveyStore, public store::BirthdayGifts {
 public:
  // `random` draws the prizes and codes and `metricsNow` dates the metrics
  // (both required); the settings and zones come through `establishments`.
  SurveyArea(Context& ctx, EstablishmentArea& establishments, env::RandomSource random, Clock metricsNow);

  // SurveyStore
  std::vector<store::Customer> Customers(std::int64_t establishmentID, std::string_view filter) override;
  void DeleteCustomer(std::int64_t establishmentID, std::int64_t customerID) override;
  store::Voucher LookupVoucher(std::int64_t establishmentID, std::string_view code) override;
  std::vector<store::Prize> Prizes(std::int64_t establishmentID) override;
  void RedeemVoucher(std::int64_t establishmentID, std::string_view code, std::int64_t userID) override;
  void SavePrize(std::int64_t establishmentID, store::Prize prize, std::string_view operation) override;
  void SaveSurveyQuestion(std::int64_t establishmentID, store::SurveyQuestion question,
                          std::string_view operation) override;
  void SaveSurveySettings(std::int64_t establishmentID, const store::SurveySettings& settings) override;
  store::SurveyResult SubmitSurvey(std::int64_t establishmentID, const store::SurveySubmission& submission) override;
  store::SurveyMetrics SurveyMetrics(std::int64_t establishmentID, int days) override;
  std::vector<store::SurveyQuestion> SurveyQuestions(std::int64_t establishmentID) override;
  store::SurveySettings SurveySettings(std::int64_t establishmentID) override;

  // BirthdayGifts
  void MaintainBirthdays(Time now) override;

 private:
  // The establishment's questions not deleted, by position then id, with the
  // choices of "tags" questions decoded; on a reader or inside a write
  // transaction.
  static std::vector<store::SurveyQuestion> readQuestions(db::Conn& conn, std::int64_t establishmentID);
  // The prizes not deleted, by position then id, with their chances.
  static std::vector<store::Prize> readPrizes(db::Conn& conn, std::int64_t establishmentID);
  // Swaps a question with its neighbour ("up": the previous one) and
  // renumbers the positions from 0.
  void moveSurveyQuestion(std::int64_t establishmentID, std::int64_t questionID, std::string_view direction);
  // The draw of an eligible response inside its transaction: the won
  // voucher, or nothing when no prize is available today.
  std::optional<store::Voucher> drawVoucher(db::Conn& conn, std::int64_t establishmentID, std::int64_t responseID,
                                            Time now);
  // Gives one establishment's birthday gifts inside the open transaction.
  void giveBirthdayGifts(db::Conn& conn, std::int64_t establishmentID, std::string_view settingsText, Time now);
  // Whether the failure of an establishment's gifts is to be logged: the
  // first time for each establishment until it succeeds again.
  bool firstBirthdayFailure(std::int64_t establishmentID);
  void birthdaySucceeded(std::int64_t establishmentID);

  EstablishmentArea& establishments_;
  env::RandomSource random_;  // never empty
  Clock metricsNow_;          // never empty
  std::mutex failedMu_;
  std::set<std::int64_t> failedBirthdays_;  // establishments whose last gift run failed and was logged
};

}  // namespace corvanel::store::sqlite
