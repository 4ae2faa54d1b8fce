/*
 * Checks survey input and builds the texts shown or linked for a customer. ValidateQuestion
 * decodes a question's JSON options into Choices, and ValidateSurveyAnswers later compares tag
 * answers with those Choices, so tags questions must carry them decoded before answers are
 * checked. Bad questions and answers leave by throwing SurveyData, while ValidBirthday returns
 * false and MaskedPhone returns an empty text. BirthdayMessageURL composes its message first and
 * then passes it whole through QueryEscape. No state is kept between calls.
 */
#include "store/survey.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "netutil/text.h"
#include "store/errors.h"

namespace corvanel::store {

namespace {

// The text limits are compared with RuneCount results, not byte sizes; choicesLimit counts array
// items.
constexpr std::size_t questionTextLimit = 300;
constexpr std::size_t choicesLimit = 20;
constexpr std::size_t choiceLimit = 60;
constexpr std::size_t commentLimit = 300;

// The two digits at `at` as a number; nothing unless both are ASCII digits.
std::optional<int> twoDigits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size()) return std::nullopt;
  const char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return (a - '0') * 10 + (b - '0');
}

// Century years need divisibility by 400: 2000 is a leap year, 1900 is not.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Whether day `d` exists in month `m`; February has 29 days when `leap`.
bool dayExists(int m, int d, bool leap) {
  static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  return d <= lengths[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

bool ValidBirthday(std::string_view b) {
  if (b.empty()) return true;
  if (b.size() == 10) {
    // The year is read in two halves, so 1990 gives 19 and 90, joined below as 19 * 100 + 90. The
    // length is already known to be 10, so a missing value here means a character that is no
    // digit.
    const auto hi = twoDigits(b, 0), lo = twoDigits(b, 2), m = twoDigits(b, 5), d = twoDigits(b, 8);
    if (!hi || !lo || !m || !d || b[4] != '-' || b[7] != '-') return false;
    return dayExists(*m, *d, leapYear(*hi * 100 + *lo));
  }
  if (b.size() != 5 || b[2] != '-') return false;
  const auto m = twoDigits(b, 0), d = twoDigits(b, 3);
  // Without a year, February is given 29 days, so 02-29 passes.
  return m && d && dayExists(*m, *d, true);
}

void ValidateQuestion(SurveyQuestion& q) {
  // Trimming comes before counting, so outer blanks neither use up the limit nor make a blank text
  // pass.
  q.Text = std::string(netutil::TrimSpace(q.Text));
  const std::size_t length = netutil::RuneCount(q.Text);
  if (length < 1 || length > questionTextLimit) throw SurveyData();
  if (q.Kind == "nps" || q.Kind == "text" || q.Kind == "emoji5") {
    q.Options.clear();
    q.Choices.clear();
    return;
  }
  if (q.Kind != "tags") throw SurveyData();
  // With exceptions off, malformed JSON yields a discarded value, which is not an array, so it
  // ends as SurveyData below instead of a parse_error.
  const nlohmann::json doc = nlohmann::json::parse(q.Options, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array() || doc.empty() || doc.size() > choicesLimit) throw SurveyData();
  std::vector<std::string> choices;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : doc) {
    if (!item.is_string()) throw SurveyData();
    const std::string& choice = item.get_ref<const std::string&>();
    // Trimming serves only the blank test; the choice is kept with its outer spaces, and they
    // count towards its length.
    if (netutil::TrimSpace(choice).empty() || netutil::RuneCount(choice) > choiceLimit) throw SurveyData();
    if (!seen.insert(choice).second) throw SurveyData();
    choices.push_back(choice);
  }
  // Assigned only once every item has passed, so a rejected list leaves the earlier Choices in
  // place.
  q.Choices = std::move(choices);
}

SurveyScores ValidateSurveyAnswers(const std::vector<SurveyQuestion>& questions,
                                   const std::map<std::int64_t, std::vector<std::string>>& answers) {
  // A lasting empty list lets an unanswered question bind by reference like an answered one.
  static const std::vector<std::string> none;
  SurveyScores out;
  std::set<std::int64_t> active;
  std::int64_t emojiSum = 0, emojiCount = 0;
  for (const SurveyQuestion& q : questions) {
    if (!q.Active) continue;
    active.insert(q.ID);
    const auto it = answers.find(q.ID);
    const std::vector<std::string>& given = it == answers.end() ? none : it->second;
    if (q.Kind == "text") {
      if (given.size() > 1 || (given.size() == 1 && netutil::RuneCount(given[0]) > commentLimit)) {
        throw SurveyData();
      }
    } else if (q.Kind == "tags") {
      std::set<std::string_view> chosen;
      for (const std::string& tag : given) {
        if (std::find(q.Choices.begin(), q.Choices.end(), tag) == q.Choices.end()) throw SurveyData();
        if (!chosen.insert(tag).second) throw SurveyData();
      }
    } else if (q.Kind == "emoji5" || q.Kind == "nps") {
      const bool emoji = q.Kind == "emoji5";
      if (given.size() != 1) throw SurveyData();
      const auto value = netutil::ParseIntField(given[0], emoji ? 1 : 0, emoji ? 5 : 10);
      if (!value) throw SurveyData();
      if (emoji) {
        emojiSum += *value;
        ++emojiCount;
      } else {
        // With several active nps questions, the last one in list order sets the score.
        out.NPS = *value;
      }
    } else {
      throw SurveyData();  // a stored kind outside the four
    }
  }
  // An id counts as answered even when its list is empty, so an unknown or inactive id is refused
  // either way.
  for (const auto& [id, values] : answers) {
    if (!active.contains(id)) throw SurveyData();
  }
  if (emojiCount > 0) out.CSAT = static_cast<double>(emojiSum) / static_cast<double>(emojiCount);
  return out;
}

std::string MaskedPhone(std::string_view phone) {
  if (phone.size() != 11) return {};
  return "(" + std::string(phone.substr(0, 2)) + ") 9xxxx-" + std::string(phone.substr(7));
}

std::string QueryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Through unsigned char, a byte from 0x80 up stays positive, so the shift gives an index from
    // 0 to 15: 0xC3 becomes C and 3.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string BirthdayMessageURL(std::string_view phone, std::string_view name, std::string_view prize,
                               std::string_view code) {
  std::string message = "Feliz aniversário, ";
  message.append(name);
  message += "! Preparamos um presente para o seu mês: ";
  message.append(prize);
  message += ". Apresente o código ";
  message.append(code);
  message += " na sua visita. Esperamos você!";
  return std::string(WhatsAppBase) + "55" + std::string(phone) + "?text=" + QueryEscape(message);
}

}  // namespace corvanel::store
