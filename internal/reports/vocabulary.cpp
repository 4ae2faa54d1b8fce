#include "reports/vocabulary.h"

#include <array>
#include <functional>
#include <map>
#include <utility>

namespace corvanel::reports {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// The actions of the base system.
constexpr Entry kBaseActions[] = {
    // Access and staff.
    {"login", "Entrada no sistema"},
    {"logout", "Saída do sistema"},
    {"login_failed", "Tentativa de entrada recusada"},
    {"setup.complete", "Configuração inicial concluída"},
    {"self.credentials", "Senha ou PIN próprios alterados"},
    {"session.revoke_all", "Outras sessões encerradas"},
    {"password.reset", "Senha redefinida por link"},
    {"staff.create", "Pessoa da equipe criada"},
    {"staff.update", "Pessoa da equipe alterada"},
    {"staff.delete", "Pessoa da equipe excluída"},
    {"staff.password", "Senha de pessoa da equipe alterada"},
    {"staff.pin", "PIN de pessoa da equipe alterado"},
    {"staff.invite", "Pessoa da equipe convidada"},
    // Tables, TV, buttons, networks, sectors, stations.
    {"table.create", "Mesa criada"},
    {"table.update", "Mesa alterada"},
    {"table.delete", "Mesa excluída"},
    {"table.token", "QR Code da mesa regenerado"},
    {"table.batch", "Mesas criadas em lote"},
    {"tv.token", "Link da TV alterado"},
    {"button.create", "Botão criado"},
    {"button.update", "Botão alterado"},
    {"button.delete", "Botão excluído"},
    {"network.create", "Rede criada"},
    {"network.update", "Rede alterada"},
    {"network.delete", "Rede excluída"},
    {"sector.create", "Setor criado"},
    {"sector.update", "Setor alterado"},
    {"sector.delete", "Setor excluído"},
    {"station.create", "Estação criada"},
    {"station.update", "Estação alterada"},
    {"station.delete", "Estação excluída"},
    // Menu.
    {"menu.category.create", "Categoria do cardápio criada"},
    {"menu.category.update", "Categoria do cardápio alterada"},
    {"menu.category.delete", "Categoria do cardápio excluída"},
    {"menu.item.create", "Item do cardápio criado"},
    {"menu.item.update", "Item do cardápio alterado"},
    {"menu.item.delete", "Item do cardápio excluído"},
    {"menu.item.featured", "Destaque de item do cardápio alterado"},
    {"menu.item.duplicate", "Item do cardápio duplicado"},
    {"menu.tag.save", "Etiqueta do cardápio salva"},
    {"menu.tag.delete", "Etiqueta do cardápio excluída"},
    {"menu.import", "Cardápio importado"},
    {"menu.item.kds", "Disponibilidade de item alterada pela cozinha"},
    {"menu.export", "Cardápio exportado"},
    // Settings and maintenance.
    {"settings.update", "Configurações alteradas"},
    {"settings.brand", "Identidade alterada"},
    {"settings.timezone", "Fuso horário alterado"},
    {"settings.sound", "Configuração de som alterada"},
    {"backup.now", "Backup manual"},
    {"retention.purge", "Registros antigos apagados pela retenção"},
    // Calls and orders.
    {"call.release", "Chamado liberado"},
    {"call.reopen", "Chamado reaberto"},
    {"order.confirm", "Pedido confirmado"},
    {"order.reject", "Pedido recusado"},
    {"order.deliver", "Pedido entregue"},
    {"order.cancel", "Pedido cancelado"},
    {"order.kds", "Pedido atualizado na cozinha"},
    {"order.create", "Pedido lançado pela equipe"},
    {"order.priority", "Prioridade do pedido alterada"},
    {"kds.logout", "Troca de pessoa no KDS (saída do aparelho)"},
    // Bills.
    {"bill.open", "Conta aberta"},
    {"bill.update", "Conta alterada"},
    {"bill.discount", "Desconto da conta alterado"},
    {"bill.payment", "Pagamento registrado"},
    {"bill.payment_void", "Pagamento estornado"},
    {"bill.close", "Conta fechada"},
    {"bill.cancel", "Conta cancelada"},
    // Survey and customers.
    {"survey.response", "Resposta da pesquisa recebida"},
    {"survey.settings", "Configurações da pesquisa alteradas"},
    {"survey.question.save", "Pergunta da pesquisa salva"},
    {"survey.question.move", "Pergunta da pesquisa reordenada"},
    {"survey.question.delete", "Pergunta da pesquisa excluída"},
    {"survey.customer.delete", "Cliente da pesquisa excluído"},
    {"prize.save", "Prêmio salvo"},
    {"prize.move", "Prêmio reordenado"},
    {"prize.delete", "Prêmio excluído"},
    {"voucher.redeem", "Cupom resgatado"},
    {"customers.export", "Lista de clientes exportada"},
    {"customer.account.delete", "Conta de cliente excluída"},
    // Reports.
    {"report.export", "Relatório exportado"},
    // Cash register.
    {"cash.open", "Caixa aberto"},
    {"cash.supply", "Suprimento lançado no caixa"},
    {"cash.withdrawal", "Sangria lançada no caixa"},
    {"cash.close", "Caixa fechado"},
    {"cash.reopen", "Caixa reaberto"},
    {"cash.settings", "Opções do caixa alteradas"},
    {"cash.create", "Caixa: abertura ou opções (registro automático)"},
    {"cash.update", "Caixa: lançamento, fechamento ou reabertura (registro automático)"},
    // Waitlist.
    {"waitlist.create", "Grupo incluído na fila de espera"},
    {"waitlist.update", "Grupo da fila de espera alterado"},
    {"waitlist.call", "Grupo da fila de espera chamado"},
    {"waitlist.seat", "Grupo acomodado em mesa"},
    {"waitlist.no_show", "Grupo da fila de espera marcado como ausente"},
    {"waitlist.cancel", "Grupo saiu da fila de espera (desistência ou retirada)"},
    {"waitlist.restore", "Grupo devolvido à fila de espera"},
    {"waitlist.priority", "Prioridade de grupo da fila de espera alterada"},
    {"waitlist.pause", "Fila de espera pausada"},
    {"waitlist.resume", "Fila de espera retomada"},
    {"waitlist.limit", "Limite da fila de espera alterado"},
    {"waitlist.contact", "Contato de grupo da fila informado ou apagado pelo cliente"},
    // Two-step verification.
    {"totp.enable", "Verificação em duas etapas ativada"},
    {"totp.disable", "Verificação em duas etapas desativada"},
    {"totp.reset", "Verificação em duas etapas redefinida"},
    {"totp.recovery_codes", "Códigos de recuperação gerados"},
    {"totp.policy", "Exigência da verificação em duas etapas alterada"},
    // Webhooks.
    {"webhook.create", "Integração (webhook) criada"},
    {"webhook.update", "Integração (webhook) alterada, testada ou reenviada"},
    {"webhook.delete", "Integração (webhook) excluída"},
    // Web orders.
    {"web_order.create", "Pedido pela web recebido"},
    {"web_order.accept", "Pedido pela web aceito"},
    {"web_order.reject", "Pedido pela web recusado"},
    {"web_order.dispatch", "Pedido pela web saiu para entrega"},
    {"web_order.deliver", "Pedido pela web entregue"},
    {"web_order.cancel", "Pedido pela web cancelado"},
    {"web_order.payment", "Pagamento de pedido pela web registrado"},
    {"web_order.payment_void", "Pagamento de pedido pela web estornado"},
    {"web_order.pause", "Pedidos pela web pausados"},
    {"web_order.resume", "Pedidos pela web retomados"},
};

// The actions of the printing feature, merged into the base ones.
constexpr Entry kPrintingActions[] = {
    {"printer.create", "Impressora cadastrada (registro automático)"},
    {"printer.update", "Impressora: edição, teste, fila ou trabalho (registro automático)"},
    {"printer.delete", "Impressora excluída"},
    {"printer.save", "Impressora salva"},
    {"printer.test", "Página de teste da impressora"},
    {"printer.routes", "Impressoras das estações e da conta alteradas"},
    {"printer.resume", "Fila da impressora retomada"},
    {"print.ticket", "Comanda enviada à impressora pela cozinha"},
    {"print.bill", "Pré-conta enviada à impressora"},
    {"print.reprint", "Trabalho de impressão reimpresso"},
    {"print.retry", "Trabalho de impressão tentado de novo"},
    {"print.discard", "Trabalho de impressão descartado"},
};

// Keyed by code; std::string orders keys by byte, as KnownActions promises.
using LabelTable = std::map<std::string, std::string, std::less<>>;

LabelTable BuildLabels() {
  LabelTable t;
  for (const auto& [code, label] : kBaseActions) t.emplace(code, label);
  for (const auto& [code, label] : kPrintingActions) t.emplace(code, label);
  return t;
}

// Built once on first use (thread-safe) and never written again, so reads
// need no lock.
const LabelTable& Labels() {
  static const LabelTable table = BuildLabels();
  return table;
}

}  // namespace

std::vector<ActionInfo> KnownActions() {
  std::vector<ActionInfo> out;
  out.reserve(Labels().size());
  for (const auto& [code, label] : Labels()) out.push_back({code, label});
  return out;
}

std::string ActionLabel(std::string_view code) {
  const auto& t = Labels();
  auto it = t.find(code);
  return it == t.end() ? std::string(code) : it->second;
}

std::string PaymentMethodLabel(std::string_view method) {
  if (method == "cash") return "Dinheiro";
  if (method == "pix") return "Pix";
  if (method == "debit") return "Cartão de débito";
  if (method == "credit") return "Cartão de crédito";
  if (method == "voucher") return "Vale-refeição";
  if (method == "other") return "Outra forma";
  return std::string(method);
}

std::string WeekdayName(int weekday) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Domingo", "Segunda-feira", "Terça-feira", "Quarta-feira", "Quinta-feira", "Sexta-feira", "Sábado"};
  if (weekday < 0 || weekday > 6) return "";
  return std::string(kNames[static_cast<std::size_t>(weekday)]);
}

}  // namespace corvanel::reports
