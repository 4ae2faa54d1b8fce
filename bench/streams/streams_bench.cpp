// Event streams under load: 1,000 streams open on loopback, 100 events
// published through the realtime hub. Reports the delivery latency (from
// publish to the last stream that received the event: median and p99 over
// the events) and the server's resident memory before and after the streams
// were opened.
//
// With "tv" first, the streams are TV call boards on one TV link (20 by
// default, the link's limit) and the events are waiter calls published as
// the call service publishes them, each through the board's own stream
// transform (its settings and device checks included).
//
// The clients run in a child process forked before any thread starts, so
// that the memory figures are the server's alone. Both sides read
// CLOCK_MONOTONIC, which is the same clock in both processes.
//
// Usage: streams_bench [streams] [events]
//        streams_bench tv [streams] [events]

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "calls/service.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "httpd/server.h"
#include "realtime/hub.h"
#include "sqlitestore/store.h"
#include "features/modules.h"
#include "web/server.h"
#include "web/streams.h"

namespace {

using namespace corvanel;

std::int64_t MonotonicNS() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Resident memory of this process in KiB.
long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) std::exit(3);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

void ReadAll(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t k = ::read(fd, p, n);
    if (k <= 0) std::exit(3);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// ---- The client process ----

struct conn {
  int fd = -1;
  std::string buf;       // bytes not yet parsed
  bool opened = false;   // the snapshot arrived
  int received = 0;      // events seen
};

// Opens `n` streams on `port`, reports through `out` when all are open,
// then records for each event the time the last stream received it.
// What the client asks for and how it reads an event: its data line's
// prefix, and the event's index and publish time from the data.
struct streamMode {
  std::string path;
  std::string marker;
  std::pair<int, std::int64_t> (*read)(const nlohmann::json&);
};

const streamMode kTicks{"/bench/events", "event: tick\ndata: ", [](const nlohmann::json& j) -> std::pair<int, std::int64_t> {
                          return {j["i"].get<int>(), j["t"].get<std::int64_t>()};
                        }};
// A board's call carries its publish time as the table's label.
const streamMode kBoard{"", "event: call\ndata: ", [](const nlohmann::json& j) -> std::pair<int, std::int64_t> {
                          return {static_cast<int>(j["id"].get<std::int64_t>() - 1),
                                  static_cast<std::int64_t>(std::stoll(j["tableLabel"].get<std::string>()))};
                        }};

int Client(int port, int n, int events, int in, int out, const streamMode& mode) {
  int ep = epoll_create1(0);
  std::vector<conn> conns(n);
  const std::string request = "GET " + mode.path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      return 1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    conns[i].fd = fd;
  }

  std::vector<std::int64_t> published(events, 0), last(events, 0);
  std::vector<int> count(events, 0);
  int open = 0, done = 0;
  bool told = false;
  std::vector<epoll_event> ready(256);
  char tmp[65536];
  const auto deadline = MonotonicNS() + 120LL * 1000000000;
  while (done < events && MonotonicNS() < deadline) {
    int k = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 1000);
    for (int e = 0; e < k; ++e) {
      conn& c = conns[ready[e].data.u32];
      for (;;) {
        ssize_t got = ::recv(c.fd, tmp, sizeof tmp, 0);
        if (got <= 0) break;
        const std::int64_t now = MonotonicNS();
        c.buf.append(tmp, static_cast<std::size_t>(got));
        // Chunk sizes and SSE framing sit between the events; only the
        // data lines matter here.
        if (!c.opened && c.buf.find("event: snapshot") != std::string::npos) {
          c.opened = true;
          ++open;
        }
        std::size_t at;
        while ((at = c.buf.find(mode.marker)) != std::string::npos) {
          auto end = c.buf.find("\n\n", at);
          if (end == std::string::npos) break;
          const auto [i, t] = mode.read(nlohmann::json::parse(c.buf.substr(at + mode.marker.size(), end - at - mode.marker.size())));
          if (i < 0 || i >= events) return 1;
          published[i] = t;
          last[i] = std::max(last[i], now);
          if (++count[i] == n) ++done;
          c.buf.erase(0, end + 2);
        }
        if (c.opened && c.buf.size() > 4096) c.buf.erase(0, c.buf.size() - 64);
      }
    }
    if (!told && open == n) {
      told = true;
      char ok = 1;
      WriteAll(out, &ok, 1);
    }
  }
  // Latencies in microseconds, one per event: publish to the last stream.
  std::vector<std::int64_t> lat;
  for (int i = 0; i < events; ++i) {
    if (count[i] == n) lat.push_back((last[i] - published[i]) / 1000);
  }
  std::int32_t complete = static_cast<std::int32_t>(lat.size());
  WriteAll(out, &complete, sizeof complete);
  std::sort(lat.begin(), lat.end());
  std::int64_t med = lat.empty() ? -1 : lat[lat.size() / 2];
  std::int64_t p99 = lat.empty() ? -1 : lat[std::min(lat.size() - 1, (lat.size() * 99 + 99) / 100 - 1)];
  std::int64_t max = lat.empty() ? -1 : lat.back();
  WriteAll(out, &med, sizeof med);
  WriteAll(out, &p99, sizeof p99);
  WriteAll(out, &max, sizeof max);
  char bye;
  ReadAll(in, &bye, 1);  // keep the streams open until the server has measured
  for (auto& c : conns) ::close(c.fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tv = argc > 1 && std::string(argv[1]) == "tv";
  if (tv) {
    --argc;
    ++argv;
  }
  const int streams = argc > 1 ? std::atoi(argv[1]) : (tv ? 20 : 1000);
  const int events = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string tvToken = "tv" + std::string(24, 'b');
  streamMode mode = tv ? kBoard : kTicks;
  if (tv) mode.path = "/api/tv/" + tvToken + "/events";

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  int toClient[2], toServer[2], portPipe[2];
  if (pipe(toClient) != 0 || pipe(toServer) != 0 || pipe(portPipe) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    int port = 0;
    ReadAll(portPipe[0], &port, sizeof port);
    return Client(port, streams, events, toClient[0], toServer[1], mode);
  }

  // ---- The server ----
  logging::SetDefault(logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Error)));
  db::TempDir dir;
  auto database = db::Open(dir / "corvanel.db");
  db::MigrateUpTo(database->Writer());
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithCost(4), auth::WithClock(env::SystemNow)});
  const auto est = st.establishments.CreateEstablishment("Casa", "casa").ID;
  if (tv) st.tables.SetTVToken(est, tvToken);
  config::Config cfg;
  cfg.DB = dir / "corvanel.db";
  cfg.PublicURL = "http://192.168.0.10:8080";

  // The program's modules and the benchmark's own stream route.
  auto modules = [est](web::Server& s) {
    web::ModuleList list = features::Modules(s);
    list.push_back(std::make_unique<web::FunctionModule>([est](web::Registrar& reg) {
      reg.Route("GET", "/bench/events", web::AccessPublic,
       [est, &core = reg.Core()](httpd::ResponseWriter& w, httpd::Request& r) {
         web::limitedStream(
             core, w, r, est, {{"all", 1500}, {"bench", 100000}}, nullptr,
             [](std::stop_token) { return nlohmann::ordered_json{{"watermark", 0}}; },
             [](const httpd::Request&, const realtime::Event& ev) -> std::optional<web::streamEvent> {
               return web::sharedStreamEvent(ev, "bench", "tick", [&] {
                 return nlohmann::ordered_json{{"i", ev.TableID}, {"t", std::any_cast<std::int64_t>(ev.Data)}};
               });
             });
       });
    }));
    return list;
  };
  auto srv = web::New(accounts, st, logging::Default(), cfg, modules);
  httpd::Server http(srv->Handler(), srv->TransportOptions());
  const std::string addr = http.Listen("127.0.0.1:0");
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // start-up work settles
  const long before = RSSKiB();
  WriteAll(portPipe[1], &port, sizeof port);

  char ok;
  ReadAll(toServer[0], &ok, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = RSSKiB();
  const std::size_t subscribed = srv->Hub()->Count();

  for (int i = 0; i < events; ++i) {
    if (tv) {
      store::CallView call;
      call.ID = i + 1;
      call.EstablishmentID = est;
      call.TableID = 1;
      call.Type = store::CallWaiter;
      call.Status = store::CallPending;
      call.ChangeSeq = i + 1;
      call.ButtonLabel = "Chamar garçom";
      call.TableLabel = std::to_string(MonotonicNS());
      calls::PublishCall(*srv->Hub(), call);
    } else {
      realtime::Event ev;
      ev.Kind = "tick";
      ev.TableID = i;
      ev.Data = MonotonicNS();
      srv->Hub()->Publish(est, std::move(ev));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::int32_t complete = 0;
  std::int64_t med = 0, p99 = 0, max = 0;
  ReadAll(toServer[0], &complete, sizeof complete);
  ReadAll(toServer[0], &med, sizeof med);
  ReadAll(toServer[0], &p99, sizeof p99);
  ReadAll(toServer[0], &max, sizeof max);
  const long afterEvents = RSSKiB();
  char bye = 1;
  WriteAll(toClient[1], &bye, 1);

  std::printf("streams: %d open (hub subscriptions %zu), events: %d published, %d delivered to every stream\n",
              streams, subscribed, events, complete);
  std::printf("delivery latency, publish to the last stream: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              med / 1000.0, p99 / 1000.0, max / 1000.0);
  std::printf("server resident memory: %.1f MiB before, %.1f MiB with the streams open (+%.1f MiB, %.1f KiB per "
              "stream), %.1f MiB after the events\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0,
              static_cast<double>(after - before) / streams, afterEvents / 1024.0);

  http.OnShutdown([&] { srv->CloseStreams(); });
  http.Shutdown(httpd::Clock::now() + std::chrono::seconds(5));
  srv->Close();
  int status = 0;
  waitpid(child, &status, 0);
  return complete == events ? 0 : 1;
}
