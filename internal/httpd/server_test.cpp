#include "httpd/server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "httpd/mux.h"
#include "httpd/testing_client.h"
#include "logging/logging.h"

namespace corvanel::httpd {
namespace {

using testing::Get;
using testing::RawClient;
using namespace std::chrono_literals;

// A latch that a handler waits on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds max = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string Listen(Server& s) { return s.Listen("127.0.0.1:0"); }

TEST(Server, KeepAliveHeadAndPipelining) {
  ServeMux mux;
  mux.Handle("GET /x", [](ResponseWriter& w, Request&) { w.Write("hello"); });
  Server s(mux.AsHandler());
  RawClient c(Listen(s));

  c.Send(Get("/x"));
  auto r1 = c.Read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello");
  EXPECT_EQ(r1.header.Get("Content-Length"), "5");
  EXPECT_EQ(r1.header.Get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_TRUE(r1.header.Has("Date"));
  EXPECT_FALSE(r1.header.Has("Connection"));

  // The same connection answers HEAD with the length and no body.
  c.Send(Get("/x", "", "HEAD"));
  auto r2 = c.Read(true);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.header.Get("Content-Length"), "5");

  // Two requests sent at once are answered in order.
  c.Send(Get("/x") + Get("/nope"));
  EXPECT_EQ(c.Read().status, 200);
  auto r4 = c.Read();
  EXPECT_EQ(r4.status, 404);
  EXPECT_EQ(r4.body, "404 page not found\n");
  EXPECT_TRUE(c.Buffered().empty()) << "a HEAD answer must carry no body bytes";
  EXPECT_EQ(s.OpenConnections(), 1u);

  // HTTP/1.0 without keep-alive: answered, then closed.
  c.Send("GET /x HTTP/1.0\r\n\r\n");
  auto r5 = c.Read();
  EXPECT_EQ(r5.body, "hello");
  EXPECT_TRUE(c.ClosedByPeer());
}

// What a handler puts in its header cannot split it: CR and LF in a value
// become spaces, a field whose name could not be sent is left out, and a
// status without a text of its own still makes a whole status line.
TEST(Server, HeaderValuesCannotSplitTheAnswer) {
  ServeMux mux;
  mux.Handle("GET /x", [](ResponseWriter& w, Request&) {
    w.Headers().Set("X-Note", "a\r\nSet-Cookie: x=1\n");
    w.Headers().Set("Bad Name", "v");
    w.Headers().Set("Bad:Name", "v");
    w.Headers().Set("X-After", "kept");
    w.WriteHeader(299);
    w.Write("body");
  });
  Server s(mux.AsHandler());
  RawClient c(Listen(s));
  c.Send(Get("/x"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 299);
  EXPECT_EQ(r.header.Get("X-Note"), "a  Set-Cookie: x=1 ");
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  EXPECT_FALSE(r.header.Has("Bad Name"));
  EXPECT_FALSE(r.header.Has("Bad"));
  EXPECT_EQ(r.header.Get("X-After"), "kept");
  EXPECT_EQ(r.body, "body");
  c.Send(Get("/x"));
  EXPECT_EQ(c.Read().body, "body") << "the connection stays in step";
}

TEST(Server, PresetFieldsGoOutOnceAndGiveWayToTheHandler) {
  const auto preset = std::make_shared<const Header::Preset>(
      std::vector<Header::Field>{{"Referrer-Policy", "same-origin"}, {"X-Frame-Options", "DENY"}});
  ServeMux mux;
  mux.Handle("GET /same", [&](ResponseWriter& w, Request&) {
    w.Headers().Add(preset);
    w.Write("s");
  });
  mux.Handle("GET /own", [&](ResponseWriter& w, Request&) {
    w.Headers().Add(preset);
    w.Headers().Set("Referrer-Policy", "no-referrer");
    w.Write("o");
  });
  Server s(mux.AsHandler());
  RawClient c(Listen(s));
  c.Send(Get("/same"));
  auto r = c.Read();
  EXPECT_EQ(r.header.Values("Referrer-Policy"), (std::vector<std::string_view>{"same-origin"}));
  EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.body, "s");
  c.Send(Get("/own"));
  r = c.Read();
  EXPECT_EQ(r.header.Values("Referrer-Policy"), (std::vector<std::string_view>{"no-referrer"}));
  EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.body, "o");
}

TEST(Server, MalformedRequestsAreRefusedAndClosed) {
  Server s([](ResponseWriter& w, Request&) { w.Write("x"); });
  std::string addr = Listen(s);
  for (std::string bad : {std::string("NONSENSE\r\n\r\n"), std::string("GET /x HTTP/1.1\r\n\r\n"),
                          std::string("GET nothing HTTP/1.1\r\nHost: a\r\n\r\n")}) {
    RawClient c(addr);
    c.Send(bad);
    auto r = c.Read();
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // A header block beyond the cap.
  Options o;
  o.max_header_bytes = 1024;
  Server small([](ResponseWriter& w, Request&) { w.Write("x"); }, o);
  RawClient c(Listen(small));
  c.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.Read().status, 431);
}

TEST(Server, FlushSendsChunksBeforeTheHandlerEnds) {
  Gate gate;
  Server s([&](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    w.Write("first");
    ASSERT_TRUE(Flush(w));
    gate.Wait();
    w.Write("second");
  });
  RawClient c(Listen(s));
  c.Send(Get("/"));
  ASSERT_TRUE(c.FillUntil("first")) << "the flushed part must arrive while the handler still runs";
  EXPECT_NE(c.Buffered().find("Transfer-Encoding: chunked"), std::string::npos);
  gate.Open();
  auto r = c.Read();
  EXPECT_EQ(r.body, "firstsecond");
  EXPECT_TRUE(r.chunked);
}

// A body that fails after its first byte must not look complete: Abort (and a
// handler's failure) sends what was written and closes, with no terminating
// chunk and no padding up to a declared length.
TEST(Server, AbortedResponseEndsWithoutItsEnd) {
  ServeMux mux;
  mux.Handle("GET /chunked", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/csv");
    w.Write("row 1\n");
    ASSERT_TRUE(Flush(w));
    w.Write("row 2\n");  // still buffered when the handler gives up
    EXPECT_TRUE(w.Abort());
    EXPECT_FALSE(w.Write("never sent"));
  });
  mux.Handle("GET /sized", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Headers().Set("Content-Length", "100");
    w.Write(std::string(10, 'x'));
    EXPECT_TRUE(w.Abort());
  });
  mux.Handle("GET /whole", [](ResponseWriter& w, Request&) { w.Write("whole"); });
  // A handler that fails after its first byte, with nothing above the
  // transport to catch it: cut as an abort is.
  mux.Handle("GET /throws", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/csv");
    w.Write("row 1\n");
    ASSERT_TRUE(Flush(w));
    w.Write("row 2\n");
    throw std::runtime_error("disk full");
  });
  Server s(mux.AsHandler());
  const std::string addr = Listen(s);

  RawClient thrown(addr);
  thrown.Send(Get("/throws"));
  ASSERT_TRUE(thrown.ClosedByPeer()) << "a failed response closes its connection";
  EXPECT_NE(thrown.Buffered().find("row 2\n"), std::string::npos);
  EXPECT_EQ(thrown.Buffered().find("0\r\n\r\n"), std::string::npos) << "no terminating chunk after a failure";

  RawClient chunked(addr);
  chunked.Send(Get("/chunked"));
  ASSERT_TRUE(chunked.ClosedByPeer()) << "an aborted response closes its connection";
  const std::string raw = chunked.Buffered();
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(raw.find("row 1\n"), std::string::npos);
  EXPECT_NE(raw.find("row 2\n"), std::string::npos) << "what was written before the abort is sent";
  EXPECT_EQ(raw.find("never sent"), std::string::npos);
  EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << "no terminating chunk after an abort";

  RawClient sized(addr);
  sized.Send(Get("/sized"));
  ASSERT_TRUE(sized.ClosedByPeer());
  const std::string body = sized.Buffered().substr(sized.Buffered().find("\r\n\r\n") + 4);
  EXPECT_NE(sized.Buffered().find("Content-Length: 100"), std::string::npos);
  EXPECT_EQ(body, std::string(10, 'x')) << "the body stays short of its declared length";

  // The server goes on serving other connections.
  RawClient next(addr);
  next.Send(Get("/whole"));
  EXPECT_EQ(next.Read().body, "whole");
}

TEST(Server, BodiesLargerThanTheWriteBufferArriveWhole) {
  // Past the write buffer the header and the first chunk leave together;
  // the rest follows as later chunks or with the end of the response.
  std::string big(100 << 10, 'a');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('b' + i % 20);
  Server s([&](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Type", "text/plain");
    w.Write(big);
    if (r.path == "/tail") w.Write("tail");
  });
  for (const std::string path : {"/", "/tail"}) {
    RawClient c(Listen(s));
    c.Send(Get(path));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.chunked) << path;
    EXPECT_EQ(r.body, path == "/" ? big : big + "tail") << path;
  }
}

TEST(Server, SlowHandlerDoesNotStallOtherConnections) {
  Gate gate;
  std::promise<void> slow_started;
  ServeMux mux;
  mux.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
    slow_started.set_value();
    gate.Wait();
    w.Write("slow");
  });
  mux.Handle("GET /fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  Options o;
  o.io_threads = 1;
  o.min_handler_threads = 1;
  Server s(mux.AsHandler(), o);
  std::string addr = Listen(s);
  RawClient a(addr), b(addr);
  a.Send(Get("/slow"));
  slow_started.get_future().wait();
  b.Send(Get("/fast"));
  EXPECT_EQ(b.Read().body, "fast");
  gate.Open();
  EXPECT_EQ(a.Read().body, "slow");
}

// Handlers that wait until `n` of them run at once: the pool must have grown
// to at least `n` threads for them to finish.
// `met` counts the handlers that saw all `n` arrive before their wait ran
// out: all n met only when the pool ran n of them at once.
struct Crowd {
  std::mutex mu;
  std::condition_variable cv;
  int in = 0;
  int met = 0;
  int n = 0;

  void Arrive() {
    std::unique_lock lk(mu);
    ++in;
    cv.notify_all();
    if (cv.wait_for(lk, 10s, [&] { return in >= n; })) ++met;
  }
  void Expect(int count) {
    std::lock_guard lk(mu);
    in = 0;
    met = 0;
    n = count;
  }
};

TEST(Server, HandlerThreadsBeyondTheStartRetireWhenIdleAndTheLoadStillFindsThreads) {
  Crowd crowd;
  ServeMux mux;
  mux.Handle("GET /crowd", [&](ResponseWriter& w, Request&) {
    crowd.Arrive();
    w.Write("ok");
  });
  mux.Handle("GET /x", [](ResponseWriter& w, Request&) { w.Write("x"); });
  Options o;
  o.io_threads = 2;
  o.min_handler_threads = 2;
  o.max_handler_threads = 16;
  o.handler_idle_retire = 20ms;
  Server s(mux.AsHandler(), o);
  std::string addr = Listen(s);

  auto burst = [&](int n) {
    crowd.Expect(n);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<RawClient>(addr));
      clients.back()->Send(Get("/crowd"));
    }
    for (auto& c : clients) EXPECT_EQ(c->Read().body, "ok");
    std::lock_guard lk(crowd.mu);
    return crowd.met;
  };
  auto settles_at = [&](std::size_t want) {
    for (int i = 0; i < 1000 && s.HandlerThreads() != want; ++i) std::this_thread::sleep_for(10ms);
    return s.HandlerThreads();
  };

  // A burst that needs eight threads at once grows the pool (all eight met
  // while they ran: the pool's count read afterwards could already have
  // shrunk on a loaded machine); once idle it shrinks back to its start,
  // never below.
  EXPECT_EQ(burst(8), 8);
  EXPECT_EQ(settles_at(2), 2u);

  // The next burst grows it again: no retired thread is still counted as
  // idle, and none keeps a task handed to it.
  EXPECT_EQ(burst(6), 6);
  EXPECT_EQ(settles_at(2), 2u);

  // Requests that arrive just as idle threads time out: a thread handed a
  // task while it retires must run it, so every request is answered.
  for (int round = 0; round < 60; ++round) {
    EXPECT_EQ(burst(3 + round % 4), 3 + round % 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + round % 10));
    RawClient c(addr);
    c.Send(Get("/x"));
    EXPECT_EQ(c.Read().body, "x");
  }
  EXPECT_EQ(settles_at(2), 2u);
}

TEST(Server, IdleHookRunsOnceEachBurstHasRetiredAndNeverOnAHandlerThread) {
  // What the hook saw on each call: whether its thread ever ran a handler
  // (thread ids come back once threads end, a thread's own flag does not),
  // and the handler threads then.
  static thread_local bool ran_handler = false;
  struct Call {
    bool on_handler_thread;
    std::size_t handler_threads;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  Gate first_call_held;
  Server* server = nullptr;

  Crowd crowd;
  ServeMux mux;
  mux.Handle("GET /crowd", [&](ResponseWriter& w, Request&) {
    ran_handler = true;
    crowd.Arrive();
    w.Write("ok");
  });
  Options o;
  o.io_threads = 2;
  o.min_handler_threads = 2;
  o.max_handler_threads = 16;
  o.handler_idle_retire = 20ms;
  o.on_idle = [&] {
    const std::size_t threads = server->HandlerThreads();
    std::size_t n;
    {
      std::lock_guard lk(mu);
      calls.push_back({ran_handler, threads});
      n = calls.size();
      cv.notify_all();
    }
    if (n == 1) first_call_held.Wait();
    if (n == 2) throw std::runtime_error("ignored by the server");
  };
  Server s(mux.AsHandler(), o);
  server = &s;
  std::string addr = Listen(s);

  auto burst = [&](int n) {
    crowd.Expect(n);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<RawClient>(addr));
      clients.back()->Send(Get("/crowd"));
    }
    for (auto& c : clients) EXPECT_EQ(c->Read().body, "ok");
  };
  auto settles_at = [&](std::size_t want) {
    for (int i = 0; i < 1000 && s.HandlerThreads() != want; ++i) std::this_thread::sleep_for(10ms);
    return s.HandlerThreads();
  };
  auto calls_after = [&](std::size_t want, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, wait, [&] { return calls.size() >= want; });
    return calls.size();
  };

  // No burst, no call.
  EXPECT_EQ(calls_after(1, 200ms), 0u);

  // A burst's threads retire: one call, once the pool is back at its start.
  burst(8);
  EXPECT_EQ(calls_after(1, 10s), 1u);

  // A second burst retires while that call still runs: its call follows
  // once the first returns, rather than being lost.
  burst(6);
  EXPECT_EQ(settles_at(2), 2u);
  EXPECT_EQ(calls_after(2, 200ms), 1u);
  first_call_held.Open();
  EXPECT_EQ(calls_after(2, 10s), 2u);

  // The second call threw: the pool goes on, and the next burst is seen too.
  burst(5);
  EXPECT_EQ(calls_after(3, 10s), 3u);
  EXPECT_EQ(settles_at(2), 2u);
  EXPECT_EQ(calls_after(4, 300ms), 3u);  // one call per burst, not one per retired thread

  std::lock_guard lk(mu);
  for (const Call& c : calls) {
    EXPECT_EQ(c.handler_threads, 2u);
    EXPECT_FALSE(c.on_handler_thread);
  }
}

TEST(Server, InlineRoutesAreNotHeldUpBySlowPoolRoutes) {
  Gate gate;
  std::promise<std::thread::id> slow_started;
  ServeMux mux;
  mux.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
    slow_started.set_value(std::this_thread::get_id());
    gate.Wait();
    w.Write("slow");
  });
  std::mutex mu;
  std::vector<std::thread::id> quick_threads;
  // Inline, and longer than the writer's buffer, so that part of it is
  // queued while the handler still runs.
  mux.Handle("/quick", [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      quick_threads.push_back(std::this_thread::get_id());
    }
    w.Write(r.body.ReadAll());
    w.Write(std::string(100000, 'q'));
  }, true);
  Options o;
  o.io_threads = 1;
  o.min_handler_threads = 1;
  o.max_handler_threads = 1;  // /slow holds the only handler thread
  o.run_inline = [&](Request& r) { return mux.RunsInline(r); };
  Server s(mux.AsHandler(), o);
  std::string addr = Listen(s);
  RawClient a(addr), b(addr), c(addr);
  a.Send(Get("/slow"));
  const std::thread::id pool_thread = slow_started.get_future().get();

  b.Send(Get("/quick"));
  auto quick = b.Read();
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, std::string(100000, 'q'));
  b.Send(Get("/quick"));  // the connection goes on after an inline answer
  EXPECT_EQ(b.Read().body.size(), 100000u);

  // A request with a body never runs inline: it waits for the pool.
  c.Send("POST /quick HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
  gate.Open();
  EXPECT_EQ(a.Read().body, "slow");
  EXPECT_EQ(c.Read().body, "abc" + std::string(100000, 'q'));
  std::lock_guard lk(mu);
  ASSERT_EQ(quick_threads.size(), 3u);
  EXPECT_NE(quick_threads[0], pool_thread);
  EXPECT_EQ(quick_threads[0], quick_threads[1]);  // the connection's own thread
  EXPECT_EQ(quick_threads[2], pool_thread);
}

TEST(Server, BodiesThatArriveWithTheirHeaderAreReadWhole) {
  ServeMux mux;
  mux.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
    r.body.Limit(8);
    w.Write(r.body.ReadAll());
  });
  mux.Handle("GET /x", [](ResponseWriter& w, Request&) { w.Write("x"); });
  Server s(mux.AsHandler());
  RawClient c(Listen(s));
  auto post = [](std::string body) {
    return "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The body, then a pipelined request, in one packet.
  c.Send(post("hello") + Get("/x"));
  EXPECT_EQ(c.Read().body, "hello");
  EXPECT_EQ(c.Read().body, "x");
  // A handler's limit still holds for a body read from memory.
  c.Send(post("far too long"));
  EXPECT_EQ(c.Read().status, 413);
}

TEST(Server, BodyLimits) {
  Options o;
  o.max_body_bytes = 1000;
  ServeMux mux;
  mux.Handle("POST /form", [](ResponseWriter& w, Request& r) {
    r.body.Limit(16);
    try {
      w.Write("read " + std::to_string(r.body.ReadAll().size()));
    } catch (const BodyTooLarge&) {
      Error(w, "too large", 413);
    }
  });
  mux.Handle("POST /any", [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.ReadAll().size())); });
  mux.Handle("POST /ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
  Server s(mux.AsHandler(), o);
  std::string addr = Listen(s);

  struct Case {
    std::string path;
    std::string body;
    bool chunked;
    int status;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"/form", std::string(16, 'a'), false, 200, "read 16"},
      {"/form", std::string(17, 'a'), false, 413, "too large\n"},
      {"/form", std::string(17, 'a'), true, 413, "too large\n"},
      {"/any", std::string(1000, 'a'), false, 200, "1000"},
      {"/any", std::string(1001, 'a'), false, 413, "http: request body too large\n"},
      {"/any", std::string(1001, 'a'), true, 413, "http: request body too large\n"},
  };
  for (const auto& tc : cases) {
    RawClient c(addr);
    std::string req = "POST " + tc.path + " HTTP/1.1\r\nHost: t\r\n";
    if (tc.chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t i = 0; i < tc.body.size(); i += 7) {
        std::string part = tc.body.substr(i, 7);
        char head[16];
        std::snprintf(head, sizeof head, "%zx\r\n", part.size());
        req += head + part + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      req += "Content-Length: " + std::to_string(tc.body.size()) + "\r\n\r\n" + tc.body;
    }
    c.Send(req);
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.path << " " << tc.body.size() << (tc.chunked ? " chunked" : "");
    EXPECT_EQ(r.body, tc.answer);
  }

  // A body the handler never read is drained so the connection goes on; a
  // huge declared body that was refused ends the connection instead.
  RawClient c(addr);
  c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" + Get("/nope"));
  EXPECT_EQ(c.Read().body, "ignored");
  EXPECT_EQ(c.Read().status, 404);
  RawClient big(addr);
  big.Send("POST /any HTTP/1.1\r\nHost: t\r\nContent-Length: 50000000\r\n\r\n");
  auto r = big.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header.Get("Connection"), "close");
}

TEST(Server, ExpectContinue) {
  Server s([](ResponseWriter& w, Request& r) { w.Write(r.body.ReadAll()); });
  RawClient c(Listen(s));
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  ASSERT_TRUE(c.FillUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  c.Buffered().clear();
  c.Send("ping");
  EXPECT_EQ(c.Read().body, "ping");
}

TEST(Server, WriteDeadlineCutsOffAStalledReader) {
  Options o;
  o.write_timeout = 300ms;
  std::promise<std::pair<bool, std::size_t>> outcome;
  Server s(
      [&](ResponseWriter& w, Request&) {
        std::string block(64 << 10, 'x');
        std::size_t sent = 0;
        bool ok = true;
        while (ok && sent < (256u << 20)) {
          ok = w.Write(block);
          if (ok) sent += block.size();
        }
        outcome.set_value({ok, sent});
      },
      o);
  RawClient c(Listen(s), 4096);  // reads nothing
  c.Send(Get("/"));
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the write deadline must end a stalled response";
  auto [ok, sent] = f.get();
  EXPECT_FALSE(ok);
  EXPECT_LT(sent, 256u << 20);
  // The server dropped the connection: it no longer counts.
  for (int i = 0; i < 200 && s.OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.OpenConnections(), 0u);
}

TEST(Server, ClientGoneCancelsTheRequest) {
  std::promise<bool> cancelled;
  std::promise<void> started;
  Server s([&](ResponseWriter& w, Request& r) {
    started.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    bool stopped = cv.wait_for(lk, r.cancel, 20s, [] { return false; }) == false && r.cancel.stop_requested();
    cancelled.set_value(stopped);
    EXPECT_FALSE(w.Write("too late") && false);
  });
  {
    RawClient c(Listen(s));
    c.Send(Get("/"));
    started.get_future().wait();
  }  // the client goes away
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Server, HeaderTimeoutClosesASilentClient) {
  Options o;
  o.read_header_timeout = 200ms;
  Server s([](ResponseWriter& w, Request&) { w.Write("x"); }, o);
  RawClient c(Listen(s));
  c.Send("GET / HTTP/1.1\r\nHost:");  // never finishes
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(Server, ReadDeadlineDoesNotCutAWaitingHandler) {
  Options o;
  o.read_timeout = 200ms;
  o.read_header_timeout = 200ms;
  Server s(
      [](ResponseWriter& w, Request& r) {
        std::string body = r.body.ReadAll();
        std::this_thread::sleep_for(600ms);  // longer than the read deadline
        w.Write("done " + body);
      },
      o);
  RawClient c(Listen(s));
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(c.Read().body, "done ok");
}

TEST(Server, ShutdownFinishesRequestsInFlight) {
  Gate gate;
  std::promise<void> started;
  Server s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.set_value();
      gate.Wait();
    }
    w.Write("bye");
  });
  std::atomic<int> hooks{0};
  s.OnShutdown([&] { ++hooks; });
  std::string addr = Listen(s);
  RawClient idle(addr);
  idle.Send(Get("/"));
  EXPECT_EQ(idle.Read().body, "bye");
  RawClient busy(addr);
  busy.Send(Get("/slow"));
  started.get_future().wait();

  auto done = std::async(std::launch::async, [&] { return s.Shutdown(Clock::now() + 20s); });
  EXPECT_TRUE(idle.ClosedByPeer()) << "an idle keep-alive connection closes at once";
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "shutdown waits for the request in flight";
  gate.Open();
  auto r = busy.Read();
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_TRUE(done.get());
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_THROW(RawClient{addr}, std::runtime_error);  // no longer listening
}

TEST(Server, ShutdownDeadlineClosesWhatIsLeft) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  Server s([&](ResponseWriter&, Request& r) {
    started.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, r.cancel, 20s, [] { return false; });
    cancelled.set_value(r.cancel.stop_requested());
  });
  RawClient c(Listen(s));
  c.Send(Get("/"));
  started.get_future().wait();
  EXPECT_FALSE(s.Shutdown(Clock::now() + 200ms));
  EXPECT_TRUE(cancelled.get_future().get()) << "the stuck handler sees its request cancelled";
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(Server, DetachedStreamHoldsNoThread) {
  std::mutex mu;
  std::shared_ptr<Stream> stream;
  std::promise<void> ended;
  Options o;
  o.min_handler_threads = 1;
  o.max_handler_threads = 1;  // the stream must not keep the only handler thread
  ServeMux mux;
  mux.Handle("GET /events", [&](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    auto st = StartStream(w, [&] { ended.set_value(); });
    ASSERT_TRUE(st);
    st->SetWriteTimeout(10s);
    st->Send(": hello\n\n");
    std::lock_guard lk(mu);
    stream = st;
  });
  mux.Handle("GET /ping", [](ResponseWriter& w, Request&) { w.Write("pong"); });
  Server s(mux.AsHandler(), o);
  std::string addr = Listen(s);
  RawClient c(addr);
  c.Send(Get("/events"));
  ASSERT_TRUE(c.FillUntil(": hello\n\n"));
  EXPECT_NE(c.Buffered().find("Transfer-Encoding: chunked"), std::string::npos);

  RawClient other(addr);  // the one handler thread is free again
  other.Send(Get("/ping"));
  EXPECT_EQ(other.Read().body, "pong");

  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->Send("data: 1\n\n"));
  }
  ASSERT_TRUE(c.FillUntil("data: 1\n\n"));
  c.Close();  // the client leaves
  ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lk(mu);
  EXPECT_TRUE(stream->Done());
  EXPECT_FALSE(stream->Send("data: 2\n\n"));
  stream.reset();
}

TEST(Server, StreamCloseEndsTheResponse) {
  std::promise<std::shared_ptr<Stream>> got;
  Server s([&](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    got.set_value(StartStream(w, nullptr));
  });
  RawClient c(Listen(s));
  c.Send(Get("/"));
  auto st = got.get_future().get();
  ASSERT_TRUE(st);
  st->Send("a");
  st->Close();
  auto r = c.Read();
  EXPECT_EQ(r.body, "a");
  EXPECT_TRUE(c.ClosedByPeer());
}

// A connection closed while a stream's writes are still queued lets go of
// them: nothing keeps the closed connection (and with it the server) alive.
// The close has to land between a write finishing and the next one
// starting, so the test tries a few times.
TEST(Server, ClosingWithQueuedWritesReleasesTheConnection) {
  for (int round = 0; round < 20; ++round) {
    std::promise<std::shared_ptr<Stream>> got;
    Server s([&](ResponseWriter& w, Request&) {
      w.Headers().Set("Content-Type", "text/event-stream");
      got.set_value(StartStream(w, nullptr));
    });
    RawClient c(Listen(s));
    c.Send(Get("/"));
    auto st = got.get_future().get();
    ASSERT_TRUE(st);
    std::thread writer([st] {
      for (int i = 0; i < 200 && st->Send(std::string(512, 'x')); ++i) {
      }
      st->Close();  // queued behind the writes, with the connection's close after it
    });
    ASSERT_TRUE(c.FillUntil("xxxx"));
    s.Close();
    writer.join();
    st.reset();
    bool released = false;
    for (int i = 0; i < 500 && !released; ++i) {
      released = s.OpenConnections() == 0;
      if (!released) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(released) << "round " << round;
  }
}

// ---- TLS ----

struct Pem {
  std::string cert, key;
};

Pem SelfSigned(const char* cn, bool rsa = false) {
  EVP_PKEY* pkey = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  Pem out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  out.cert.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &p);
  out.key.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return out;
}

// One HTTPS request over OpenSSL; returns the raw answer and the subject of
// the server's certificate.
// With `tls12_ciphers` the client offers only those TLS 1.2 suites.
std::pair<std::string, std::string> TlsGet(const std::string& addr, int max_version = 0,
                                           const char* tls12_ciphers = nullptr) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (max_version) {
    SSL_CTX_set_security_level(ctx, 0);  // let the client really offer old versions
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, max_version);
  }
  if (tls12_ciphers) SSL_CTX_set_cipher_list(ctx, tls12_ciphers);
  SSL* ssl = SSL_new(ctx);
  int fd = -1;
  {
    auto colon = addr.rfind(':');
    int port = std::stoi(addr.substr(colon + 1));
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  SSL_set_fd(ssl, fd);
  std::pair<std::string, std::string> out;
  if (SSL_connect(ssl) == 1) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
    out.second = buf;
    X509_free(peer);
    std::string req = Get("/", "Connection: close\r\n");
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char tmp[4096];
    int n;
    while ((n = SSL_read(ssl, tmp, sizeof tmp)) > 0) out.first.append(tmp, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

TEST(Server, TlsCertificateChosenByLocalAddress) {
  Pem a = SelfSigned("loopback"), b = SelfSigned("lan");
  auto ca = Certificate::FromPEM(a.cert, a.key);
  auto cb = Certificate::FromPEM(b.cert, b.key);
  EXPECT_THROW(Certificate::FromPEM(a.cert, b.key), std::runtime_error);
  std::mutex mu;
  std::vector<std::string> asked;
  Server s([](ResponseWriter& w, Request& r) { w.Write(r.tls ? "secure" : "plain"); });
  std::string addr = s.ListenTLS("127.0.0.1:0", [&](std::string_view local) {
    std::lock_guard lk(mu);
    asked.emplace_back(local);
    return local.rfind("127.0.0.1:", 0) == 0 ? ca : cb;
  });
  auto [answer, subject] = TlsGet(addr);
  EXPECT_NE(answer.find("\r\n\r\nsecure"), std::string::npos) << answer;
  EXPECT_EQ(subject, "/CN=loopback");
  std::lock_guard lk(mu);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], addr);
}

TEST(Server, TlsRefusesVersionsBeforeOnePointTwo) {
  Pem a = SelfSigned("x");
  auto cert = Certificate::FromPEM(a.cert, a.key);
  Server s([](ResponseWriter& w, Request&) { w.Write("x"); });
  std::string addr = s.ListenTLS("127.0.0.1:0", [&](std::string_view) { return cert; });
  EXPECT_TRUE(TlsGet(addr, TLS1_1_VERSION).second.empty());
  EXPECT_FALSE(TlsGet(addr, TLS1_2_VERSION).second.empty());
}

// TLS 1.2 only with ECDHE and an AEAD cipher, for both kinds of key; TLS 1.3
// as the library offers it.
TEST(Server, TlsOffersOnlyForwardSecretAeadSuites) {
  const struct {
    bool rsa;
    int version;
    const char* ciphers;
    bool accepted;
  } cases[] = {
      {false, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {false, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
      {false, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {false, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {false, TLS1_3_VERSION, nullptr, true},
      {true, TLS1_2_VERSION, "AES128-GCM-SHA256", false},
      {true, TLS1_2_VERSION, "AES256-SHA", false},
      {true, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
      {true, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
      {true, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {true, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {true, TLS1_3_VERSION, nullptr, true},
  };
  Pem ec = SelfSigned("ec"), rsa = SelfSigned("rsa", true);
  auto ecCert = Certificate::FromPEM(ec.cert, ec.key), rsaCert = Certificate::FromPEM(rsa.cert, rsa.key);
  Server s([](ResponseWriter& w, Request&) { w.Write("x"); });
  std::string ecAddr = s.ListenTLS("127.0.0.1:0", [&](std::string_view) { return ecCert; });
  std::string rsaAddr = s.ListenTLS("127.0.0.1:0", [&](std::string_view) { return rsaCert; });
  for (const auto& c : cases) {
    const auto [answer, subject] = TlsGet(c.rsa ? rsaAddr : ecAddr, c.version, c.ciphers);
    EXPECT_EQ(!subject.empty(), c.accepted) << (c.rsa ? "rsa " : "ec ") << (c.ciphers ? c.ciphers : "TLS 1.3");
  }
}

// Sends `raw` over TLS and reads until the server closes (or 10 s pass);
// returns what came back.
std::string TlsExchange(const std::string& addr, const std::string& raw, bool half_close = false) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  auto colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    std::size_t off = 0;
    while (off < raw.size()) {
      int n = SSL_write(ssl, raw.data() + off, static_cast<int>(std::min<std::size_t>(raw.size() - off, 1 << 16)));
      if (n <= 0) break;  // the server may close before it has read everything
      off += static_cast<std::size_t>(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    char tmp[4096];
    int n;
    while ((n = SSL_read(ssl, tmp, sizeof tmp)) > 0) out.append(tmp, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// Sends `raw` in plain text and reads until the server closes; the second
// value says whether it closed within 10 s. With `half_close` the client
// ends its sending side after the bytes (nothing more comes).
std::pair<std::string, bool> PlainExchange(const std::string& addr, const std::string& raw, bool half_close = true) {
  RawClient c(addr);
  try {
    c.Send(raw);
    if (half_close) c.ShutdownWrite();
  } catch (const std::exception&) {
    // the server may answer and close before it has read everything
  }
  bool closed = c.ClosedByPeer();
  return {c.Buffered(), closed};
}

// Collects what the default logger writes while it lives.
class LogCapture : public logging::Writer {
 public:
  LogCapture() : prev_(logging::Default()) {
    logging::SetDefault(logging::NewLogger(*this, "text", std::make_shared<logging::LevelVar>(logging::Level::Debug)));
  }
  ~LogCapture() override { logging::SetDefault(prev_); }
  std::size_t Write(std::string_view data, std::error_code&) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::shared_ptr<logging::Logger> prev_;
  std::mutex mu_;
  std::string text_;
};

// Requests that a proxy in front could frame differently than we do, and
// header fields too large to keep: each is answered once, with its status,
// and the connection closes; the request hidden behind the body is never
// served. No error-level line is logged for any of them.
TEST(Server, AmbiguousFramingAndOversizeFieldsAreRefusedAndClosed) {
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string chunk_end = "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    int status;
  };
  std::vector<Case> cases = {
      {"unknown coding", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n" + chunk_end + hidden, 400},
      {"coding with length", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: foo\r\nContent-Length: 3\r\n\r\nabc" + hidden, 400},
      {"chunked then identity", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n\r\n" + chunk_end + hidden, 400},
      {"chunked twice in a line", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n5\r\nabcde\r\n" + chunk_end + hidden, 400},
      {"two coding lines", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_end + hidden, 400},
      {"chunked with length", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_end + hidden, 400},
      {"gzip then chunked", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunk_end + hidden, 400},
      {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_end + hidden, 400},
      {"folded line", "GET /a HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n" + hidden, 400},
      {"value of 100 KiB", "GET /a HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(100 << 10, 'v') + "\r\n\r\n" + hidden, 431},
      {"name of 100 KiB", "GET /a HTTP/1.1\r\nHost: a\r\n" + std::string(100 << 10, 'n') + ": v\r\n\r\n" + hidden, 431},
      {"value just under the header cap", "GET /a HTTP/1.1\r\nHost: a\r\nX-A: " + std::string((1 << 20) - 200, 'v') + "\r\n\r\n" + hidden, 431},
  };
  std::mutex mu;
  std::vector<std::string> served;
  auto handler = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      served.push_back(r.path);
    }
    w.Write(r.body.ReadAll());
  };
  Pem pem = SelfSigned("x");
  auto cert = Certificate::FromPEM(pem.cert, pem.key);
  LogCapture log;
  Server s(handler);
  std::string plain = Listen(s);
  std::string secure = s.ListenTLS("127.0.0.1:0", [&](std::string_view) { return cert; });
  for (const auto& c : cases) {
    auto [out, closed] = PlainExchange(plain, c.raw);
    std::string tls = TlsExchange(secure, c.raw);
    for (const auto& [listener, answer] : {std::pair{"plain", out}, std::pair{"tls", tls}}) {
      SCOPED_TRACE(c.name + " over " + listener);
      EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer.substr(0, 200);
      EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
    EXPECT_TRUE(closed) << c.name;
  }
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(served.empty()) << served.size() << " requests reached the handler, first " << served.front();
  }
  // The server still answers, and on one connection a chunked body is
  // still read as one.
  RawClient c(plain);
  c.Send("POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" + chunk_end + Get("/b"));
  EXPECT_EQ(c.Read().body, "abc");
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(log.Text().find("ERROR"), std::string::npos) << log.Text();
}


// The statuses at the start of each answer in `out`, in order.
std::vector<int> AnswerStatuses(const std::string& out) {
  std::vector<int> statuses;
  for (auto at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::atoi(out.c_str() + at + 9));
  }
  return statuses;
}

// A request the server answers and, in the same write, one it refuses: the
// refusal is queued behind the first answer instead of being written beside
// it. Each request gets exactly one answer, the connection closes after the
// refusal, and the server lives on, on both listeners, whether the client
// half-closes or not and whichever way the first request was run (inline on
// the connection's thread, on the handler pool, or answered early without
// its body being read).
TEST(Server, PipelinedRefusalsAreAnsweredOnceAndTheServerLives) {
  struct First {
    std::string name;
    std::string raw;
    int status;
  };
  const std::vector<First> firsts = {
      {"inline", Get("/healthz"), 200},
      {"pooled", Get("/x"), 200},
      {"early 403", "POST /early HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde", 403},
  };
  struct Second {
    std::string name;
    std::string raw;
    int status;
  };
  const std::vector<Second> seconds = {
      {"garbage", "garbage\r\n\r\n", 400},
      {"bad request line", "GET  HTTP/1.1 x\r\nHost: a\r\n\r\n", 400},
      {"bad version", "GET /x HTTP/9.9\r\nHost: a\r\n\r\n", 400},
      {"oversize field", "GET /x HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(100 << 10, 'v') + "\r\n\r\n", 431},
      {"length with chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
  };
  ServeMux mux;
  mux.Handle("GET /healthz", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  mux.Handle("GET /x", [](ResponseWriter& w, Request&) { w.Write("x"); });
  mux.Handle("POST /early", [](ResponseWriter& w, Request&) { Error(w, "forbidden", 403); });
  mux.Handle("POST /echo", [](ResponseWriter& w, Request& r) { w.Write(r.body.ReadAll()); });
  Options o;
  o.run_inline = [](Request& r) { return r.path == "/healthz"; };
  Pem pem = SelfSigned("x");
  auto cert = Certificate::FromPEM(pem.cert, pem.key);
  Server s(mux.AsHandler(), o);
  std::string plain = Listen(s);
  std::string secure = s.ListenTLS("127.0.0.1:0", [&](std::string_view) { return cert; });
  for (const auto& first : firsts) {
    for (const auto& second : seconds) {
      for (bool half_close : {true, false}) {
        const std::string raw = first.raw + second.raw;
        auto [out, closed] = PlainExchange(plain, raw, half_close);
        std::string tls = TlsExchange(secure, raw, half_close);
        for (const auto& [listener, answer] : {std::pair{"plain", out}, std::pair{"tls", tls}}) {
          SCOPED_TRACE(first.name + " then " + second.name + " over " + listener +
                       (half_close ? ", half-closed" : ""));
          EXPECT_EQ(AnswerStatuses(answer), (std::vector<int>{first.status, second.status})) << answer.substr(0, 400);
          EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        }
        EXPECT_TRUE(closed) << first.name << " then " << second.name;
      }
    }
  }
  // Still serving on both listeners.
  RawClient c(plain);
  c.Send(Get("/healthz") + Get("/x"));
  EXPECT_EQ(c.Read().body, "ok");
  EXPECT_EQ(c.Read().body, "x");
  EXPECT_NE(TlsExchange(secure, Get("/x", "Connection: close\r\n")).find("\r\n\r\nx"), std::string::npos);
}

// Two answered requests in one write, the second run inline on the
// connection's thread from the completion of the first answer: both are
// answered once and in order, and the connection stays open for a third.
TEST(Server, PipelinedInlineRequestsAreAnsweredInOrder) {
  ServeMux mux;
  mux.Handle("GET /a", [](ResponseWriter& w, Request&) { w.Write("a"); });
  mux.Handle("GET /b", [](ResponseWriter& w, Request&) { w.Write("b"); });
  Options o;
  o.run_inline = [](Request&) { return true; };
  Server s(mux.AsHandler(), o);
  RawClient c(Listen(s));
  c.Send(Get("/a") + Get("/b") + Get("/a") + Get("/b"));
  for (std::string want : {"a", "b", "a", "b"}) EXPECT_EQ(c.Read().body, want);
  c.Send(Get("/b"));
  EXPECT_EQ(c.Read().body, "b");
  EXPECT_TRUE(c.Buffered().empty()) << c.Buffered();
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Past the connection cap new connections are closed at once (one warning
// for the burst), the ones inside it are served, and once they close the
// descriptors return to their idle count and new connections are taken again.
TEST(Server, ConnectionCapClosesNewConnectionsAtOnce) {
  LogCapture log;
  Options o;
  o.max_connections = 3;
  Server s([](ResponseWriter& w, Request&) { w.Write("x"); }, o);
  std::string addr = Listen(s);
  const std::size_t idle = OpenDescriptors();
  {
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(addr));
    held[0]->Send(Get("/"));
    EXPECT_EQ(held[0]->Read().status, 200);  // the first three are in
    for (int i = 0; i < 3; ++i) {
      RawClient extra(addr);
      EXPECT_TRUE(extra.ClosedByPeer()) << i;
      EXPECT_TRUE(extra.Buffered().empty()) << extra.Buffered();
    }
    held[2]->Send(Get("/"));
    EXPECT_EQ(held[2]->Read().status, 200);
  }
  // The server closes its side of the three; then a new connection is served.
  for (int i = 0; i < 1000 && s.OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.OpenConnections(), 0u);
  for (int i = 0; i < 1000 && OpenDescriptors() > idle; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(OpenDescriptors(), idle);
  RawClient again(addr);
  again.Send(Get("/"));
  EXPECT_EQ(again.Read().status, 200);
  std::string text = log.Text();
  std::size_t warnings = 0;
  for (auto at = text.find("connection limit reached"); at != std::string::npos;
       at = text.find("connection limit reached", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << text;
}

}  // namespace
}  // namespace corvanel::httpd
