/*
 * Splits the database work into classes that callers reach through the interfaces they implement,
 * while the common Area base is inherited as protected and stays hidden from them. A class works
 * on the Context given to its constructor. Three classes also hold references to sibling areas:
 * tables use calls and establishments, sessions use users, and retention uses establishments.
 * Those siblings must be built first and outlive their users, and sharing one Context is what lets
 * a nested call join the unit of work already open on the thread.
 */
#pragma once
// The SQLite store areas: one class per area, each implementing its store
// interfaces over the one shared Context (sqlitestore/context.h). Methods
// that only read use the reader pool; every write, and every read that
// decides a write, runs on the writer in an immediate transaction, or inside
// the unit of work open on the calling thread. No area keeps state between
// calls; all are shared by all threads.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "push/push_store.h"
#include "sqlitestore/context.h"
#include "sqlitestore/staff_users.h"
#include "store/account_links.h"
#include "store/calls_store.h"
#include "store/floor.h"
#include "store/idempotency_store.h"
#include "store/menu_extras_store.h"
#include "store/onboarding_store.h"
#include "store/presence_store.h"
#include "store/push_store.h"
#include "store/retention_store.h"
#include "store/setup_store.h"
#include "store/store_store.h"
#include "store/tables_store.h"
#include "store/totp_store.h"
#include "store/tv.h"
#include "store/webhooks_store.h"

namespace corvanel::store::sqlite {

// The lower-case hexadecimal SHA-256 of a guest's client token, the key of
// its presence session.
std::string presenceHash(std::string_view token);

// The health probe (store.cpp).
class HealthArea : protected Area, public store::HealthStore {
 public:
  // Hands the Context on to the Area base. The area does not own it, so the Context must outlive
  // the area. explicit keeps a Context from being turned into an area by accident.
  explicit HealthArea(Context& ctx) : Area(ctx) {}

  // Checks that a reader connection answers "SELECT 1"; throws its failure.
  void CheckHealth() override;
};

// First-run setup and the maintenance commands' account changes (setup.cpp).
// Every operation runs on the writer, joining the unit of work open on the
// calling thread.
class SetupArea : protected Area, public store::SetupStore {
 public:
  explicit SetupArea(Context& ctx) : Area(ctx) {}

  // Only a question, yet it runs on the writer like the rest of this class. Inside one open unit
  // of work, no other writer can then come between this check and the creation of the first
  // account.
  bool HasUsers() override;
  // An unknown slug is an ordinary answer here and gives an empty optional. EstablishmentBySlug in
  // the next class returns a plain Establishment, which has no such separate empty result.
  std::optional<std::int64_t> EstablishmentIDBySlug(std::string_view slug) override;
  std::int64_t CreateSetupEstablishment(std::string_view name, std::string_view slug) override;
  // admin is a non-const reference, so the caller's object may be changed by the call and cannot
  // be a temporary.
  void CreateSetupAdmin(store::User& admin) override;
  // Takes the finished hash, so hashing is the caller's task. Both ids are std::int64_t, and
  // swapping them compiles without a warning; the order throughout this header is the
  // establishment first, then the row.
  void ResetPassword(std::int64_t establishmentID, std::int64_t userID, std::string_view passwordHash) override;
  // Returns the Context's own unit of work, not a new one. A caller that opens it and then calls
  // several methods of this class gets them as one step, kept or undone together.
  store::UnitOfWork& Work() override { return ctx_.Work(); }
};

// Establishments, their settings and identity, and the registries of sectors, call buttons and
// authorized networks (establishments.cpp, settings.cpp, registries.cpp).
class EstablishmentArea : protected Area,
                          public store::EstablishmentStore,
                          public store::SectorStore,
                          public store::ButtonStore,
                          public store::NetworkStore {
 public:
  // One object serves four interfaces, so code that holds, say, a SectorStore reference sees
  // nothing of the other three.
  explicit EstablishmentArea(Context& ctx) : Area(ctx) {}

  // EstablishmentStore (establishments.cpp)
  store::Establishment CreateEstablishment(std::string_view name, std::string_view slug) override;
  // Inside the class the method's name hides the type of the same name, which is why the type is
  // written as store::Establishment. The same holds for Settings, User, Session and the other
  // methods named after what they return.
  store::Establishment Establishment(std::int64_t id) override;
  store::Establishment EstablishmentBySlug(std::string_view slug) override;
  // (settings.cpp)
  store::Settings Settings(std::int64_t establishmentID) override;
  // edit is const and nothing is returned, so a caller that needs the stored result has to read
  // Settings again.
  void UpdateSettings(std::int64_t establishmentID, const SettingsEdit& edit) override;
  // (registries.cpp)
  void UpdateBranding(std::int64_t establishmentID, const Branding& branding) override;
  void UpdateEstablishmentName(std::int64_t establishmentID, std::string_view name) override;
  // Takes the name and the branding together, where the two methods above take them one by one, so
  // both can change in one step. The two flags are neighbours of the same type: logo first, cover
  // second, and the compiler does not notice a swap.
  std::vector<std::string> UpdateIdentity(std::int64_t establishmentID, std::string_view name,
                                          const Branding& branding, bool logoReplaced, bool coverReplaced) override;
  void UpdateWelcome(std::int64_t establishmentID, std::string_view title, std::string_view subtitle) override;

  // SectorStore, ButtonStore and NetworkStore (registries.cpp)
  store::Sector CreateSector(std::int64_t establishmentID, std::string_view name) override;
  void DeleteSector(std::int64_t establishmentID, std::int64_t sectorID) override;
  // Names a direction and not a target position, so the caller need not know where the neighbours
  // stand. MoveButton has the same form.
  void MoveSector(std::int64_t establishmentID, std::int64_t sectorID, int direction) override;
  void RenameSector(std::int64_t establishmentID, std::int64_t sectorID, std::string_view name) override;
  std::vector<store::Sector> Sectors(std::int64_t establishmentID) override;
  // The optional makes "no sector" a value of its own, so no id such as 0 has to be reserved for
  // it.
  void SetTableSector(std::int64_t establishmentID, std::int64_t tableID,
                      std::optional<std::int64_t> sectorID) override;
  store::CallButton Button(std::int64_t establishmentID, std::int64_t buttonID) override;
  std::vector<store::CallButton> Buttons(std::int64_t establishmentID) override;
  // Creation comes in two forms in this class: CreateSector and AddNetwork return the new row,
  // while this method takes the caller's button by non-const reference. UpdateButton takes it as
  // const and leaves it alone.
  void CreateButton(std::int64_t establishmentID, store::CallButton& button) override;
  void DeleteButton(std::int64_t establishmentID, std::int64_t buttonID) override;
  void MoveButton(std::int64_t establishmentID, std::int64_t buttonID, int direction) override;
  void UpdateButton(std::int64_t establishmentID, std::int64_t buttonID, const store::CallButton& button) override;
  store::Network AddNetwork(std::int64_t establishmentID, std::string_view label, std::string_view address) override;
  void DeleteNetwork(std::int64_t establishmentID, std::int64_t networkID) override;
  std::vector<store::Network> Networks(std::int64_t establishmentID) override;
  // Kept apart from DeleteNetwork, so a network can be switched off and on again without being
  // entered anew.
  void SetNetworkActive(std::int64_t establishmentID, std::int64_t networkID, bool active) override;

  // The id and name of the establishment with the lowest id; nothing when
  // none exists. Database failures pass unchanged.
  std::optional<std::pair<std::int64_t, std::string>> FirstEstablishment();
};

// Waiter calls (calls.cpp).
class CallArea : protected Area,
                 public store::CallStore,
                 public store::CallReopener,
                 public store::ClientCallCanceller {
 public:
  explicit CallArea(Context& ctx) : Area(ctx) {}

  // CallStore, CallReopener and ClientCallCanceller (calls.cpp)
  void AcknowledgeCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) override;
  CallView Call(std::int64_t establishmentID, std::int64_t callID) override;
  // Acknowledging, completing, releasing and reopening share one parameter list: establishment,
  // call, acting user, time. The first three are plain integers, so their order needs care. The
  // methods return nothing; the state afterwards is read with Call.
  void CompleteCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) override;
  // Takes no establishment, so one sweep can cover several of them. The caller supplies the time,
  // which lets one instant serve a whole round of maintenance.
  std::vector<CallView> ExpireCalls(Time now) override;
  std::vector<CallView> OpenCalls(std::int64_t establishmentID, std::optional<std::int64_t> sectorID) override;
  // Gets a table id with no establishment to compare it with, so the caller must have resolved the
  // table already, for instance through TableByToken.
  std::vector<store::Call> OpenCallsByTable(std::int64_t tableID) override;
  // Looking and inserting belong to one method because the look decides the write. As separate
  // steps, two taps at the same moment could both find no open call and each add one. The bool
  // tells the two outcomes apart. The default for client is chosen by the static type of the
  // caller's reference, so it has to stay equal to the one in the interface.
  std::pair<store::Call, bool> OpenOrCreateCall(std::int64_t tableID, std::string_view type, Time now,
                                                std::optional<std::int64_t> buttonID, std::string_view buttonLabel,
                                                const CallClient& client = {}) override;
  void ReleaseCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) override;
  // The two filters are separate, and either can be left empty. The number is returned together
  // with the list because a second call for it could already see a later write.
  std::pair<std::vector<CallView>, std::int64_t> SnapshotCalls(std::int64_t establishmentID,
                                                               std::optional<std::int64_t> tableID,
                                                               std::optional<std::int64_t> sectorID) override;
  void ReopenCall(std::int64_t establishmentID, std::int64_t callID, std::int64_t userID, Time now) override;
  // Made for a guest without an account: the call is named by its table and by the client's text
  // id, where the staff methods take an establishment and a user.
  void CancelClientCall(std::int64_t tableID, std::int64_t callID, std::string_view clientID, Time now) override;
  // The number of open calls of all establishments together.
  std::int64_t CountOpenCalls();

  // Loads the view of each (establishment, call) pair with Call, in order;
  // the first failure is thrown. For calls closed by one statement, once its
  // transaction has committed.
  std::vector<CallView> ClosedViews(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);
};

// Tables and the TV link (tables.cpp). Closing a table's calls reads their
// views through the call area; the TV link's establishment is read through
// the establishment area.
class TableArea : protected Area,
                  public store::TableStore,
                  public store::TableDeleter,
                  public store::TVLinkStore,
                  public store::TableOverviewStore {
 public:
  // Keeps references to the two sibling areas and owns neither. Calls made through them run over
  // the same Context, and so inside the unit of work this area may have open.
  TableArea(Context& ctx, CallArea& calls, EstablishmentArea& establishments)
      : Area(ctx), calls_(calls), establishments_(establishments) {}

  // TableStore, TableDeleter and TVLinkStore (tables.cpp)
  store::Table CreateTable(std::int64_t establishmentID, std::string_view label) override;
  // first, last and the sector stand side by side, and an integer converts silently to the
  // optional sector, so arguments in the wrong order still compile.
  int CreateTablesBatch(std::int64_t establishmentID, std::string_view prefix, std::int64_t first, std::int64_t last,
                        std::optional<std::int64_t> sectorID) override;
  // The caller must go on with the returned token. TableByToken looks a table up by its token
  // alone, without an establishment, so a token has to be unique across all establishments.
  std::string RegenerateTableToken(std::int64_t establishmentID, std::int64_t tableID) override;
  store::Table Table(std::int64_t establishmentID, std::int64_t tableID) override;
  store::Table TableByToken(std::string_view token) override;
  std::vector<store::Table> Tables(std::int64_t establishmentID) override;
  // The three update forms take the same arguments and differ in what they report about the work
  // closed along the way: nothing, the views of the calls, or the whole TableClosed. A caller that
  // has to announce closed calls needs one of the latter two. The default for sector has to match
  // the interface, as default arguments follow the static type.
  void UpdateTable(std::int64_t establishmentID, std::int64_t tableID, std::string_view label, bool active,
                   SectorChange sector = std::nullopt) override;
  std::vector<CallView> UpdateTableClosed(std::int64_t establishmentID, std::int64_t tableID, std::string_view label,
                                          bool active, SectorChange sector = std::nullopt) override;
  store::TableClosed UpdateTableOrdersClosed(std::int64_t establishmentID, std::int64_t tableID,
                                             std::string_view label, bool active,
                                             SectorChange sector = std::nullopt) override;
  // Deleting has the same three forms as updating, from no report to the full TableClosed.
  void DeleteTable(std::int64_t establishmentID, std::int64_t tableID) override;
  std::vector<CallView> DeleteTableClosed(std::int64_t establishmentID, std::int64_t tableID) override;
  store::TableClosed DeleteTableOrdersClosed(std::int64_t establishmentID, std::int64_t tableID) override;
  store::Establishment EstablishmentByTVToken(std::string_view token) override;
  // An empty optional means that there is no token, which is different from a token that is an
  // empty string.
  void SetTVToken(std::int64_t establishmentID, std::optional<std::string> token) override;
  // TableOverviewStore (tables_overview.cpp)
  std::vector<store::TableOverview> TableOverview(std::int64_t establishmentID) override;

 private:
  // The table update behind UpdateTable and UpdateTableClosed.
  store::TableClosed updateTable(std::int64_t establishmentID, std::int64_t tableID, std::string_view label,
                                 bool active, const SectorChange& sector);

  // Not owned. A reference member can never be pointed elsewhere, so the pairing made in the
  // constructor lasts for the area's life.
  CallArea& calls_;
  EstablishmentArea& establishments_;
};

// The first-steps checklist (onboarding.cpp).
class OnboardingArea : protected Area, public store::TVOpenedRecorder, public store::OnboardingStatusStore {
 public:
  explicit OnboardingArea(Context& ctx) : Area(ctx) {}

  // TVOpenedRecorder and OnboardingStatusStore (onboarding.cpp)
  void RecordTVOpened(std::int64_t establishmentID, Time at) override;
  // Asks for the state as one value, so the caller does not have to combine several reads between
  // which a step could change.
  OnboardingState OnboardingStatus(std::int64_t establishmentID) override;
};

// Guest presence (presence.cpp).
class PresenceArea : protected Area, public store::PresenceStore {
 public:
  explicit PresenceArea(Context& ctx) : Area(ctx) {}

  // PresenceStore (presence.cpp)
  void IssueClient(std::string_view token, Time issuedAt) override;
  // The time limit is set at the check and not at issue: IssueClient gets just the moment of
  // issue, and since is the oldest one still accepted. With four hours allowed, a check at 20:00
  // passes 16:00. Changing the allowed time therefore also affects tokens already handed out.
  bool ValidClient(std::string_view token, Time since) override;
};

// Device sessions of link-opened screens and TV call transitions
// (tv_devices.cpp).
class TVDeviceArea : protected Area, public store::TVDeviceStore {
 public:
  explicit TVDeviceArea(Context& ctx) : Area(ctx) {}

  // TVDeviceStore (tv_devices.cpp)
  void IssueTVSession(std::string_view deviceToken, std::string_view linkToken, std::optional<std::int64_t> userID,
                      Time expires) override;
  // Needs both tokens, so a device is recognized only together with the link it was opened by.
  // Unlike guest presence, the end is fixed at issue through expires, and now is compared with it.
  // Both tokens have the same type; the device's comes first.
  std::optional<std::int64_t> TVSession(std::string_view deviceToken, std::string_view linkToken, Time now) override;
  // One method for two transitions, chosen by complete. userID may be empty because a screen
  // opened by link need not belong to an account, and actor then still says in words who acted.
  void TVTransition(std::int64_t establishmentID, std::int64_t callID, std::optional<std::int64_t> userID,
                    std::string_view actor, bool complete, Time at) override;
  std::vector<std::int64_t> PassiveEstablishments() override;
  void DeleteRoomSessions(std::int64_t establishmentID) override;
  // Ends one device's session, while DeleteRoomSessions works on a whole establishment. The bool
  // lets the caller see whether there was a session to end.
  bool EndTVSession(std::string_view deviceToken, std::string_view linkToken) override;
};

// The floor plan (floor.cpp) and the table moves (floor_moves.cpp).
class FloorArea : protected Area, public store::FloorStore {
 public:
  explicit FloorArea(Context& ctx) : Area(ctx) {}

  // FloorStore (floor.cpp)
  store::FloorLayout FloorLayout(std::int64_t establishmentID) override;
  store::FloorSnapshot FloorSnapshot(std::int64_t establishmentID) override;
  // The caller gives both ends of the period, so where a day begins in local time is decided
  // before this call.
  store::FloorTurnover FloorTurnover(std::int64_t establishmentID, Time from, Time to) override;
  // Returns the layout after the save. A separate FloorLayout call could already show somebody
  // else's later save.
  store::FloorLayout SaveFloorPlan(std::int64_t establishmentID, const FloorPlanInput& plan,
                                   std::int64_t actingUserID, Time now) override;
  // (floor_moves.cpp)
  store::FloorMove MergeTables(std::int64_t establishmentID, std::int64_t fromTableID, std::int64_t toTableID,
                               std::int64_t userID, Time now) override;
  // Has the same parameters as MergeTables; both lead to moveTables, which tells them apart by
  // kind. The source table comes before the target.
  store::FloorMove TransferTable(std::int64_t establishmentID, std::int64_t fromTableID, std::int64_t toTableID,
                                 std::int64_t userID, Time now) override;
  // (floor_items.cpp)
  store::FloorMovable FloorMovableItems(std::int64_t establishmentID, std::int64_t tableID) override;
  // A list from FloorMovableItems may be out of date by the time the user confirms. The items are
  // therefore checked again on the writer, in the transaction that moves them, as for any read
  // that decides a write.
  store::FloorMove MoveBillItems(std::int64_t establishmentID, std::int64_t fromTableID, std::int64_t toTableID,
                                 const std::vector<store::FloorItemMove>& items, std::int64_t people,
                                 std::int64_t userID, Time now) override;

 private:
  // The move behind TransferTable and MergeTables.
  store::FloorMove moveTables(std::int64_t establishmentID, std::int64_t fromTableID, std::int64_t toTableID,
                              std::int64_t userID, std::string_view kind, Time now);
};

// Menu tags and item pairings (menu_extras.cpp).
class MenuExtrasArea : protected Area, public store::MenuExtrasStore, public store::MenuPairingStore {
 public:
  explicit MenuExtrasArea(Context& ctx) : Area(ctx) {}

  // MenuExtrasStore and MenuPairingStore (menu_extras.cpp)
  void DeleteMenuTag(std::int64_t establishmentID, std::int64_t tagID) override;
  std::vector<store::MenuTag> MenuTags(std::int64_t establishmentID) override;
  // The one method that takes a tag, so it covers both new and changed tags. The reference is
  // non-const, and the caller's tag may be altered.
  void SaveMenuTag(std::int64_t establishmentID, store::MenuTag& tag) override;
  // Maps an item's id to the ids paired with it. Look items up with find: operator[] would add an
  // empty entry for an item that has none.
  std::map<std::int64_t, std::vector<std::int64_t>> MenuPairings(std::int64_t establishmentID) override;
  // Takes the item's list as a whole. There is no method for adding or removing one pairing, so a
  // change is made by passing the complete new list.
  void SetItemPairings(std::int64_t establishmentID, std::int64_t itemID,
                       const std::vector<std::int64_t>& pairedIDs) override;
};

// Accounts (users.cpp).
class UserArea : protected Area, public store::UserStore {
 public:
  explicit UserArea(Context& ctx) : Area(ctx) {}

  // UserStore (users.cpp)
  void CreateUser(store::User& user) override;
  store::User User(std::int64_t establishmentID, std::int64_t userID) override;
  // Takes no establishment because a login begins with just an address. The address must therefore
  // lead to one account across all establishments.
  store::User UserByEmail(std::string_view email) override;
};

// Login sessions (sessions.cpp); a session's user is read through the user
// area.
class SessionArea : protected Area, public store::SessionStore {
 public:
  SessionArea(Context& ctx, UserArea& users) : Area(ctx), users_(users) {}

  // SessionStore (sessions.cpp)
  void CreateSession(const store::Session& session) override;
  // Sessions are found by the hash of their token throughout this class, so callers hash the token
  // before they call.
  void DeleteSession(std::string_view tokenHash) override;
  void PurgeSessions(Time now) override;
  // Keeps the session whose hash is given, normally the one making the request. A hash that
  // matches none of the user's sessions spares none of them.
  void RevokeOtherSessions(std::int64_t userID, std::string_view keepTokenHash) override;
  std::pair<store::Session, store::User> Session(std::string_view tokenHash) override;
  // Separate from Session so that looking a session up stays a plain read on the reader pool. The
  // writer is needed only when the caller decides to record the use.
  void TouchSession(std::string_view tokenHash, Time at) override;

 private:
  // Session fills the second half of its pair through this area, so both must work on the same
  // database.
  UserArea& users_;
};

// Two-step verification (totp.cpp).
class TOTPArea : protected Area, public store::TOTPStore {
 public:
  explicit TOTPArea(Context& ctx) : Area(ctx) {}

  // TOTPStore (totp.cpp); ResetTOTP is also the admin_reset_2fa command's.
  bool AcceptTOTPStep(std::int64_t establishmentID, std::int64_t userID, std::int64_t step) override;
  // now and expires have the same type and stand side by side: creation first, end second.
  void CreateLoginChallenge(std::string_view tokenHash, std::int64_t userID, std::string_view next, Time now,
                            Time expires) override;
  void DeleteLoginChallenge(std::string_view tokenHash) override;
  void DisableTOTP(std::int64_t establishmentID, std::int64_t userID) override;
  // Secret, accepted step and recovery codes arrive in one call, so two-step verification is never
  // on with just a part of them stored.
  void EnableTOTP(std::int64_t establishmentID, std::int64_t userID, std::string_view secretEnc, std::int64_t step,
                  const std::vector<std::string>& codeHashes, std::string_view sessionHash, Time now) override;
  // The limit comes from the caller, but counting and comparing happen in one write. Counted
  // outside, two wrong codes sent together could be taken for one.
  int FailLoginChallenge(std::string_view tokenHash, int maxAttempts) override;
  // Ends the challenge and uses up the code in one step, and the bool reports whether that
  // succeeded. If it were a check followed by a separate write, two requests with the same
  // challenge could both get in.
  bool FinishLoginChallenge(std::string_view tokenHash, std::int64_t userID, std::int64_t step,
                            std::int64_t recoveryCodeID, Time now) override;
  // Takes now so that an expired challenge can be refused even while its row still exists;
  // PurgeLoginChallenges just tidies up later.
  store::LoginChallenge LoginChallenge(std::string_view tokenHash, Time now) override;
  void PurgeLoginChallenges(Time now) override;
  // Gives the caller the codes to compare with what was typed. The id of the match then goes to
  // UseRecoveryCode or FinishLoginChallenge, whose bool is the real answer, since another request
  // may have used that code in between.
  std::vector<RecoveryCode> RecoveryCodes(std::int64_t establishmentID, std::int64_t userID) override;
  void ReplaceRecoveryCodes(std::int64_t establishmentID, std::int64_t userID,
                            const std::vector<std::string>& codeHashes, Time now) override;
  bool ResetTOTP(std::int64_t establishmentID, std::int64_t userID) override;
  store::TOTP TOTP(std::int64_t establishmentID, std::int64_t userID) override;
  store::TOTPStatus TOTPPolicy(std::int64_t establishmentID, std::int64_t userID) override;
  // Returns a set so that a staff list can test its members without one TOTP call per user.
  std::set<std::int64_t> TOTPUsers(std::int64_t establishmentID) override;
  bool UseRecoveryCode(std::int64_t establishmentID, std::int64_t userID, std::int64_t codeID, Time now) override;
};

// The audit trail (audit.cpp).
class AuditArea : protected Area, public store::AuditStore {
 public:
  explicit AuditArea(Context& ctx) : Area(ctx) {}

  // AuditStore (audit.cpp): inserts the entry, created_at from its
  // CreatedAt; lists an establishment's entries page by page.
  void InsertAudit(const audit::Entry& entry) override;
  // The trail can be added to and listed through this area; it declares no method that changes or
  // removes an entry.
  Page ListAudit(std::int64_t establishmentID, const audit::Filter& filter) override;
  // Continues from a cursor and not from a page number, so entries added meanwhile do not shift
  // the position. The first call passes an empty cursor, and limit bounds how much one call loads.
  std::vector<audit::Entry> ListAuditAfter(std::int64_t establishmentID, const audit::Filter& filter,
                                           const std::optional<Cursor>& cursor, std::int64_t limit) override;
};

// History retention (retention.cpp); each establishment's periods come from
// its settings, read through the establishment area.
class RetentionArea : protected Area, public store::HistoryRetention {
 public:
  // The establishment area must outlive this one, because each maintenance run reads the settings
  // through it again.
  RetentionArea(Context& ctx, EstablishmentArea& establishments) : Area(ctx), establishments_(establishments) {}

  // HistoryRetention (retention.cpp)
  void MaintainHistory(Time now) override;

 private:
  EstablishmentArea& establishments_;
};

// Idempotency records (idempotency.cpp).
class IdempotencyArea : protected Area, public store::IdempotencyStore {
 public:
  explicit IdempotencyArea(Context& ctx) : Area(ctx) {}

  // IdempotencyStore (idempotency.cpp)
  store::IdempotencyRecord IdempotencyRecord(std::int64_t establishmentID, std::string_view scope,
                                             std::string_view keyHash, Time now) override;
  // Looking a record up and saving it are separate calls. A caller that needs the work and its
  // record to stand or fall together has to open a unit of work around both.
  void SaveIdempotencyRecord(std::int64_t establishmentID, const store::IdempotencyRecord& record) override;
  std::int64_t PurgeIdempotencyRecords(Time now) override;
};

// Push subscriptions and late-call notices (push.cpp).
class PushArea : protected Area, public push::Store, public store::LatePushCallStore {
 public:
  explicit PushArea(Context& ctx) : Area(ctx) {}

  // push::Store and LatePushCallStore (push.cpp)
  void PushResult(std::int64_t subscriptionID, int status, bool ok, Time at) override;
  void Subscribe(const push::Subscription& sub, std::string_view userAgent) override;
  std::vector<push::Subscription> Subscriptions(std::int64_t establishmentID) override;
  // Needs the endpoint as well as the user, because one person can subscribe from several
  // browsers.
  void Unsubscribe(std::int64_t establishmentID, std::int64_t userID, std::string_view endpoint) override;
  std::vector<PushCall> LatePushCalls(Time now) override;
};

// Invitations and password resets (invitations.cpp).
class AccountLinkArea : protected Area, public store::AccountLinkStore {
 public:
  explicit AccountLinkArea(Context& ctx) : Area(ctx) {}

  // AccountLinkStore (invitations.cpp)
  void AcceptLink(std::string_view tokenHash, bool invite, std::string_view passwordHash,
                  std::string_view pinHash) override;
  void CancelInvite(std::int64_t establishmentID, std::int64_t userID) override;
  // Takes the account and its link together, so no invited account is left without a way in. user
  // is non-const and may be changed; CreateReset needs just the link because the account already
  // exists.
  void CreateInvite(store::User& user, const AccountLink& link) override;
  void CreateReset(const AccountLink& link) override;
  // invite says which kind of link is expected, and AcceptLink takes the same flag, so a reset
  // link does not pass as an invitation. This lookup serves to show the page. The link can expire
  // or be used before the form is sent, so AcceptLink has to decide again.
  store::User LinkUser(std::string_view tokenHash, bool invite) override;
  std::set<std::int64_t> PendingInvites(std::int64_t establishmentID) override;
  void ReplaceInvite(std::int64_t establishmentID, std::int64_t userID, const AccountLink& link) override;
};

// Webhook endpoints and deliveries (webhooks.cpp).
class WebhookArea : protected Area, public store::WebhookStore {
 public:
  explicit WebhookArea(Context& ctx) : Area(ctx) {}

  // WebhookStore (webhooks.cpp)
  void CreateWebhookEndpoint(std::int64_t est, store::WebhookEndpoint& endpoint, Time now) override;
  void DeleteWebhookEndpoint(std::int64_t est, std::int64_t id) override;
  // First step of the sending round: fetch at most limit due deliveries, send them with no
  // transaction open, store each outcome with RecordWebhookAttempt, and ask NextWebhookAttempt
  // when to wake. A slow receiver then never holds up the database's single writer.
  std::vector<store::WebhookDue> DueWebhookDeliveries(Time now, int limit) override;
  store::WebhookEnqueued EnqueueWebhook(std::int64_t est, const store::WebhookMessage& message,
                                        std::optional<std::int64_t> endpointID, Time now) override;
  std::int64_t ExpireWebhookDeliveries(Time cutoff, const std::vector<std::int64_t>& excluded) override;
  // Empty when no attempt is waiting, so the sender can sleep until something new is queued.
  std::optional<Time> NextWebhookAttempt(Time now) override;
  std::int64_t PurgeWebhookDeliveries(Time cutoff, int keep) override;
  void RecordWebhookAttempt(const store::WebhookAttempt& attempt) override;
  store::WebhookDelivery ResendWebhookDelivery(std::int64_t est, std::int64_t id, Time now) override;
  void SetWebhookEndpointActive(std::int64_t est, std::int64_t id, bool active, Time now) override;
  // Separate from UpdateWebhookEndpoint, so editing an endpoint does not require handling its
  // secret. The secret arrives already sealed.
  void SetWebhookSecret(std::int64_t est, std::int64_t id, std::string_view sealed, Time now) override;
  void UpdateWebhookEndpoint(std::int64_t est, const store::WebhookEndpoint& endpoint, Time now) override;
  std::vector<store::WebhookDelivery> WebhookDeliveries(std::int64_t est, std::optional<std::int64_t> endpointID,
                                                        int limit) override;
  store::WebhookDelivery WebhookDelivery(std::int64_t est, std::int64_t id) override;
  store::WebhookEndpoint WebhookEndpoint(std::int64_t est, std::int64_t id) override;
  std::vector<store::WebhookEndpoint> WebhookEndpoints(std::int64_t est) override;
  std::vector<std::int64_t> WebhookEstablishments(std::string_view event) override;
  std::optional<std::int64_t> WebhookOrderBill(std::int64_t est, std::int64_t orderID) override;
  // A cheap question to ask before building a message that no endpoint would receive.
  bool WebhookSubscribed(std::int64_t est, std::string_view event) override;
};

}  // namespace corvanel::store::sqlite
