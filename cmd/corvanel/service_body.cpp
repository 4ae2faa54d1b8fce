#include "service_body.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "config/env.h"
#include "config/envfile.h"
#include "config/paths.h"
#include "hosting.h"
#include "logging/logging.h"
#include "logging/rotating_log.h"
#include "platform/service.h"
#include "quintor.h"
#include "runner.h"
#include "service_control.h"

namespace corvanel::app {
namespace {

using platform::ServiceReport;
using platform::ServiceRequest;
using platform::ServiceState;

// What the control loop waits for: a request of the manager, the ready
// signal or the serve task's end.
struct LoopEvent {
  enum Kind { Request, Ready, Done } kind;
  ServiceRequest request = ServiceRequest::Interrogate;
  bool failed = false;  // Done: serve ended with an error
  std::string error;
};

class Mailbox {
 public:
  void Push(LoopEvent e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  LoopEvent Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty(); });
    LoopEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LoopEvent> events_;
};

}  // namespace

ServeFunc RunnerServe() {
  return [](const ServeCall& call) {
    RunWithLoopbackTLS(call.args, ServeInputs{call.started, call.loopbackCADir, call.stop});
  };
}

void ServiceEvent(platform::EventLog& events, std::string_view kind, std::string_view text) {
  try {
    if (kind == "start") events.Info(1, text);
    else if (kind == "fatal") events.Error(3, text);
    else events.Info(2, text);
  } catch (const std::exception& e) {
    logging::Warn("Não foi possível gravar no syslog", {{"error", e.what()}});
  }
}

ServiceHandler::ServiceHandler(std::string dir, std::string startupFile, ServeFunc serve, platform::EventLog& events,
                               StartupWriter writeStartup)
    : dir_(std::move(dir)),
      startupFile_(std::move(startupFile)),
      serve_(std::move(serve)),
      events_(events),
      writeStartup_(std::move(writeStartup)) {}

void ServiceHandler::RunServe(std::stop_token stop, std::function<void(const std::string&)> started) {
  std::vector<std::string> args = config::LoadEnvArgs(args_);
  // The database lies beside the program whatever the working directory.
  config::Config cfg = config::Defaults();
  if (!config::IsAbsPath(cfg.DB)) config::SetEnv("CORVANEL_DB", config::JoinPath({dir_, cfg.DB}));
  std::string loopback;
  if (!startupFile_.empty()) {
    std::string candidate = config::JoinPath({dir_, "config", "windows-loopback-tls"});
    std::error_code ec;
    bool exists = std::filesystem::exists(candidate, ec);
    if (ec) throw std::filesystem::filesystem_error("stat", candidate, ec);
    if (exists) loopback = candidate;
  }
  serve_(ServeCall{args, stop, std::move(started), loopback});
}

int ServiceHandler::Execute(platform::ServiceSession& session) {
  ServiceReport current{ServiceState::StartPending, false, 1, kStartWaitHintMs};
  auto report = [&](const ServiceReport& r) {
    current = r;
    try {
      session.Report(r);
    } catch (const std::exception& e) {
      logging::Warn("Não foi possível avisar o systemd", {{"error", e.what()}});
    }
  };
  report(current);

  auto box = std::make_shared<Mailbox>();
  session.Listen([box](ServiceRequest r) { box->Push({LoopEvent::Request, r}); });

  std::stop_source stop;
  auto readyOnce = std::make_shared<std::once_flag>();
  auto started = [this, box, readyOnce](const std::string& addr) {
    if (!startupFile_.empty()) {
      try {
        writeStartup_(startupFile_, addr);
      } catch (const std::exception& e) {
        logging::Warn("Não foi possível confirmar a página local para o instalador", {{"error", e.what()}});
      }
    }
    std::call_once(*readyOnce, [&] { box->Push({LoopEvent::Ready}); });
  };
  std::thread task([this, box, token = stop.get_token(), started] {
    LoopEvent done{LoopEvent::Done};
    try {
      RunServe(token, started);
    } catch (const std::exception& e) {
      done.failed = true;
      done.error = e.what();
    } catch (...) {
      done.failed = true;
      done.error = "erro desconhecido";
    }
    box->Push(std::move(done));
  });
  struct Joiner {  // on an unexpected way out, the serve task is stopped and awaited
    std::thread& t;
    std::stop_source& stop;
    ~Joiner() {
      if (!t.joinable()) return;
      stop.request_stop();
      t.join();
    }
  } joiner{task, stop};

  auto finish = [&](const LoopEvent& done, const char* failureLog) {
    task.join();
    if (done.failed) {
      ServiceEvent(events_, "fatal", done.error);
      logging::Error(failureLog, {{"error", done.error}});
      return 1;
    }
    ServiceEvent(events_, "stop", "Serviço Corvanel encerrado.");
    return 0;
  };

  bool watchReady = true;
  for (;;) {
    LoopEvent e = box->Pop();
    switch (e.kind) {
      case LoopEvent::Ready:
        if (!watchReady) break;
        watchReady = false;
        ServiceEvent(events_, "start", "Serviço Corvanel iniciado.");
        report({ServiceState::Running, true, 0, 0});
        break;
      case LoopEvent::Done:
        return finish(e, "Serviço encerrado");
      case LoopEvent::Request:
        if (e.request == ServiceRequest::Interrogate) {
          report(current);
          break;
        }
        report({ServiceState::StopPending, false, 0, kStopWaitHintMs});
        stop.request_stop();
        for (;;) {  // no time limit here: serve bounds its own shutdown
          LoopEvent d = box->Pop();
          if (d.kind == LoopEvent::Done) return finish(d, "Falha ao parar");
        }
    }
  }
}

std::string ServiceOperationFile(const std::string& dir) {
  if (auto creds = config::GetEnv("CREDENTIALS_DIRECTORY"); creds && !creds->empty()) {
    std::string copy = config::JoinPath({*creds, kOperationCredential});
    std::error_code ec;
    if (std::filesystem::exists(copy, ec)) return copy;
  }
  return config::JoinPath({dir, "config", "config.json"});
}

namespace {

int RunServiceBody(const std::string& startupFile, platform::EventLog& events) {
  std::string dir = std::filesystem::path(platform::ExecutablePath()).parent_path().string();
  std::filesystem::current_path(dir);

  std::unique_ptr<logging::RotatingLog> log =
      logging::RotatingLog::Open(config::JoinPath({dir, "data", "logs", "corvanel.log"}), kServiceLogLimit);
  logging::SetOutput(log.get());
  logging::SetDefault(logging::NewLogger(*log, "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  struct Restore {
    logging::RotatingLog& log;
    ~Restore() {
      // Every logger that writes to the file goes before the file does.
      logging::SetOutput(nullptr);
      logging::SetDefault(nullptr);
      log.Close();
    }
  } restore{*log};

  std::string operation = ServiceOperationFile(dir);
  std::error_code ec;
  if (!std::filesystem::exists(operation, ec)) throw std::runtime_error("o serviço instalado exige config/config.json");
  LoadQuintor(operation);

  platform::SystemdSession session;
  ServiceHandler handler(dir, startupFile, RunnerServe(), events);
  return handler.Execute(session);
}

}  // namespace

int RunService(const std::string&, const std::string& startupFile) {
  platform::SyslogEvents events;
  try {
    return RunServiceBody(startupFile, events);
  } catch (const std::exception& e) {
    ServiceEvent(events, "fatal", e.what());
    throw;
  }
}

std::optional<int> StartQuintorService() {
  if (!platform::StartedByServiceManager()) return std::nullopt;
  std::string dir = std::filesystem::path(platform::ExecutablePath()).parent_path().string();
  std::string name = ReadInstalledServiceName(config::JoinPath({dir, "config", "windows-service.txt"}));
  if (!name.empty()) return RunService(name, config::JoinPath({dir, "data", "corvanel-inicio.txt"}));
  QuintorFile file = ReadQuintorOperation(ServiceOperationFile(dir));
  return RunService(file.Service.Name, "");
}

}  // namespace corvanel::app
