// The settings document in a real database: reading with defaults, key by
// key; saving as one read-modify-write that keeps what it must.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "sqlitestore/settings_document.h"
#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects log lines while alive.
class LogCapture : public logging::Writer {
 public:
  LogCapture() {
    // The store logs through the default logger, so this object has to exist before the read or
    // save whose lines a test wants to see.
    logging::SetDefault(logging::NewLogger(*this, "text", std::make_shared<logging::LevelVar>()));
  }
  // The destructor body runs before the members are destroyed, so the default logger stops
  // pointing at this object while mu_ and text_ still exist.
  ~LogCapture() override { logging::SetDefault(nullptr); }
  // Reports the full length as written and leaves the error code untouched, so the logger sees
  // each line as accepted. The lock keeps lines from different threads whole.
  std::size_t Write(std::string_view data, std::error_code&) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class SettingsTest : public StoreTest {
 protected:
  // Runs after the constructor, so `est` already exists when the sections are registered. It also
  // runs once per test in the same process, which means the registration has to tolerate being
  // repeated.
  void SetUp() override { store::RegisterSettingsSections(); }

  // Writes the raw text with plain SQL, past the store, so a test can plant documents that a save
  // would not produce: wrong types, broken JSON, unknown keys. The mirrored columns and the
  // opening hours stay as they were.
  void setDocument(const std::string& json) {
    SQLite::Database& conn = *database->Writer().Acquire();
    SQLite::Statement st(conn, "UPDATE establishments SET settings_json = ? WHERE id = ?");
    st.bind(1, json);
    st.bind(2, est);
    st.exec();
  }
  std::string document() { return text("SELECT settings_json FROM establishments WHERE id = " + std::to_string(est)); }
  // The stored JSON text of one key ("" when absent).
  std::string stored(const std::string& key) {
    // The key is quoted inside the path so that it is taken as one label whatever characters it
    // holds. The result joins value and JSON type: true reads as "1|true", the integer 40 as
    // "40|integer", a missing key as "|absent" and a JSON null as "|null".
    const std::string path = "'$.\"" + key + "\"'";
    return text("SELECT COALESCE(json_extract(settings_json, " + path + "), '') || '|' || COALESCE(json_type(" +
                "settings_json, " + path + "), 'absent') FROM establishments WHERE id = " + std::to_string(est));
  }
  // Reads the mirrored columns straight from the table, so a test can tell what a save wrote there
  // from what the document says.
  std::string columns() {
    return text("SELECT day_start_hour || '|' || auto_close_minutes || '|' || late_minutes || '|' || "
                "critical_minutes || '|' || history_months || '|' || presence_mode FROM establishments WHERE id = " +
                std::to_string(est));
  }
  std::string hours() {
    // The inner query fixes the weekday order before the rows are joined. Fields have no separator
    // between them: weekday 1, 11:00 to 15:00, not closed, reads as "111:0015:000".
    return text("SELECT group_concat(weekday || opens || closes || closed, ';') FROM (SELECT * FROM opening_hours "
                "WHERE establishment_id = " + std::to_string(est) + " ORDER BY weekday)");
  }

  std::int64_t est = store.establishments.CreateEstablishment("Bar", "bar").ID;
};

TEST_F(SettingsTest, NewEstablishmentReadsEveryDefault) {
  const store::Settings s = store.establishments.Settings(est);
  // Base fields.
  EXPECT_FALSE(s.OrdersEnabled);
  EXPECT_FALSE(s.CustomerAccountsEnabled);
  EXPECT_EQ(s.KDSLateMinutes, 10);
  EXPECT_EQ(s.KDSCriticalMinutes, 20);
  EXPECT_EQ(s.OrdersExpireHours, 6);
  EXPECT_EQ(s.OrdersMaxOpenPerTable, 5);
  EXPECT_EQ(s.OrdersMaxItems, 30);
  EXPECT_EQ(s.ClientSessionMinutes, 720);
  EXPECT_EQ(s.GeoRadiusM, 100);
  EXPECT_EQ(s.ReturnSeconds, 10);
  EXPECT_EQ(s.TVSoundRepeatSeconds, 30);
  EXPECT_TRUE(s.PanelSound);
  EXPECT_EQ(s.Timezone, "America/Sao_Paulo");
  // Mirrored columns.
  EXPECT_EQ(s.DayStartHour, 0);
  EXPECT_EQ(s.AutoCloseMinutes, 120);
  EXPECT_EQ(s.LateMinutes, 3);
  EXPECT_EQ(s.CriticalMinutes, 6);
  EXPECT_EQ(s.HistoryMonths, 24);
  EXPECT_EQ(s.PresenceMode, "basic");
  // The seven opening hours.
  ASSERT_EQ(s.OpeningHours.size(), 7u);
  for (int d = 0; d < 7; ++d) EXPECT_EQ(s.OpeningHours[d], (store::OpeningHour{d, "00:00", "23:59", false}));

  // Every other key reads as the defaults in memory (each section's
  // defaults are checked one by one with the sections).
  store::Settings want = store::DefaultSettings();
  // A new row takes these four from the column defaults of the table, and they are set by hand
  // because the expected record starts from the defaults in memory. The day start hour and the
  // presence mode need no such line, as both sources must agree on them.
  want.AutoCloseMinutes = 120;
  want.LateMinutes = 3;
  want.CriticalMinutes = 6;
  want.HistoryMonths = 24;
  // The encoded form leaves the opening hours out, which is why they are compared separately
  // above.
  EXPECT_EQ(encodeSettings(s), encodeSettings(want));
  EXPECT_EQ(s.CouvertLabel, "Couvert artístico");
  EXPECT_EQ(s.WaitlistMaxPartySize, 12);
  EXPECT_EQ(s.WebOrdersPrepMinutes, 30);

  // A first save writes every key with its JSON type.
  store.establishments.UpdateSettings(est, [](store::Settings&) {});
  EXPECT_EQ(stored("service_default_on"), "1|true");
  EXPECT_EQ(stored("couvert_label"), "Couvert artístico|text");
  EXPECT_EQ(stored("waitlist_max_size"), "50|integer");
  EXPECT_EQ(stored("web_orders_accept_minutes"), "20|integer");
  EXPECT_EQ(stored("languages"), "[]|array");
  EXPECT_EQ(stored("web_orders_districts"), "[]|array");
}

TEST_F(SettingsTest, OneBadKeyKeepsItsDefaultWhileTheOthersAreRead) {
  // `kdsLate` and `zone` are the values expected after the read. Each document also carries
  // orders_max_items 40 as a witness: a late time stored as the text "15" falls back to 10, yet
  // the 40 and the zone America/Manaus beside it must still be taken.
  struct Case {
    const char* name;
    std::string json;
    std::int64_t kdsLate;
    std::string zone;
  };
  const Case cases[] = {
      {"wrong type", R"({"kds_late_minutes":"15","timezone":"America/Manaus","orders_max_items":40})", 10,
       "America/Manaus"},
      {"float for an integer", R"({"kds_late_minutes":1.5,"orders_max_items":40})", 10, "America/Sao_Paulo"},
      {"empty zone", R"({"kds_late_minutes":15,"timezone":"","orders_max_items":40})", 15, "America/Sao_Paulo"},
      {"unknown zone", R"({"kds_late_minutes":15,"timezone":"Mars/Olympus","orders_max_items":40})", 15,
       "America/Sao_Paulo"},
      {"zone of another type", R"({"kds_late_minutes":15,"timezone":3,"orders_max_items":40})", 15,
       "America/Sao_Paulo"},
      {"no zone", R"({"kds_late_minutes":15,"orders_max_items":40,"null_key":null,"geo_lat":null})", 15,
       "America/Sao_Paulo"},
  };
  for (const Case& c : cases) {
    setDocument(c.json);
    const store::Settings s = store.establishments.Settings(est);
    EXPECT_EQ(s.KDSLateMinutes, c.kdsLate) << c.name;
    EXPECT_EQ(s.Timezone, c.zone) << c.name;
    EXPECT_EQ(s.OrdersMaxItems, 40) << c.name;
  }

  // Bad values inside lists reject only their own key.
  setDocument(R"({"languages":["en",3],"web_orders_districts":[{"id":"x"}],"pix_key":"k"})");
  const store::Settings s = store.establishments.Settings(est);
  // A list is taken whole or not at all: "en" alone would be valid, but the 3 next to it rejects
  // the key, so the result is empty and not a list of one.
  EXPECT_TRUE(s.Languages.empty());
  EXPECT_TRUE(s.WebOrdersDistricts.empty());
  EXPECT_EQ(s.PixKey, "k");
}

TEST_F(SettingsTest, RejectedKeysAreLoggedByNameAndReasonOnly) {
  LogCapture log;
  setDocument(R"({"wifi_password":12345678,"timezone":"Segredo/Nada"})");
  store.establishments.Settings(est);
  store.establishments.Settings(est);  // the same document is reported once
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("key=wifi_password"));
  EXPECT_THAT(text, HasSubstr("key=timezone"));
  EXPECT_THAT(text, Not(HasSubstr("12345678")));
  EXPECT_THAT(text, Not(HasSubstr("Segredo")));
  // One line per rejected key: two bad keys give two lines on the first read, and the second read
  // of the same text must add none. Without the once-per-text rule the count would be 4.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(SettingsTest, SavingKeepsUnreadableValuesTheEditLeftAlone) {
  setDocument(R"({"kds_late_minutes":"quinze","timezone":"Mars/Olympus","orders_max_items":40,"mystery":{"a":[1]}})");
  // The edit receives 10 minutes and America/Sao_Paulo in place of the two unreadable values.
  // Writing these back would destroy what was stored, so a field the edit leaves alone must keep
  // its raw value, and a key the record does not know ("mystery") must survive as well.
  store.establishments.UpdateSettings(est, [](store::Settings& s) { s.WaitlistEnabled = true; });
  EXPECT_EQ(stored("kds_late_minutes"), "quinze|text");
  EXPECT_EQ(stored("timezone"), "Mars/Olympus|text");
  EXPECT_EQ(stored("orders_max_items"), "40|integer");
  EXPECT_EQ(stored("mystery"), R"({"a":[1]}|object)");
  EXPECT_EQ(stored("waitlist_enabled"), "1|true");

  // A form that sets the field replaces the unreadable value.
  store.establishments.UpdateSettings(est, [](store::Settings& s) {
    s.KDSLateMinutes = 15;
    s.Timezone = "America/Recife";
  });
  EXPECT_EQ(stored("kds_late_minutes"), "15|integer");
  EXPECT_EQ(stored("timezone"), "America/Recife|text");
  EXPECT_EQ(store.establishments.Settings(est).KDSLateMinutes, 15);
}

TEST_F(SettingsTest, InvalidDocumentReadsEmptyAndTheNextSaveRepairsIt) {
  LogCapture log;
  // The text ends in a comma with no closing brace, so it is not JSON at all, although a readable
  // 40 stands inside it.
  const std::string invalid = R"({"orders_max_items": 40, "wifi_password": "senha-secreta",)";
  setDocument(invalid);
  const store::Settings s = store.establishments.Settings(est);
  EXPECT_EQ(s.OrdersMaxItems, 30);
  EXPECT_EQ(s.HistoryMonths, 24);  // the columns are still read

  store.establishments.UpdateSettings(est, [](store::Settings& r) { r.OrdersEnabled = true; });
  EXPECT_EQ(scalar("SELECT json_valid(settings_json) FROM establishments WHERE id = " + std::to_string(est)), 1);
  EXPECT_EQ(stored("orders_enabled"), "1|true");
  // Nothing is salvaged from a broken text: the save starts from an empty document, so the default
  // 30 is written and the 40 is gone.
  EXPECT_EQ(stored("orders_max_items"), "30|integer");

  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("length=" + std::to_string(invalid.size())));
  EXPECT_THAT(text, Not(HasSubstr("senha")));

  // None of these is a JSON object, whether it parses (null, an array, a string) or not (the empty
  // text). Each must read as defaults and must not block the next save; every round plants its own
  // text over the document saved by the round before.
  for (const char* doc : {"null", "[1,2]", "\"texto\"", ""}) {
    setDocument(doc);
    EXPECT_EQ(store.establishments.Settings(est).OrdersMaxItems, 30) << doc;
    store.establishments.UpdateSettings(est, [](store::Settings& r) { r.OrdersMaxItems = 12; });
    EXPECT_EQ(stored("orders_max_items"), "12|integer") << doc;
  }
}

TEST_F(SettingsTest, SaveNormalisesAndFillsZeroBaseFields) {
  store.establishments.UpdateSettings(est, [](store::Settings& s) {
    // Three outcomes meet in one save. 3500 is cut to the upper bound 3000; a zero or empty base
    // field counts as unset and takes its default (0 minutes becomes 10, 0 metres becomes 100, an
    // empty presence mode becomes "basic"); and -5 is stored as it is, because it is not zero.
    s.ServicePercentBP = 3500;
    s.KDSLateMinutes = 0;
    s.KDSCriticalMinutes = -5;
    s.PresenceMode = "";
    s.GeoRadiusM = 0;
  });
  EXPECT_EQ(stored("service_percent_bp"), "3000|integer");
  EXPECT_EQ(stored("kds_late_minutes"), "10|integer");
  EXPECT_EQ(stored("kds_critical_minutes"), "-5|integer");
  EXPECT_EQ(stored("geo_radius_m"), "100|integer");
  const store::Settings s = store.establishments.Settings(est);
  EXPECT_EQ(s.ServicePercentBP, 3000);
  EXPECT_EQ(s.PresenceMode, "basic");

  // Values stored out of bounds by others are returned as stored.
  setDocument(R"({"service_percent_bp":3500})");
  EXPECT_EQ(store.establishments.Settings(est).ServicePercentBP, 3500);
}

TEST_F(SettingsTest, DocumentKeepsUnknownKeysSortedKeysAndEscapes) {
  setDocument(R"({"zzz_future":[1,"a"],"AAA":true,"tv_opened_at":"2025-01-02T03:04:05.000Z"})");
  store.establishments.UpdateSettings(est, [](store::Settings& s) {
    s.ClosedMessage = "<b>Fechado</b> & até logo";
    // A save must drop this value: the stored time stays as it was, so no settings edit can
    // overwrite it.
    s.TVOpenedAt = "ignored";
    // The id 0 marks a district that has no id yet. The save hands out 1, which the stored text
    // and the record read back both show.
    s.WebOrdersDistricts = {{0, "Centro", 500, 20}};
  });
  const std::string doc = document();
  EXPECT_THAT(doc, HasSubstr(R"("zzz_future":[1,"a"])"));
  EXPECT_THAT(doc, HasSubstr(R"("AAA":true)"));
  EXPECT_THAT(doc, HasSubstr(R"("tv_opened_at":"2025-01-02T03:04:05.000Z")"));
  // Only the angle brackets and the ampersand turn into escapes here; the slash and the accented
  // letter stay as they are. The JSON parser undoes the escapes, so the read further down returns
  // the message as typed.
  EXPECT_THAT(doc, HasSubstr(R"("closed_message":"\u003cb\u003eFechado\u003c/b\u003e \u0026 até logo")"));
  EXPECT_THAT(doc, HasSubstr(R"("web_orders_districts":[{"feeCents":500,"id":1,"minutes":20,"name":"Centro"}])"));
  // Keys in ascending byte order.
  const std::string keys = text("SELECT group_concat(key, ',') FROM json_each((SELECT settings_json FROM "
                                "establishments WHERE id = " + std::to_string(est) + "))");
  std::vector<std::string> list;
  // For the last key `find` returns npos, which `min` turns into the text length; `start` then
  // becomes length + 1 and ends the loop. With "AAA,b" the pieces are 0 to 3 and 4 to 5, and the
  // next start, 6, is past the length 5.
  for (std::size_t start = 0; start <= keys.size();) {
    std::size_t end = std::min(keys.find(',', start), keys.size());
    list.push_back(keys.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << keys;
  // Capital letters come before small ones in byte order, so an unknown key can stand first. This
  // shows that kept keys are sorted in with the known ones and not appended.
  EXPECT_EQ(list.front(), "AAA");

  const store::Settings s = store.establishments.Settings(est);
  EXPECT_EQ(s.ClosedMessage, "<b>Fechado</b> & até logo");
  EXPECT_EQ(s.TVOpenedAt, "2025-01-02T03:04:05.000Z");
  ASSERT_EQ(s.WebOrdersDistricts.size(), 1u);
  EXPECT_EQ(s.WebOrdersDistricts[0], (store::WebOrderDistrict{1, "Centro", 500, 20}));

  // Without tv_opened_at stored, a save does not add it.
  setDocument("{}");
  store.establishments.UpdateSettings(est, [](store::Settings& s) { s.TVOpenedAt = "x"; });
  EXPECT_EQ(stored("tv_opened_at"), "|absent");
}

TEST_F(SettingsTest, CustomerAccountsKeyIsStoredOnlyWhileOn) {
  store.establishments.UpdateSettings(est, [](store::Settings& s) { s.CustomerAccountsEnabled = true; });
  EXPECT_EQ(stored("customer_accounts_enabled"), "1|true");
  store.establishments.UpdateSettings(est, [](store::Settings& s) { s.CustomerAccountsEnabled = false; });
  // Switching off removes the key instead of storing false. An absent key reads as the default,
  // which is false, so the meaning is the same.
  EXPECT_EQ(stored("customer_accounts_enabled"), "|absent");
  EXPECT_FALSE(store.establishments.Settings(est).CustomerAccountsEnabled);
}

TEST_F(SettingsTest, MirroredColumnsAndOpeningHours) {
  store.establishments.UpdateSettings(est, [](store::Settings& s) {
    s.DayStartHour = 5;
    // Zero is a real value for this field: the column must hold 0 afterwards, not the default of
    // 120, unlike the zero late minutes of the kitchen display.
    s.AutoCloseMinutes = 0;
    s.LateMinutes = 4;
    s.CriticalMinutes = 9;
    s.HistoryMonths = 6;
    s.PresenceMode = "wifi";
    s.OpeningHours[1] = {1, "11:00", "15:00", false};
    s.OpeningHours[0].Closed = true;
  });
  EXPECT_EQ(columns(), "5|0|4|9|6|wifi");
  EXPECT_EQ(stored("day_start_hour"), "5|integer");  // the document carries the mirrored keys too
  EXPECT_THAT(hours(), HasSubstr("000:0023:591;111:0015:000;200:0023:590"));

  // The column wins over the document.
  setDocument(R"({"presence_mode":"strict","day_start_hour":9})");
  // The planted document says "strict" and 9 while the columns still hold "wifi" and 5 from the
  // save above, so the two sources disagree and the columns must win.
  const store::Settings s = store.establishments.Settings(est);
  EXPECT_EQ(s.PresenceMode, "wifi");
  EXPECT_EQ(s.DayStartHour, 5);
  EXPECT_EQ(s.OpeningHours[1], (store::OpeningHour{1, "11:00", "15:00", false}));

  // An empty list changes no row.
  const std::string before = hours();
  // An empty list means that the hours were not part of the edit; it must not be taken as an order
  // to delete the seven rows.
  store.establishments.UpdateSettings(est, [](store::Settings& r) { r.OpeningHours.clear(); });
  EXPECT_EQ(hours(), before);
}

TEST_F(SettingsTest, FailedSaveStoresNothing) {
  setDocument(R"({"orders_max_items":40})");
  // The three places a save writes to are recorded first, so that after each failure a partial
  // write in any of them shows up.
  const std::string doc = document(), cols = columns(), hrs = hours();
  auto unchanged = [&] {
    EXPECT_EQ(document(), doc);
    EXPECT_EQ(columns(), cols);
    EXPECT_EQ(hours(), hrs);
  };

  EXPECT_THROW(store.establishments.UpdateSettings(est,
                                                   [](store::Settings& s) {
                                                     s.OpeningHours[2].Closed = true;
                                                     // The closed day set just before is a valid change,
                                                     // but the database refuses this mode. The valid half
                                                     // must not land without the other.
                                                     s.PresenceMode = "gps";
                                                   }),
               DatabaseError);
  unchanged();
  try {
    store.establishments.UpdateSettings(est, [](store::Settings& s) {
      s.OpeningHours[2].Closed = true;
      // Hour 24 is refused as well; this time the message is checked, which must start with the
      // step words of the save.
      s.DayStartHour = 24;
    });
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("update settings: "));
  }
  unchanged();
  // A type local to this test, which no store code can know. Catching exactly this type proves
  // that an exception from the edit reaches the caller unwrapped, after the save has been given
  // up.
  struct Refused {};
  EXPECT_THROW(store.establishments.UpdateSettings(est,
                                                   [](store::Settings& s) {
                                                     s.OrdersMaxItems = 1;
                                                     throw Refused{};
                                                   }),
               Refused);
  unchanged();

  try {
    store.establishments.UpdateSettings(404, [](store::Settings&) {});
    FAIL();
  } catch (const NotFound& e) {
    // The step words differ by path: a save of a missing establishment fails at "find settings", a
    // plain read at "find establishment".
    EXPECT_STREQ(e.what(), "find settings: no rows in result set");
  }
  try {
    store.establishments.Settings(404);
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "find establishment: no rows in result set");
  }
}

TEST_F(SettingsTest, ConcurrentSavesOfTwoSectionsBothLand) {
  constexpr int kRounds = 25;
  // Each thread plays one settings form: a field of its own plus one shared counter. If a save
  // read the record outside its write transaction, two threads could start from the same count and
  // one increment would vanish. An exception leaving this function would end the whole process, so
  // a save must also wait for the other writer and not fail.
  auto run = [&](bool bills) {
    for (int i = 0; i < kRounds; ++i) {
      store.establishments.UpdateSettings(est, [&](store::Settings& s) {
        ++s.OrdersMaxItems;  // both forms touch this one: no increment may be lost
        if (bills) {
          s.CouvertCents += 10;
        } else {
          s.WaitlistMinutesPerGroup += 1;
        }
      });
    }
  };
  std::thread a(run, true), b(run, false);
  // Both threads use `run` and the store by reference, so they have to finish before the result is
  // read and the fixture goes away.
  a.join();
  b.join();
  const store::Settings s = store.establishments.Settings(est);
  // 25 rounds in each of two threads raise the default 30 to 80; the fields with a single writer
  // start at 0 and reach 250 and 25.
  EXPECT_EQ(s.OrdersMaxItems, 30 + 2 * kRounds);
  EXPECT_EQ(s.CouvertCents, 10 * kRounds);
  EXPECT_EQ(s.WaitlistMinutesPerGroup, kRounds);
}

}  // namespace
}  // namespace corvanel::store::sqlite
