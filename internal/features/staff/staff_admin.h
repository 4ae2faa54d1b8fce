#pragma once
// Staff administration (/admin/equipe, administrators only): the staff page
// and creating, editing, re-passwording and deleting people of the
// administrator's establishment. Changes that alter what a person may do end
// the person's sessions in the store and publish "session_revoked", so their
// open event streams end at once.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::web::staff {

struct staffContext;

// What other modules use of the staff administration (the invitation and
// PIN pages answer on the staff page), offered as Core::Service<StaffAdmin>().
class StaffAdmin {
 public:
  explicit StaffAdmin(const staffContext& c) : c_(c) {}

  // Renders the staff page ("admin/staff", "Equipe"): status 200 without a
  // message; with one, 400 and the dialog of the failed form reopened with
  // the posted values (no secrets). Store failures take the store-error
  // answer.
  void renderStaff(httpd::ResponseWriter& w, httpd::Request& r, std::string_view message) const;

  // Publishes "session_revoked" for every session of the person.
  void revokeStaffStreams(std::int64_t establishmentID, std::int64_t userID) const;

 private:
  const staffContext& c_;
};

// The refusal of a PIN by staffPINHash; its text is the message to show.
class staffPINError : public std::runtime_error {
 public:
  staffPINError();
};

// The hash to store for a staff PIN: "" for an empty PIN; the bcrypt hash at
// cost 10 for a waiter's PIN of 4 to 6 digits; otherwise staffPINError
// ("PIN disponível apenas para garçons; use de 4 a 6 dígitos."). A hashing
// failure is an InternalError (answered 500).
std::string staffPINHash(std::string_view role, std::string_view pin);

// Form rules shared by the staff and invitation forms: a name of 1 to 80
// characters (code points), an e-mail that parses as one bare address equal
// to the whole text (no display name), and one of the four roles.
bool staffName(std::string_view name);
bool bareEmail(std::string_view email);
bool staffRole(std::string_view role);
// The first invalid field of a staff form (name, email, role, password), or
// "".
std::string staffFormField(httpd::Request& r);

// Appends the staff administration routes, the staff deletion route and
// their flash messages, and the staff page (staff_admin.cpp).
void registerStaffAdmin(Registrar& r);

}  // namespace corvanel::web::staff
