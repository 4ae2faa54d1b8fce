// The survey's rules: birthdays, question checks, answer checks and the
// customers list's phone mask and WhatsApp link.

#include "store/survey.h"

#include <gtest/gtest.h>

#include <string>

#include "store/errors.h"

namespace corvanel::store {
namespace {

TEST(SurveyRules, Birthdays) {
  struct Case {
    const char* text;
    bool valid;
  };
  // 1900-02-29 fails because 1900 is divisible by 100 but not by 400. "03-15 " has six characters
  // and so fits neither accepted length. "+1990-03-1" has exactly ten, passes the length check and
  // is stopped by the plus sign, which is no digit.
  for (const Case& c : {Case{"", true},
                        {"02-29", true},
                        {"2024-02-29", true},
                        {"1990-03-15", true},
                        {"12-31", true},
                        {"2023-02-29", false},
                        {"1900-02-29", false},
                        {"3-15", false},
                        {"15/03", false},
                        {"1990-3-15", false},
                        {"13-01", false},
                        {"04-31", false},
                        {"00-10", false},
                        {"03-15 ", false},
                        {"03-1a", false},
                        {"1990/03/15", false},
                        {"+1990-03-1", false}}) {
    EXPECT_EQ(ValidBirthday(c.text), c.valid) << c.text;
  }
}

TEST(SurveyRules, QuestionsAreTrimmedAndBounded) {
  SurveyQuestion q{.Kind = "nps", .Text = "  Nota?  ", .Options = "[\"x\"]"};
  ValidateQuestion(q);
  EXPECT_EQ(q.Text, "Nota?");
  EXPECT_EQ(q.Options, "") << "only tags questions keep options";

  // The é takes two bytes in UTF-8, so the trimmed text is 301 bytes but 300 code points; a limit
  // counted in bytes would refuse it.
  SurveyQuestion longest{.Kind = "text", .Text = " " + std::string(299, 'a') + "é "};
  EXPECT_NO_THROW(ValidateQuestion(longest)) << "300 code points after trimming";

  auto tags = [](std::string options) { return SurveyQuestion{.Kind = "tags", .Text = "O quê?", .Options = options}; };
  SurveyQuestion ok = tags(R"(["Sabor","sabor"])");
  ValidateQuestion(ok);
  EXPECT_EQ(ok.Choices, (std::vector<std::string>{"Sabor", "sabor"})) << "letter case makes a different choice";
  EXPECT_EQ(ok.Options, R"(["Sabor","sabor"])");

  std::string twenty = "[";
  // The closing bracket is left off so that the same string can serve twice: closed as it is for
  // 20 choices, and with one more item for the 21 that must fail.
  for (int i = 0; i < 20; ++i) twenty += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  SurveyQuestion many = tags(twenty + "]");
  EXPECT_NO_THROW(ValidateQuestion(many));

  // Each case is copied because ValidateQuestion changes its argument. The object {"a":1} is
  // well-formed JSON but not an array, and ["a",1] passes its first item and fails on the second.
  for (SurveyQuestion bad :
       {SurveyQuestion{.Kind = "nps", .Text = "   "}, SurveyQuestion{.Kind = "nps", .Text = std::string(301, 'a')},
        SurveyQuestion{.Kind = "stars", .Text = "Nota?"}, tags(twenty + ",\"20\"]"), tags("[]"), tags(R"(["  "])"),
        tags("[\"" + std::string(61, 'a') + "\"]"), tags(R"(["a","a"])"), tags(R"(["a",1])"), tags(R"({"a":1})"),
        tags("")}) {
    // The text size is printed after the call, so it is the trimmed size: the blank text shows 0.
    EXPECT_THROW(ValidateQuestion(bad), SurveyData) << bad.Kind << " " << bad.Text.size() << " " << bad.Options;
  }
}

class SurveyAnswers : public ::testing::Test {
 protected:
  // Choices are filled in directly, since the answer check reads them and never decodes Options.
  // Question 6 is inactive: it needs no answer and must not get one.
  std::vector<SurveyQuestion> questions{
      {.ID = 1, .Kind = "emoji5", .Text = "a", .Active = true},
      {.ID = 2, .Kind = "emoji5", .Text = "b", .Active = true},
      {.ID = 3, .Kind = "nps", .Text = "c", .Active = true},
      {.ID = 4, .Kind = "tags", .Text = "d", .Active = true, .Choices = {"Sabor", "Ambiente"}},
      {.ID = 5, .Kind = "text", .Text = "e", .Active = true},
      {.ID = 6, .Kind = "emoji5", .Text = "f", .Active = false},
  };
};

TEST_F(SurveyAnswers, ScoresOfValidAnswers) {
  // The mean is (4 + 5) / 2 = 4.5, over the two active emoji5 questions only.
  const SurveyScores s = ValidateSurveyAnswers(questions, {{1, {"+4"}}, {2, {"05"}}, {3, {"10"}}});
  EXPECT_EQ(s.NPS, 10);
  EXPECT_DOUBLE_EQ(*s.CSAT, 4.5) << "+4 and 05 read as 4 and 5; tags and text may stay unanswered";

  // A score of 0 must come back as a present value, not as an absent one. The tags are given in
  // another order than in Choices, and an empty comment still counts as one permitted text.
  const SurveyScores full =
      ValidateSurveyAnswers(questions, {{1, {"1"}}, {2, {"2"}}, {3, {"0"}}, {4, {"Ambiente", "Sabor"}}, {5, {""}}});
  EXPECT_EQ(full.NPS, 0);

  // With only a text question, nothing sets a score, so both stay absent rather than 0.
  const SurveyScores none = ValidateSurveyAnswers({{.ID = 9, .Kind = "text", .Text = "x", .Active = true}}, {});
  EXPECT_FALSE(none.NPS.has_value());
  EXPECT_FALSE(none.CSAT.has_value());
}

TEST_F(SurveyAnswers, InvalidAnswers) {
  using Answers = std::map<std::int64_t, std::vector<std::string>>;
  // These answers are valid as they stand, so each case below fails through its single change.
  const Answers base{{1, {"3"}}, {2, {"3"}}, {3, {"8"}}};
  auto with = [&](std::int64_t id, std::vector<std::string> v) {
    Answers a = base;
    a[id] = std::move(v);
    return a;
  };
  // Without its entry, the nps question sees an empty list, and it needs exactly one value.
  Answers missingNPS = base;
  missingNPS.erase(3);
  // Id 99 is refused although its list is empty, because the key alone counts. " 3" shows that
  // numbers are not trimmed, and "sabor" that tags must match a choice's letter case.
  for (const Answers& bad :
       {with(6, {"3"}), with(99, {}), with(1, {"6"}), with(1, {"0"}), with(3, {"11"}), with(3, {"-1"}),
        with(3, {"8", "9"}), with(1, {" 3"}), with(1, {"três"}), with(5, {"a", "b"}), with(5, {std::string(301, 'x')}),
        with(4, {"Doce"}), with(4, {"Sabor", "Sabor"}), with(4, {"sabor"}), missingNPS}) {
    EXPECT_THROW(ValidateSurveyAnswers(questions, bad), SurveyData);
  }
}

TEST(SurveyRules, PhoneMaskAndBirthdayLink) {
  // Characters 1 and 2 and the last four are kept; the 9 in the mask is fixed text.
  EXPECT_EQ(MaskedPhone("11987654321"), "(11) 9xxxx-4321");
  EXPECT_EQ(MaskedPhone("1198765432"), "");
  // The é becomes two escapes, one for each of its UTF-8 bytes, C3 and A9.
  EXPECT_EQ(QueryEscape("a b~-_.é/&"), "a+b~-_.%C3%A9%2F%26");
  // Only the message is escaped; the 55 and the phone stand before the query as plain digits. The
  // comma and exclamation marks become %2C and %21, while full stops and the hyphen of the code
  // stay.
  EXPECT_EQ(BirthdayMessageURL("11987654321", "Ana", "Doce da casa", "AN-00"),
            "https://wa.me/5511987654321?text=Feliz+anivers%C3%A1rio%2C+Ana%21+Preparamos+um+presente+para+o+seu+"
            "m%C3%AAs%3A+Doce+da+casa.+Apresente+o+c%C3%B3digo+AN-00+na+sua+visita.+Esperamos+voc%C3%AA%21");
}

}  // namespace
}  // namespace corvanel::store
