#pragma once
// Test fixture of the survey area: a migrated database with one seeded
// establishment and an active table, a survey area over the store's context
// whose random source plays the numbers a test queues (then counts up) and
// whose metrics clock the test moves.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sqlitestore/foundation.h"
#include "sqlitestore/survey.h"
#include "sqlitestore/test_db.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

class SurveyStoreTest : public StoreTest {
 protected:
  // The next 8-byte draws give these numbers, in order; later draws and
  // other sizes get bytes that count up from 1.
  std::deque<std::uint64_t> draws;
  std::uint8_t counter = 0;
  Time metricsClock = parseTime("2025-03-09T12:00:00.000Z");

  SurveyArea survey{store.SharedContext(), store.establishments,
                    [this](std::span<std::uint8_t> out) {
                      if (out.size() == 8 && !draws.empty()) {
                        std::uint64_t x = draws.front();
                        draws.pop_front();
                        for (int i = 7; i >= 0; --i, x >>= 8) out[static_cast<std::size_t>(i)] = x & 0xFF;
                        return;
                      }
                      for (std::uint8_t& b : out) b = ++counter;
                    },
                    [this] { return metricsClock; }};

  std::int64_t est = store.establishments.CreateEstablishment("Casa", "casa").ID;
  std::int64_t table = store.tables.CreateTable(est, "Mesa 1").ID;

  static std::string id(std::int64_t v) { return std::to_string(v); }

  // A count of rows.
  std::int64_t count(const std::string& tableName, const std::string& where = "1") {
    return scalar("SELECT COUNT(*) FROM " + tableName + " WHERE " + where);
  }

  void settings(const std::string& rule, std::int64_t reevalHours = 24, bool enabled = true,
                const std::string& mode = "random") {
    survey.SaveSurveySettings(
        est, store::SurveySettings{
                 .Enabled = enabled, .GameMode = mode, .ParticipationRule = rule, .ReevalHours = reevalHours});
  }

  // The ids of the seeded questions by position: three emoji, nps, tags.
  std::vector<std::int64_t> questionIDs(std::int64_t establishmentID = 0) {
    std::vector<std::int64_t> out;
    for (const store::SurveyQuestion& q : survey.SurveyQuestions(establishmentID ? establishmentID : est)) {
      out.push_back(q.ID);
    }
    return out;
  }

  // Valid answers to the seeded questions with this score.
  std::map<std::int64_t, std::vector<std::string>> answers(int nps = 9, std::vector<int> emoji = {4, 4, 4}) {
    const std::vector<std::int64_t> ids = questionIDs();
    std::map<std::int64_t, std::vector<std::string>> out;
    for (std::size_t i = 0; i < 3; ++i) out[ids[i]] = {std::to_string(emoji[i])};
    out[ids[3]] = {std::to_string(nps)};
    out[ids[4]] = {"Temperos"};
    return out;
  }

  store::SurveySubmission submission(const std::string& phone = "", int nps = 9) {
    return store::SurveySubmission{
        .TableID = table, .ClientID = "client-1", .Phone = phone, .Consent = !phone.empty(), .Answers = answers(nps)};
  }

  // Makes the seeded prizes of the establishment active with these weights
  // (by position; 0 leaves one paused) and returns their ids.
  std::vector<std::int64_t> prizes(std::vector<int> weights) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      const std::string where = "establishment_id = " + id(est) + " AND position = " + std::to_string(i);
      if (weights[i] > 0) {
        exec("UPDATE prizes SET active = 1, weight = " + std::to_string(weights[i]) + " WHERE " + where);
      }
      ids.push_back(scalar("SELECT id FROM prizes WHERE " + where));
    }
    return ids;
  }

  std::int64_t user(std::int64_t establishmentID, const std::string& email) {
    exec("INSERT INTO users (establishment_id, name, email, password_hash, role, active) VALUES (" +
         id(establishmentID) + ", 'Bia', '" + email + "', 'x', 'waiter', 1)");
    return scalar("SELECT MAX(id) FROM users");
  }
};

}  // namespace corvanel::store::sqlite
