// The survey's configuration in the SQLite store: the seeds of a new
// establishment, the settings, the versioned questions and the prizes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/survey_test_util.h"

namespace corvanel::store::sqlite {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SurveyConfigTest : public SurveyStoreTest {
 protected:
  // The parts of a question that the tests compare before and after an edit.
  struct Row {
    std::int64_t id;
    std::int64_t position;
    bool active;
    std::string text;
  };
  // Reads the questions from the store at each call and keeps the listing's order, so a result
  // saved earlier can be compared with a later one.
  std::vector<Row> rows() {
    std::vector<Row> out;
    for (const store::SurveyQuestion& q : survey.SurveyQuestions(est))
      out.push_back({q.ID, q.Position, q.Active, q.Text});
    return out;
  }
  std::vector<std::int64_t> positions() {
    std::vector<std::int64_t> out;
    for (const Row& r : rows()) out.push_back(r.position);
    return out;
  }
};

TEST_F(SurveyConfigTest, NewEstablishmentIsSeeded) {
  const store::SurveySettings s = survey.SurveySettings(est);
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.GameMode, "random");
  EXPECT_EQ(s.ParticipationRule, "per_phone_24h");
  EXPECT_EQ(s.ReevalHours, 24);
  EXPECT_FALSE(s.BirthdayPrizeID.has_value());

  const std::vector<store::SurveyQuestion> qs = survey.SurveyQuestions(est);
  ASSERT_EQ(qs.size(), 5u);
  const char* kinds[] = {"emoji5", "emoji5", "emoji5", "nps", "tags"};
  for (std::size_t i = 0; i < qs.size(); ++i) {
    EXPECT_EQ(qs[i].Kind, kinds[i]);
    EXPECT_EQ(qs[i].Position, static_cast<std::int64_t>(i));
    EXPECT_TRUE(qs[i].Active);
  }
  EXPECT_EQ(qs[0].Text, "Como você se sentiu acolhido pela equipe?");
  EXPECT_EQ(qs[3].Text, "De 0 a 10, quanto indicaria nossa casa?");
  EXPECT_EQ(qs[4].Options,
            R"(["Acolhimento","Temperos","Ambiente agradável","Agilidade","Boa companhia","Custo-benefício"])");
  // Options holds the raw JSON text and Choices the list decoded from it. A question without
  // options has an empty string, not an empty array.
  EXPECT_EQ(qs[4].Choices.size(), 6u);
  EXPECT_EQ(qs[0].Options, "");

  const std::vector<store::Prize> ps = survey.Prizes(est);
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].Name, "Café de cortesia");
  EXPECT_EQ(ps[0].Description, "Uma pausa para saborear");
  EXPECT_EQ(ps[3].Name, "Surpresa do chef");
  for (const store::Prize& p : ps) {
    EXPECT_FALSE(p.Active);
    EXPECT_FALSE(p.DailyLimit.has_value());
    EXPECT_EQ(p.Chance, 0) << "no active prize, no chance";
  }
  EXPECT_THROW(survey.SurveySettings(est + 100), NotFound);
}

TEST_F(SurveyConfigTest, SettingsAreCheckedAndSaved) {
  // The first prize stays paused and the second is active, which gives one refused and one
  // accepted candidate for the birthday prize.
  const std::vector<std::int64_t> ids = prizes({0, 10});
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  exec("UPDATE prizes SET active = 1 WHERE establishment_id = " + id(other));
  const std::int64_t otherPrize = scalar("SELECT MIN(id) FROM prizes WHERE establishment_id = " + id(other));
  // The third seeded prize, reached by its ID two after the first, is made active and deleted at
  // once, so that the deletion alone has to rule it out.
  exec("UPDATE prizes SET active = 1, deleted_at = 'x' WHERE id = " + id(ids[0]) + " + 2");

  // The hours are at their upper limit of 8760, which is 365 days of 24 hours. One more is refused
  // below.
  const store::SurveySettings good{
      .Enabled = true, .GameMode = "wheel", .ParticipationRule = "free", .ReevalHours = 8760};
  auto bad = [&](auto change) {
    store::SurveySettings s = good;
    change(s);
    return s;
  };
  for (const store::SurveySettings& s :
       {bad([](auto& s) { s.ReevalHours = 0; }), bad([](auto& s) { s.ReevalHours = 8761; }),
        bad([](auto& s) { s.GameMode = "dice"; }), bad([](auto& s) { s.ParticipationRule = "per_day"; }),
        bad([&](auto& s) { s.BirthdayPrizeID = ids[0]; }), bad([&](auto& s) { s.BirthdayPrizeID = ids[0] + 2; }),
        bad([&](auto& s) { s.BirthdayPrizeID = otherPrize; })}) {
    EXPECT_THROW(survey.SaveSurveySettings(est, s), SurveyData) << "paused, deleted or foreign prizes included";
  }
  // Each refused candidate had Enabled set to true, so finding it false shows that no part of them
  // was saved.
  EXPECT_FALSE(survey.SurveySettings(est).Enabled) << "a refused save writes nothing";

  store::SurveySettings withGift = good;
  withGift.BirthdayPrizeID = ids[1];
  survey.SaveSurveySettings(est, withGift);
  const store::SurveySettings saved = survey.SurveySettings(est);
  EXPECT_TRUE(saved.Enabled);
  EXPECT_EQ(saved.GameMode, "wheel");
  EXPECT_EQ(saved.ParticipationRule, "free");
  EXPECT_EQ(saved.ReevalHours, 8760);
  EXPECT_EQ(saved.BirthdayPrizeID, ids[1]);
  EXPECT_THROW(survey.SaveSurveySettings(est + 100, good), NotFound);
}

TEST_F(SurveyConfigTest, QuestionEditsAreVersioned) {
  const std::vector<Row> before = rows();
  store::SurveyQuestion q = survey.SurveyQuestions(est)[1];

  q.Active = false;
  // Text is trimmed before it is compared with the stored one. Without that, the added spaces
  // would count as a new wording and create a version.
  q.Text = "  " + q.Text + "  ";  // the same text once trimmed
  survey.SaveSurveyQuestion(est, q, "save");
  std::vector<Row> after = rows();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[1].id, before[1].id) << "only the active flag changed";
  EXPECT_FALSE(after[1].active);

  q.Text = "Como estavam o sabor e a apresentação!";
  q.Active = true;
  // A changed wording retires the old row and adds a new one, so answers already given stay tied
  // to the text that was asked. Both share position 1, with the old version listed first, which
  // brings the list to six.
  survey.SaveSurveyQuestion(est, q, "save");
  after = rows();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[1].id, before[1].id);
  EXPECT_FALSE(after[1].active) << "the old version stays listed, inactive";
  EXPECT_EQ(after[2].position, 1) << "the new version takes the same position";
  EXPECT_NE(after[2].id, before[1].id);
  EXPECT_TRUE(after[2].active);
  EXPECT_EQ(after[2].text, "Como estavam o sabor e a apresentação!");

  store::SurveyQuestion tags = survey.SurveyQuestions(est).back();
  tags.Options = R"(["a","a"])";
  EXPECT_THROW(survey.SaveSurveyQuestion(est, tags, "save"), SurveyData);
  // The ID is that of the current version and the new text is valid, so the establishment is the
  // one thing wrong with this edit.
  store::SurveyQuestion foreign = q;
  foreign.ID = after[2].id;
  foreign.Text = "Outra";
  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  EXPECT_THROW(survey.SaveSurveyQuestion(other, foreign, "save"), NotFound);
  EXPECT_EQ(rows().size(), 6u) << "refused edits write nothing";
}

TEST_F(SurveyConfigTest, MovesRenumberAndNewQuestionsGoLast) {
  // Leaves the positions at 5 to 9, so that renumbering from 0 can be seen even when a move
  // changes no order.
  exec("UPDATE survey_questions SET position = position + 5 WHERE establishment_id = " + id(est));
  const std::vector<Row> before = rows();
  survey.SaveSurveyQuestion(est, {.ID = before[0].id}, "up");
  EXPECT_THAT(positions(), ElementsAre(0, 1, 2, 3, 4)) << "nothing above the first, but renumbered";
  EXPECT_EQ(rows()[0].id, before[0].id);

  survey.SaveSurveyQuestion(est, {.ID = before[0].id}, "down");
  EXPECT_EQ(rows()[0].id, before[1].id);
  EXPECT_EQ(rows()[1].id, before[0].id);
  EXPECT_THROW(survey.SaveSurveyQuestion(est, {.ID = 999}, "up"), NotFound);

  // The loop runs over a list read once at its start, so the deletions do not disturb it.
  for (const Row& r : rows()) survey.SaveSurveyQuestion(est, {.ID = r.id}, "delete");
  EXPECT_TRUE(rows().empty());
  EXPECT_THROW(survey.SaveSurveyQuestion(est, {.ID = before[0].id}, "delete"), NotFound);
  // Deletion keeps the rows and sets deleted_at. The listing leaves them out, but their positions
  // still count for the next question.
  EXPECT_EQ(count("survey_questions", "establishment_id = " + id(est) + " AND deleted_at IS NOT NULL"), 5);

  // The deleted questions hold positions 0 to 4, so the new one gets 5 although the list is empty.
  // Its options are dropped because an emoji5 question has none.
  survey.SaveSurveyQuestion(est, {.Kind = "emoji5", .Text = "Nova", .Options = "[1]", .Active = true}, "save");
  const std::vector<store::SurveyQuestion> now = survey.SurveyQuestions(est);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].Position, 5) << "after the highest old position, deleted rows included";
  EXPECT_EQ(now[0].Options, "");
}

TEST_F(SurveyConfigTest, UndecodableOptionsFailTheListing) {
  // The array is cut off after the comma. One such row makes the whole listing throw instead of
  // being passed over.
  exec("UPDATE survey_questions SET options = '[\"a\",' WHERE kind = 'tags' AND establishment_id = " + id(est));
  EXPECT_THROW(survey.SurveyQuestions(est), std::exception);
}

TEST_F(SurveyConfigTest, PrizeChances) {
  exec(
      "UPDATE prizes SET weight = CASE position WHEN 0 THEN 30 WHEN 1 THEN 70 ELSE 50 END, "
      "active = position < 2 WHERE establishment_id = " +
      id(est));
  std::vector<double> chances;
  for (const store::Prize& p : survey.Prizes(est)) chances.push_back(p.Chance);
  // The chance is a percentage of the active weights: 30 and 70 out of 100. If the two paused
  // prizes of weight 50 counted, the total would be 200 and the first two would show 15 and 35.
  EXPECT_THAT(chances, ElementsAre(30, 70, 0, 0));
}

TEST_F(SurveyConfigTest, PrizesAreCheckedAndDeletedOnesStayDeleted) {
  const std::int64_t first = survey.Prizes(est)[0].ID;
  // Weight and daily limit sit at their highest accepted values, and the bad variants go one past
  // them or down to 0. The spaces around the name are there to be trimmed.
  const store::Prize good{
      .ID = first, .Name = "  Café  ", .Description = "", .Weight = 10000, .DailyLimit = 100000, .Active = true};
  auto bad = [&](auto change) {
    store::Prize p = good;
    change(p);
    return p;
  };
  for (const store::Prize& p : {bad([](auto& p) { p.Weight = 0; }), bad([](auto& p) { p.Weight = 10001; }),
                                bad([](auto& p) { p.DailyLimit = 0; }), bad([](auto& p) { p.DailyLimit = 100001; }),
                                bad([](auto& p) { p.Name = std::string(81, 'a'); }), bad([](auto& p) { p.Name = " "; }),
                                bad([](auto& p) { p.Description = std::string(301, 'a'); })}) {
    EXPECT_THROW(survey.SavePrize(est, p, "save"), SurveyData);
  }
  EXPECT_EQ(survey.Prizes(est)[0].Name, "Café de cortesia") << "refused saves write nothing";

  survey.SavePrize(est, good, "save");
  store::Prize saved = survey.Prizes(est)[0];
  EXPECT_EQ(saved.Name, "Café");
  EXPECT_EQ(saved.DailyLimit, 100000);
  EXPECT_TRUE(saved.Active);
  EXPECT_EQ(saved.Position, 0);

  // Without an ID the save adds a prize, placed after the seeded positions 0 to 3.
  survey.SavePrize(est, {.Name = "Novo", .Weight = 5}, "save");
  EXPECT_EQ(survey.Prizes(est).back().Name, "Novo");
  EXPECT_EQ(survey.Prizes(est).back().Position, 4);

  // Toggle and delete need just the ID. The other fields are left at their defaults here, and
  // toggle flips the stored flag.
  survey.SavePrize(est, {.ID = first}, "toggle");
  EXPECT_FALSE(survey.Prizes(est)[0].Active);
  survey.SavePrize(est, {.ID = first}, "delete");
  // Four seeded prizes and one added make five, less the deleted one.
  EXPECT_EQ(survey.Prizes(est).size(), 4u);
  // A deleted prize is final: a crafted toggle or edit neither revives it
  // nor lets it pass as a birthday prize.
  EXPECT_THROW(survey.SavePrize(est, {.ID = first}, "toggle"), NotFound);
  EXPECT_THROW(survey.SavePrize(est, good, "save"), NotFound);
  EXPECT_THROW(survey.SavePrize(est, {.ID = first}, "delete"), NotFound);
  // The toggle before the deletion had already switched the prize off. It is still 0, so neither
  // the refused toggle nor the refused save with Active set got through.
  EXPECT_EQ(scalar("SELECT active FROM prizes WHERE id = " + id(first)), 0);
  EXPECT_THROW(
      survey.SaveSurveySettings(
          est, {.BirthdayPrizeID = first, .GameMode = "random", .ParticipationRule = "free", .ReevalHours = 1}),
      SurveyData);

  const std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  // The prize exists and is not deleted, so the refusal comes from its belonging to another
  // establishment.
  EXPECT_THROW(survey.SavePrize(other, {.ID = survey.Prizes(est)[0].ID}, "toggle"), NotFound);
}

}  // namespace
}  // namespace corvanel::store::sqlite
