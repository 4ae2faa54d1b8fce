// The privacy page's account of web ordering: one fact whose retention
// wording follows the establishment's erase delay and history months, and the
// keys under which the public menu's cart, the checkout page and the tracking
// page keep their data in the visitor's browser.

#include "features/weborders/weborders_privacy.h"

#include <cstdint>
#include <string>

namespace corvanel::web::weborders {

namespace {

// When the customer's personal data of a closed web order goes.
std::string eraseWording(const privacyContext& ctx) {
  // The generic page speaks for no single establishment, so this branch answers before any setting
  // is read. Each text returned here is a clause without a full stop, because the caller goes on
  // after it in both Keep and Rights.
  if (ctx.Generic) {
    return "depois que o pedido é encerrado, no prazo de cada estabelecimento (24 horas, por padrão; até 30 dias)";
  }
  const std::int64_t hours = ctx.Settings.WebOrdersEraseHours;
  // The singular needs its own text: 1 gives "1 hora depois…", while 24 falls to the next line and
  // gives "24 horas depois…".
  if (hours == 1) return "1 hora depois que o pedido é encerrado";
  if (hours > 1) return std::to_string(hours) + " horas depois que o pedido é encerrado";
  // Reached with 0 and with any negative value, so a setting of -3 reads "logo depois" and no
  // negative number is printed.
  return "logo depois que o pedido é encerrado";
}

// What becomes of the rest of the order, without personal data.
std::string historyWording(const privacyContext& ctx) {
  // Unlike the erase wording, these texts close the Keep paragraph, so each one brings its own
  // full stop.
  if (ctx.Generic) return "é apagado depois do prazo de histórico de cada estabelecimento (24 meses, por padrão).";
  const std::int64_t months = ctx.Settings.HistoryMonths;
  // Any value below 1 means that the history is kept, so 0 and -1 read the same. Without this test
  // first they would reach the plural line as "0 meses" or "-1 meses".
  if (months < 1) return "fica no histórico do estabelecimento, sem exclusão automática.";
  if (months == 1) return "é apagado depois de 1 mês.";
  return "é apagado depois de " + std::to_string(months) + " meses.";
}

// Both providers below ask this one question, so the fact and the storage entries appear and
// vanish together. The generic page passes even with web orders off in its settings.
bool applies(const privacyContext& ctx) { return ctx.Generic || ctx.Settings.WebOrdersEnabled; }

}  // namespace

std::vector<privacyFact> webOrderPrivacyFacts(Core&, const privacyContext& ctx) {
  // An empty list leaves the page without a web-order fact.
  if (!applies(ctx)) return {};
  // Worked out once because Keep and Rights both quote it, so the two paragraphs cannot give
  // different delays.
  const std::string erase = eraseWording(ctx);
  // In Keep and Rights a std::string stands among the first two operands of the joins, which is
  // what lets the later literals be added with +; two bare literals could not be. The tests
  // compare Title, Order, Keep, Rights and Summary with exact texts, so a change of wording here
  // needs the same change there. Summary names no delay and is the same for every setting.
  return {privacyFact{
      .ID = "web-orders",
      .Title = "Pedidos pela web (retirada e entrega)",
      .What = "Os itens do pedido, a modalidade (retirada ou entrega), o bairro, a forma de pagamento escolhida (e o "
              "troco), a observação, os horários, a senha do dia e os pagamentos registrados pela equipe. Para "
              "preparar e entregar: o seu nome e telefone e, na entrega, rua, número, complemento e ponto de "
              "referência. Esses dados só são aceitos pelo endereço seguro (HTTPS) e com a sua autorização. O link de "
              "acompanhamento do pedido e o painel de senhas na TV não mostram nome, telefone nem endereço. A comanda "
              "da cozinha leva só a senha, os itens e as observações sobre a comida; nome, telefone e endereço "
              "aparecem apenas para a equipe, na tela e na via impressa do pedido pela web.",
      .Why = "Preparar o pedido, chamar você na retirada, entregar no endereço informado e falar com você sobre ele. A "
             "equipe pode abrir uma conversa no WhatsApp com a mensagem pronta ou abrir o endereço num mapa; o sistema "
             "não envia mensagens sozinho e não consulta mapas.",
      .Keep = "Nome, telefone, endereço e a observação geral do pedido são apagados " + erase +
              " (entregue, cancelado, recusado ou não confirmado a tempo). " +
              "O que resta (itens com a observação de cada prato, valores, bairro, forma de pagamento e horários), já "
              "sem dados pessoais, " +
              historyWording(ctx),
      .Order = 55,
      .Summary = "No pedido pela web (retirada ou entrega), o nome e o telefone e, na entrega, o endereço são "
                 "necessários para preparar e entregar o pedido: só são aceitos por conexão segura (HTTPS), com a sua "
                 "autorização, e são apagados depois que o pedido é encerrado.",
      .Rights =
          "No pedido pela web, o nome, o telefone, o endereço e a observação geral são apagados automaticamente " +
          erase + "; até lá, só a equipe os vê.",
  }};
}

privacyStorage webOrderPrivacyDevice(Core&, const privacyContext& ctx) {
  // A default value has both lists empty, and the tests compare the result with exactly that.
  if (!applies(ctx)) return {};
  // The order of the entries counts: the tests look for the three names in this sequence and read
  // the sound entry as the third. The names are text for the visitor, with the slug shown as a
  // placeholder. The cart's prefix must stay equal to the one cartKey builds in
  // weborders_public.cpp, or the page would describe a key that the browser does not hold.
  return privacyStorage{
      .Cookies = {},
      .Device =
          {
              {.Name = "corvanel-cart:web:<endereço do cardápio>",
               .Purpose = "Guarda, somente no seu aparelho, a sacola do pedido pela web (pratos, opções, quantidades e "
                          "observações) enquanto você escolhe.",
               .Duration = "Até o pedido ser enviado, ou até os dados do navegador serem apagados.",
               .When = "Ao pôr um prato na sacola no cardápio público."},
              {.Name = "corvanel-pedido-web:<endereço do cardápio>",
               .Purpose =
                   "Guarda, somente no seu aparelho, o link de acompanhamento do último pedido enviado, para você "
                   "voltar a ele pela página de finalizar o pedido.",
               .Duration = "Até 24 horas depois do envio, ou até os dados do navegador serem apagados.",
               .When = "Ao enviar um pedido pela web."},
              {.Name = "corvanel-pedido-web-sound",
               .Purpose =
                   "Guarda, somente no seu aparelho, se o aviso sonoro do acompanhamento do pedido está ligado ou "
                   "desligado.",
               .Duration = "Até os dados do navegador serem apagados.",
               .When = "Ao ligar ou desligar o som na página de acompanhamento."},
          },
  };
}

}  // namespace corvanel::web::weborders
