// The kitchen display under load, with bench/kds.sh.
//
// kds_bench serve <folder> <open orders>
//   Migrates a database in <folder>, seeds one establishment with a kitchen
//   link, a room device session on it and <open orders> orders of 4 lines,
//   builds the whole web server with every module in development mode and
//   serves it on a loopback port. Prints "link <token>", "device <cookie
//   value>", then the bound address as the last line of set-up, and serves
//   until stdin closes (wrk then drives GET /api/kds/<token>/orders).
//
// kds_bench [fanout [kitchen streams] [staff streams] [events]]
//   Opens the kitchen streams (20 by default, the server's cap) on one link,
//   each display with a device session of its own, and the staff streams (20 by default, waiters of their own) on loopback,
//   then publishes the order events (100 by default) as the order service
//   does, 10 ms apart. Reports the delivery latency (publish to the last
//   stream: median, p99, max) and how many store reads each event cost (the
//   device-session and settings reads the streams make, counted at the
//   store). The clients run in a child process forked before any thread
//   starts; both sides read CLOCK_MONOTONIC.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "features/modules.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "orders/service.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/store.h"
#include "store/settings.h"
#include "sqlitestore/order_events_testing.h"
#include "web/server.h"

namespace {

using namespace corvanel;

// Both tokens are 26 characters long, 3 of prefix and 23 of filler. Every kitchen stream uses this
// one link, so the streams differ only in their device cookie.
const std::string kLink = "kds" + std::string(23, 'b');
const std::string kDevice = "dev" + std::string(23, 'c');

// The device of the i-th kitchen display of the fan-out: each has its own.
std::string Device(int i) {
  // The digits overwrite filler in place, so the length stays 26: Device(0) is "dev0" plus 22
  // times "c", and Device(12) is "dev12" plus 21. The filler is not a digit, so two different
  // indexes never give the same value.
  std::string d = kDevice;
  d.replace(3, std::to_string(i).size(), std::to_string(i));
  return d;
}
// Seed issues this many device sessions, and FanoutServer wraps its stream index at this number. A
// larger run therefore shares sessions, with stream 20 using Device(0) again.
constexpr int kDevices = 20;

// The clock is common to all processes of the machine, so a stamp taken by the publishing parent
// can be subtracted from one taken by the client child.
std::int64_t MonotonicNS() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Repeats short writes until all n bytes are out. Any failure ends the whole process with status
// 3, so callers need no check.
void WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) std::exit(3);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// The counterpart of WriteAll. End of file counts as a failure too, so when it returns the caller
// holds exactly n bytes, never a partial value.
void ReadAll(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t k = ::read(fd, p, n);
    if (k <= 0) std::exit(3);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// One establishment with its kitchen link, a room session on it, a menu
// item and `orders` open orders of 4 lines. Returns the establishment id
// and the seeded view of the first order.
std::pair<std::int64_t, store::OrderView> Seed(store::sqlite::Store& st, const std::string& file, int orders) {
  store::RegisterSettingsSections();
  store::sqlite::joinAllOrderEvents(st);
  const store::Establishment est = st.establishments.CreateEstablishment("Casa", "casa");
  // The edit is passed as a function that changes the settings it is handed. Both ordering
  // switches go on before the loop below creates its staff orders.
  st.Areas().establishments.UpdateSettings(est.ID, [](store::Settings& s) {
    s.OrdersEnabled = true;
    s.StaffOrdersEnabled = true;
  });
  st.stations.SetKDSToken(est.ID, kLink);
  // All the sessions belong to the same link, carry no user, and run out 24 hours after seeding,
  // which bounds how long a served instance can use them.
  for (int i = 0; i < kDevices; ++i) {
    st.tvDevices.IssueTVSession(Device(i), kLink, std::nullopt,
                                std::chrono::system_clock::now() + std::chrono::hours(24));
  }
  const store::Table table = st.Areas().tables.CreateTable(est.ID, "1");
  // Declared outside the block because the cart needs the id after the raw connection is gone.
  std::int64_t item = 0;
  {
    // A second connection to the same file, for rows written with plain SQL. The block closes it
    // before the store goes on to write the orders.
    SQLite::Database conn(file, SQLite::OPEN_READWRITE);
    SQLite::Statement cat(conn, "INSERT INTO menu_categories (establishment_id, name) VALUES (?, 'Pratos')");
    cat.bind(1, est.ID);
    cat.exec();
    // MAX(id) finds the category inserted just above, so the two statements must run in this
    // order.
    SQLite::Statement it(conn,
                         "INSERT INTO menu_items (establishment_id, category_id, name, price_cents) "
                         "VALUES (?, (SELECT MAX(id) FROM menu_categories), 'Pastel', 700)");
    it.bind(1, est.ID);
    it.exec();
    // Read straight after the item's insert, since any later insert on this connection would
    // change the value.
    item = conn.getLastInsertRowid();
  }
  // Staff orders: a table's open guest orders are capped, a waiter's are not.
  store::User waiter{.EstablishmentID = est.ID, .Name = "Cozinheiro", .Email = "cozinha@casa.br",
                     .PasswordHash = "x", .Role = "waiter"};
  // Has to come before the loop, which takes waiter.ID as the author of each order.
  st.users.CreateUser(waiter);
  store::OrderInput cart;
  // Four separate lines of the same item, one unit each, so an order holds 4 x 700 = 2800 cents of
  // items. The same cart serves every order.
  for (int i = 0; i < 4; ++i) cart.Items.push_back(store::OrderInputItem{.ItemID = item, .Quantity = 1});
  store::OrderView first;
  for (int i = 0; i < orders; ++i) {
    store::OrderView v = st.orders.CreateOrder(store::OrderContext{.StaffAuthor = waiter.ID}, est.ID, table.ID, cart,
                                               std::chrono::system_clock::now());
    // Only the first view is kept, as the template for the fan-out's events. With zero orders the
    // returned view stays default-constructed.
    if (i == 0) first = v;
  }
  return {est.ID, first};
}

// PublicURL is a fixed value and does not follow the real address, which the listener picks at run
// time.
config::Config DevConfig(const std::string& file) {
  config::Config cfg;
  cfg.DB = file;
  cfg.Dev = true;
  cfg.PublicURL = "http://127.0.0.1:8080";
  return cfg;
}

int Serve(const std::string& folder, int orders) {
  const std::string file = folder + "/corvanel.db";
  // The store, the accounts, the web server and the listener are built on one another from here,
  // so their declaration order also makes the database the last of them to be destroyed.
  std::unique_ptr<db::DB> database = db::Open(file);
  // Seed inserts into tables the migrations create, so this must come first.
  db::MigrateUpTo(database->Writer());
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithClock(env::SystemNow)});
  Seed(st, file, orders);
  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Info)));
  // The seeding is done: the server's modules join the order events themselves.
  st.orders.EndOrderEvents();
  auto srv = web::New(accounts, st, logging::Default(), DevConfig(file),
                      [](web::Server& s) { return features::Modules(s); });
  // endl flushes, so a script reading through a pipe gets the tokens at once. Device(0) stands for
  // all the seeded sessions, since one is enough for polling.
  std::cout << "link " << kLink << "\ndevice " << Device(0) << std::endl;
  httpd::Server http(srv->Handler(), srv->TransportOptions());
  // Port 0 lets the system choose a free port, and Listen returns the address that was really
  // bound. A script can take this last line as the sign that requests may start.
  std::cout << http.Listen("127.0.0.1:0") << std::endl;
  std::string line;
  // Input lines are read and dropped. The loop only holds the main thread until end of file, while
  // the server keeps answering.
  while (std::getline(std::cin, line)) {
  }
  // Event streams stay open by design, so they are closed as part of the shutdown, which has 5
  // seconds to finish.
  http.OnShutdown([&] { srv->CloseStreams(); });
  http.Shutdown(httpd::Clock::now() + std::chrono::seconds(5));
  srv->Close();
  return 0;
}

// ---- Fan-out ----

// The reads the streams make per event, counted where the store answers.
std::atomic<long> settingsReads{0}, sessionReads{0};

// Passes each call on to the wrapped store unchanged and counts only Settings. A new method of the
// interface has to be forwarded here as well, or the server would not reach the real store through
// it.
class countingEstablishments final : public store::EstablishmentStore {
 public:
  explicit countingEstablishments(store::EstablishmentStore& inner) : in_(inner) {}
  store::Establishment CreateEstablishment(std::string_view name, std::string_view slug) override {
    return in_.CreateEstablishment(name, slug);
  }
  store::Establishment Establishment(std::int64_t id) override { return in_.Establishment(id); }
  store::Establishment EstablishmentBySlug(std::string_view slug) override { return in_.EstablishmentBySlug(slug); }
  store::Settings Settings(std::int64_t id) override {
    // Counted before the call, so a read that throws is included. The counter is atomic because
    // the server may answer streams from several threads.
    ++settingsReads;
    return in_.Settings(id);
  }
  void UpdateSettings(std::int64_t id, const store::SettingsEdit& edit) override { in_.UpdateSettings(id, edit); }
  void UpdateBranding(std::int64_t id, const store::Branding& b) override { in_.UpdateBranding(id, b); }
  void UpdateEstablishmentName(std::int64_t id, std::string_view name) override {
    in_.UpdateEstablishmentName(id, name);
  }
  std::vector<std::string> UpdateIdentity(std::int64_t id, std::string_view name, const store::Branding& b,
                                          bool logo, bool cover) override {
    return in_.UpdateIdentity(id, name, b, logo, cover);
  }
  void UpdateWelcome(std::int64_t id, std::string_view title, std::string_view subtitle) override {
    in_.UpdateWelcome(id, title, subtitle);
  }

 private:
  // Not owned: the wrapped store has to outlive this object.
  store::EstablishmentStore& in_;
};

// Same forwarding scheme as countingEstablishments, with the device-session lookup as the one
// counted call.
class countingDevices final : public store::TVDeviceStore {
 public:
  explicit countingDevices(store::TVDeviceStore& inner) : in_(inner) {}
  void IssueTVSession(std::string_view d, std::string_view l, std::optional<std::int64_t> u, store::Time e) override {
    in_.IssueTVSession(d, l, u, e);
  }
  std::optional<std::int64_t> TVSession(std::string_view d, std::string_view l, store::Time now) override {
    ++sessionReads;
    return in_.TVSession(d, l, now);
  }
  void TVTransition(std::int64_t e, std::int64_t c, std::optional<std::int64_t> u, std::string_view a, bool done,
                    store::Time at) override {
    in_.TVTransition(e, c, u, a, done, at);
  }
  std::vector<std::int64_t> PassiveEstablishments() override { return in_.PassiveEstablishments(); }
  void DeleteRoomSessions(std::int64_t e) override { in_.DeleteRoomSessions(e); }
  bool EndTVSession(std::string_view d, std::string_view l) override { return in_.EndTVSession(d, l); }

 private:
  store::TVDeviceStore& in_;
};

// The client's state for one stream. The buffer holds the bytes not yet consumed, which may end in
// the middle of an event, and opened turns true once the first snapshot has arrived whole.
struct conn {
  int fd = -1;
  std::string buf;
  bool opened = false;
};

// Opens the streams, tells the server when all are open, then records for
// each event the time the last stream received it (an event's data carries
// its index as the order id and its publish time as the note).
int Client(int port, const std::vector<std::string>& requests, int events, int in, int out) {
  const int n = static_cast<int>(requests.size());
  int ep = epoll_create1(0);
  // Sized once and never grown. Index i is the same in requests, in conns and in the epoll data,
  // which is how a ready event finds its stream.
  std::vector<conn> conns(n);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The socket is still blocking here, and a short send is treated as a failure. MSG_NOSIGNAL
    // turns a closed peer into an error return where SIGPIPE would kill the process. Only
    // afterwards is the socket made non-blocking, which the draining loop below depends on.
    if (::send(fd, requests[i].data(), requests[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requests[i].size()))
      return 1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    conns[i].fd = fd;
  }
  // The start of an order event in the stream's text format. The JSON follows directly, and an
  // empty line ends the event.
  const std::string marker = "event: order\ndata: ";
  // Both are indexed by event: the publish stamp read from the note, and the latest arrival seen
  // on any stream.
  std::vector<std::int64_t> published(events, 0), last(events, 0);
  std::vector<int> count(events, 0);
  // open counts streams that have their snapshot, while done counts events that have reached all n
  // streams.
  int open = 0, done = 0;
  bool told = false;
  std::vector<epoll_event> ready(256);
  // Static because 1 MiB is a lot for a stack. One buffer serves all streams, since its content is
  // copied into the stream's own buffer at once.
  static char tmp[1 << 20];
  // The 120 seconds cover opening the streams as well as receiving the events. The one-second wait
  // below makes the loop look at the deadline even when nothing arrives.
  const auto deadline = MonotonicNS() + 120LL * 1000000000;
  while (done < events && MonotonicNS() < deadline) {
    int k = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 1000);
    for (int e = 0; e < k; ++e) {
      conn& c = conns[ready[e].data.u32];
      // Drains the socket until recv reports that nothing is left, which on a non-blocking socket
      // is a negative result.
      for (;;) {
        ssize_t got = ::recv(c.fd, tmp, sizeof tmp, 0);
        if (got <= 0) break;
        // Stamped before the text is searched and parsed, so this chunk's own parsing is not
        // measured. All streams share this one thread, though, so the time spent on streams
        // handled earlier in the same round does count.
        const std::int64_t now = MonotonicNS();
        c.buf.append(tmp, static_cast<std::size_t>(got));
        if (!c.opened) {
          // Until the snapshot is complete, the bytes stay in the buffer and the loop reads on.
          // The erase then removes the response headers together with the snapshot, leaving only
          // what came after it.
          const auto snap = c.buf.find("event: snapshot");
          if (snap == std::string::npos) continue;
          const auto end = c.buf.find("\n\n", snap);
          if (end == std::string::npos) continue;
          c.opened = true;
          ++open;
          c.buf.erase(0, end + 2);
        }
        std::size_t at;
        // One chunk can carry several events, or half of one. Whole events are consumed one at a
        // time, and an unfinished one stays buffered for the next recv.
        while ((at = c.buf.find(marker)) != std::string::npos) {
          auto end = c.buf.find("\n\n", at);
          if (end == std::string::npos) break;
          // The marker is 19 characters long, so with the event at 0 and its empty line at 519 the
          // JSON is the 500 characters from 19 on.
          const nlohmann::json j = nlohmann::json::parse(c.buf.substr(at + marker.size(), end - at - marker.size()));
          // Ids run from 1, so id 1 gives index 0 and id 100 gives index 99. An id outside the
          // published range ends the client with status 1, before it could index past the vectors.
          const int i = static_cast<int>(j["id"].get<std::int64_t>() - 1);
          if (i < 0 || i >= events) return 1;
          // Each stream receives the same note for an event, so later streams write the same value
          // again.
          published[i] = std::stoll(j["note"].get<std::string>());
          last[i] = std::max(last[i], now);
          // The count meets n once, on the last arrival, so done grows by one per event. This
          // relies on a stream getting each event a single time.
          if (++count[i] == n) ++done;
          c.buf.erase(0, end + 2);
        }
      }
    }
    // Checked after each round of ready sockets. The single byte lets the parent start publishing,
    // and told keeps it from being sent twice, which would shift the results that follow in the
    // same pipe.
    if (!told && open == n) {
      told = true;
      char ok = 1;
      WriteAll(out, &ok, 1);
    }
  }
  // KDS_BENCH_DEBUG=1: what each stream still held at the end (an ended
  // stream shows its last chunk), to tell a dropped stream from a slow one.
  if (std::getenv("KDS_BENCH_DEBUG")) {
    for (int i = 0; i < n; ++i) std::fprintf(stderr, "stream %d: %s\n", i, conns[i].buf.substr(0, 300).c_str());
  }
  std::vector<std::int64_t> lat;
  // An event that missed even one stream is left out of the latencies and lowers the complete
  // count instead. Nanoseconds become microseconds here.
  for (int i = 0; i < events; ++i) {
    if (count[i] == n) lat.push_back((last[i] - published[i]) / 1000);
  }
  std::int32_t complete = static_cast<std::int32_t>(lat.size());
  // FanoutServer reads these values in the same order and sizes: one 32-bit count, then median,
  // p99 and maximum as 64-bit numbers. Change both sides together.
  WriteAll(out, &complete, sizeof complete);
  std::sort(lat.begin(), lat.end());
  // With an even count this takes the upper of the two middle values: index 50 for 100 latencies.
  // With no latency at all the three figures are -1.
  std::int64_t med = lat.empty() ? -1 : lat[lat.size() / 2];
  // The rank is 99% of the count, rounded up. For 100 latencies (9900 + 99) / 100 - 1 = 98, the
  // second largest; for 10 it is 1089 / 100 - 1 = 9, the maximum.
  std::int64_t p99 = lat.empty() ? -1 : lat[std::min(lat.size() - 1, (lat.size() * 99 + 99) / 100 - 1)];
  std::int64_t max = lat.empty() ? -1 : lat.back();
  WriteAll(out, &med, sizeof med);
  WriteAll(out, &p99, sizeof p99);
  WriteAll(out, &max, sizeof max);
  char bye;
  // Keeps the sockets open until the parent has taken its read counts, so that closing streams
  // plays no part in them.
  ReadAll(in, &bye, 1);
  for (auto& c : conns) ::close(c.fd);
  return 0;
}

int FanoutServer(pid_t child, int kitchens, int staffs, int events, int toClient, int toServer, int setup);

int Fanout(int kitchens, int staffs, int events) {
  // Each stream takes a descriptor in both processes, so the soft limit is raised to the hard one.
  // Doing it before the fork lets the child inherit it.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // The client process is forked before any thread starts; it learns the
  // port and its requests (the staff sessions are made by the seeding)
  // through a pipe.
  int toClient[2], toServer[2], setup[2];
  // One pipe per purpose: toClient carries the final byte, toServer the ready byte and the
  // results, and setup the port and the requests.
  if (pipe(toClient) != 0 || pipe(toServer) != 0 || pipe(setup) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    int port = 0;
    std::int32_t n = 0;
    // The layout is the port, the number of requests, then a length and the bytes for each.
    // FanoutServer writes it in this order.
    ReadAll(setup[0], &port, sizeof port);
    ReadAll(setup[0], &n, sizeof n);
    std::vector<std::string> requests(static_cast<std::size_t>(n));
    for (std::string& r : requests) {
      std::int32_t len = 0;
      ReadAll(setup[0], &len, sizeof len);
      r.resize(static_cast<std::size_t>(len));
      ReadAll(setup[0], r.data(), r.size());
    }
    // Leaves without running exit handlers or static destructors, which belong to the parent, and
    // keeps the child from ever returning into main.
    std::_Exit(Client(port, requests, events, toClient[0], toServer[1]));
  }

  try {
    // If the server side throws, the child may be blocked on a pipe, so it is ended and reaped
    // before the exception goes on to main.
    return FanoutServer(child, kitchens, staffs, events, toClient[1], toServer[0], setup[1]);
  } catch (...) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    throw;
  }
}

int FanoutServer(pid_t child, int kitchens, int staffs, int events, int toClient, int toServer, int setup) {
  // Only errors are logged, so that log output does not weigh on the measured delivery.
  logging::SetDefault(
      logging::NewLogger(logging::Stderr(), "text", std::make_shared<logging::LevelVar>(logging::Level::Error)));
  db::TempDir dir;
  const std::string file = dir / "corvanel.db";
  auto database = db::Open(file);
  db::MigrateUpTo(database->Writer());
  store::sqlite::Store st(database->Writer(), database->Reader(), env::SystemNow, env::SystemRandom);
  auth::Service accounts(st.users, st.sessions, {auth::WithCredentials(st.staff), auth::WithCost(4), auth::WithClock(env::SystemNow)});
  // The first seeded order becomes the sample that each published event copies, so the events
  // carry an order of four real lines.
  const auto [est, sample] = Seed(st, file, 200);
  std::vector<std::string> requests;
  for (int i = 0; i < kitchens; ++i) {
    const std::string device = Device(i % kDevices);
    requests.push_back("GET /api/kds/" + kLink + "/events HTTP/1.1\r\nHost: bench\r\nCookie: corvanel_tv=" + device +
                       "\r\n\r\n");
  }
  // Each waiter is a user with a session of their own. The cookies must exist before the requests
  // go to the child, which sends them as they are.
  for (int i = 0; i < staffs; ++i) {
    store::User u{.EstablishmentID = est, .Name = "Garçom " + std::to_string(i),
                  .Email = "g" + std::to_string(i) + "@casa.br", .PasswordHash = "x", .Role = "waiter"};
    st.users.CreateUser(u);
    auto [cookie, session] = accounts.Create(u);
    requests.push_back("GET /api/events HTTP/1.1\r\nHost: bench\r\nCookie: corvanel_session=" + cookie + "\r\n\r\n");
  }

  store::Areas areas = st.Areas();
  // Declared before the server, so the decorators outlive it. The wrapped areas hold references to
  // them.
  countingEstablishments establishments(areas.establishments);
  countingDevices devices(areas.tvDevices);
  // Areas holds references: rebuild it by name with the counting decorators.
  store::Areas wrapped{.establishments = establishments,
                       .users = areas.users,
                       .sessions = areas.sessions,
                       .audit = areas.audit,
                       .health = areas.health,
                       .retention = areas.retention,
                       .idempotency = areas.idempotency,
                       .push = areas.push,
                       .latePushCalls = areas.latePushCalls,
                       .webhooks = areas.webhooks,
                       .staff = areas.staff,
                       .accountLinks = areas.accountLinks,
                       .totp = areas.totp,
                       .sectors = areas.sectors,
                       .buttons = areas.buttons,
                       .networks = areas.networks,
                       .tables = areas.tables,
                       .tableDeleter = areas.tableDeleter,
                       .tvLinks = areas.tvLinks,
                       .calls = areas.calls,
                       .callReopener = areas.callReopener,
                       .clientCalls = areas.clientCalls,
                       .tvOpened = areas.tvOpened,
                       .onboarding = areas.onboarding,
                       .presence = areas.presence,
                       .tvDevices = devices,
                       .floor = areas.floor,
                       .menuExtras = areas.menuExtras,
                       .menuPairings = areas.menuPairings,
                       .stations = areas.stations,
                       .kds = areas.kds,
                       .setup = areas.setup,
                       .work = areas.work,
                       .menu = areas.menu,
                       .cash = areas.cash,
                       .orders = areas.orders,
                       .menuData = areas.menuData,
                       .bills = areas.bills,
                       .translations = areas.translations,
                       .orderPriority = areas.orderPriority,
                       .printers = areas.printers,
                       .tableOverview = areas.tableOverview,
                       .staffOrderReport = areas.staffOrderReport,
                       .callReports = areas.callReports,
                       .financeReports = areas.financeReports,
                       .orderReports = areas.orderReports,
                       .salesReports = areas.salesReports,
                       .kitchen = areas.kitchen,
                       .waitlist = areas.waitlist,
                       .webOrders = areas.webOrders,
                       .webOrderLinks = areas.webOrderLinks,
                       .survey = areas.survey,
                       .birthdays = areas.birthdays,
                       .customerAccounts = areas.customerAccounts,
                       .ifoodInbox = areas.ifoodInbox,
                       .ifoodOAuth = areas.ifoodOAuth,
                       .ifoodTickets = areas.ifoodTickets,
                       .ifoodCommands = areas.ifoodCommands,
                       .ifoodRevisions = areas.ifoodRevisions,
                       .ifoodEnvironment = areas.ifoodEnvironment,
                       .ifoodCouriers = areas.ifoodCouriers,
                       .ifoodNegotiations = areas.ifoodNegotiations,
                       .menuViews = areas.menuViews,
                       .compliance = areas.compliance,
                       .menuPageVersions = areas.menuPageVersions};
  // The server reads through the wrapped areas, while accounts was built on the plain store. Reads
  // that the account service makes itself therefore do not enter the counts.
  auto srv = web::newServer(accounts, web::StoreViews{wrapped}, logging::Default(), DevConfig(file),
                            [](web::Server& s) { return features::Modules(s); });
  httpd::Server http(srv->Handler(), srv->TransportOptions());
  const std::string addr = http.Listen("127.0.0.1:0");
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  WriteAll(setup, &port, sizeof port);
  const std::int32_t count = static_cast<std::int32_t>(requests.size());
  WriteAll(setup, &count, sizeof count);
  for (const std::string& r : requests) {
    const std::int32_t len = static_cast<std::int32_t>(r.size());
    WriteAll(setup, &len, sizeof len);
    WriteAll(setup, r.data(), r.size());
  }
  char ok;
  // Blocks until the child has seen a snapshot on every stream. An event published earlier could
  // miss a stream that is not open yet.
  ReadAll(toServer, &ok, 1);
  // Gives reads still under way from the opening of the streams time to end before the starting
  // counts are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const long settingsBefore = settingsReads, sessionsBefore = sessionReads;
  for (int i = 0; i < events; ++i) {
    store::OrderView v = sample;
    // The client turns the id back into an index, so ids must run from 1 without gaps.
    v.ID = i + 1;
    v.ChangeSeq = 1000000 + i;  // above every snapshot's watermark
    // Stamped just before publishing, so the latency includes building the message as well as
    // sending it.
    v.Note = std::to_string(MonotonicNS());
    // The event goes straight to the hub without saving an order, so the cost of writing one is
    // not part of the latency.
    orders::PublishOrder(*srv->Hub(), v);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::int32_t complete = 0;
  std::int64_t med = 0, p99 = 0, max = 0;
  // Waits here until the client has every event or reaches its deadline.
  ReadAll(toServer, &complete, sizeof complete);
  ReadAll(toServer, &med, sizeof med);
  ReadAll(toServer, &p99, sizeof p99);
  ReadAll(toServer, &max, sizeof max);
  // Both counters are measured against their starting values: 2000 session reads and 1000 settings
  // reads over 100 events give 30.0. The max keeps the divisor from being zero.
  const double perEvent = static_cast<double>((settingsReads - settingsBefore) + (sessionReads - sessionsBefore)) /
                          std::max(events, 1);
  char bye = 1;
  WriteAll(toClient, &bye, 1);

  std::printf("streams: %d kitchen + %d staff, events: %d published, %d delivered to every stream\n", kitchens, staffs,
              events, complete);
  // The figures arrive in microseconds, so 4200 prints as 4.20 ms. If no event was complete, the
  // -1 shows as -0.00.
  std::printf("delivery latency, publish to the last stream: median %.2f ms, p99 %.2f ms, max %.2f ms (aim: p99 < 50 ms)\n",
              med / 1000.0, p99 / 1000.0, max / 1000.0);
  std::printf("store reads per event: %.1f (device session %.1f, settings %.1f)\n", perEvent,
              static_cast<double>(sessionReads - sessionsBefore) / std::max(events, 1),
              static_cast<double>(settingsReads - settingsBefore) / std::max(events, 1));

  http.OnShutdown([&] { srv->CloseStreams(); });
  http.Shutdown(httpd::Clock::now() + std::chrono::seconds(5));
  srv->Close();
  int status = 0;
  waitpid(child, &status, 0);
  // The run succeeds only if every event reached every stream. The latency aim is printed but does
  // not change the exit status.
  return complete == events ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: kds_bench serve <folder> <open orders> | kds_bench fanout [kitchen streams] [staff streams] [events]";
  try {
    // The count is tested before argv[1] is touched, here and by the next line, so the comparison
    // with "fanout" always has an argument to read. A number that stoi cannot read throws and ends
    // in the handler below.
    if (argc == 4 && std::string(argv[1]) == "serve") return Serve(argv[2], std::stoi(argv[3]));
    if (argc == 1) return Fanout(20, 20, 100);
    if (std::string(argv[1]) == "fanout") {
      return Fanout(argc > 2 ? std::atoi(argv[2]) : 20, argc > 3 ? std::atoi(argv[3]) : 20,
                    argc > 4 ? std::atoi(argv[4]) : 100);
    }
  } catch (const std::exception& e) {
    std::cerr << "kds_bench: " << e.what() << std::endl;
    return 1;
  }
  // Status 2 means wrong usage, while 1 stands for an exception or a failed run.
  std::cerr << usage << std::endl;
  return 2;
}
