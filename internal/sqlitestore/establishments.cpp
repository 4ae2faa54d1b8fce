// Establishments: reading and creating the tenant.

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/columns.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

namespace {

// The columns every establishment read selects, null texts read as ''.
#define ESTABLISHMENT_COLUMNS                                                               \
  "SELECT id, name, slug, settings_json, created_at, tv_token, COALESCE(brand_color, ''), " \
  "COALESCE(logo_path, ''), COALESCE(cover_path, ''), COALESCE(welcome_title, ''), "        \
  "COALESCE(welcome_subtitle, ''), tv_token_rotated_at, cover_preset, logo_preset, kds_token FROM establishments "

// Reads one establishment with `select`, whose single parameter `bind` sets.
template <class Bind>
store::Establishment readEstablishment(Context& ctx, const char* select, Bind bind) {
  store::Establishment e;
  // The two times leave the step as text and are parsed after it, so an unreadable one is not
  // reported as a failed "find establishment".
  std::string created, rotated;
  withStep("find establishment", [&] {
    StoreConn conn = ctx.Read();
    auto st = conn.Prepare(select);
    bind(*st);
    // Thrown inside the step, so the message gets its prefix: "find establishment: no rows in
    // result set".
    if (!st->executeStep()) throw NotFound();
    // The indexes follow the order of ESTABLISHMENT_COLUMNS; a column added anywhere but at its
    // end shifts the reads after it.
    e.ID = st->getColumn(0).getInt64();
    e.Name = st->getColumn(1).getString();
    e.Slug = st->getColumn(2).getString();
    e.SettingsJSON = st->getColumn(3).getString();
    created = st->getColumn(4).getString();
    // The tokens stay optional, so a missing token is told apart from an empty text.
    e.TVToken = optionalText(st->getColumn(5));
    e.Branding.Color = st->getColumn(6).getString();
    e.Branding.LogoPath = st->getColumn(7).getString();
    e.Branding.CoverPath = st->getColumn(8).getString();
    e.Branding.WelcomeTitle = st->getColumn(9).getString();
    e.Branding.WelcomeSubtitle = st->getColumn(10).getString();
    rotated = st->getColumn(11).getString();
    e.Branding.CoverPreset = st->getColumn(12).getString();
    e.Branding.LogoPreset = st->getColumn(13).getString();
    e.KDSToken = optionalText(st->getColumn(14));
  });
  // A token that was never rotated gives Time{} here, while an unreadable creation time below
  // throws.
  e.TVTokenRotatedAt = parseTimeOrZero(rotated);
  e.CreatedAt = withStep("parse establishment creation time", [&] { return parseTime(created); });
  return e;
}

}  // namespace

store::Establishment EstablishmentArea::Establishment(std::int64_t id) {
  return readEstablishment(ctx_, ESTABLISHMENT_COLUMNS "WHERE id = ?",
                           [&](SQLite::Statement& st) { st.bind(1, id); });
}

// Throws NotFound when no row has the slug, as the read by id does.
store::Establishment EstablishmentArea::EstablishmentBySlug(std::string_view slug) {
  return readEstablishment(ctx_, ESTABLISHMENT_COLUMNS "WHERE slug = ?",
                           [&](SQLite::Statement& st) { st.bind(1, std::string(slug)); });
}

// Inserts the row and its buttons in one transaction, then reads the establishment back, so the
// result carries what the schema filled in, such as the settings and the creation time.
store::Establishment EstablishmentArea::CreateEstablishment(std::string_view name, std::string_view slug) {
  std::int64_t id = 0;
  try {
    id = ctx_.Transaction([&](db::Conn& conn) {
      std::int64_t created = withStep("create establishment", [&] {
        auto st = conn.Prepare("INSERT INTO establishments (name, slug) VALUES (?, ?)");
        st->bind(1, std::string(name));
        st->bind(2, std::string(slug));
        st->exec();
        // Read before the buttons are inserted, since their insert would change the connection's
        // last row id.
        return conn->getLastInsertRowid();
      });
      // The two built-in call buttons of every establishment.
      auto buttons = conn.Prepare(
          "INSERT INTO call_buttons (establishment_id, kind, label, subtitle, icon, sort_order) VALUES "
          "(?1, 'waiter', 'Chamar garçom', 'Um atendente vem até você', 'bell', 0), "
          "(?1, 'bill', 'Pedir a conta', 'Pagamento na mesa', 'credit-card', 1)");
      // Both rows name ?1, so one bind serves them.
      buttons->bind(1, created);
      buttons->exec();
      return created;
    });
  } catch (...) {
    passError();
  }
  // Establishment does its own read through ctx_, so it runs after the transaction has returned.
  return Establishment(id);
}

// Takes the lowest id. An empty table is an ordinary answer here, nullopt, and not NotFound.
std::optional<std::pair<std::int64_t, std::string>> EstablishmentArea::FirstEstablishment() {
  StoreConn conn = ctx_.Read();
  auto st = conn.Prepare("SELECT id, name FROM establishments ORDER BY id LIMIT 1");
  if (!st->executeStep()) return std::nullopt;
  return std::pair{st->getColumn(0).getInt64(), st->getColumn(1).getString()};
}

}  // namespace corvanel::store::sqlite
