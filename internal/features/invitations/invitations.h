#pragma once
// Single-use account links: staff invitations, mailed within the
// administrator's request (the link is shown when mail is off or fails), and
// password resets, requested on a public page and mailed by one background
// worker from a small queue, so that the answer never tells whether an
// address exists. Link tokens are 43-character URL-safe texts; only their
// SHA-256 is stored.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "httpd/http.h"
#include "store/records_store.h"
#include "web/module.h"

namespace corvanel::mail {
class Sender;
}

namespace corvanel::web {

class Core;
struct invitationsContext;

// One reset request for the worker: the address as typed, the base URL of
// the link and the sender that delivers it (the server's, which outlives the
// worker).
struct resetJob {
  std::string email;
  std::string base;
  mail::Sender* sender = nullptr;
};

// The queue between the reset page and the worker; never blocks a request.
class resetQueue {
 public:
  static constexpr std::size_t Capacity = 32;

  // Adds the job; false when the queue is full (the job is dropped).
  bool tryPush(resetJob job);
  // The next job, or nothing once `stop` is requested (what waits is dropped).
  std::optional<resetJob> pop(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<resetJob> jobs_;  // at most Capacity
};

// Makes s.resetJobs and starts the reset worker in s.wg on the server's
// lifetime: for each job it looks the active account up, stores a reset
// valid for 1 hour and mails its link; nothing is reported or logged.
void startResetWorker(Core& core, resetQueue& jobs);

// GET and POST /esqueci-senha: the request page. A POST with mail enabled
// always answers "Se o e-mail existir, enviamos um link." and queues a job
// when the "reset:" limit allows; the page's GET is limited ("reset-page:").
void forgotPassword(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// GET and POST /redefinir-senha/{key} and /convite/{key}: the page that sets
// the password (and a waiter's PIN) and consumes the link. Any dead or
// malformed link answers 400 "Link inválido ou expirado.".
void accountLink(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/equipe/convidar: creates the inactive account and its
// invitation, then deliverInvite.
void inviteStaff(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/equipe/{id}/convite: "cancel" cancels the pending invitation;
// anything else re-issues it with a new link and delivers it.
void manageInvite(const invitationsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Audits the issue, then mails the invitation link and redirects to the
// staff page; without mail, or when sending fails, shows the link page.
void deliverInvite(Core& core, httpd::ResponseWriter& w, httpd::Request& r, const store::User& user,
                   const std::string& token);

// Appends the invitation and password-reset routes and their pages
// (invitations.cpp).
void registerInvitations(Registrar& r);

}  // namespace corvanel::web
