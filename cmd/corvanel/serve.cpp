#include "serve.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "features/backup/backup_state.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "ifood_config.h"
#include "localtls/localtls.h"
#include "logging/logging.h"
#include "netutil/hostport.h"
#include "netutil/ip.h"
#include "preparation.h"
#include "remote/client.h"
#include "remote/runner.h"
#include "remote_wiring.h"
#include "setup/setup.h"
#include "sqlitestore/store.h"
#include "version.h"
#include "web/server.h"

namespace corvanel::app {
namespace {

// Waits for the first of: a stop request, a listener failure.
class StopWait {
 public:
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void ListenerFailed(std::string message) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(message);
    cv_.notify_all();
  }
  // Returns the listener failure, or nothing when a stop came first.
  std::optional<std::string> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || failure_.has_value(); });
    return stopped_ && !failure_ ? std::nullopt : failure_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::optional<std::string> failure_;
};

// Turns SIGINT and SIGTERM into a stop for a console run. The signals are
// blocked in every thread (threads made later inherit the mask) and taken by
// one watcher thread; the mask is restored when the watcher ends.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopWait& wait) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this, &wait] {
      while (!done_) {
        timespec tick{0, 200 * 1000 * 1000};
        int sig = sigtimedwait(&set_, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
          wait.Stop();
          return;
        }
      }
    });
  }
  ~SignalWatcher() {
    done_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{}, old_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string PEMOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPEMOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Chooses each TLS connection's certificate by the local address it was
// accepted on, converting each issued leaf once for the transport.
class TLSSelector {
 public:
  explicit TLSSelector(localtls::CertificateChooser chooser) : chooser_(std::move(chooser)) {}

  std::shared_ptr<const httpd::Certificate> Select(std::string_view localAddr) {
    std::optional<netutil::IP> ip;  // none (not a TCP address): the LAN authority answers
    try {
      ip = netutil::IP::Parse(netutil::SplitHostPort(localAddr).host);
    } catch (const std::exception&) {
      ip.reset();
    }
    localtls::Certificate cert = chooser_.ForLocalAddress(ip);
    std::lock_guard lock(mu_);
    auto it = cache_.find(cert.Leaf.get());
    if (it != cache_.end()) return it->second;
    std::string chain = PEMOf(cert.Leaf.get()) + PEMOf(cert.Authority.get());
    auto made = httpd::Certificate::FromPEM(chain, KeyPEMOf(cert.Key.get()));
    cache_[cert.Leaf.get()] = made;
    leaves_.push_back(cert.Leaf);  // keeps the key of the cache alive
    return made;
  }

 private:
  localtls::CertificateChooser chooser_;
  std::mutex mu_;
  std::map<X509*, std::shared_ptr<const httpd::Certificate>> cache_;
  std::vector<std::shared_ptr<X509>> leaves_;
};

void WarnInsecureCookies(const config::Config& cfg) {
  if (cfg.Dev) return;
  if (cfg.CurrentURLs().Staff.empty()) {
    logging::Warn(
        "As credenciais exigem HTTPS. Configure CORVANEL_LOCAL_TLS_ADDR ou CORVANEL_STAFF_URL para acessar a equipe; "
        "cookies de sessão usam Secure em produção.");
  }
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string LocalSetupURL(const std::string& listenerAddr) {
  netutil::HostPort hp;
  try {
    hp = netutil::SplitHostPort(listenerAddr);
  } catch (const std::exception&) {
    return "/setup";
  }
  std::string host = hp.host;
  auto ip = netutil::IP::Parse(host);
  if (!ip || ip->IsUnspecified()) host = "127.0.0.1";
  return "http://" + netutil::JoinHostPort(host, hp.port) + "/setup";
}

void Serve(const std::vector<std::string>& args, const ServeInputs& inputs) {
  StopWait wait;
  // Signals are blocked before any thread starts, so only the watcher takes them.
  std::optional<SignalWatcher> signals;
  if (!inputs.stop.stop_possible()) signals.emplace(wait);
  std::stop_callback onServiceStop(inputs.stop, [&] { wait.Stop(); });

  // Every device keeps connections open (event streams): the soft
  // descriptor limit goes up to the hard one, so that the listeners'
  // connection cap, a share of it, leaves room for them.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto p = Prepare("serve", args, /*serveMode=*/true, /*takeLock=*/true);
  const config::Config& cfg = p->cfg;
  // The one environment of the store, the accounts and the web server with
  // its modules.
  const env::Env environment = env::Env::Default();
  store::sqlite::Store st(p->database->Writer(), p->database->Reader(), environment.now, environment.random);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(environment.now)});
  std::unique_ptr<web::Server> srv =
      web::New(accounts, st, logging::Default(), cfg, features::Modules, environment);
  struct CloseServer {
    web::Server* s;
    ~CloseServer() { s->Close(); }
  } closeServer{srv.get()};

  ConfigureIFood(*srv, p->database->Path(), inputs.ifood);

  // The backup scheduler: the daily backup, its copies and the heartbeats.
  // The remote client's identifier and the backup zone are read now; either
  // failing stops the start.
  std::shared_ptr<const remote::Client> remoteClient = remote::NewClient(cfg, environment.now, environment.random);
  std::shared_ptr<remote::Runner> backups = NewBackupRunner(*p->database, st, remoteClient, srv.get(), cfg);
  web::backup::SetBackupRunner(*srv, backups);
  struct StopBackups {
    remote::Runner* r;
    ~StopBackups() { r->Stop(); }
  } stopBackups{backups.get()};  // before the web server and the database close
  std::stop_source serving;

  // The staff HTTPS authorities are opened and handed to the web server
  // before anything listens: handlers read them without locks.
  std::shared_ptr<localtls::Manager> lan;
  std::shared_ptr<TLSSelector> selector;
  if (!cfg.LocalTLSAddr.empty()) {
    std::string tlsDir = (std::filesystem::path(p->database->Path()).parent_path() / "tls").string();
    lan = localtls::OpenAuthority(tlsDir, HostName(), false, environment.now);
    srv->SetLocalTLS(lan, cfg.LocalTLSAddr);
    std::shared_ptr<localtls::Manager> loop;
    if (!inputs.loopbackCADir.empty()) {
      loop = localtls::OpenAuthority(inputs.loopbackCADir, "navegador neste computador", true, environment.now);
      try {
        loop->ExportRoot((std::filesystem::path(inputs.loopbackCADir) / "ca.cer").string());
      } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("publicar autoridade local do navegador: {}", e.what()));
      }
      srv->EnableLoopbackTLS();
    }
    selector = std::make_shared<TLSSelector>(localtls::CertificateChooser(lan, loop));
  }

  // SQLite caches filled by a burst's threads pin pages of their malloc
  // arenas: once the burst's threads are gone they are dropped, just before
  // the transport gives the allocator's free pages back.
  httpd::Options transport = srv->TransportOptions();
  transport.on_idle = [&database = *p->database] { database.ReleaseIdleMemory(); };

  httpd::Server http(srv->Handler(), transport);
  http.OnShutdown([&] { srv->CloseStreams(); });
  http.OnListenerError([&](const std::string& addr, const std::error_code& ec) {
    wait.ListenerFailed(fmt::format("{}: {}", addr, ec.message()));
  });
  std::string httpAddr;
  try {
    httpAddr = http.Listen(cfg.Addr);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("escutar HTTP: {}", e.what()));
  }

  std::unique_ptr<httpd::Server> https;
  if (selector) {
    https = std::make_unique<httpd::Server>(srv->Handler(), transport);
    https->OnShutdown([&] { srv->CloseStreams(); });
    https->OnListenerError([&](const std::string& addr, const std::error_code& ec) {
      wait.ListenerFailed(fmt::format("{}: {}", addr, ec.message()));
    });
    std::string tlsAddr;
    try {
      tlsAddr = https->ListenTLS(cfg.LocalTLSAddr, [selector](std::string_view local) { return selector->Select(local); });
    } catch (const std::exception& e) {
      http.Close();
      throw std::runtime_error(fmt::format("escutar HTTPS local: {}", e.what()));
    }
    logging::Info("HTTPS local da equipe", {{"addr", tlsAddr}, {"certificado", lan->Fingerprint()}});
  }

  WarnInsecureCookies(cfg);
  logging::Info("Corvanel iniciado", {{"version", kVersion}, {"addr", httpAddr}});
  try {
    if (!setup::HasUsers(st.setup)) {
      logging::Warn("Configuração inicial pendente: abra o endereço de configuração neste computador servidor",
                    {{"url", LocalSetupURL(httpAddr)}});
    }
  } catch (const std::exception&) {
    // The check only decides whether to show the hint.
  }
  backups->Start(serving.get_token());
  if (inputs.started) inputs.started(httpAddr);

  std::optional<std::string> failure = wait.Wait();
  // Both listeners stop and their handlers finish before the web server, the
  // database and the lock are released (also when one listener failed: the
  // other must not keep serving on a closed database).
  std::string shutdownError;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (https && !https->Shutdown(deadline)) https->Close();
  if (!http.Shutdown(deadline)) {
    http.Close();
    shutdownError = "shutdown: context deadline exceeded";
  }
  serving.request_stop();
  backups->Stop();  // a backup in progress ends first
  // closeServer, then the database and the locks (Prepared), on the way out.
  if (failure) throw std::runtime_error(*failure);
  if (!shutdownError.empty()) throw std::runtime_error(shutdownError);
}

}  // namespace corvanel::app
