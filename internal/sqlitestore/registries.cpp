// The establishment's registries: identity and branding, sectors, call
// buttons and authorised networks.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "db/db.h"
#include "netutil/ip.h"
#include "netutil/text.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"
#include "sqlitestore/menu_write.h"
#include "store/checks.h"
#include "store/registries.h"

namespace corvanel::store::sqlite {

namespace {

// Stores what one establishment configures about itself, with input rules checked before a write
// so that a refused value never reaches a statement. Single-statement writes go through updateRow
// or menuWrite, and rows below the establishment are matched by their own id together with the
// establishment's, so a row owned by another one ends in NotFound. Reordering and UpdateIdentity
// read first and write what they derived, so each keeps both steps inside one transaction. Lists
// are returned in display order, which is also the order that moving a row works on.
constexpr const char* kInvalidColor = "Cor inválida.";
constexpr const char* kTooLong = "Mensagem muito longa.";
constexpr const char* kInvalidDirection = "Direção inválida.";
constexpr const char* kInvalidButton = "Botão inválido.";
constexpr const char* kInvalidNetwork = "Rede inválida.";

// One statement on the writer connection, outside a transaction: a failing
// statement is "update row", no changed row NotFound.
template <class Bind>
void updateRow(Context& ctx, const char* sql, Bind bind) {
  // The connection is declared before the statement, so the statement is destroyed first and never
  // outlives the connection it was prepared on.
  StoreConn conn = ctx.Write();
  // Only preparing and binding happen here; the statement comes back not yet run, and affected
  // below runs it and checks that a row changed.
  db::Stmt st = withStep("update row", [&] {
    db::Stmt s = conn.Prepare(sql);
    bind(*s);
    return s;
  });
  affected(*st);
}

// Moves one row of an ordered list one place and renumbers the whole list
// from 0, in one transaction. `listSQL` selects the ids in display order
// (parameter: the establishment); `updateSQL` sets sort_order (parameters:
// order, id, establishment).
void movePhase6(Context& ctx, const char* listSQL, const char* updateSQL, std::int64_t est, std::int64_t id,
                int direction) {
  // Checked before the transaction opens, so a refused direction reads and writes nothing.
  if (direction != -1 && direction != 1) throw RegistryError(kInvalidDirection);
  try {
    ctx.Transaction([&](db::Conn& conn) {
      std::vector<std::int64_t> ids;
      {
        // The inner braces end this SELECT before the updates begin, so no cursor stays open on
        // the rows being renumbered.
        db::Stmt st = conn.Prepare(listSQL);
        st->bind(1, est);
        while (st->executeStep()) ids.push_back(st->getColumn(0).getInt64());
      }
      // An id that is unknown, or owned by another establishment, is not in the list and throws
      // before the first update.
      auto at = std::find(ids.begin(), ids.end(), id);
      if (at == ids.end()) throw NotFound();
      const auto pos = static_cast<std::ptrdiff_t>(at - ids.begin());
      // Signed arithmetic matters here: moving the first row up gives 0 - 1 = -1, which an
      // unsigned index would wrap to a huge number.
      const std::ptrdiff_t to = pos + direction;
      // With ids 7, 9, 4, moving 9 by -1 gives 9, 7, 4, stored as 0, 1, 2. At either end there is
      // no neighbour to swap with, so the order stays and the rows are only renumbered.
      if (to >= 0 && to < static_cast<std::ptrdiff_t>(ids.size())) std::swap(ids[pos], ids[to]);
      db::Stmt st = conn.Prepare(updateSQL);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // The statement is reused for each row, and SQLite refuses new bindings on a statement
        // that has been stepped and not reset.
        st->reset();
        st->bind(1, static_cast<std::int64_t>(i));
        st->bind(2, ids[i]);
        st->bind(3, est);
        st->exec();
      }
    });
  } catch (...) {
    // passError takes no argument, so it has to be called inside the handler, while the exception
    // is still the current one. A NotFound thrown in the transaction reaches the caller as
    // NotFound.
    passError();
  }
}

// ---- Call buttons ----

// The columns scanButton reads, in its order; null texts and flags read as
// empty or 0.
#define BUTTON_COLUMNS                                                                                    \
  "SELECT id, establishment_id, url, kind, label, subtitle, icon, COALESCE(color, ''), "                  \
  "COALESCE(requires_presence, 0), COALESCE(active, 0), COALESCE(sort_order, 0), COALESCE(created_at, '') " \
  "FROM call_buttons "

// Display order of buttons: every non-custom one first, then sort order, id.
#define BUTTON_ORDER " ORDER BY kind = 'custom', sort_order, id"

// Reads by position from the current row, so the caller must have stepped onto one, and a change
// to BUTTON_COLUMNS must be matched by these indices.
CallButton scanButton(SQLite::Statement& st) {
  CallButton b;
  b.ID = st.getColumn(0).getInt64();
  b.EstablishmentID = st.getColumn(1).getInt64();
  b.URL = st.getColumn(2).getString();
  b.Kind = st.getColumn(3).getString();
  b.Label = st.getColumn(4).getString();
  b.Subtitle = st.getColumn(5).getString();
  b.Icon = st.getColumn(6).getString();
  b.Color = st.getColumn(7).getString();
  b.RequiresPresence = st.getColumn(8).getInt64() != 0;
  b.Active = st.getColumn(9).getInt64() != 0;
  b.SortOrder = st.getColumn(10).getInt64();
  // A null created_at arrives here as empty text, through the COALESCE in BUTTON_COLUMNS.
  b.CreatedAt = parseTimeOrZero(st.getColumn(11).getString());
  return b;
}

// The rules every stored button keeps, in this order: kind, link URL, label
// not blank, label and subtitle lengths, icon, colour.
bool validButton(const CallButton& b) {
  if (!ValidButtonKind(b.Kind)) return false;
  // Other kinds skip the URL rule because fitButtonKind empties theirs before the write.
  if (b.Kind == "link" && !ValidButtonURL(b.URL)) return false;
  // The trim serves this test only; a label with spaces around it is stored as given.
  if (netutil::TrimSpace(b.Label).empty()) return false;
  // The limits count code points, not bytes, so a label of 40 accented letters still fits.
  if (netutil::RuneCount(b.Label) > 40 || netutil::RuneCount(b.Subtitle) > 80) return false;
  if (!ValidIcon(b.Icon)) return false;
  return ValidColor(b.Color);
}

// The kind-dependent fields: only call kinds require presence, only link
// buttons keep a URL.
void fitButtonKind(CallButton& b) {
  // Changes the button in place, so after CreateButton the caller's own record shows what was
  // dropped.
  if (!CallKind(b.Kind)) b.RequiresPresence = false;
  // A link button changed to another kind therefore loses its stored URL with the same update.
  if (b.Kind != "link") b.URL.clear();
}

// The canonical network of an address or CIDR text, or nothing.
std::optional<std::string> canonicalNetwork(std::string_view address) {
  std::string text(netutil::TrimSpace(address));
  if (auto ip = netutil::IP::Parse(text)) text = ip->String() + (ip->Is4() ? "/32" : "/128");
  try {
    return netutil::ParseCIDR(text).String();
  } catch (const netutil::ParseError&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- Identity ----

void EstablishmentArea::UpdateBranding(std::int64_t establishmentID, const Branding& b) {
  // The colour is the one field checked here; the paths and welcome texts are written as given.
  if (!ValidColor(b.Color)) throw RegistryError(kInvalidColor);
  // Both image paths are written every time, so an empty one clears the stored path. The presets
  // are not in the statement and keep their values.
  updateRow(ctx_,
            "UPDATE establishments SET brand_color = ?, logo_path = ?, cover_path = ?, welcome_title = ?, "
            "welcome_subtitle = ? WHERE id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, b.Color);
              st.bind(2, b.LogoPath);
              st.bind(3, b.CoverPath);
              st.bind(4, b.WelcomeTitle);
              st.bind(5, b.WelcomeSubtitle);
              st.bind(6, establishmentID);
            });
}

void EstablishmentArea::UpdateEstablishmentName(std::int64_t establishmentID, std::string_view name) {
  updateRow(ctx_, "UPDATE establishments SET name = ? WHERE id = ?", [&](SQLite::Statement& st) {
    // Binding a std::string makes SQLite keep its own copy, so this temporary may end before
    // updateRow runs the statement.
    st.bind(1, std::string(name));
    st.bind(2, establishmentID);
  });
}

// Returns the image paths the record no longer names. A failure throws instead of returning, so
// the caller gets no list and has no reason to delete files that are still in use.
std::vector<std::string> EstablishmentArea::UpdateIdentity(std::int64_t establishmentID, std::string_view name,
                                               const Branding& b, bool logoReplaced, bool coverReplaced) {
  // An empty preset means none and skips the check. A preset is valid for its own kind only, so a
  // logo preset given as the cover is refused, with the same message as a bad colour.
  if (!ValidColor(b.Color) || (!b.CoverPreset.empty() && !ValidPreset(PresetKind::Cover, b.CoverPreset)) ||
      (!b.LogoPreset.empty() && !ValidPreset(PresetKind::Logo, b.LogoPreset))) {
    throw RegistryError(kInvalidColor);
  }
  try {
    return ctx_.Transaction([&](db::Conn& conn) {
      std::string logo, cover;
      // The old paths are read in the same transaction as the update, so the paths reported as
      // replaced are the ones this update overwrites.
      withStep("read identity", [&] {
        db::Stmt st = conn.Prepare(
            "SELECT COALESCE(logo_path, ''), COALESCE(cover_path, '') FROM establishments WHERE id = ?");
        st->bind(1, establishmentID);
        if (!st->executeStep()) throw NotFound();
        logo = st->getColumn(0).getString();
        cover = st->getColumn(1).getString();
      });
      std::vector<std::string> replaced;
      // A replaced image takes the record's path (empty clears it); the old
      // file is the caller's to delete unless it is the same path.
      auto take = [&](bool flag, const std::string& next, std::string& stored) {
        // Without the flag the stored path stays in its local and is written back unchanged,
        // whatever the record holds.
        if (!flag) return;
        // With logo1.png stored and an empty next path, logo1.png is reported and the record is
        // cleared. An equal path is left out, or the caller would delete the file still in use.
        if (!stored.empty() && stored != next) replaced.push_back(stored);
        stored = next;
      };
      take(logoReplaced, b.LogoPath, logo);
      take(coverReplaced, b.CoverPath, cover);
      // The welcome texts are not in this statement, so an identity change leaves them alone.
      db::Stmt st = conn.Prepare(
          "UPDATE establishments SET name = ?, brand_color = ?, logo_path = ?, cover_path = ?, cover_preset = ?, "
          "logo_preset = ? WHERE id = ?");
      st->bind(1, std::string(name));
      st->bind(2, b.Color);
      // Binds the paths settled by take, not those in b, which count only when their flag is set.
      st->bind(3, logo);
      st->bind(4, cover);
      st->bind(5, b.CoverPreset);
      st->bind(6, b.LogoPreset);
      st->bind(7, establishmentID);
      affected(*st);
      return replaced;
    });
  } catch (...) {
    passError();
  }
}

void EstablishmentArea::UpdateWelcome(std::int64_t establishmentID, std::string_view title, std::string_view subtitle) {
  // Counted in code points, and both limits are inclusive: 60 and 180 pass, 61 and 181 are
  // refused.
  if (netutil::RuneCount(title) > 60 || netutil::RuneCount(subtitle) > 180) throw RegistryError(kTooLong);
  menuWrite(ctx_, "UPDATE establishments SET welcome_title = ?, welcome_subtitle = ? WHERE id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, std::string(title));
              st.bind(2, std::string(subtitle));
              st.bind(3, establishmentID);
            });
}

// ---- Sectors ----

std::vector<Sector> EstablishmentArea::Sectors(std::int64_t establishmentID) {
  std::vector<Sector> out;
  // The raw stamps are kept aside, one for each sector, so a stamp that does not parse is reported
  // as its own step and not as a failed listing.
  std::vector<std::string> created;
  withStep("list sectors", [&] {
    StoreConn conn = ctx_.Read();
    // Sectors with the same sort_order fall back to id, so the order is stable.
    db::Stmt st = conn.Prepare(
        "SELECT id, establishment_id, name, sort_order, created_at FROM sectors WHERE establishment_id = ? "
        "ORDER BY sort_order, id");
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      out.push_back(Sector{.ID = st->getColumn(0).getInt64(),
                           .EstablishmentID = st->getColumn(1).getInt64(),
                           .Name = st->getColumn(2).getString(),
                           .SortOrder = st->getColumn(3).getInt64()});
      created.push_back(st->getColumn(4).getString());
    }
  });
  withStep("parse sector creation time", [&] {
    // Both vectors grew once per row, so index i names the same sector in each.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].CreatedAt = parseTime(created[i]);
  });
  return out;
}

Sector EstablishmentArea::CreateSector(std::int64_t establishmentID, std::string_view name) {
  Sector s{.EstablishmentID = establishmentID, .Name = std::string(name)};
  // The record as stored: its id, its place after the others and its stamp.
  std::string created;
  withStep("create sector", [&] {
    StoreConn conn = ctx_.Write();
    // The next place is computed inside the INSERT: the first sector gets 0 + 1 = 1, and after a
    // move has renumbered two sectors to 0 and 1 the next gets 2. created_at is not inserted, so
    // the schema fills it and RETURNING brings it back.
    db::Stmt st = conn.Prepare(
        "INSERT INTO sectors (establishment_id, name, sort_order) VALUES (?1, ?2, "
        "(SELECT COALESCE(MAX(sort_order), 0) + 1 FROM sectors WHERE establishment_id = ?1)) "
        "RETURNING id, sort_order, created_at");
    st->bind(1, establishmentID);
    st->bind(2, s.Name);
    // This first step does the insert and stops on the returned row, which must be read before
    // stepping on.
    st->executeStep();
    s.ID = st->getColumn(0).getInt64();
    s.SortOrder = st->getColumn(1).getInt64();
    created = st->getColumn(2).getString();
    // Steps on until the statement is finished; one left standing on its RETURNING row would keep
    // its write open.
    while (st->executeStep()) {
    }
  });
  s.CreatedAt = withStep("parse sector creation time", [&] { return parseTime(created); });
  return s;
}

// Names are unique within an establishment, so renaming to one already taken there throws
// Duplicate.
void EstablishmentArea::RenameSector(std::int64_t establishmentID, std::int64_t sectorID, std::string_view name) {
  menuWrite(ctx_, "UPDATE sectors SET name = ? WHERE id = ? AND establishment_id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, std::string(name));
              st.bind(2, sectorID);
              st.bind(3, establishmentID);
            });
}

void EstablishmentArea::DeleteSector(std::int64_t establishmentID, std::int64_t sectorID) {
  // The schema does the rest: sector_id of tables, invitations and waitlist
  // entries becomes null (and the floor trigger unplaces those tables), the
  // sector's floor plan is deleted.
  menuWrite(ctx_, "DELETE FROM sectors WHERE id = ? AND establishment_id = ?", [&](SQLite::Statement& st) {
    st.bind(1, sectorID);
    st.bind(2, establishmentID);
  });
}

void EstablishmentArea::MoveSector(std::int64_t establishmentID, std::int64_t sectorID, int direction) {
  // The SELECT must use the same order as Sectors, or a move would swap with a row other than the
  // visible neighbour.
  movePhase6(ctx_, "SELECT id FROM sectors WHERE establishment_id = ? ORDER BY sort_order, id",
             "UPDATE sectors SET sort_order = ? WHERE id = ? AND establishment_id = ?", establishmentID, sectorID,
             direction);
}

void EstablishmentArea::SetTableSector(std::int64_t establishmentID, std::int64_t tableID, std::optional<std::int64_t> sectorID) {
  // The sector's owner is checked inside the UPDATE, so a foreign sector matches no row and ends
  // in NotFound, just like an unknown table. A null sector skips that check and takes the table
  // out of its sector.
  updateRow(ctx_,
            "UPDATE tables SET sector_id = ?1 WHERE id = ?2 AND establishment_id = ?3 AND "
            "(?1 IS NULL OR EXISTS (SELECT 1 FROM sectors WHERE id = ?1 AND establishment_id = ?3))",
            [&](SQLite::Statement& st) {
              if (sectorID) {
                st.bind(1, *sectorID);
              } else {
                // Binding an index without a value binds NULL.
                st.bind(1);
              }
              st.bind(2, tableID);
              st.bind(3, establishmentID);
            });
}

// ---- Call buttons ----

std::vector<CallButton> EstablishmentArea::Buttons(std::int64_t establishmentID) {
  return withStep("read button", [&] {
    std::vector<CallButton> out;
    StoreConn conn = ctx_.Read();
    // The macros are string literals that join with the text between them, so the spaces at their
    // edges are needed. Inactive buttons are listed; deleted ones are not.
    db::Stmt st = conn.Prepare(BUTTON_COLUMNS "WHERE establishment_id = ? AND deleted_at IS NULL" BUTTON_ORDER);
    st->bind(1, establishmentID);
    while (st->executeStep()) out.push_back(scanButton(*st));
    return out;
  });
}

CallButton EstablishmentArea::Button(std::int64_t establishmentID, std::int64_t buttonID) {
  return withStep("read button", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(BUTTON_COLUMNS "WHERE id = ? AND establishment_id = ? AND deleted_at IS NULL");
    st->bind(1, buttonID);
    st->bind(2, establishmentID);
    // A deleted button and one of another establishment look the same as an unknown id.
    if (!st->executeStep()) throw NotFound();
    return scanButton(*st);
  });
}

void EstablishmentArea::CreateButton(std::int64_t establishmentID, CallButton& b) {
  // The kind must be settled first, since both the fitting and the rules depend on it.
  if (b.Kind.empty()) b.Kind = "custom";
  fitButtonKind(b);
  if (!validButton(b)) throw RegistryError(kInvalidButton);
  b.ID = withStep("create button", [&] {
    StoreConn conn = ctx_.Write();
    // The maximum runs over all of the establishment's rows, deleted ones included, so a new
    // button never takes a place at or below a deleted one's.
    db::Stmt st = conn.Prepare(
        "INSERT INTO call_buttons (establishment_id, kind, label, subtitle, icon, color, requires_presence, active, "
        "url, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "(SELECT COALESCE(MAX(sort_order), 0) + 1 FROM call_buttons WHERE establishment_id = ?1))");
    st->bind(1, establishmentID);
    st->bind(2, b.Kind);
    st->bind(3, b.Label);
    st->bind(4, b.Subtitle);
    st->bind(5, b.Icon);
    st->bind(6, b.Color);
    st->bind(7, b.RequiresPresence ? 1 : 0);
    st->bind(8, b.Active ? 1 : 0);
    st->bind(9, b.URL);
    st->exec();
    // Read while this call still holds the connection, straight after the insert, so the id is
    // that of the new button.
    return conn->getLastInsertRowid();
  });
  // The caller's record now has its id and owner; SortOrder and CreatedAt are not filled in and
  // have to be read through Button.
  b.EstablishmentID = establishmentID;
}

void EstablishmentArea::UpdateButton(std::int64_t establishmentID, std::int64_t buttonID, const CallButton& in) {
  CallButton b = in;
  // The stored kind is fetched only when none is given, and that lookup already throws NotFound
  // for a missing or deleted button.
  if (b.Kind.empty()) b.Kind = Button(establishmentID, buttonID).Kind;
  fitButtonKind(b);
  if (!validButton(b)) throw RegistryError(kInvalidButton);
  // sort_order is not touched, so editing a button never moves it.
  menuWrite(ctx_,
            "UPDATE call_buttons SET kind = ?, url = ?, label = ?, subtitle = ?, icon = ?, color = ?, "
            "requires_presence = ?, active = ? WHERE id = ? AND establishment_id = ? AND deleted_at IS NULL",
            [&](SQLite::Statement& st) {
              st.bind(1, b.Kind);
              st.bind(2, b.URL);
              st.bind(3, b.Label);
              st.bind(4, b.Subtitle);
              st.bind(5, b.Icon);
              st.bind(6, b.Color);
              st.bind(7, b.RequiresPresence ? 1 : 0);
              st.bind(8, b.Active ? 1 : 0);
              st.bind(9, buttonID);
              st.bind(10, establishmentID);
            });
}

void EstablishmentArea::DeleteButton(std::int64_t establishmentID, std::int64_t buttonID) {
  // Calls keep pointing at a deleted button, so its row stays, marked.
  const std::string at = stamp(ctx_.Now());
  // A built-in button, or one deleted before, matches no row, so a second delete ends in NotFound
  // and leaves the first stamp in place.
  menuWrite(ctx_,
            "UPDATE call_buttons SET active = 0, deleted_at = ? WHERE id = ? AND establishment_id = ? "
            "AND kind = 'custom' AND deleted_at IS NULL",
            [&](SQLite::Statement& st) {
              st.bind(1, at);
              st.bind(2, buttonID);
              st.bind(3, establishmentID);
            });
}

void EstablishmentArea::MoveButton(std::int64_t establishmentID, std::int64_t buttonID, int direction) {
  // Places are counted in the combined display list. The first custom button moved up swaps
  // numbers with the last non-custom one, yet is still shown after it, because the kind sorts
  // first. Deleted buttons are not in the list and keep their numbers.
  movePhase6(ctx_,
             "SELECT id FROM call_buttons WHERE establishment_id = ? AND deleted_at IS NULL" BUTTON_ORDER,
             "UPDATE call_buttons SET sort_order = ? WHERE id = ? AND establishment_id = ?", establishmentID,
             buttonID, direction);
}

// ---- Authorised networks ----

std::vector<Network> EstablishmentArea::Networks(std::int64_t establishmentID) {
  std::vector<Network> out;
  // Stamps are parsed after the read, as in Sectors, so a bad one has its own step name.
  std::vector<std::string> created;
  withStep("list networks", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare(
        "SELECT id, establishment_id, label, cidr, active, created_at FROM authorized_networks "
        "WHERE establishment_id = ? ORDER BY id");
    st->bind(1, establishmentID);
    while (st->executeStep()) {
      out.push_back(Network{.ID = st->getColumn(0).getInt64(),
                            .EstablishmentID = st->getColumn(1).getInt64(),
                            .Label = st->getColumn(2).getString(),
                            .CIDR = st->getColumn(3).getString(),
                            .Active = st->getColumn(4).getInt64() != 0});
      created.push_back(st->getColumn(5).getString());
    }
  });
  withStep("parse network creation time", [&] {
    for (std::size_t i = 0; i < out.size(); ++i) out[i].CreatedAt = parseTime(created[i]);
  });
  return out;
}

Network EstablishmentArea::AddNetwork(std::int64_t establishmentID, std::string_view label, std::string_view address) {
  std::optional<std::string> cidr = canonicalNetwork(address);
  if (!cidr) throw RegistryError(kInvalidNetwork);
  // Active is set here to agree with the literal 1 in the INSERT; CreatedAt is not read back.
  Network n{.EstablishmentID = establishmentID, .Label = std::string(label), .CIDR = *cidr, .Active = true};
  n.ID = withStep("create network", [&] {
    StoreConn conn = ctx_.Write();
    db::Stmt st =
        conn.Prepare("INSERT INTO authorized_networks (establishment_id, label, cidr, active) VALUES (?, ?, ?, 1)");
    st->bind(1, establishmentID);
    st->bind(2, n.Label);
    st->bind(3, n.CIDR);
    st->exec();
    return conn->getLastInsertRowid();
  });
  return n;
}

void EstablishmentArea::SetNetworkActive(std::int64_t establishmentID, std::int64_t networkID, bool active) {
  // The row stays when a network is switched off, so Networks still lists it.
  menuWrite(ctx_, "UPDATE authorized_networks SET active = ? WHERE id = ? AND establishment_id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, active ? 1 : 0);
              st.bind(2, networkID);
              st.bind(3, establishmentID);
            });
}

void EstablishmentArea::DeleteNetwork(std::int64_t establishmentID, std::int64_t networkID) {
  // The row is removed outright, unlike a call button, which is only marked.
  menuWrite(ctx_, "DELETE FROM authorized_networks WHERE id = ? AND establishment_id = ?",
            [&](SQLite::Statement& st) {
              st.bind(1, networkID);
              st.bind(2, establishmentID);
            });
}

}  // namespace corvanel::store::sqlite
