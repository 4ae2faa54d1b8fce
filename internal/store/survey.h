#pragma once
// The satisfaction survey and its loyalty side: per-establishment survey
// settings, versioned questions, prizes with weights and daily limits, the
// guests' responses with a prize draw that issues vouchers, birthday gifts for
// survey customers, the customers list and the metrics.
//
// Questions and prizes are never removed: deletion marks them, and a question
// whose kind, text or options change is retired and replaced, so stored
// answers keep pointing at the question as it was asked.
//
// Personal data: a survey customer's phone, name and birthday, and the free
// comments of "text" answers. They live only in their tables, never in a log
// line or an error text; DeleteCustomer erases them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store {

// The establishment's survey settings (survey_settings).
struct SurveySettings {
  std::optional<std::int64_t> BirthdayPrizeID;  // the birthday gift's prize; absent: no gift
  bool Enabled = false;                         // guests may answer
  std::string GameMode;                         // "random", "scratch", "boxes" or "wheel"
  std::string ParticipationRule;                // "per_phone_24h", "per_table_2h" or "free"
  std::int64_t ReevalHours = 0;                 // the per-phone window, 1 to 8760 hours
};

// One question (survey_questions). Choices is never stored.
struct SurveyQuestion {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::int64_t Position = 0;
  std::string Kind;  // "emoji5", "nps", "tags" or "text"
  std::string Text;
  std::string Options;  // a "tags" question's choices as a JSON array of strings; empty otherwise
  bool Active = false;
  std::vector<std::string> Choices;  // the decoded Options of a "tags" question
};

// One prize (prizes). Chance is computed when listing, never stored.
struct Prize {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Name;
  std::string Description;
  std::int64_t Weight = 0;                 // 1 to 10000
  std::optional<std::int64_t> DailyLimit;  // vouchers per local day; absent: unlimited
  bool Active = false;
  std::int64_t Position = 0;
  double Chance = 0;  // percentage among the active prizes; 0 for a paused one
};

// What a guest sends.
struct SurveySubmission {
  std::string Nonce;      // makes the submission idempotent; empty for none
  Time NonceExpiresAt{};  // the stored result is kept until then
  std::int64_t TableID = 0;
  std::string ClientID;  // the guest device's survey client id, 1 to 100 bytes
  std::string Phone;     // may be empty; stored only with Consent
  std::string Name;      // at most 80 code points
  std::string Birthday;  // "1990-03-15", "03-15" or empty
  bool Consent = false;
  bool AcceptsPromo = false;
  std::map<std::int64_t, std::vector<std::string>> Answers;  // question id → answer texts
};

// A voucher as guests and staff see it. Instants are stored stamps
// ("2025-03-09T12:00:00.000Z").
struct Voucher {
  std::int64_t ID = 0;
  std::string Code;
  std::string Prize;        // the prize's name
  std::string Description;  // the prize's description
  std::string Table;        // the table's label, "Aniversário", "Mesa removida", or empty when not looked up
  std::string CreatedAt;
  std::string ExpiresAt;
  std::string RedeemedAt;  // empty while not redeemed

  bool operator==(const Voucher&) const = default;
};

// What a submission gives back.
struct SurveyResult {
  std::int64_t ResponseID = 0;
  std::optional<std::int64_t> NPS;
  std::optional<store::Voucher> Voucher;  // absent when nothing was won
  std::string GameMode;

  bool operator==(const SurveyResult&) const = default;
};

// A line of the customers list.
struct Customer {
  std::int64_t ID = 0;
  std::string Phone;
  std::string MaskedPhone;  // "(11) 9xxxx-4321"
  std::string Name;
  std::string Birthday;
  std::string LastSeenAt;
  std::int64_t Visits = 0;
  std::optional<std::int64_t> LastNPS;
  bool AcceptsPromo = false;
  std::string Voucher;           // the current voucher's code; empty for none
  std::string Prize;             // its prize's name
  bool BirthdayVoucher = false;  // the current voucher is a birthday gift
  std::string BirthdayURL;       // the WhatsApp birthday message; empty for none
};

// One response of the metrics feed.
struct SurveyFeed {
  std::string Table;  // the table's label, or "Mesa removida"
  std::string CreatedAt;
  std::optional<std::int64_t> NPS;
  std::optional<double> CSAT;
};

// The survey's figures over the last 1, 7 or 30 local days.
struct SurveyMetrics {
  std::int64_t Count = 0;        // responses
  std::int64_t Leads = 0;        // customers whose first consent lies in the period
  std::int64_t Emitted = 0;      // vouchers issued in the period
  std::int64_t Redeemed = 0;     // of those, redeemed (whenever)
  double NPS = 0;                // -100 to 100; 0 without scores
  double CSAT = 0;               // mean of every emoji answer; 0 without any
  double RedemptionRate = 0;     // percent; 0 without vouchers
  std::vector<SurveyFeed> Feed;  // the latest responses, newest first, at most 20
};

// The base of the WhatsApp click-to-chat links (customers page and export).
inline constexpr std::string_view WhatsAppBase = "https://wa.me/";

// ---- Rules ----

// True for an empty text, a date "YYYY-MM-DD" that exists, or "MM-DD" of a
// day that exists in some year (02-29 included).
bool ValidBirthday(std::string_view birthday);

// Checks a question to be saved and normalises it: Text is trimmed and must
// hold 1 to 300 code points; "nps", "text" and "emoji5" get empty Options;
// "tags" Options must be a JSON array of 1 to 20 distinct strings, none blank
// and none over 60 code points, decoded into Choices. Throws SurveyData.
void ValidateQuestion(SurveyQuestion& question);

// The scores of a valid set of answers.
struct SurveyScores {
  std::optional<std::int64_t> NPS;  // absent without an active "nps" question
  std::optional<double> CSAT;       // the emoji answers' mean; absent without an active "emoji5" question
};

// Checks the answers against the active questions (inactive ones are
// skipped): "emoji5" needs one integer 1 to 5, "nps" one integer 0 to 10,
// "text" none or one text of at most 300 code points, "tags" distinct choices
// of the question; every answered id must be an active question. Throws
// SurveyData.
SurveyScores ValidateSurveyAnswers(const std::vector<SurveyQuestion>& questions,
                                   const std::map<std::int64_t, std::vector<std::string>>& answers);

// "(11) 9xxxx-4321" for a stored phone of 11 characters; empty otherwise.
std::string MaskedPhone(std::string_view phone);

// `text` as a URL query component: a space as "+", letters, digits and
// "-_.~" as they are, every other byte as "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view text);

// The WhatsApp link with the birthday message for a customer's gift.
std::string BirthdayMessageURL(std::string_view phone, std::string_view name, std::string_view prize,
                               std::string_view code);

// ---- Store ----

// The survey's store. Every operation is scoped to the establishment given.
// Invalid input is SurveyData and writes nothing; a missing row is NotFound;
// database failures are DatabaseError (with step words where named).
class SurveyStore {
 public:
  virtual ~SurveyStore() = default;

  // The customers matching `filter`: "" or "all", "promo", "promoters" (last
  // score 9-10), "neutral" (7-8), "detractors" (0-6) or "birthday" (born in
  // the current month of the establishment's zone); newest visit first. Any
  // other word is SurveyData.
  virtual std::vector<store::Customer> Customers(std::int64_t establishmentID, std::string_view filter) = 0;

  // Erases a customer in one transaction: the free comments of their
  // responses go, the responses stay without customer and client id, the row
  // goes; their vouchers stay valid. NotFound when there is no such customer.
  virtual void DeleteCustomer(std::int64_t establishmentID, std::int64_t customerID) = 0;

  // The voucher with `code` (trimmed, upper-cased); NotFound ("voucher: …")
  // when there is none.
  virtual store::Voucher LookupVoucher(std::int64_t establishmentID, std::string_view code) = 0;

  // The prizes not deleted, by position, with their starting chances.
  virtual std::vector<store::Prize> Prizes(std::int64_t establishmentID) = 0;

  // Redeems the voucher with exactly `code` for user `userID` of this
  // establishment. VoucherRedeemed a second time, VoucherExpired at or after
  // its expiry; NotFound for an unknown code or a user of another
  // establishment.
  virtual void RedeemVoucher(std::int64_t establishmentID, std::string_view code, std::int64_t userID) = 0;

  // `operation` "toggle" pauses or resumes, "delete" deletes (soft), any
  // other word saves (ID 0 creates at the end). Only prizes not deleted
  // change: a deleted one is NotFound.
  virtual void SavePrize(std::int64_t establishmentID, store::Prize prize, std::string_view operation) = 0;

  // `operation` "delete" deletes (soft), "up" and "down" move, any other word
  // saves: ID 0 creates at the end; an edit of kind, text or options retires
  // the row and creates a new version at its position, an edit of the active
  // flag alone changes the row.
  virtual void SaveSurveyQuestion(std::int64_t establishmentID, store::SurveyQuestion question,
                                  std::string_view operation) = 0;

  // Validates and stores the settings; a birthday prize must be an active
  // prize of this establishment.
  virtual void SaveSurveySettings(std::int64_t establishmentID, const store::SurveySettings& settings) = 0;

  // Stores a guest's response in one transaction and, when it takes part in
  // the draw, issues a voucher. A repeated nonce of the same client returns
  // the first result and stores nothing. NotFound while the survey is off or
  // the table is not an active table of the establishment.
  virtual store::SurveyResult SubmitSurvey(std::int64_t establishmentID, const store::SurveySubmission& submission) = 0;

  // The figures of the last `days` local days (1, 7 or 30; else SurveyData).
  virtual store::SurveyMetrics SurveyMetrics(std::int64_t establishmentID, int days) = 0;

  // The questions not deleted, active and inactive, by position.
  virtual std::vector<store::SurveyQuestion> SurveyQuestions(std::int64_t establishmentID) = 0;

  // The settings; NotFound when the establishment has none.
  virtual store::SurveySettings SurveySettings(std::int64_t establishmentID) = 0;
};

// The hourly birthday gifts: during a survey customer's birthday month (in
// the establishment's zone) one voucher of the establishment's birthday prize
// per customer and year, valid to the end of that month.
class BirthdayGifts {
 public:
  virtual ~BirthdayGifts() = default;

  // Gives the gifts due at `now`. Each establishment is done apart: one that
  // fails is rolled back alone, logged once and skipped. Throws only when the
  // establishments cannot be listed (or the run's transaction fails).
  virtual void MaintainBirthdays(Time now) = 0;
};

}  // namespace corvanel::store
