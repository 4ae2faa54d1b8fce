// The server that bench/http.sh loads: our transport with the multiplexer
// and the real GET /healthz handler, on the address given as the first
// argument (IO_THREADS in the environment overrides the I/O thread count). Prints the bound address, then serves until stdin closes.

#include <cstdlib>
#include <iostream>
#include <string>

#include "httpd/mux.h"
#include "httpd/server.h"
#include "web/core_routes.h"

int main(int argc, char** argv) {
  using namespace corvanel;
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  httpd::ServeMux mux;
  mux.Handle("GET /healthz", web::health);
  mux.Handle("GET /{$}", [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("root"); });
  httpd::Options opt;
  if (const char* n = std::getenv("IO_THREADS")) opt.io_threads = static_cast<unsigned>(std::atoi(n));
  httpd::Server server(mux.AsHandler(), opt);
  std::cout << server.Listen(addr) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Shutdown(httpd::Clock::now() + std::chrono::seconds(5));
  return 0;
}
