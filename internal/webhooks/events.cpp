#include "webhooks/events.h"

#include <array>

namespace corvanel::webhooks {

namespace {

constexpr std::array<EventInfo, 15> kEvents{{
    {EventOrderCreated, "Pedidos", "Pedido criado", "Uma vez por pedido novo, do cliente ou da equipe."},
    {EventOrderUpdated, "Pedidos", "Pedido alterado",
     "Toda nova versão do pedido: confirmação, cozinha, entrega, cancelamento, troca de mesa."},
    {EventOrderReady, "Pedidos", "Pedido pronto", "Quando o pedido fica pronto (de novo, se for rechamado)."},
    {EventOrderDelivered, "Pedidos", "Pedido entregue", "Uma vez, quando o pedido é entregue."},
    {EventOrderCancelled, "Pedidos", "Pedido cancelado ou recusado",
     "Uma vez, quando o pedido é cancelado, recusado ou expira."},
    {EventCallCreated, "Chamados", "Chamado aberto", "Uma vez por chamado novo (garçom, conta e outros botões)."},
    {EventCallUpdated, "Chamados", "Chamado alterado", "Atendimento, conclusão, liberação, cancelamento e expiração."},
    {EventBillOpened, "Conta", "Conta aberta", "Uma vez por conta, aberta pela equipe ou pelo primeiro pedido."},
    {EventBillUpdated, "Conta", "Conta alterada",
     "Pessoas, taxa de serviço, couvert, desconto e forma de pagamento pedida pelo cliente."},
    {EventBillPayment, "Conta", "Pagamento registrado", "Cada pagamento lançado pela equipe."},
    {EventBillPaymentVoided, "Conta", "Pagamento estornado", "Cada estorno feito pelo gerente."},
    {EventBillClosed, "Conta", "Conta fechada", "Uma vez, quando a conta é paga e fechada."},
    {EventBillCancelled, "Conta", "Conta cancelada", "Uma vez, quando o gerente cancela a conta."},
    {EventBillExpired, "Conta", "Conta encerrada sem pagamento", "Uma vez, quando a conta parada expira."},
    {EventWaitlistUpdated, "Fila de espera", "Fila de espera alterada",
     "Retrato da fila (senhas, grupos, posições e estimativa) a cada mudança."},
}};

}  // namespace

std::span<const EventInfo> Events() { return kEvents; }

const EventInfo* FindEvent(std::string_view name) {
  for (const auto& e : kEvents) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

}  // namespace corvanel::webhooks
