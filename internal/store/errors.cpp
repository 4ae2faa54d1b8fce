#include "store/errors.h"

#include <exception>
#include <new>

namespace corvanel::store {

namespace {

// "<prefix><code>", or "<prefix><code> (<field>)" when a field is named.
std::string codeText(std::string_view prefix, const std::string& code, const std::string& field) {
  std::string out = std::string(prefix) + code;
  if (!field.empty()) out += " (" + field + ")";
  return out;
}

}  // namespace

void RethrowWithStep(std::string_view step) {
  try {
    throw;
  } catch (const Error& e) {
    e.ThrowWithStep(step);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(step) + ": " + e.what());
  } catch (...) {
    throw;
  }
}

BillError::BillError(std::string code, std::string field, std::int64_t balanceCents)
    : ErrorOf(codeText("Conta: ", code, field)), Code(std::move(code)), Field(std::move(field)), BalanceCents(balanceCents) {}

CashError::CashError(std::string code, std::string field, Time at)
    : ErrorOf(codeText("Caixa: ", code, field)), Code(std::move(code)), Field(std::move(field)), At(at) {}

FloorError::FloorError(std::string code, std::string field, std::int64_t balanceCents)
    : ErrorOf(codeText("Salão: ", code, field)), Code(std::move(code)), Field(std::move(field)), BalanceCents(balanceCents) {}

OrderError::OrderError(std::string code, std::vector<std::int64_t> items)
    : ErrorOf("Pedido inválido: " + code), Code(std::move(code)), Items(std::move(items)) {}

WaitlistError::WaitlistError(std::string code) : ErrorOf("Fila de espera: " + code), Code(std::move(code)) {}

WebOrderError::WebOrderError(std::string code, std::string field, std::int64_t balanceCents)
    : ErrorOf("pedido pela web recusado: " + code), Code(std::move(code)), Field(std::move(field)), BalanceCents(balanceCents) {}

WebhookError::WebhookError(std::string code) : ErrorOf("webhook: " + code), Code(std::move(code)) {}

TranslationError::TranslationError(int line, std::string key, std::string message)
    : ErrorOf(message), Line(line), Key(std::move(key)), Message(std::move(message)) {}

MenuImportPriceError::MenuImportPriceError(std::string message) : ErrorOf(message), Message(std::move(message)) {}

bool IsNotFound(const std::exception& e) { return dynamic_cast<const NotFound*>(&e) != nullptr; }

}  // namespace corvanel::store
