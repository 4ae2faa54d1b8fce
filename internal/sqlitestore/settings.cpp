// The settings document: reading it with every section's defaults, and saving
// a change to it as one read-modify-write.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/settings_document.h"

namespace corvanel::store::sqlite {

namespace {

// What a save needs besides the record: the stored object and the keys of it
// that could not be read.
struct Loaded {
  store::Settings settings;
  nlohmann::json stored;
  std::set<std::string> rejected;
};

// The records of the documents last read, one per establishment. A
// document's text alone decides its record (the defaults with its valid
// keys applied), and the settings are read on every guest page, where
// decoding the JSON was most of the read: a text seen before is not decoded
// again. Thread-safe; bounded by the number of establishments it holds.
class decodedDocuments {
 public:
  // Fills `into` (a record with defaults) from `text`.
  void Decode(std::int64_t id, std::string_view text, store::Settings& into) {
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(id); it != kept_.end() && it->second.first == text) {
        into = *it->second.second;
        return;
      }
    }
    decodeSettingsText(text, id, into);
    auto record = std::make_shared<const store::Settings>(into);
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_[id] = {std::string(text), std::move(record)};
  }

 private:
  static constexpr std::size_t kMaxKept = 256;
  std::mutex mu_;
  std::unordered_map<std::int64_t, std::pair<std::string, std::shared_ptr<const store::Settings>>> kept_;
};

decodedDocuments& decoded() {
  static decodedDocuments documents;
  return documents;
}

// Reads the establishment's settings on `conn`: defaults, the document's
// valid keys, the mirrored columns and the opening hours. A missing
// establishment is NotFound under `findStep`. Without `forSave` the stored
// object and the rejected keys are left empty and a document read before is
// not decoded again.
Loaded loadSettings(db::Conn& conn, std::int64_t id, std::string_view findStep, bool forSave = true) {
  Loaded out{store::DefaultSettings(), nlohmann::json::object(), {}};
  store::Settings& s = out.settings;
  withStep(findStep, [&] {
    auto st = conn.Prepare(
        "SELECT settings_json, day_start_hour, auto_close_minutes, late_minutes, critical_minutes, "
        "history_months, presence_mode FROM establishments WHERE id = ?");
    st->bind(1, id);
    if (!st->executeStep()) throw NotFound();
    const std::string text = st->getColumn(0).getString();
    if (forSave) {
      decodeSettingsText(text, id, s, &out.stored, &out.rejected);
    } else {
      decoded().Decode(id, text, s);
    }
    // The columns win over the document's copies of these keys.
    s.DayStartHour = st->getColumn(1).getInt64();
    s.AutoCloseMinutes = st->getColumn(2).getInt64();
    s.LateMinutes = st->getColumn(3).getInt64();
    s.CriticalMinutes = st->getColumn(4).getInt64();
    s.HistoryMonths = st->getColumn(5).getInt64();
    s.PresenceMode = st->getColumn(6).getString();
  });
  withStep("list opening hours", [&] {
    auto st = conn.Prepare(
        "SELECT weekday, COALESCE(opens, ''), COALESCE(closes, ''), COALESCE(closed, 0) FROM opening_hours "
        "WHERE establishment_id = ? ORDER BY weekday");
    st->bind(1, id);
    while (st->executeStep()) {
      s.OpeningHours.push_back(store::OpeningHour{st->getColumn(0).getInt64(), st->getColumn(1).getString(),
                                                  st->getColumn(2).getString(), st->getColumn(3).getInt() != 0});
    }
  });
  return out;
}

// Zero values of these base fields are saved as their defaults; negative
// values stay.
void fillZeroDefaults(store::Settings& s) {
  auto fill = [](std::int64_t& v, std::int64_t def) {
    if (v == 0) v = def;
  };
  fill(s.KDSLateMinutes, 10);
  fill(s.KDSCriticalMinutes, 20);
  fill(s.OrdersExpireHours, 6);
  fill(s.OrdersMaxOpenPerTable, 5);
  fill(s.OrdersMaxItems, 30);
  if (s.PresenceMode.empty()) s.PresenceMode = "basic";
  fill(s.ClientSessionMinutes, 720);
  fill(s.ReturnSeconds, 10);
  fill(s.GeoRadiusM, 100);
}

}  // namespace

store::Settings EstablishmentArea::Settings(std::int64_t establishmentID) {
  StoreConn conn = ctx_.Read();
  return loadSettings(conn, establishmentID, "find establishment", false).settings;
}

void EstablishmentArea::UpdateSettings(std::int64_t establishmentID, const SettingsEdit& edit) {
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  withStep("begin settings", [&] { tx.emplace(conn); });

  // Read inside the transaction, so that a concurrent save of another form
  // is neither lost nor overwritten.
  Loaded current = loadSettings(conn, establishmentID, "find settings");
  store::Settings next = current.settings;
  edit(next);
  fillZeroDefaults(next);
  store::NormalizeSettings(next);

  const nlohmann::json before = encodeSettings(current.settings);
  const nlohmann::json after = encodeSettings(next);
  nlohmann::json& merged = current.stored;
  for (const auto& [key, value] : after.items()) {
    if (key == "tv_opened_at") continue;  // written only by the TV's first opening
    // A stored value that could not be read was shown as its default; unless
    // the edit changed that field, the stored value stays for a later fix.
    if (current.rejected.count(key) && before.at(key) == value) continue;
    merged[key] = value;
  }
  if (!next.CustomerAccountsEnabled) merged.erase("customer_accounts_enabled");

  try {
    for (const auto& h : next.OpeningHours) {
      auto st = conn.Prepare(
          "UPDATE opening_hours SET opens = ?, closes = ?, closed = ? WHERE establishment_id = ? AND weekday = ?");
      st->bind(1, h.Opens);
      st->bind(2, h.Closes);
      st->bind(3, h.Closed ? 1 : 0);
      st->bind(4, establishmentID);
      st->bind(5, h.Weekday);
      st->exec();
    }
    auto st = conn.Prepare("UPDATE establishments SET presence_mode = ? WHERE id = ?");
    st->bind(1, next.PresenceMode);
    st->bind(2, establishmentID);
    st->exec();
  } catch (...) {
    passError();
  }

  withStep("update settings", [&] {
    auto st = conn.Prepare(
        "UPDATE establishments SET settings_json = ?, day_start_hour = ?, auto_close_minutes = ?, "
        "late_minutes = ?, critical_minutes = ?, history_months = ? WHERE id = ?");
    st->bind(1, writeSettingsObject(merged));
    st->bind(2, next.DayStartHour);
    st->bind(3, next.AutoCloseMinutes);
    st->bind(4, next.LateMinutes);
    st->bind(5, next.CriticalMinutes);
    st->bind(6, next.HistoryMonths);
    st->bind(7, establishmentID);
    st->exec();
  });
  withStep("commit settings", [&] { tx->Commit(); });
}

}  // namespace corvanel::store::sqlite
