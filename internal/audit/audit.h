#pragma once
// The audit trail's record and the one-method store that keeps it, and the
// logger that writes one entry, stamping the time when the caller gave none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvanel::audit {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// One audit record. A default-constructed CreatedAt (the epoch) means "not set".
struct Entry {
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::optional<std::int64_t> UserID;  // absent for entries made by the system
  std::string UserName;
  std::string Action;  // dotted code such as "totp.reset"
  std::string Target;
  std::string Detail;
  std::string IP;
  Time CreatedAt{};
};

// The query of the audit listing.
struct Filter {
  std::optional<std::int64_t> UserID;
  std::string Action;
  Time From{};
  Time To{};
  int Page = 0;
};

// Keeps audit entries. The SQLite store implements it.
class Store {
 public:
  virtual ~Store() = default;
  virtual void InsertAudit(const Entry& entry) = 0;  // throws on failure
};

// Writes one audit entry through its store. `store` must outlive the logger.
class Logger {
 public:
  Logger(Store& store, Clock now) : store_(&store), now_(std::move(now)) {}

  // Inserts a copy of `entry`, with CreatedAt set to the clock's current
  // time when the caller left it unset. Store failures
  // propagate unchanged.
  void Record(Entry entry) const;

 private:
  Store* store_;
  Clock now_;
};

}  // namespace corvanel::audit
