#pragma once
// The store interfaces, one per area. The web layer and the services depend
// only on these; one value, the SQLite store (sqlitestore/store.h),
// implements them all. Each feature adds its area's interface here and its
// methods to that value.
//
// Every method reports failure by throwing (store/errors.h): NotFound when the
// record is missing, Duplicate when a unique key would be violated, a sentinel
// or typed error when a rule refuses the change, and otherwise the database's
// error, each with the failing step's words in its text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "store/errors.h"
#include "store/records_store.h"
#include "store/registries.h"
#include "store/settings.h"

namespace corvanel::store {

// Establishments: reading and creating the tenant.
class EstablishmentStore {
 public:
  virtual ~EstablishmentStore() = default;

  // Creates an establishment with the default settings "{}" and its two
  // built-in call buttons (waiter and bill), and returns it. A slug already
  // taken is Duplicate and leaves nothing behind.
  virtual store::Establishment CreateEstablishment(std::string_view name, std::string_view slug) = 0;

  // The establishment with this id; NotFound when there is none.
  virtual store::Establishment Establishment(std::int64_t id) = 0;

  // The establishment whose slug is exactly `slug`; NotFound when there is none.
  virtual store::Establishment EstablishmentBySlug(std::string_view slug) = 0;

  // The establishment's settings (store/settings.h): defaults, then every
  // valid key of its document, then the mirrored columns and the seven
  // opening hours. A key of the wrong type or an unknown time zone keeps its
  // default (and is logged); nothing is normalised. NotFound ("find
  // establishment") when there is none.
  virtual store::Settings Settings(std::int64_t establishmentID) = 0;

  // Saves a change to the settings as one read-modify-write in a single write
  // transaction: reads the current settings as Settings does, runs `edit` on
  // them, normalises, and stores the document (keys it does not know and
  // tv_opened_at kept; a stored value that was unreadable and that `edit` left
  // alone kept as stored), the mirrored columns and the opening hours. Throws
  // what `edit` throws and stores nothing then; NotFound ("find settings")
  // without establishment; an invalid presence mode or day start hour fails
  // and stores nothing. `edit` runs while the writer connection is held: it
  // may read through the store but must not write through it.
  virtual void UpdateSettings(std::int64_t establishmentID, const SettingsEdit& edit) = 0;

  // ---- Identity and branding (the rules in store/registries.h) ----

  // Writes colour, logo and cover paths and the welcome texts of `branding`
  // (not the presets). An invalid colour is RegistryError "Cor inválida.";
  // NotFound without establishment.
  virtual void UpdateBranding(std::int64_t establishmentID, const Branding& branding) = 0;

  // Writes the name as given; NotFound without establishment.
  virtual void UpdateEstablishmentName(std::int64_t establishmentID, std::string_view name) = 0;

  // In one transaction writes the name, the colour, the two presets and the
  // logo and cover paths of `branding` (welcome texts untouched). A path is
  // written only when its replaced flag is set (an empty path clears it);
  // otherwise the stored one stays. Returns the stored paths that were
  // replaced (logo first, then cover; never the new path itself), for the
  // caller to delete once the change is committed. An invalid colour or
  // preset is RegistryError "Cor inválida."; NotFound ("read identity")
  // without establishment.
  virtual std::vector<std::string> UpdateIdentity(std::int64_t establishmentID, std::string_view name,
                                                  const Branding& branding, bool logoReplaced,
                                                  bool coverReplaced) = 0;

  // Writes the welcome title (up to 60 code points) and subtitle (up to
  // 180); longer is RegistryError "Mensagem muito longa."; NotFound without
  // establishment.
  virtual void UpdateWelcome(std::int64_t establishmentID, std::string_view title, std::string_view subtitle) = 0;
};

// Staff accounts.
class UserStore {
 public:
  virtual ~UserStore() = default;

  // Stores a new user (establishment, name, e-mail, password hash, role,
  // active) and sets user.ID. An e-mail used by any user, archived ones
  // included and without regard to case, is Duplicate. CreatedAt is not filled.
  virtual void CreateUser(store::User& user) = 0;

  // The user of that establishment with that id, active or not; NotFound when
  // missing or archived.
  virtual store::User User(std::int64_t establishmentID, std::int64_t userID) = 0;

  // The non-archived user of any establishment with this e-mail, compared
  // without regard to letter case; NotFound when there is none.
  virtual store::User UserByEmail(std::string_view email) = 0;
};

// Server-side login sessions. A session counts while its expiry is later than
// now and it was last seen less than its idle limit ago: 24 hours for a
// lifetime (expiry minus creation) of at most 7 days and 1 minute, 30 days for
// a longer one.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Stores the session (token hash, user, CSRF token, expiry), created and
  // last seen now.
  virtual void CreateSession(const store::Session& session) = 0;

  // Deletes the session with this token hash; deleting nothing is no error.
  virtual void DeleteSession(std::string_view tokenHash) = 0;

  // Deletes expired survey nonces, then every session expired or idle beyond
  // its limit at `now`. When the nonces cannot be deleted, sessions are left.
  virtual void PurgeSessions(Time now) = 0;

  // Deletes the user's sessions except `keepTokenHash`, and every TV device
  // session of the user, in one transaction.
  virtual void RevokeOtherSessions(std::int64_t userID, std::string_view keepTokenHash) = 0;

  // The session with this token hash and its user, when the session counts
  // and its user is active; NotFound otherwise (with "find user" when the
  // user was archived).
  virtual std::pair<store::Session, store::User> Session(std::string_view tokenHash) = 0;

  // Records activity at `at`, but only when the stored activity is at least 5
  // minutes older; otherwise (or for an unknown hash) changes nothing.
  virtual void TouchSession(std::string_view tokenHash, Time at) = 0;
};

// The audit trail: writing entries (audit::Store) and reading them back page
// by page.
class AuditStore : public audit::Store {
 public:
  // One page of the listing and the number of matching entries in all.
  struct Page {
    std::vector<audit::Entry> Entries;
    std::int64_t Total = 0;
  };

  // Entries per page of ListAudit.
  static constexpr int PageSize = 50;

  // The establishment's entries that match `filter` (user when set; action
  // as a prefix when not empty; created at or after From and before To when
  // set), newest first (equal times: newest id first), PageSize per page;
  // a page below 1 counts as page 1. Database errors pass unchanged.
  virtual Page ListAudit(std::int64_t establishmentID, const audit::Filter& filter) = 0;

  // Where a keyset listing goes on: after the entry created at CreatedAt
  // with this ID, newest first.
  struct Cursor {
    Time CreatedAt{};
    std::int64_t ID = 0;
  };
  // Up to `limit` entries matching `filter` (its Page ignored) in ListAudit's
  // order that come after `cursor`, from the newest when absent; no count,
  // so a long listing costs one indexed read per batch. A limit below 1
  // counts as PageSize.
  virtual std::vector<audit::Entry> ListAuditAfter(std::int64_t establishmentID, const audit::Filter& filter,
                                                   const std::optional<Cursor>& cursor, std::int64_t limit) = 0;
};

// The store's health probe, for the health report.
class HealthStore {
 public:
  virtual ~HealthStore() = default;
  // Throws when the database does not answer a trivial query.
  virtual void CheckHealth() = 0;
};

}  // namespace corvanel::store
