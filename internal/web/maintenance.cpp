// The maintenance loop's timing, its once-per-local-day rule and its
// failure handling.

#include "web/maintenance.h"

#include <cstdio>

#include "auth/auth.h"
#include "sched/scheduler.h"
#include "store/retention_store.h"
#include "web/server.h"

namespace corvanel::web {

using namespace std::chrono_literals;

namespace {

constexpr auto kMinute = std::chrono::minutes(1);
constexpr auto kHour = std::chrono::hours(1);

std::string LocalDate(maintenanceLoop::Time t, const timezone::Zone& zone) {
  const timezone::LocalTime l = zone.ToLocal(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", l.Year, l.Month, l.Day);
  return buf;
}

// Without the named zone's data, a fixed offset of three hours behind UTC still gives a usable
// calendar day.
timezone::Zone FallbackZone() {
  if (auto z = timezone::Zone::Load("America/Sao_Paulo")) return *z;
  return timezone::Zone::Fixed("-03", -3 * 3600);
}

// std::map iterates by ascending key, so phases 10, 20 and 30 come out in that order however the
// modules registered them.
std::vector<Job> inPhaseOrder(const std::map<int, Job>& jobs) {
  std::vector<Job> ordered;
  for (const auto& [phase, job] : jobs) ordered.push_back(job);
  return ordered;
}

}  // namespace

maintenanceLoop::maintenanceLoop(Server& s)
    : minute(inPhaseOrder(s.registry.minute)),
      hourly(inPhaseOrder(s.registry.hourly)),
      hourStart(s.Extensions<hourStartJobs>()),
      expiry(s.Extensions<expiryJobs>()),
      minuteStart(s.Extensions<minuteStartJobs>()),
      s_(s) {
  // The step stays unset when the store has no history retention. The lambda keeps a bare pointer,
  // so the store must outlive the loop.
  if (store::HistoryRetention* retention = s.retention) {
    dailyRetention = [retention](Time t) { retention->MaintainHistory(t); };
  }
  if (s.auth) {
    auth::Service* accounts = s.auth;
    purgeSessions = [accounts](Time t) { accounts->Sessions().PurgeSessions(t); };
  }
  // The loop ticks on the machine's clock, whatever clock the modules read:
  // a test that steps the environment's clock far ahead must not make the
  // running loop fire jobs at the stepped time (tests run jobs themselves).
  now = sched::WallNow;
  sleepUntil = [](std::stop_token stop, Time until) { sched::SleepUntil(stop, until); };
  store::EstablishmentStore* est = s.est;
  // The settings are read again at each call, so a changed time zone counts from the next hourly
  // step without a restart. A zone that does not load ends in the same fallback as a missing
  // establishment.
  zone = [est] {
    try {
      if (auto z = timezone::Zone::Load(est->Settings(1).Timezone)) return *z;
    } catch (const std::exception&) {
      // No first establishment (yet): the default zone.
    }
    return FallbackZone();
  };
}

void maintenanceLoop::run(std::stop_token stop) {
  const Time start = now();
  Time nextMinute = start + kMinute;
  Time nextHour = start + kHour;
  // Both deadlines are counted from start, taken before this step, so a slow first step does not
  // shift the ticks.
  hourlyStep(stop, start);
  while (!stop.stop_requested()) {
    sleepUntil(stop, std::min(nextMinute, nextHour));
    if (stop.stop_requested()) break;
    const Time t = now();
    // The hour goes first when both are due, so the expiry jobs then run twice, once in each tick.
    if (t >= nextHour) {
      hourlyTick(stop, t);
      while (nextHour <= t) nextHour += kHour;
    }
    if (stop.stop_requested()) break;
    if (t >= nextMinute) {
      // Passed deadlines collapse into one tick while keeping their rhythm. Started at 10:00 and
      // next free at 10:03:20, the loop ticks once and moves the deadline from 10:01 to 10:04.
      minuteTick(stop, t);
      while (nextMinute <= t) nextMinute += kMinute;
    }
  }
}

// Catches everything, as an exception leaving the loop's thread would end the process. The caller
// gets false even when stopping keeps the failure out of the log.
bool maintenanceLoop::attempt(std::stop_token stop, std::string_view failure, const std::function<void()>& step) {
  std::string error;
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown failure";
  }
  if (!stop.stop_requested()) s_.logAt(logging::Level::Error, failure, {{"error", error}});
  return false;
}

void maintenanceLoop::runJob(const Job& job, std::stop_token stop, Time t) {
  // A job logs its own failures; what still escapes it is logged here.
  if (job) attempt(stop, "Falha na tarefa de manutenção", [&] { job(stop, t); });
}

void maintenanceLoop::hourlyStep(std::stop_token stop, Time t) {
  for (const hourStartJob& first : hourStart) {
    // A failure also skips the hour-start jobs after this one; the next hourly step begins again
    // with the first.
    if (first.job && !attempt(stop, first.failure, [&] { first.job(stop, t); })) {
      return;  // the daily retention waits for the next hour
    }
  }
  std::string date;
  // The zone function can throw; the day is then taken in the fallback zone so that the retention
  // still gets its turn.
  try {
    date = LocalDate(t, zone ? zone() : FallbackZone());
  } catch (const std::exception&) {
    date = LocalDate(t, FallbackZone());
  }
  if (date == lastDaily) return;
  if (dailyRetention && !attempt(stop, "Falha na manutenção diária", [&] { dailyRetention(t); })) {
    return;  // tried again at the next hourly step
  }
  // Set only after success, which is what makes a failed retention run again an hour later.
  // Without a retention function the date is recorded all the same.
  lastDaily = date;
}

// Expiries come first, so the later jobs of the tick see their results.
void maintenanceLoop::minuteTick(std::stop_token stop, Time t) {
  for (const Job& job : expiry) runJob(job, stop, t);
  for (const Job& job : minuteStart) runJob(job, stop, t);
  for (const Job& job : minute) runJob(job, stop, t);
}

void maintenanceLoop::hourlyTick(std::stop_token stop, Time t) {
  // An early return from the hourly step does not hold back the rest of this tick.
  hourlyStep(stop, t);
  for (const Job& job : expiry) runJob(job, stop, t);
  if (purgeSessions) attempt(stop, "Falha ao remover sessões expiradas", [&] { purgeSessions(t); });
  for (const Job& job : hourly) runJob(job, stop, t);
}

void jobFailureLog::Log(const Core& core, std::stop_token stop, std::string_view message,
                        const std::vector<logging::Attr>& attrs) {
  if (stop.stop_requested()) return;
  core.logAt(logging::Level::Error, message, attrs);
}

void jobFailureLog::Once(const Core& core, std::stop_token stop, std::string_view message, std::string key,
                         const std::vector<logging::Attr>& attrs) const {
  // Checked before the key is stored; otherwise a failure during shutdown would use up the key
  // without a line in the log.
  if (stop.stop_requested()) return;
  {
    std::lock_guard lock(mu_);
    // The key alone decides: two different messages under one key give a single line. The lock
    // ends with this block, so logging does not hold up other jobs.
    if (!told_.insert(std::move(key)).second) return;
  }
  Log(core, stop, message, attrs);
}

}  // namespace corvanel::web
