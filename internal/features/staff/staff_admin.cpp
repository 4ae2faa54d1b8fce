// Staff administration: the staff page, creating, editing, re-passwording and
// deleting people. Every route is for administrators and every store call is
// scoped by the acting administrator's establishment.

#include "features/staff/staff_admin.h"
#include "features/staff/staff_commands.h"

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>
#include <set>

#include "auth/auth.h"
#include "auth/credentials.h"
#include "auth/middleware.h"
#include "mail/address.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "web/core.h"
#include "web/streams.h"
#include "store/account_links.h"
#include "store/staff_users_store.h"
#include "features/shared/admin_layout.h"
#include "features/shared/admin_shared.h"
#include "web/forms.h"
#include "web/module.h"
#include "web/responses.h"
#include "features/signin/twostep.h"
#include "web/views/crud.h"
#include "web/views/format.h"
#include "web/views/renderer.h"

namespace corvanel::web::staff {
namespace {

using nlohmann::json;

// This path serves as the list route, the create route, the action of most dialogs and the base of
// each redirect, so a change here must be matched by the literal "/admin/equipe/..." routes at the
// end.
constexpr const char* kStaffPath = "/admin/equipe";
constexpr const char* kLastAdmin = "O estabelecimento precisa de pelo menos um administrador ativo.";
constexpr const char* kDuplicateEmail = "Já existe uma pessoa com esse e-mail.";

// Waiter is the fallback, not a tested case: an unknown role would also read "Garçom". A new role
// needs its own branch here, and an entry in staffRole, staffFormField and the page's role list.
std::string RoleLabel(std::string_view role) {
  if (role == store::RoleAdmin) return "Administrador";
  if (role == store::RoleManager) return "Gerente";
  if (role == store::RoleCourier) return "Entregador";
  return "Garçom";
}

}  // namespace

// What the staff administration's handlers use.
struct staffContext {
  Core& core;
  auth::Service& auth;                // hashing, creating and reading accounts
  store::EstablishmentStore& est;
  store::StaffUserStore& staff;
  store::AccountLinkStore& links;     // pending invitations
  store::SectorStore& sectors;        // the invitation form's choices
  // A reference to the pointer rather than a copy of it, so renderStaff sees an authority assigned
  // after this context was built. A copied pointer would stay as it was at registration.
  const std::shared_ptr<localtls::Manager>& localTLS;  // set on the server after construction
  store::UnitOfWork& work;            // commits a write before its sessions' end is announced
};

void renderStaff(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message);

// The handlers of the staff routes.
void staffPage(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r);      // GET /admin/equipe
void createStaff(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r);    // POST /admin/equipe
void updateStaff(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r);    // POST /admin/equipe/{id}
// POST /admin/equipe/{id}/senha
void staffPassword(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r);
// POST /admin/equipe/{id}/excluir
void deleteStaff(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r);

namespace {

// The address of a reference member, so the result is not null and ownership stays with the
// server's stores.
store::StaffUserStore* StaffStore(const staffContext& c) { return &c.staff; }
store::AccountLinkStore* LinkStore(const staffContext& c) { return &c.links; }

// Ids become strings, the same form as a row's "ID", so the two can be compared directly. The set
// iterates in ascending order: {12, 7} gives ["7","12"].
json IDList(const std::set<std::int64_t>& ids) {
  json out = json::array();
  for (std::int64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

// Status 303 makes the browser follow with a GET, so reloading the page does not repeat the post.
// The code selects a flash text, as "pessoa-excluida" does with the one registered below.
void RedirectStaff(httpd::ResponseWriter& w, httpd::Request& r, std::string_view code) {
  httpd::Redirect(w, r, std::string(kStaffPath) + "?ok=" + std::string(code), 303);
}

}  // namespace

// The text is shown to the administrator as it stands, through e.what() in the route's error rule,
// so it must remain wording fit for the page.
staffPINError::staffPINError() : std::runtime_error("PIN disponível apenas para garçons; use de 4 a 6 dígitos.") {}

// Expects a trimmed name: a single blank counts as one character and would pass. The callers trim
// first, which turns a name of blanks into an empty one and refuses it.
bool staffName(std::string_view name) {
  const std::size_t n = charCount(name);
  return n >= 1 && n <= 80;
}

// Parsing alone is not enough, because an address with a display name also parses. Comparing the
// parsed address with the whole input refuses that form, and a parse failure counts as invalid
// instead of reaching the caller.
bool bareEmail(std::string_view email) {
  try {
    return mail::ParseAddress(email).Address == email;
  } catch (const std::exception&) {
    return false;
  }
}

// The first invalid field of a staff form, or "".
std::string staffFormField(httpd::Request& r) {
  // One check serves several forms with different fields, so name, email and role are judged only
  // if posted. The first failure wins: with a bad name and a bad role, the answer is "name".
  const httpd::Values& f = r.PostForm();
  if (formPosted(r, "name")) {
    // The same rule as staffName after trimming. The two limits must change together, or the
    // marked field and the handler's refusal would disagree.
    std::string_view name = netutil::TrimSpace(f.Get("name"));
    if (name.empty() || charCount(name) > 80) return "name";
  }
  if (formPosted(r, "email") && !bareEmail(f.Get("email"))) return "email";
  if (formPosted(r, "role")) {
    std::string_view role = f.Get("role");
    if (role != "admin" && role != "manager" && role != "waiter" && role != "courier") return "role";
  }
  // An empty password on the edit form means "keep the current one", so it is not reported as a
  // faulty field.
  if (formPosted(r, "password") && !f.Get("password").empty()) {
    try {
      auth::ValidatePassword(f.Get("email"), f.Get("password"));
    } catch (const std::exception&) {
      return "password";
    }
  }
  return {};
}

// The list of roles a form may store. It guards the store against free text, which RoleLabel would
// otherwise display as a waiter.
bool staffRole(std::string_view role) {
  return role == store::RoleAdmin || role == store::RoleManager || role == store::RoleWaiter ||
         role == store::RoleCourier;
}

// An empty PIN gives an empty hash, which callers take as "leave the PIN alone". A PIN with
// another role is refused even if well formed: "1234" for a manager throws staffPINError, while
// for a waiter it is hashed.
std::string staffPINHash(std::string_view role, std::string_view pin) {
  if (pin.empty()) return {};
  if (role != store::RoleWaiter || !auth::ValidPIN(pin)) throw staffPINError();
  try {
    return auth::HashPIN(pin);
  } catch (const std::exception& e) {
    // A hashing failure becomes an internal error, so it is not mistaken for a PIN the
    // administrator typed wrongly.
    throw InternalError(e);
  }
}

void StaffAdmin::revokeStaffStreams(std::int64_t establishmentID, std::int64_t userID) const {
  staffSessionsEnded(c_.core, c_.work, establishmentID, userID);
}

void StaffAdmin::renderStaff(httpd::ResponseWriter& w, httpd::Request& r, std::string_view message) const {
  // The qualification is required: inside the class, the plain name finds this member and hides
  // the four-argument function.
  staff::renderStaff(c_, w, r, message);
}

// Draws both the normal page and the refusal page. An empty message gives status 200; any other
// gives 400 with the message and its field. The data is read from the stores on each call, so a
// refused post shows the people as currently stored.
void renderStaff(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message) {
  const store::User* admin = auth::User(r);
  store::StaffUserStore* staff = StaffStore(c);
  if (!admin || !staff) throw InternalError("no signed-in user or staff store");
  const std::int64_t est = admin->EstablishmentID;

  std::vector<store::User> users;
  std::set<std::int64_t> pending;
  store::Establishment establishment;
  json sectors = json::array();  // the invitation form's choices
  users = staff->Users(est);
  if (store::AccountLinkStore* links = LinkStore(c)) pending = links->PendingInvites(est);
  sectors = shared::sectorOptions(c.sectors.Sectors(est));
  establishment = c.est.Establishment(est);
  const std::set<std::int64_t> totp = c.core.Service<signin::twoStep>().totpUsers(r);

  json rows = json::array();
  for (const store::User& u : users) {
    const std::string id = std::to_string(u.ID);
    const bool isPending = pending.contains(u.ID);
    const bool waiter = u.Role == store::RoleWaiter;
    const bool enrolled = totp.contains(u.ID);
    const bool self = u.ID == admin->ID;
    // A pending invitation outranks the stored flag: an invited person reads "Convite pendente"
    // whether or not the account is active.
    std::string active = isPending ? "Convite pendente" : (u.Active ? "Sim" : "Não");
    // The edit dialog's starting values. "on" is the value updateStaff compares the active field
    // with, so the two must stay the same.
    json values{{"name", u.Name}, {"email", u.Email}, {"role", u.Role}, {"active", u.Active ? "on" : ""}};
    // The row says whether a PIN exists and leaves its hash out of the page's data.
    rows.push_back(json{{"ID", id},
                        {"Name", u.Name},
                        {"Email", u.Email},
                        {"Role", u.Role},
                        {"RoleLabel", RoleLabel(u.Role)},
                        {"ActiveLabel", std::move(active)},
                        {"Pending", isPending},
                        {"Waiter", waiter},
                        {"PINLabel", waiter ? (u.PINHash ? "Ativo" : "Sem PIN") : "—"},
                        {"TOTPLabel", enrolled ? "Ativa" : "—"},
                        {"Self", self},
                        // Where the two-step reset of another person is offered.
                        {"ResetTOTP", enrolled && !self},
                        {"EditValues", views::VueProps(values)}});
  }

  json roles = json::array();
  for (std::string_view role : {store::RoleAdmin, store::RoleManager, store::RoleWaiter, store::RoleCourier}) {
    roles.push_back(json{{"Value", role}, {"Label", RoleLabel(role)}});
  }

  // Without a slug the PIN address stays empty, since a link ending in "/login/pin/" would name no
  // establishment.
  json data{{"Users", std::move(rows)},
            {"PendingInvites", IDList(pending)},
            {"Sectors", std::move(sectors)},
            {"TOTPUsers", IDList(totp)},
            {"Roles", std::move(roles)},
            {"PinSlug", establishment.Slug},
            {"PinURL", establishment.Slug.empty() ? "" : c.core.secureURL("/login/pin/" + establishment.Slug)},
            {"LocalTLS", c.localTLS != nullptr},
            {"Error", std::string(message)},
            {"Flash", flash(r)}};
  // The form state and the error field must be in place before the loop below, because each
  // dialog's model is built from data.
  cadastroState(r, data, message, c.core.Forms());
  if (!message.empty()) data["ErrorField"] = errorField(r, message, c.core.Forms());

  json modals = json::object();
  const std::pair<const char*, views::CrudModal> dialogs[] = {
      {"Novo", {"novo", "Nova pessoa", kStaffPath, "Cadastrar"}},
      {"Editar", {"editar", "Editar pessoa", kStaffPath, "Salvar"}},
      {"Senha", {"senha", "Trocar senha", kStaffPath, "Salvar senha"}},
      {"Pin", {"pin", "PIN do garçom", kStaffPath, "Salvar PIN"}},
      {"Convite", {"convite", "Convidar pessoa", "/admin/equipe/convidar", "Enviar convite"}},
      {"Excluir", {"excluir", "Excluir pessoa", kStaffPath, "Excluir", true}},
  };
  // The models are gathered apart and moved into data after the loop, so no dialog is built from
  // data that already holds the others.
  for (const auto& [key, modal] : dialogs) modals[key] = views::CrudModalModel(modal, data);
  data["Modals"] = std::move(modals);

  c.core.render(w, r, message.empty() ? 200 : 400, "admin/staff", "Equipe", data);
}

void staffPage(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r) { renderStaff(c, w, r, ""); }

// Checks the form and computes both hashes before the first write, so a refused field leaves no
// account behind. A duplicate e-mail is found by the store and answered through the route's error
// rules.
void createStaff(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* admin = auth::User(r);
  store::StaffUserStore* staff = StaffStore(c);
  if (!staff) throw InternalError("no staff store");
  const std::string name(netutil::TrimSpace(r.FormValue("name")));
  const std::string email(netutil::TrimSpace(r.FormValue("email")));
  const std::string role = r.FormValue("role");
  const std::string password = r.FormValue("password");

  bool valid = staffName(name) && bareEmail(email) && staffRole(role);
  if (valid) {
    // The policy's own words are dropped here in favour of the single message that covers the
    // whole form. This route's error table has no rule for PasswordRefused, so the catch is what
    // keeps the answer on the team page.
    try {
      auth::ValidatePassword(email, password);
    } catch (const std::exception&) {
      valid = false;
    }
  }
  if (!valid) {
    return renderStaff(c, w, r, "Informe nome, e-mail válido, perfil e senha de 8 a 72 caracteres (até 72 bytes).");
  }

  // Must precede CreateUser: a PIN sent for a courier throws here, when nothing has been stored
  // yet.
  const std::string pinHash = staffPINHash(role, r.FormValue("pin"));
  std::string hash;
  try {
    hash = c.auth.Hash(password);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }

  // The establishment comes from the signed-in administrator, not from the form, which keeps the
  // new account inside that administrator's own team.
  store::User user{.EstablishmentID = admin->EstablishmentID,
                   .Name = name,
                   .Email = email,
                   .PasswordHash = std::move(hash),
                   .Role = role,
                   .Active = true};
  c.auth.Users().CreateUser(user);
  if (!pinHash.empty()) {
    // Uses the id that CreateUser has put into user, so it cannot move above that call.
    staff->SetPIN(admin->EstablishmentID, user.ID, pinHash);
  }
  RedirectStaff(w, r, "criada");
}

// Refusals that depend on the form come first, then up to three separate writes: account,
// password, PIN. A failure in a later write does not undo an earlier one, so new form checks
// belong above the first staffWrite.
void updateStaff(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* admin = auth::User(r);
  store::StaffUserStore* staff = StaffStore(c);
  if (!staff) throw InternalError("no staff store");
  const std::int64_t est = admin->EstablishmentID;
  const std::int64_t id = pathID(r);

  // 1. The person as stored.
  store::User target = c.auth.Users().User(est, id);

  // 2–8. The form, checked in order.
  const std::string name(netutil::TrimSpace(r.FormValue("name")));
  const std::string role = r.FormValue("role");
  // Browsers send nothing for an unticked checkbox, so a missing field means inactive.
  const bool active = r.FormValue("active") == "on";
  // Only activation is held back by a pending invitation; the name or role of an invited person
  // can still be edited while the account stays inactive.
  if (active) {
    if (store::AccountLinkStore* links = LinkStore(c)) {
      std::set<std::int64_t> pending = links->PendingInvites(est);
      if (pending.contains(id)) return renderStaff(c, w, r, "A pessoa precisa aceitar o convite antes de ser ativada.");
    }
  }
  // Covers only the administrator's own account. Taking the role from the last active
  // administrator in general is refused by the store, with LastActiveAdmin.
  if (id == admin->ID && (!active || role != store::RoleAdmin)) {
    return renderStaff(c, w, r, "Você não pode desativar a si mesmo ou deixar de ser administrador.");
  }
  const std::string email(netutil::TrimSpace(r.FormValue("email")));
  if (!bareEmail(email)) return renderStaff(c, w, r, "Informe um e-mail válido.");
  if (!staffName(name) || !staffRole(role)) {
    return renderStaff(c, w, r, "Informe um nome de 1 a 80 caracteres e um perfil válido.");
  }
  const std::string password = r.FormValue("password");
  // Deliberately not caught: PasswordRefused travels to this route's own rules, which show the
  // policy's words. An empty password skips the check and leaves the stored one in place.
  if (!password.empty()) auth::ValidatePassword(email, password);
  // Judged against the posted role, not the stored one: changing a waiter to manager with a PIN
  // still filled in is refused.
  const std::string pinHash = staffPINHash(role, r.FormValue("pin"));

  // 9–10. The account; the store ends the sessions when access shrinks.
  const bool courierMove =
      role != target.Role && (role == store::RoleCourier || target.Role == store::RoleCourier);
  // The flag asks for the end of the sessions to be announced. Waiter to courier sets it, as does
  // deactivation; waiter to manager on an active account does not.
  staffWrite(c.core, c.work, est, id, !active || courierMove,
             [&] { staff->UpdateUser(est, id, name, role, active, email); });

  // 11–13. The credentials, each of which ends the sessions.
  std::string hash;
  if (!password.empty()) {
    try {
      hash = c.auth.Hash(password);
    } catch (const std::exception& e) {
      throw InternalError(e);
    }
  }
  // Each credential commits on its own, as the store writes them.
  if (!password.empty()) {
    // With both credentials in one form, this write passes false and the PIN write below passes
    // true, so the end of the sessions is announced once, after the last change. With a password
    // alone, this write announces it.
    staffWrite(c.core, c.work, est, id, pinHash.empty(), [&] { staff->SetPassword(est, id, hash); });
  }
  if (!pinHash.empty()) staffWrite(c.core, c.work, est, id, true, [&] { staff->SetPIN(est, id, pinHash); });

  // 14–15.
  std::string detail;
  // target was read before the writes, so it still holds the old address. The detail stays empty
  // when the e-mail did not change.
  if (email != target.Email) detail = "email alterado: " + target.Email + " → " + email;
  c.core.audit(r, "staff.update", r.path, detail);
  RedirectStaff(w, r, "salvo");
}

void staffPassword(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* admin = auth::User(r);
  store::StaffUserStore* staff = StaffStore(c);
  if (!staff) throw InternalError("no staff store");
  const std::int64_t id = pathID(r);
  // The stored person is needed for the e-mail, because the policy checks a password against it.
  store::User target = c.auth.Users().User(admin->EstablishmentID, id);
  const std::string password = r.FormValue("password");
  auth::ValidatePassword(target.Email, password);
  std::string hash;
  try {
    hash = c.auth.Hash(password);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  // The hash is ready before the write begins. The announcement is unconditional, since a new
  // password ends the person's sessions.
  staffWrite(c.core, c.work, admin->EstablishmentID, id, true,
             [&] { staff->SetPassword(admin->EstablishmentID, id, hash); });
  RedirectStaff(w, r, "senha");
}

void deleteStaff(const staffContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* admin = auth::User(r);
  store::StaffUserStore* staff = StaffStore(c);
  if (!staff) throw InternalError("no staff store");
  const std::int64_t id = pathID(r);
  // The acting administrator's id goes along so that the store can refuse self-deletion; its
  // Conflict becomes the message registered for this route.
  staffWrite(c.core, c.work, admin->EstablishmentID, id, true,
             [&] { staff->DeleteUser(admin->EstablishmentID, id, admin->ID); });
  RedirectStaff(w, r, "pessoa-excluida");
}

void registerStaffAdmin(Registrar& r) {
  r.Dialog({.pathWord = "/senha", .modal = "#modal-senha", .suffix = true});
  shared::deleteDialog(r);
  r.MenuSection(shared::recordsSection());
  // The entry is shown to administrators only, matching the AccessAdmin of the routes below; the
  // two should change together.
  r.MenuEntry({.Section = shared::kRecordsSection,
               .Label = "Equipe",
               .Path = "/admin/equipe",
               .Icon = "people",
               .Hint = "Cadastre a equipe e gerencie os acessos",
               .Order = 50,
               .Roles = views::MenuRoles::Admins,
               .Prefix = true});
  r.FormCheck({"/equipe", staffFormField});
  // renderStaff asks for this service each time it draws the page, so the module cannot work
  // without it.
  r.Needs<signin::twoStep>("two-step verification");
  Core& s = r.Core();
  // The registrar owns the context, because the handlers and error rules below keep a reference to
  // it long after this function has returned.
  staffContext& c = r.Own(std::make_unique<staffContext>(staffContext{
      .core = s,
      .auth = r.Accounts(),
      .est = r.Stores().establishments,
      .staff = r.Stores().staff,
      .links = r.Stores().accountLinks,
      .sectors = r.Stores().sectors,
      .localTLS = r.StaffListener().authority,
      .work = r.Stores().work,
  }));
  r.Provide<StaffAdmin>(r.Own(std::make_unique<StaffAdmin>(c)));
  // The refusals of the team's posts are said on the team page: a PIN that
  // is not a waiter's 4 to 6 digits, an e-mail already taken, the last
  // active administrator, and deleting oneself (the store's Conflict on
  // the deletion).
  auto say = [&c](const char* message) {
    // The message is captured as a bare pointer, so it must outlive the server's routes. Literals
    // and the constants above do; the text of a temporary string would not.
    return [&c, message](httpd::ResponseWriter& w, httpd::Request& req, const std::exception&) {
      renderStaff(c, w, req, message);
    };
  };
  const ErrorTable::Rules rules{
      ErrorTable::On<staffPINError>([&c](httpd::ResponseWriter& w, httpd::Request& req, const staffPINError& e) {
        renderStaff(c, w, req, e.what());
      }),
      ErrorTable::On<store::Duplicate>(say(kDuplicateEmail)),
      ErrorTable::On<store::LastActiveAdmin>(say(kLastAdmin)),
      ErrorTable::On<store::Conflict>(say("Você não pode excluir a si mesmo.")),
  };
  const ErrorTable& refused = r.Errors(rules);
  // A new password the policy refuses: the edit says the policy's words, the
  // password dialog its own.
  ErrorTable::Rules editRules = rules;
  // Added to a copy, so the create and delete routes keep the shorter table.
  editRules.push_back(ErrorTable::On<auth::PasswordRefused>(
      [&c](httpd::ResponseWriter& w, httpd::Request& req, const auth::PasswordRefused& e) {
        renderStaff(c, w, req, e.what());
      }));
  const ErrorTable& passwordErrors =
      r.Errors({ErrorTable::On<auth::PasswordRefused>(say("A senha deve ter de 8 a 72 caracteres (até 72 bytes)."))});
  r.Route("GET", kStaffPath, AccessAdmin, handlerOf(c, staffPage, r.Core().StoreErrors()));
  // The policy writes this route's audit entry. The edit route has none because updateStaff
  // records its own, with the e-mail change as detail.
  r.Route("POST", kStaffPath, AccessAdmin, handlerOf(c, createStaff, refused)).policy.audit =
      "staff.create";
  r.Route("POST", "/admin/equipe/{id}", AccessAdmin,
          handlerOf(c, updateStaff, r.Errors(std::move(editRules))));  // audited by the handler itself
  r.Route("POST", "/admin/equipe/{id}/senha", AccessAdmin, handlerOf(c, staffPassword, passwordErrors))
      .policy.audit = "staff.password";
  // The table's deletion route (POST /admin/mesas/{id}/excluir, manager
  // access) is the tables module's, registered just before this module; its
  // flash code is among these.
  r.Route("POST", "/admin/equipe/{id}/excluir", AccessAdmin, handlerOf(c, deleteStaff, refused))
      .policy.audit = "staff.delete";
  // The keys must match the codes the redirects send, letter for letter.
  r.Flash("mesa-excluida", "Mesa excluída. Os chamados e pedidos em aberto dela foram encerrados.");
  r.Flash("pessoa-excluida", "Pessoa excluída. Os acessos dela foram encerrados.");
  r.Flash("excluida", "Registro excluído.");
  r.Page("admin/staff");
}

}  // namespace corvanel::web::staff
