#pragma once
// Backups as the web server shows and drives them: the scheduler handle, the
// count of 5xx answers of the last hour that heartbeats report, the backup
// and remote blocks of the health answer, the dashboard's backup card and
// the "Fazer backup agora" action.

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::remote {
class Runner;
}

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::backup {

struct backupContext;  // backup_state.cpp

// Gives the server its backup scheduler (the provided backups' setRunner);
// called once before serving.
void SetBackupRunner(Core& s, std::shared_ptr<remote::Runner> runner);

// 5xx answers counted in the minutes (now − 60 min, now].
int Errors5xx1h(const Core& s, std::chrono::system_clock::time_point now);

// The dashboard's backup card.
struct BackupCard {
  std::string Last;      // "nunca" or "dd/mm/yyyy hh:mm"
  bool Fresh = false;    // the last local backup is less than 36 hours old
  std::string Remote;    // "desligado", "erro" or "enviado"
  std::string External;  // "não configurado", "erro", "copiado" or "pendente"
};

// What the backup module offers the program (its scheduler), the privacy
// page and the tests: registerBackupState provides it.
class backups {
 public:
  explicit backups(backupContext& c) : c_(c) {}

  // Gives the server its backup scheduler; called once before serving.
  void setRunner(std::shared_ptr<remote::Runner> runner) const;
  // The backup scheduler setRunner gave; null without one.
  const std::shared_ptr<remote::Runner>& runner() const;

  // The `remote` and `backup` blocks of /api/health for a signed-in user.
  std::pair<nlohmann::json, nlohmann::json> health() const;

  // The dashboard's backup card at `now`.
  BackupCard card(std::chrono::system_clock::time_point now) const;

  // The wait of backupNow (tests shorten it).
  void setWait(std::chrono::milliseconds wait) const;

 private:
  backupContext& c_;
};

// POST /admin/backup/agora: starts a full run on the server's scheduler and
// waits up to 20 s for it; the dashboard's message gives its outcome, or
// says that it goes on in the background.
void backupNow(const backupContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// The "Fazer backup agora" action (backup_state.h).
void registerBackupState(Registrar& r);

}  // namespace corvanel::web::backup
