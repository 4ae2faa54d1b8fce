#pragma once
// The failures that store operations report. Callers decide by type, never by
// text. The text carries the words of each failing step in front of the cause
// ("find user: no rows in result set"); adding a step keeps the type.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store {

// Base of every store failure.
class Error : public std::runtime_error {
 public:
  // Throws a copy of this error, of the same type and with the same fields,
  // whose text is `step`, ": " and this error's text.
  [[noreturn]] void ThrowWithStep(std::string_view step) const { std::rethrow_exception(withStep(step)); }

 protected:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
  // The copy that ThrowWithStep throws.
  virtual std::exception_ptr withStep(std::string_view step) const = 0;
};

// Gives each error type its ThrowWithStep.
template <class Self>
class ErrorOf : public Error {
 protected:
  explicit ErrorOf(const std::string& text) : Error(text) {}

  std::exception_ptr withStep(std::string_view step) const override {
    Self copy(static_cast<const Self&>(*this));
    static_cast<std::runtime_error&>(copy) = std::runtime_error(std::string(step) + ": " + what());
    return std::make_exception_ptr(std::move(copy));
  }
};

// Rethrows the exception being handled with `step` and ": " in front of its
// text. Store errors keep their type and fields; std::bad_alloc passes
// unchanged; any other exception becomes a std::runtime_error. Call it only
// inside a catch block.
[[noreturn]] void RethrowWithStep(std::string_view step);

// ---- Sentinel errors ----

// No record matched: the database layer's error for a query without a row.
class NotFound final : public ErrorOf<NotFound> {
 public:
  NotFound() : ErrorOf("no rows in result set") {}
};

// Whether `e` is a NotFound (with or without steps in front of its text).
bool IsNotFound(const std::exception& e);

// The record's state forbids the change.
class Conflict final : public ErrorOf<Conflict> {
 public:
  Conflict() : ErrorOf("conflict") {}
};

// A unique key would be violated (only a UNIQUE constraint, never a primary
// key). Made from a database error, its text is "duplicate: " and the
// database's message.
class Duplicate final : public ErrorOf<Duplicate> {
 public:
  Duplicate() : ErrorOf("duplicate") {}
  explicit Duplicate(std::string_view databaseMessage) : ErrorOf("duplicate: " + std::string(databaseMessage)) {}
};

// The request's customer account no longer exists: it was erased after the
// request's session was checked. For the guest this is a sign-out, not a
// missing record.
class CustomerAccountGone final : public ErrorOf<CustomerAccountGone> {
 public:
  CustomerAccountGone() : ErrorOf("customer account gone") {}
};

// A change would leave the establishment without an active administrator.
class LastActiveAdmin final : public ErrorOf<LastActiveAdmin> {
 public:
  LastActiveAdmin() : ErrorOf("last active admin") {}
};

// Too many printers.
class PrinterLimit final : public ErrorOf<PrinterLimit> {
 public:
  PrinterLimit() : ErrorOf("printer limit") {}
};

// Survey data or a phone number is invalid.
class SurveyData final : public ErrorOf<SurveyData> {
 public:
  SurveyData() : ErrorOf("Dados da pesquisa inválidos.") {}
};

class VoucherExpired final : public ErrorOf<VoucherExpired> {
 public:
  VoucherExpired() : ErrorOf("Voucher expirado.") {}
};

class VoucherRedeemed final : public ErrorOf<VoucherRedeemed> {
 public:
  VoucherRedeemed() : ErrorOf("Voucher já resgatado.") {}
};

// Any other failure of the database, with SQLite's result codes.
class DatabaseError final : public ErrorOf<DatabaseError> {
 public:
  DatabaseError(const std::string& message, int code, int extendedCode)
      : ErrorOf(message), Code(code), ExtendedCode(extendedCode) {}
  int Code;          // primary result code (e.g. 5, busy)
  int ExtendedCode;  // extended result code (e.g. 1555, primary key)
};

// ---- Typed errors: a short machine code that the owning feature maps to a
// status and a Portuguese message ----

// "Conta: <code>", or "Conta: <code> (<field>)".
class BillError final : public ErrorOf<BillError> {
 public:
  explicit BillError(std::string code, std::string field = {}, std::int64_t balanceCents = 0);
  std::string Code;
  std::string Field;
  std::int64_t BalanceCents;
};

// "Caixa: <code>", or "Caixa: <code> (<field>)".
class CashError final : public ErrorOf<CashError> {
 public:
  explicit CashError(std::string code, std::string field = {}, Time at = {});
  std::string Code;
  std::string Field;
  Time At;
};

// "Salão: <code>", or "Salão: <code> (<field>)".
class FloorError final : public ErrorOf<FloorError> {
 public:
  explicit FloorError(std::string code, std::string field = {}, std::int64_t balanceCents = 0);
  std::string Code;
  std::string Field;
  std::int64_t BalanceCents;
};

// "Pedido inválido: <code>"; Items names the order items concerned.
class OrderError final : public ErrorOf<OrderError> {
 public:
  explicit OrderError(std::string code, std::vector<std::int64_t> items = {});
  std::string Code;
  std::vector<std::int64_t> Items;
};

// "Fila de espera: <code>".
class WaitlistError final : public ErrorOf<WaitlistError> {
 public:
  explicit WaitlistError(std::string code);
  std::string Code;
};

// "pedido pela web recusado: <code>".
class WebOrderError final : public ErrorOf<WebOrderError> {
 public:
  explicit WebOrderError(std::string code, std::string field = {}, std::int64_t balanceCents = 0);
  std::string Code;
  std::string Field;
  std::int64_t BalanceCents;
};

// "webhook: <code>".
class WebhookError final : public ErrorOf<WebhookError> {
 public:
  explicit WebhookError(std::string code);
  std::string Code;
};

// A content-translation import problem; its text is the message.
class TranslationError final : public ErrorOf<TranslationError> {
 public:
  TranslationError(int line, std::string key, std::string message);
  int Line;
  std::string Key;
  std::string Message;
};

// A price that a menu import cannot read; its text is the message.
class MenuImportPriceError final : public ErrorOf<MenuImportPriceError> {
 public:
  explicit MenuImportPriceError(std::string message);
  std::string Message;
};

}  // namespace corvanel::store
