#include "setup/setup.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>

#include "mail/address.h"
#include "netutil/text.h"
#include "store/sqlite/foundation.h"

namespace corvanel::setup {
namespace {

bool ValidSlug(const std::string& s) {
  if (s.size() < 2 || s.size() > 60) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

bool ValidEmail(const std::string& email) {
  try {
    return mail::ParseAddress(email).Address == email;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool HasUsers(db::Writer& database) {
  db::Conn conn = database.Acquire();
  auto stmt = conn.Prepare("SELECT EXISTS(SELECT 1 FROM users)");
  stmt->executeStep();
  return stmt->getColumn(0).getInt() != 0;
}

store::User Create(db::Writer& database, const auth::Service& accounts, bool requireEmpty, const Input& in) {
  std::string establishment(netutil::TrimSpace(in.EstablishmentName));
  std::string name(netutil::TrimSpace(in.AdminName));
  std::string email = Lower(std::string(netutil::TrimSpace(in.Email)));
  if (!ValidSlug(in.Slug)) {
    throw std::invalid_argument("identificador inválido: use de 2 a 60 letras minúsculas, números ou hífens");
  }
  if (establishment.empty() || name.empty()) {
    throw std::invalid_argument("informe os nomes do estabelecimento e do administrador");
  }
  if (!ValidEmail(email)) throw std::invalid_argument("e-mail inválido");
  auth::ValidatePassword(email, in.Password);
  std::string hash = accounts.Hash(in.Password);

  try {
  return database.Transaction([&](db::Conn& conn) {
    if (requireEmpty) {
      auto exists = conn.Prepare("SELECT EXISTS(SELECT 1 FROM users)");
      exists->executeStep();
      if (exists->getColumn(0).getInt() != 0) throw AlreadyDone();
    }
    std::int64_t establishmentID = 0;
    {
      auto find = conn.Prepare("SELECT id FROM establishments WHERE slug=?");
      find->bind(1, in.Slug);
      if (find->executeStep()) establishmentID = find->getColumn(0).getInt64();
    }
    if (establishmentID == 0) {
      {
        auto ins = conn.Prepare("INSERT INTO establishments(name, slug) VALUES(?, ?)");
        ins->bind(1, establishment);
        ins->bind(2, in.Slug);
        ins->exec();
      }
      establishmentID = conn->getLastInsertRowid();
      auto buttons = conn.Prepare(
          "INSERT INTO call_buttons(establishment_id, kind, label, subtitle, icon, sort_order) VALUES"
          "(?, 'waiter', 'Chamar garçom', 'Um atendente vem até você', 'bell', 0),"
          "(?, 'bill', 'Pedir a conta', 'Pagamento na mesa', 'credit-card', 1)");
      buttons->bind(1, establishmentID);
      buttons->bind(2, establishmentID);
      buttons->exec();
    }
    store::User user;
    user.EstablishmentID = establishmentID;
    user.Name = name;
    user.Email = email;
    user.PasswordHash = hash;
    user.Role = std::string(store::RoleAdmin);
    user.Active = true;
    {
      auto ins = conn.Prepare(
          "INSERT INTO users(establishment_id, name, email, password_hash, role, active) VALUES(?, ?, ?, ?, 'admin', 1)");
      ins->bind(1, establishmentID);
      ins->bind(2, name);
      ins->bind(3, email);
      ins->bind(4, hash);
      ins->exec();
    }
    user.ID = conn->getLastInsertRowid();
    return user;
  });
  } catch (const AlreadyDone&) {
    throw;
  } catch (...) {
    // A taken e-mail becomes store::Duplicate; other database failures keep their text.
    store::sqlite::queryError("create administrator");
  }
}

}  // namespace corvanel::setup
