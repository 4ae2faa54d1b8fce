#pragma once
// The maintenance loop: one background task of the server that does all
// timed housekeeping. At start it runs the hourly step (the hour-start jobs,
// then the daily history retention once per local calendar day); every
// minute it runs the expiry jobs, the minute-start jobs and the minute jobs;
// every hour it runs the hourly step, the expiry jobs, purges expired login
// sessions and runs the hourly jobs. The modules contribute the first three
// through the points hourStartJobs, expiryJobs and minuteStartJobs
// (module.h), in phase order; the phases in use are the survey's birthday
// gifts 10 (hour start), the TV boards' passive step 10, the call expiry 20
// and the order expiry 30 (expiries), and the late-call push notices 10
// (minute start). The minute and hourly jobs run in the order of their
// phases (Registrar::MinuteJob, HourlyJob; the phases in use are listed at
// the top of features/modules.cpp). Failures are logged and the
// loop carries on; nothing is logged once the server is stopping.

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "timezone/timezone.h"
#include "web/core.h"
#include "web/module.h"

namespace corvanel::web {

class Server;

// One run of the loop with what it runs and its clock. The server builds one
// from its registries and stores; tests replace the parts.
class maintenanceLoop {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Takes the job lists and points the modules filled, the store's daily
  // history retention (when the store value has one), the session purge of
  // the authentication service, the system clock and, for the local
  // calendar day, the time zone of the first establishment (establishment
  // 1; "America/Sao_Paulo" when it has none or it does not load).
  explicit maintenanceLoop(Server& s);

  std::vector<Job> minute;  // run at every minute tick, in order
  std::vector<Job> hourly;  // run at every hourly tick, in order
  std::vector<hourStartJob> hourStart;  // first in the hourly step, in order
  std::vector<Job> expiry;               // first at every tick, in order
  std::vector<Job> minuteStart;          // at every minute tick before `minute`
  std::function<void(Time)> dailyRetention;  // throws on failure; unset: none
  std::function<void(Time)> purgeSessions;   // throws on failure; unset: none
  std::function<Time()> now;
  // Returns at `until` or when `stop` fires, whichever comes first.
  std::function<void(std::stop_token, Time until)> sleepUntil;
  // The zone whose calendar day counts for the daily retention.
  std::function<timezone::Zone()> zone;

  // Runs the hourly step now, then the ticks, until `stop` fires. A tick
  // that falls due while a step runs is run once afterwards; missed ticks
  // are not made up.
  void run(std::stop_token stop);

  // The local date ("2025-03-09") on which the daily retention last
  // succeeded; empty until it does.
  std::string lastDaily;

 private:
  void hourlyStep(std::stop_token stop, Time t);
  void minuteTick(std::stop_token stop, Time t);
  void hourlyTick(std::stop_token stop, Time t);
  // Runs a job, logging what escapes it.
  void runJob(const Job& job, std::stop_token stop, Time t);
  // Runs a step; a failure is logged at error level as `failure` with its
  // text under "error", unless the loop is stopping. True on success.
  bool attempt(std::stop_token stop, std::string_view failure, const std::function<void()>& step);

  Server& s_;
};

// The failure log of a module's maintenance jobs. Nothing is logged once the
// loop is stopping (its stop token fired while the server stops); a target
// that fails every minute is logged once per process.
class jobFailureLog {
 public:
  // Logs `message` at error level.
  static void Log(const Core& core, std::stop_token stop, std::string_view message,
                  const std::vector<logging::Attr>& attrs);
  // Logs `message` the first time `key` fails. A failure while stopping is
  // not counted as told: the next process tells it.
  void Once(const Core& core, std::stop_token stop, std::string_view message, std::string key,
            const std::vector<logging::Attr>& attrs) const;

 private:
  mutable std::mutex mu_;
  mutable std::set<std::string> told_;
};

}  // namespace corvanel::web
