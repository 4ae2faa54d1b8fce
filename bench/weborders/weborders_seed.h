#pragma once
// The database of the web-order store benchmark (bench/weborders/
// weborders_bench.cpp, in process) and of the server of bench/web_board.sh
// (the staff board through HTTP), laid out around an instant `now`.
//
// Board ("Cantina", slug "cantina", São Paulo time, orders on): 300 web
// orders, all created in the 11 hours before `now` and so all listed by a
// board whose window starts 12 hours before it: 60 received in the last
// hour; 200 accepted through AcceptWebOrder whose kitchen orders (4 lines)
// are still open (pending, preparing or ready; the ready deliveries out with
// a courier), 100 of them paid on a bill of 2 payments; 30 accepted and
// delivered through the kitchen; 10 rejected or expired. Every other web
// order has 2 add-on options on its first line. Every third is a delivery.
// The establishment also holds 3,000 delivered table orders of the 30 days
// before (12,000 lines, 12,000 options), as a running restaurant's order
// tables do.
//
// The seeder's helpers (an establishment, a user, a menu, a customer's cart)
// serve the benchmark's other establishments too.

#include <cstdint>
#include <string>
#include <vector>

#include "store/records_store.h"
#include "store/weborders.h"

namespace corvanel::db {
class DB;
}
namespace corvanel::store::sqlite {
class Store;
}

namespace corvanel::bench {

// The settings of every seeded establishment.
inline constexpr const char* kWebBoardSettings = R"({"orders_enabled":true,"timezone":"America/Sao_Paulo"})";
inline constexpr const char* kWebBoardSlug = "cantina";
// The web orders the board lists.
inline constexpr int kWebBoardListed = 300;

// A menu of an establishment: items with their prices, the first with two
// add-on options.
struct WebOrdersMenu {
  std::vector<std::int64_t> items;
  std::vector<std::string> names;
  std::vector<std::int64_t> prices;
  std::int64_t bacon = 0, cheese = 0;  // add-ons of the first item: +300 and +200
};

// Seeds through the store (every order hook registered by the caller) and
// plain SQL on the writer of `database`.
struct WebOrdersSeeder {
  WebOrdersSeeder(db::DB& database, store::sqlite::Store& st, store::Time now) : database(database), st(st), now(now) {}

  // The board's establishment, its waiter "Ana", its courier "Davi" and
  // everything described at the top.
  void seedBoard();

  void exec(const std::string& sql);
  std::int64_t scalar(const std::string& sql);
  static std::string id(std::int64_t v) { return std::to_string(v); }
  // An establishment with kWebBoardSettings.
  std::int64_t establishment(const char* name, const char* slug);
  std::int64_t user(std::int64_t est, const std::string& name, const char* role);
  // One category of `items` (at most 5) items, the first with two add-ons.
  WebOrdersMenu menu(std::int64_t est, int items);
  // The n-th customer's cart over the first `lines` items of the menu, as the
  // web layer prices it: one of every item (two of the third), a note on the
  // second line, the two add-ons on the first line when `addons`. Every third
  // is a delivery; payment by pix, card or cash with change.
  static store::WebOrderInput cart(const WebOrdersMenu& m, int n, std::size_t lines, bool addons);
  // A web order of the board's establishment created at `at`.
  std::int64_t create(const store::WebOrderInput& in, store::Time at);

  db::DB& database;
  store::sqlite::Store& st;
  store::Time now;
  std::int64_t board = 0, staff = 0, courier = 0;

 private:
  void seedHistory(const WebOrdersMenu& m);
};

}  // namespace corvanel::bench
