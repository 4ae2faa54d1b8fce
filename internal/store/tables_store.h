#pragma once
// Tables: places where guests sit and call from, each with a public token
// that forms its QR link. A table is live-active, live-inactive or archived:
// deleting a table that has history archives it (inactive, stamped, its label
// suffixed " · excluída #<id>" so the name is free again) and removes it
// otherwise. Archived tables leave every list and lookup by id; only
// TableByToken still finds them.
//
// Also the establishment's TV link (the token of the TV call board).
//
// Failures throw (store/errors.h): NotFound for a missing, archived or foreign
// table or sector, Duplicate for a label held by another table of the
// establishment, otherwise the database's failure with the step's words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/calls_store.h"
#include "store/orders.h"
#include "store/records_store.h"

namespace corvanel::store {

// One table.
struct Table {
  std::optional<std::int64_t> SectorID;  // absent without a sector
  std::string SectorName;                // '' without a sector
  std::int64_t ID = 0;
  std::int64_t EstablishmentID = 0;
  std::string Label;        // unique per establishment (exact bytes)
  std::string PublicToken;  // 26 characters of lower-case base32
  bool Active = true;
  Time CreatedAt{};

  bool operator==(const Table&) const = default;
};

// What closing a table (disabling or deleting it) closed with it, in the
// order the views are to be announced: the orders, then the calls.
struct TableClosed {
  std::vector<OrderView> Orders;
  std::vector<CallView> Calls;
};

// The sector argument of the table updates: absent (std::nullopt) keeps the
// table's sector; a value (itself absent for "no sector", or an id) sets it.
using SectorChange = std::optional<std::optional<std::int64_t>>;

class TableStore {
 public:
  virtual ~TableStore() = default;

  // Creates an active table without sector and with a new token (one retry
  // on a token collision). Duplicate ("create table") for a label in use.
  virtual store::Table CreateTable(std::int64_t establishmentID, std::string_view label) = 0;

  // Creates the tables "<prefix> <n>" (prefix "Mesa" when empty) for n from
  // `first` to `last`, each with a new public token and the sector, skipping
  // labels the establishment already has; returns how many were created.
  // RegistryError "Lote inválido." when first < 0, last < first or more than
  // 200 numbers; a sector that is not the establishment's is NotFound
  // ("batch sector"). All or nothing.
  virtual int CreateTablesBatch(std::int64_t establishmentID, std::string_view prefix, std::int64_t first,
                                std::int64_t last, std::optional<std::int64_t> sectorID) = 0;

  // Gives the live table a new token (one retry on a collision) and returns
  // it; the old QR link stops working at once. NotFound otherwise.
  virtual std::string RegenerateTableToken(std::int64_t establishmentID, std::int64_t tableID) = 0;

  // The live table of the establishment with this id; NotFound otherwise.
  virtual store::Table Table(std::int64_t establishmentID, std::int64_t tableID) = 0;

  // The table with this token in any establishment, live or archived, active
  // or not: the caller checks Active. NotFound when none.
  virtual store::Table TableByToken(std::string_view token) = 0;

  // The establishment's live tables, active or not, by label length, then
  // label ("Mesa 2" before "Mesa 10").
  virtual std::vector<store::Table> Tables(std::int64_t establishmentID) = 0;

  // Sets label, active and (see SectorChange) the sector of the live table.
  // Disabling closes the table's open calls (reason "table_disabled") in the
  // same transaction. NotFound for a missing table or a sector not of the
  // establishment; Duplicate for a label in use.
  virtual void UpdateTable(std::int64_t establishmentID, std::int64_t tableID, std::string_view label,
                           bool active, SectorChange sector = std::nullopt) = 0;

  // As UpdateTable, and returns the views of the calls it closed.
  virtual std::vector<CallView> UpdateTableClosed(std::int64_t establishmentID, std::int64_t tableID,
                                                  std::string_view label, bool active,
                                                  SectorChange sector = std::nullopt) = 0;

  // As UpdateTable, and returns the views of the calls and of the orders it
  // closed. Disabling closes the table's open orders (those no marketplace
  // ticket holds) with reason "table_disabled" in the same transaction: a
  // ready order is delivered, any other cancelled; a failure there fails the
  // whole update.
  virtual TableClosed UpdateTableOrdersClosed(std::int64_t establishmentID, std::int64_t tableID,
                                              std::string_view label, bool active,
                                              SectorChange sector = std::nullopt) = 0;
};

// One row of the waiters' tables overview: an active table with what is
// open on it.
struct TableOverview {
  std::int64_t ID = 0;
  std::string Label;
  std::optional<std::int64_t> SectorID;  // absent without a sector
  std::string SectorName;                // '' without a sector
  std::int64_t OpenOrders = 0;           // orders pending, preparing or ready
  std::int64_t OpenCalls = 0;            // calls pending or acknowledged
  bool BillRequested = false;            // an open call of type "bill"

  bool operator==(const TableOverview&) const = default;
};

// The waiters' overview of the tables.
class TableOverviewStore {
 public:
  virtual ~TableOverviewStore() = default;

  // Every active, live table of the establishment with its open orders, open
  // calls and whether the bill was asked for, by label length, then label,
  // then id; one query on the reader pool. Failures are "table overview".
  virtual std::vector<store::TableOverview> TableOverview(std::int64_t establishmentID) = 0;
};

// Creating numbered tables belongs to the table store.
using TableBatchStore = TableStore;

// Deleting a table.
class TableDeleter {
 public:
  virtual ~TableDeleter() = default;

  // In one transaction: a live table with history (calls, orders, bills,
  // stays or waitlist entries) has its open calls closed ("table_disabled")
  // and is archived; one without history is removed. NotFound ("delete
  // table") when there is no such live table.
  virtual void DeleteTable(std::int64_t establishmentID, std::int64_t tableID) = 0;

  // As DeleteTable, and returns the views of the calls it closed.
  virtual std::vector<CallView> DeleteTableClosed(std::int64_t establishmentID, std::int64_t tableID) = 0;

  // As DeleteTable, and returns the views of the calls and orders it closed
  // (the table's open orders are closed as by UpdateTableOrdersClosed).
  virtual TableClosed DeleteTableOrdersClosed(std::int64_t establishmentID, std::int64_t tableID) = 0;
};

// The establishment's TV link.
class TVLinkStore {
 public:
  virtual ~TVLinkStore() = default;

  // The establishment whose TV token is `token`; NotFound when none.
  virtual store::Establishment EstablishmentByTVToken(std::string_view token) = 0;

  // Sets the TV token, or clears it when absent, and stamps the rotation
  // instant in both cases. NotFound without establishment; Duplicate for a
  // token used by another establishment.
  virtual void SetTVToken(std::int64_t establishmentID, std::optional<std::string> token) = 0;
};

}  // namespace corvanel::store
