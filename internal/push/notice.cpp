#include "push/notice.h"

#include "jsonutil/json_text.h"

namespace corvanel::push {

namespace {

constexpr std::string_view kDash = " \u2014 ";

}  // namespace

std::string CallNotice(bool late, std::int64_t callID, std::string_view tableLabel, std::string_view buttonLabel) {
  const std::string id = std::to_string(callID);
  std::string out = "{\"body\":";
  jsonutil::AppendString(out, std::string(tableLabel) + std::string(kDash) + std::string(buttonLabel));
  out += ",\"callId\":" + id + ",\"tag\":";
  jsonutil::AppendString(out, "call-" + id);
  out += ",\"title\":";
  jsonutil::AppendString(out, late ? "Chamado atrasado" : "Novo chamado");
  out += ",\"url\":\"/painel\"}";
  return out;
}

std::string OrderNotice(bool ready, std::int64_t orderID, std::string_view status, std::string_view tableLabel) {
  std::string out = "{\"body\":";
  jsonutil::AppendString(out, "Confira o pedido no painel.");
  out += ",\"tag\":";
  jsonutil::AppendString(out, "order-" + std::to_string(orderID) + "-" + std::string(status));
  out += ",\"title\":";
  jsonutil::AppendString(out, std::string(ready ? "Pedido pronto" : "Novo pedido") + std::string(kDash) + "Mesa " +
                            std::string(tableLabel));
  out += ",\"url\":\"/painel\"}";
  return out;
}

}  // namespace corvanel::push
