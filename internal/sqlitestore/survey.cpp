// The survey's configuration: the settings row, the versioned questions with
// their order, and the prizes with their starting chances.

#include "sqlitestore/survey.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "db/db.h"
#include "netutil/text.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {

// Limits for what staff may save. The name and description limits are compared with
// netutil::RuneCount, and the weight limit equals the bound that readPrizes relies on when it adds
// weights up.
constexpr std::size_t surveyPrizeNameLimit = 80;
constexpr std::size_t surveyPrizeDescriptionLimit = 300;
constexpr std::int64_t surveyMaxWeight = 10000;
constexpr std::int64_t surveyMaxDailyLimit = 100000;
constexpr std::int64_t surveyMaxReevalHours = 8760;

// The match is exact: case and surrounding spaces count, so "Wheel" is not "wheel".
bool surveyOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

SurveyArea::SurveyArea(Context& ctx, EstablishmentArea& establishments, env::RandomSource random, Clock metricsNow)
    : Area(ctx),
      establishments_(establishments),
      random_(std::move(random)),
      metricsNow_(std::move(metricsNow)) {}

// Reads the one settings row of the establishment. It supplies no defaults: without a row the
// caller gets NotFound, thrown inside the try so that it leaves through passError like a database
// failure.
store::SurveySettings SurveyArea::SurveySettings(std::int64_t establishmentID) {
  try {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(
        "SELECT survey_enabled, game_mode, participation_rule, reeval_hours, birthday_prize_id "
        "FROM survey_settings WHERE establishment_id = ?");
    st->bind(1, establishmentID);
    if (!st->executeStep()) throw NotFound();
    store::SurveySettings s;
    s.Enabled = st->getColumn(0).getInt() != 0;
    s.GameMode = st->getColumn(1).getString();
    s.ParticipationRule = st->getColumn(2).getString();
    s.ReevalHours = st->getColumn(3).getInt64();
    // The birthday prize may be NULL in the table, so it is carried as an optional and not as a
    // special id.
    s.BirthdayPrizeID = optionalID(st->getColumn(4));
    return s;
  } catch (...) {
    passError();
  }
}

// Checks the plain values before any transaction opens, so bad input never occupies the writer.
// The birthday prize needs the database and is checked inside the transaction.
void SurveyArea::SaveSurveySettings(std::int64_t establishmentID, const store::SurveySettings& s) {
  if (!surveyOneOf(s.GameMode, {"random", "scratch", "boxes", "wheel"}) ||
      !surveyOneOf(s.ParticipationRule, {"per_phone_24h", "per_table_2h", "free"}) || s.ReevalHours < 1 ||
      s.ReevalHours > surveyMaxReevalHours) {
    throw SurveyData();
  }
  try {
    // The birthday prize is checked in the transaction that names it, so a
    // prize paused or deleted meanwhile cannot slip in.
    ctx_.Transaction([&](db::Conn& conn) {
      // No birthday prize is a valid setting: the check is skipped and the empty optional goes to
      // the update.
      if (s.BirthdayPrizeID) {
        db::Stmt st = conn.Prepare(
            "SELECT COUNT(*) FROM prizes WHERE id = ? AND establishment_id = ? AND active = 1 AND deleted_at IS NULL");
        st->bind(1, *s.BirthdayPrizeID);
        st->bind(2, establishmentID);
        st->executeStep();
        // A prize of another establishment, a paused one and a deleted one all give a count of 0
        // and are refused alike. Throwing here leaves before the update below.
        if (st->getColumn(0).getInt64() != 1) throw SurveyData();
      }
      // This is an update without an insert, so the settings row must already exist; saving does
      // not create it.
      db::Stmt st = conn.Prepare(
          "UPDATE survey_settings SET survey_enabled = ?, game_mode = ?, participation_rule = ?, reeval_hours = ?, "
          "birthday_prize_id = ? WHERE establishment_id = ?");
      st->bind(1, s.Enabled ? 1 : 0);
      st->bind(2, s.GameMode);
      st->bind(3, s.ParticipationRule);
      st->bind(4, s.ReevalHours);
      bindOptional(*st, 5, s.BirthdayPrizeID);
      st->bind(6, establishmentID);
      // There is no exec call before this: affected is what runs the statement. Calling exec as
      // well would run it twice.
      affected(*st);
    });
  } catch (...) {
    passError();
  }
}

// Lists questions for both the public listing and the move operation. It takes the caller's
// connection so that a move can read inside its own write transaction.
std::vector<store::SurveyQuestion> SurveyArea::readQuestions(db::Conn& conn, std::int64_t establishmentID) {
  return withStep("list survey questions", [&] {
    std::vector<store::SurveyQuestion> out;
    // Paused questions are listed too, since only deleted_at filters. The id settles the order
    // among equal positions, which occur when an edited question's new row takes over the old
    // one's position.
    db::Stmt st = conn.Prepare(
        "SELECT id, establishment_id, position, kind, text, COALESCE(options, ''), active FROM survey_questions "
        "WHERE establishment_id = ? AND deleted_at IS NULL ORDER BY position, id");
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      store::SurveyQuestion q;
      q.ID = st->getColumn(0).getInt64();
      q.EstablishmentID = st->getColumn(1).getInt64();
      q.Position = st->getColumn(2).getInt64();
      q.Kind = st->getColumn(3).getString();
      q.Text = st->getColumn(4).getString();
      q.Options = st->getColumn(5).getString();
      q.Active = st->getColumn(6).getInt() != 0;
      if (q.Kind == "tags") {
        // With exceptions off, malformed text yields a discarded value, which is not an array. The
        // check below therefore catches both broken JSON and JSON of another shape:
        // ["Food","Music"] gives two choices, while {"a":1} throws.
        const nlohmann::json doc = nlohmann::json::parse(q.Options, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_array()) throw std::runtime_error("question options are not a JSON array");
        for (const auto& item : doc) {
          // One bad element fails the whole listing; choices are not skipped one by one.
          if (!item.is_string()) throw std::runtime_error("question options are not a JSON array of strings");
          q.Choices.push_back(item.get<std::string>());
        }
      }
      out.push_back(std::move(q));
    }
    return out;
  });
}

std::vector<store::SurveyQuestion> SurveyArea::SurveyQuestions(std::int64_t establishmentID) {
  try {
    StoreConn conn = ctx_.Read();
    return readQuestions(conn, establishmentID);
  } catch (...) {
    passError();
  }
}

// Selects the action by the operation word. "up", "down" and "delete" use only the question's ID;
// any other word saves, where ID 0 inserts and another ID edits.
void SurveyArea::SaveSurveyQuestion(std::int64_t establishmentID, store::SurveyQuestion q, std::string_view operation) {
  if (operation == "up" || operation == "down") {
    moveSurveyQuestion(establishmentID, q.ID, operation);
    return;
  }
  // A delete carries no content that needs checking, so validation applies only to a save.
  if (operation != "delete") store::ValidateQuestion(q);
  try {
    if (operation == "delete") {
      StoreConn conn = ctx_.Write();
      // The row stays and is only marked, so answers that refer to it still find their question.
      // Requiring deleted_at to be NULL keeps a second delete from overwriting the first time.
      db::Stmt st = conn.Prepare(
          "UPDATE survey_questions SET active = 0, deleted_at = ? "
          "WHERE id = ? AND establishment_id = ? AND deleted_at IS NULL");
      st->bind(1, stamp(ctx_.Now()));
      st->bind(2, q.ID);
      st->bind(3, establishmentID);
      affected(*st);
      return;
    }
    if (q.ID == 0) {
      StoreConn conn = ctx_.Write();
      // MAX without GROUP BY returns one row even when nothing matches, so the first question is
      // still inserted, at 0 + 1 = 1. With positions 0, 1 and 2 the next gets 3. Deleted rows
      // count towards the maximum. Finding the place and inserting are one statement, so no other
      // write can come between them.
      db::Stmt st = conn.Prepare(
          "INSERT INTO survey_questions (establishment_id, position, kind, text, options, active) "
          "SELECT ?1, COALESCE(MAX(position), 0) + 1, ?2, ?3, ?4, ?5 FROM survey_questions "
          "WHERE establishment_id = ?1");
      st->bind(1, establishmentID);
      st->bind(2, q.Kind);
      st->bind(3, q.Text);
      st->bind(4, q.Options);
      st->bind(5, q.Active ? 1 : 0);
      st->exec();
      return;
    }
    // Reading the old row, retiring it and inserting its successor share one transaction, so a
    // reader never sees both versions active or the old one retired without its replacement.
    ctx_.Transaction([&](db::Conn& conn) {
      std::int64_t position = 0;
      bool changed = false;
      withStep("question", [&] {
        db::Stmt st = conn.Prepare(
            "SELECT position, kind, text, COALESCE(options, '') FROM survey_questions "
            "WHERE id = ? AND establishment_id = ?");
        st->bind(1, q.ID);
        st->bind(2, establishmentID);
        if (!st->executeStep()) throw NotFound();
        position = st->getColumn(0).getInt64();
        // Only kind, text and options make a new version. The active flag is left out, so pausing
        // a question keeps its row and ID; the position sent by the caller is ignored.
        changed = st->getColumn(1).getString() != q.Kind || st->getColumn(2).getString() != q.Text ||
                  st->getColumn(3).getString() != q.Options;
      });
      // Existing answers still fit the unchanged wording, so the flag is updated in place.
      if (!changed) {
        db::Stmt st = conn.Prepare("UPDATE survey_questions SET active = ? WHERE id = ? AND establishment_id = ?");
        st->bind(1, q.Active ? 1 : 0);
        st->bind(2, q.ID);
        st->bind(3, establishmentID);
        st->exec();
        return;
      }
      // A new version at the same place; the old row keeps its answers.
      {
        db::Stmt st = conn.Prepare("UPDATE survey_questions SET active = 0 WHERE id = ? AND establishment_id = ?");
        st->bind(1, q.ID);
        st->bind(2, establishmentID);
        st->exec();
      }
      db::Stmt st = conn.Prepare(
          "INSERT INTO survey_questions (establishment_id, position, kind, text, options, active) "
          "VALUES (?, ?, ?, ?, ?, ?)");
      st->bind(1, establishmentID);
      // The position comes from the stored row, not from q, so an edit cannot move the question.
      st->bind(2, position);
      st->bind(3, q.Kind);
      st->bind(4, q.Text);
      st->bind(5, q.Options);
      st->bind(6, q.Active ? 1 : 0);
      st->exec();
    });
  } catch (...) {
    passError();
  }
}

// The list is read in the same transaction that writes the positions; with a read outside it, two
// moves could each renumber from an outdated order.
void SurveyArea::moveSurveyQuestion(std::int64_t establishmentID, std::int64_t questionID, std::string_view direction) {
  try {
    ctx_.Transaction([&](db::Conn& conn) {
      std::vector<store::SurveyQuestion> list = readQuestions(conn, establishmentID);
      const auto it =
          std::find_if(list.begin(), list.end(), [&](const store::SurveyQuestion& q) { return q.ID == questionID; });
      // The list holds only this establishment's questions that are not deleted, so an ID outside
      // it is refused before anything is written.
      if (it == list.end()) throw NotFound();
      const std::size_t at = static_cast<std::size_t>(it - list.begin());
      // Moving the first question up or the last one down is no error: the order stays and the
      // positions are still renumbered. Any direction other than "up" counts as down; the caller
      // passes only the two words.
      if (direction == "up") {
        if (at > 0) std::swap(list[at], list[at - 1]);
      } else if (at + 1 < list.size()) {
        std::swap(list[at], list[at + 1]);
      }
      db::Stmt st = conn.Prepare("UPDATE survey_questions SET position = ? WHERE id = ? AND establishment_id = ?");
      // Every listed row is rewritten, which removes gaps and equal positions. With IDs 7, 8, 9 at
      // positions 1, 2, 5, moving 9 up stores 7 at 0, 9 at 1 and 8 at 2.
      for (std::size_t i = 0; i < list.size(); ++i) {
        st->bind(1, static_cast<std::int64_t>(i));
        st->bind(2, list[i].ID);
        st->bind(3, establishmentID);
        st->exec();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next round depends on this.
        st->reset();
      }
    });
  } catch (...) {
    passError();
  }
}

// Works in two passes, because a prize's chance depends on the total weight, known only after the
// last row.
std::vector<store::Prize> SurveyArea::readPrizes(db::Conn& conn, std::int64_t establishmentID) {
  return withStep("list prizes", [&] {
    std::vector<store::Prize> out;
    db::Stmt st = conn.Prepare(
        "SELECT id, establishment_id, name, description, weight, daily_limit, active, position FROM prizes "
        "WHERE establishment_id = ? AND deleted_at IS NULL ORDER BY position, id");
    st->bind(1, establishmentID);
    std::int64_t total = 0;
    while (st->executeStep()) {
      store::Prize p;
      p.ID = st->getColumn(0).getInt64();
      p.EstablishmentID = st->getColumn(1).getInt64();
      p.Name = st->getColumn(2).getString();
      p.Description = st->getColumn(3).getString();
      p.Weight = st->getColumn(4).getInt64();
      p.DailyLimit = optionalID(st->getColumn(5));
      p.Active = st->getColumn(6).getInt() != 0;
      p.Position = st->getColumn(7).getInt64();
      if (p.Active) total += p.Weight;  // each weight is at most 10000 (a table check)
      out.push_back(std::move(p));
    }
    // Without an active prize the total is 0 and the division is skipped. Active weights 10 and 30
    // beside a paused 60 give a total of 40, so chances of 25 and 75; the paused prize gets no
    // computed chance.
    if (total > 0) {
      for (store::Prize& p : out) {
        if (p.Active) p.Chance = static_cast<double>(p.Weight) * 100.0 / static_cast<double>(total);
      }
    }
    return out;
  });
}

std::vector<store::Prize> SurveyArea::Prizes(std::int64_t establishmentID) {
  try {
    StoreConn conn = ctx_.Read();
    return readPrizes(conn, establishmentID);
  } catch (...) {
    passError();
  }
}

// "toggle" and "delete" use only the prize's ID and skip the checks; any other word saves,
// inserting when the ID is 0. Each branch is a single statement, so no explicit transaction is
// opened.
void SurveyArea::SavePrize(std::int64_t establishmentID, store::Prize p, std::string_view operation) {
  const bool toggle = operation == "toggle", remove = operation == "delete";
  if (!toggle && !remove) {
    // Trimming comes before counting, so a name made of spaces has length 0 and is refused, and
    // the trimmed form is what gets stored. The description is counted and stored as given.
    p.Name = std::string(netutil::TrimSpace(p.Name));
    const std::size_t name = netutil::RuneCount(p.Name);
    if (name < 1 || name > surveyPrizeNameLimit || netutil::RuneCount(p.Description) > surveyPrizeDescriptionLimit ||
        p.Weight < 1 || p.Weight > surveyMaxWeight ||
        (p.DailyLimit && (*p.DailyLimit < 1 || *p.DailyLimit > surveyMaxDailyLimit))) {
      throw SurveyData();
    }
  }
  try {
    StoreConn conn = ctx_.Write();
    // A deleted prize is final: none of these change it.
    if (toggle) {
      // The flag is flipped within the SQL, 1 to 0 and 0 to 1, so no earlier read can be out of
      // date when the write happens.
      db::Stmt st = conn.Prepare(
          "UPDATE prizes SET active = 1 - active WHERE id = ? AND establishment_id = ? AND deleted_at IS NULL");
      st->bind(1, p.ID);
      st->bind(2, establishmentID);
      affected(*st);
    } else if (remove) {
      // The row is kept because vouchers refer to it: the customers list still takes the prize's
      // name from here after the deletion.
      db::Stmt st = conn.Prepare(
          "UPDATE prizes SET active = 0, deleted_at = ? WHERE id = ? AND establishment_id = ? AND deleted_at IS NULL");
      st->bind(1, stamp(ctx_.Now()));
      st->bind(2, p.ID);
      st->bind(3, establishmentID);
      affected(*st);
    } else if (p.ID != 0) {
      // Unlike a question, a prize is changed in place without versions, so vouchers already given
      // show the new name in the customers list. The position is left alone.
      db::Stmt st = conn.Prepare(
          "UPDATE prizes SET name = ?, description = ?, weight = ?, daily_limit = ?, active = ? "
          "WHERE id = ? AND establishment_id = ? AND deleted_at IS NULL");
      st->bind(1, p.Name);
      st->bind(2, p.Description);
      st->bind(3, p.Weight);
      bindOptional(*st, 4, p.DailyLimit);
      st->bind(5, p.Active ? 1 : 0);
      st->bind(6, p.ID);
      st->bind(7, establishmentID);
      affected(*st);
    } else {
      // The new prize goes last: the first one gets position 1, and deleted prizes still count
      // towards the maximum.
      db::Stmt st = conn.Prepare(
          "INSERT INTO prizes (establishment_id, name, description, weight, daily_limit, active, position) "
          "SELECT ?1, ?2, ?3, ?4, ?5, ?6, COALESCE(MAX(position), 0) + 1 FROM prizes WHERE establishment_id = ?1");
      st->bind(1, establishmentID);
      st->bind(2, p.Name);
      st->bind(3, p.Description);
      st->bind(4, p.Weight);
      bindOptional(*st, 5, p.DailyLimit);
      st->bind(6, p.Active ? 1 : 0);
      st->exec();
    }
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
