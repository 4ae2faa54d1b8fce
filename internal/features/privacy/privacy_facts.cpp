// The privacy page's entries for the core features. The terms they state
// are the ones the code enforces: the presence purge and the menu-view purge
// (store/menu_views_store.h) and the waitlist link's validity.

#include "features/privacy/privacy_facts.h"

#include <cstdio>
#include <string>

#include "config/config.h"
#include "features/privacy/privacy_text.h"
#include "store/menu_views_store.h"
#include "web/core.h"

namespace corvanel::web::privacy {

namespace {

// Hours a waitlist ticket link stays valid after its entry leaves the queue.
constexpr int kWaitlistLinkHours = 12;
// The visitor cookie's minutes when the setting is below 1.
constexpr std::int64_t kDefaultClientMinutes = 720;

// fmt must hold exactly one %d, for the single int passed, and any literal percent sign must be
// doubled. The result holds at most 255 bytes; a longer text is cut there, and as accented letters
// take two bytes in UTF-8, the limit is reached before 255 letters.
std::string format(const char* fmt, int n) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

// An unset mode counts as "basic", so neither puts the presence entry on the page; any other value
// does.
bool presenceChecked(const store::Settings& s) { return !s.PresenceMode.empty() && s.PresenceMode != "basic"; }

// Only 1 takes the singular: 1 gives "1 hora", while 0 and 12 give "0 horas" and "12 horas".
std::string hours(std::int64_t n) { return std::to_string(n) + (n == 1 ? " hora" : " horas"); }

}  // namespace

// Takes the two configuration values out of the Core and leaves the texts to
// builtinPrivacyCookiesFor, which can thus be called for any configuration without a Core.
privacyStorage builtinPrivacyCookies(Core& core, const privacyContext& ctx) {
  return builtinPrivacyCookiesFor(core.Config().Dev, core.cookieSuffix(), ctx);
}

// The visitor entry is built first, then reworded for the waitlist and for the survey in
// development mode, and only then moved into the result; a later change to its texts has to come
// before that move.
privacyStorage builtinPrivacyCookiesFor(bool dev, std::string_view cookieSuffix, const privacyContext& ctx) {
  const store::Settings& s = ctx.Settings;
  const std::string suffix(cookieSuffix);

  // A setting of 0 or less is shown as 720 minutes, any other as it stands. The text carries no
  // full stop yet, because the generic page still appends a clause to it; the stop is added once,
  // after that.
  std::string duration = complianceDuration(s.ClientSessionMinutes < 1 ? kDefaultClientMinutes : s.ClientSessionMinutes);
  if (ctx.Generic) duration += " por padrão; cada estabelecimento pode ajustar esse prazo, até 30 dias";
  duration += ".";

  // The suffix follows either name directly: a suffix of "_a" gives "corvanel_visitor_a", or
  // "corvanel_client_a" in development mode.
  privacyCookie visitor{
      .Name = std::string(dev ? "corvanel_client" : "corvanel_visitor") + suffix,
      .Purpose = "Reconhece o seu aparelho durante a visita: permite cancelar o seu próprio chamado ou pedido, limita "
                 "envios repetidos e, quando o estabelecimento exige, confirma que a página da mesa foi aberta neste "
                 "aparelho. Não pode ser lido por scripts da página.",
      .Duration = duration,
      .When = "Ao abrir a página da mesa, chamar o atendimento ou enviar um pedido."};
  // The waitlist sentence goes in the middle of Purpose, just before " Não pode ser lido", which
  // the replacement text repeats at its end. The mark has to match the wording above letter for
  // letter: if that sentence is reworded, find returns npos and the waitlist sentence is left out
  // without an error. When is replaced as a whole, so its two versions must be edited together.
  if (s.WaitlistEnabled) {
    const std::string mark = " Não pode ser lido";
    if (const auto at = visitor.Purpose.find(mark); at != std::string::npos) {
      visitor.Purpose.replace(at, mark.size(),
                              " Na fila de espera, faz o aparelho reencontrar a senha que já tirou. Não pode ser lido");
    }
    visitor.When = "Ao abrir a página da mesa ou da fila de espera, chamar o atendimento ou enviar um pedido.";
  }

  privacyStorage out;
  // With the survey on, this line and the branch below exclude each other through dev: development
  // mode describes the survey as a further use of the visitor cookie, otherwise it gets an entry
  // of its own. Either way the survey's use of a cookie is stated once.
  if (ctx.Survey && dev) visitor.Purpose += " Também liga o formulário da pesquisa de satisfação ao seu aparelho.";
  out.Cookies.push_back(std::move(visitor));
  // Browsers accept a cookie with the __Host- prefix only when it is Secure, has Path=/ and names
  // no Domain, which is why the text can promise HTTPS.
  if (ctx.Survey && !dev) {
    out.Cookies.push_back(privacyCookie{
        .Name = "__Host-corvanel_survey" + suffix,
        .Purpose = "Liga o formulário da pesquisa de satisfação ao seu aparelho, para proteger o envio e evitar "
                   "respostas repetidas. Só é enviado por conexão segura (HTTPS).",
        .Duration = "12 horas.",
        .When = "Ao abrir a pesquisa de satisfação."});
  }
  if (s.OrdersEnabled) {
    // This entry describes browser storage, so it goes to Device and not to Cookies, and its name
    // takes no cookie suffix. The part in angle brackets is text for the reader, standing for the
    // code of the table.
    out.Device.push_back(privacyCookie{
        .Name = "corvanel-cart:<código da mesa>",
        .Purpose = "Guarda, somente no seu aparelho, os itens escolhidos antes de enviar o pedido.",
        .Duration = "Até o pedido ser enviado, o carrinho ser esvaziado ou os dados do navegador serem apagados.",
        .When = "Ao adicionar um prato ao pedido no cardápio da mesa."});
  }
  return out;
}

// Fills only Device and leaves Cookies empty; with the waitlist off both are empty. The Core
// parameter is unnamed because the text depends on the context alone, but the registry's provider
// signature still requires it.
privacyStorage waitlistPrivacyDevice(Core&, const privacyContext& ctx) {
  if (!ctx.Settings.WaitlistEnabled) return {};
  return privacyStorage{
      .Device = {privacyCookie{
          .Name = "corvanel-fila-sound",
          .Purpose = "Guarda, somente no seu aparelho, se o aviso sonoro da fila de espera está ligado ou desligado.",
          .Duration = "Até os dados do navegador serem apagados.",
          .When = "Ao ligar ou desligar o som na página da senha."}}};
}

// The visitor, calls, logs and menu-views entries are added in any context, the others by setting
// or flag. The Order values leave room for the other providers: bills at 40 and the waitlist at 50
// fall between orders at 30 and presence at 60, and staff verification at 100 comes after
// menu-views at 90. A new entry needs a value that places it among all of these.
std::vector<privacyFact> builtinPrivacyFacts(Core&, const privacyContext& ctx) {
  const store::Settings& s = ctx.Settings;
  std::vector<privacyFact> out;

  // The number of days is read from the store's constant, so a change to that term reaches this
  // text without an edit here.
  out.push_back(privacyFact{
      .ID = "visitor",
      .Title = "Código de visitante",
      .What = "Um código aleatório criado para o aparelho e guardado no cookie de visitante. No registro de sessões, "
              "o servidor guarda apenas um resumo irreversível desse código e a hora em que ele foi criado.",
      .Why = "Reconhecer o mesmo aparelho durante a visita, sem saber quem é a pessoa.",
      .Keep = format("O registro de sessão é apagado depois de %d dias. O código também acompanha cada chamado e cada "
                     "pedido feito pela página da mesa, pelo prazo deles.",
                     store::kVisitorPresenceKeepDays),
      .Order = 10});

  // Generic is tested first because that page speaks for no single establishment, so one
  // establishment's HistoryMonths must not appear on it. Otherwise a value below 1 means no
  // automatic deletion, and 6, say, is worded by privacyMonths(6).
  std::string callsKeep;
  if (ctx.Generic) {
    callsKeep =
        "Chamados concluídos são apagados automaticamente depois do prazo definido por cada estabelecimento (24 meses, "
        "por padrão).";
  } else if (s.HistoryMonths < 1) {
    callsKeep = "Chamados concluídos ficam no histórico do estabelecimento, sem exclusão automática.";
  } else {
    callsKeep = "Chamados concluídos são apagados automaticamente depois de " + privacyMonths(s.HistoryMonths) + ".";
  }
  out.push_back(privacyFact{
      .ID = "calls",
      .Title = "Chamados (garçom, conta e outros botões)",
      .What = "A mesa, o botão tocado, os horários de envio, de atendimento e de conclusão, quem da equipe atendeu e o "
              "código de visitante do aparelho.",
      .Why = "Avisar a equipe, mostrar o andamento na sua tela e permitir que você cancele o próprio chamado.",
      .Keep = callsKeep,
      .Order = 20});

  // Either way of ordering brings the entry in, and each adds its own sentences to what, so a
  // visitor reads only about the kinds of order in use.
  if (s.OrdersEnabled || s.StaffOrdersEnabled) {
    std::string what;
    if (s.OrdersEnabled) {
      what =
          "Nos pedidos enviados pela página da mesa: os itens, as quantidades, as opções, as observações que você "
          "escreve, o valor, a mesa, os horários e o código de visitante do aparelho. Não escreva dados pessoais nas "
          "observações.";
    }
    if (s.StaffOrdersEnabled) {
      // The space is added only when the table-page text came first; with staff orders alone the
      // text must not begin with a blank.
      if (!what.empty()) what += " ";
      what +=
          "Nos pedidos que a equipe anota para a mesa: os itens, as quantidades, as opções, as observações, o valor, a "
          "mesa, os horários e quem da equipe registrou o pedido. Uma alergia ou restrição alimentar informada ao "
          "garçom pode ser anotada no pedido como um texto curto para a cozinha, que nunca aparece nas páginas do "
          "visitante.";
    }
    // The retention wording is left to privacyRetention, which receives the context as well as the
    // months.
    out.push_back(privacyFact{
        .ID = "orders",
        .Title = "Pedidos",
        .What = what,
        .Why = "Preparar e entregar o pedido, mostrar o andamento na sua tela e somar o consumo da mesa.",
        .Keep = privacyRetention("Pedidos encerrados", "são apagados", s.OrdersRetentionMonths, ctx),
        .Order = 30});
  }

  if (presenceChecked(s)) {
    out.push_back(privacyFact{
        .ID = "presence",
        .Title = "Confirmação de presença (Wi-Fi e localização)",
        .What = "O endereço de rede (IP) do aparelho é comparado com as redes cadastradas pelo estabelecimento. O "
                "navegador também pode pedir a localização, que só é enviada se você permitir e só é aceita por "
                "conexão segura (HTTPS).",
        .Why = "Confirmar que o chamado ou o pedido vem de dentro do estabelecimento.",
        .Keep = "A conferência é feita na hora do envio. A localização não é gravada.",
        .Order = 60});
  }

  // The same ctx.Survey flag decides the cookie text in builtinPrivacyCookiesFor, so the cookie
  // and the data behind it appear on the page together.
  if (ctx.Survey) {
    out.push_back(privacyFact{
        .ID = "survey",
        .Title = "Pesquisa de satisfação e contato",
        .What = "As respostas (notas, opções escolhidas e comentário), a mesa e o horário. Para participar dos prêmios, "
                "você pode informar o número de WhatsApp, o nome e o dia e o mês do aniversário, todos opcionais; o "
                "contato só é guardado se você marcar o consentimento. Junto com o contato ficam a data do "
                "consentimento, se você aceitou receber promoções, o número de visitas, a última nota e o código do "
                "prêmio.",
        .Why = "Melhorar o atendimento, entregar prêmios e, somente se você aceitou, enviar promoções pelo WhatsApp.",
        .Keep = "O cadastro fica guardado até o estabelecimento excluí-lo. Você pode pedir a exclusão à equipe a "
                "qualquer momento: o contato e os comentários escritos são apagados, e as notas que restam deixam de "
                "estar ligadas a você. Respostas enviadas sem contato ficam nos resultados da pesquisa, sem prazo de "
                "exclusão.",
        .Order = 70});
  }

  // Collects, for the logs entry, the visitor actions that the enabled features make possible.
  // With only the survey and orders on, the list is "enviar a pesquisa" and "cancelar um pedido";
  // privacyJoin later turns it into one phrase, so each item must be an infinitive that reads well
  // after "Ações como".
  std::vector<std::string> actions;
  if (ctx.Survey) actions.push_back("enviar a pesquisa");
  if (s.OrdersEnabled) actions.push_back("cancelar um pedido");
  // Needs both settings: the notice of how a guest means to pay is given on the table's page,
  // which shows the bill only when BillPublic is set.
  if (s.BillsEnabled && s.BillPublic) actions.push_back("avisar como pretende pagar");
  if (s.WaitlistEnabled) {
    actions.push_back("desistir da fila de espera");
    actions.push_back("alterar o contato deixado na fila");
  }
  // The generic page names web orders whatever the settings say, so its list is never empty and
  // the activity-log sentences below appear on it.
  if (ctx.Generic || s.WebOrdersEnabled) actions.push_back("enviar um pedido pela web");
  // Kept as a local variable because What and Keep may still grow below; it is moved into out only
  // after that.
  privacyFact logs{
      .ID = "logs",
      .Title = "Registros técnicos e de segurança",
      .What = "A cada acesso, o servidor anota a data e a hora, o endereço IP, o tipo de página pedida e o resultado.",
      .Why = "Proteger o serviço contra abuso, limitar envios repetidos e diagnosticar falhas.",
      .Keep = "O registro de acessos fica no computador do estabelecimento; quando é gravado em arquivo, o tamanho é "
              "limitado e os registros antigos são substituídos pelos novos.",
      .Order = 80};
  // With no action listed, the entry speaks of the access log alone, and the activity log and its
  // retention go unmentioned. Both additions begin with a space, since they continue finished
  // sentences.
  if (!actions.empty()) {
    logs.What += " Ações como " + privacyJoin(actions) +
                 " também entram no registro de atividades do estabelecimento, com o endereço IP.";
    if (ctx.Generic) {
      logs.Keep +=
          " O registro de atividades não tem exclusão automática por padrão; cada estabelecimento pode definir um "
          "prazo, em meses.";
    } else if (s.AuditRetentionMonths < 1) {
      // AuditRetentionMonths follows the same rule as HistoryMonths above: below 1 nothing is
      // deleted automatically, from 1 on the text names the months.
      logs.Keep += " O registro de atividades não tem exclusão automática.";
    } else {
      logs.Keep += " O registro de atividades é apagado automaticamente depois de " +
                   privacyMonths(s.AuditRetentionMonths) + ".";
    }
  }
  out.push_back(std::move(logs));

  // Added without any condition. As with the visitor entry, the term comes from the store's
  // constant.
  out.push_back(privacyFact{
      .ID = "menu-views",
      .Title = "Estatística de uso do cardápio",
      .What = "Um contador de quantas vezes o cardápio foi aberto em cada hora, separado pela origem (QR da mesa ou "
              "link do cardápio). Não usa cookie, endereço IP nem outra identificação do aparelho ou da mesa.",
      .Why = "Saber o quanto o cardápio digital é usado.",
      .Keep = format("Os totais ficam guardados por %d dias.", store::kMenuViewKeepDays),
      .Order = 90});
  return out;
}

// Returns no entry when bills are off, whatever BillPublic says. Otherwise the text is put
// together in steps: what the staff records, then what the table's page shows if the bill is
// public, then how long it is kept.
std::vector<privacyFact> billPrivacyFacts(Core&, const privacyContext& ctx) {
  const store::Settings& s = ctx.Settings;
  if (!s.BillsEnabled) return {};
  std::string what =
      "O consumo da mesa (itens dos pedidos), a taxa de serviço, o couvert, os descontos e cada pagamento que a equipe "
      "registra (forma, valor, horário e quem da equipe recebeu). Ao registrar um pagamento, a equipe pode anotar quem "
      "pagou (por exemplo, um nome) e o identificador do comprovante. Descontos, estornos e cancelamentos levam um "
      "motivo escrito pela equipe. O sistema apenas registra os pagamentos: não se comunica com bancos nem com "
      "maquininhas de cartão e não tem campos para dados de cartão ou de conta bancária.";
  // Covers both what the open bill reveals to whoever opens the table's QR and what a guest's
  // payment notice stores, so it belongs only where the public bill is on.
  if (s.BillPublic) {
    what +=
        " A página da mesa mostra os itens e os valores da conta aberta a quem abrir o QR da mesa, sem o nome de quem "
        "pagou, os nomes da equipe ou os motivos de desconto. Quando você avisa por ali como pretende pagar, a forma "
        "de pagamento e o número de partes ficam guardados na conta.";
  }
  // This sentence holds in every case, as closed bills have no deletion term here; the branches
  // below speak only of an open bill closing by itself.
  std::string keep = "As contas encerradas e os pagamentos ficam no histórico do estabelecimento, sem exclusão automática.";
  if (ctx.Generic) {
    keep +=
        " A conta aberta que fica sem movimento é encerrada sozinha depois do prazo definido por cada estabelecimento "
        "(12 horas, por padrão).";
  } else if (s.BillExpireHours >= 1) {
    // From 1 hour on the text names the term: 1 ends in "depois de 1 hora." and 12 in "depois de
    // 12 horas.". At 0 or less nothing is added, so the page promises no automatic closing.
    keep += " A conta aberta que fica sem movimento é encerrada sozinha depois de " + hours(s.BillExpireHours) + ".";
  }
  return {privacyFact{.ID = "bills",
                      .Title = "Conta da mesa e pagamentos",
                      .What = what,
                      .Why = "Somar o consumo, mostrar a conta a você e registrar o que a equipe recebeu.",
                      .Keep = keep,
                      .Order = 40}};
}

// Keep describes two terms in turn: personal data goes by WaitlistEraseMinutes, and what remains
// of the entry by HistoryMonths, the setting the calls use too. It is built from fragments that
// must form whole sentences in each combination, so spaces and full stops at their ends matter.
// With both settings at 0 it says the data are erased "assim que a entrada sai da fila" and that
// the rest "fica no histórico do estabelecimento".
std::vector<privacyFact> waitlistPrivacyFacts(Core&, const privacyContext& ctx) {
  const store::Settings& s = ctx.Settings;
  if (!s.WaitlistEnabled) return {};
  std::string keep = "Nome, telefone, observação e código de visitante são apagados ";
  if (ctx.Generic) {
    keep +=
        "pouco depois que a entrada sai da fila (30 minutos, por padrão; cada estabelecimento pode ajustar esse prazo, "
        "até 24 horas)";
  } else if (s.WaitlistEraseMinutes > 0) {
    // A positive value is worded as a duration after the entry leaves the queue; 0 or less falls
    // to the next branch, which says the erasure happens at that moment.
    keep += complianceDuration(s.WaitlistEraseMinutes) + " depois que a entrada sai da fila";
  } else {
    keep += "assim que a entrada sai da fila";
  }
  // Closes the sentence begun before the branches, which is why none of them ends in a full stop.
  keep += " (grupo acomodado, entrada cancelada, não comparecimento ou senha vencida). ";
  // The plural "horas" is fixed in the text, so it suits the constant only while that is not 1.
  keep += format("O link da senha deixa de valer %d horas depois. ", kWaitlistLinkHours);
  keep += "O que resta (senha, tamanho do grupo e horários), já sem dados pessoais, ";
  if (ctx.Generic) {
    keep += "é apagado depois do prazo de histórico de cada estabelecimento (24 meses, por padrão).";
  } else if (s.HistoryMonths < 1) {
    keep += "fica no histórico do estabelecimento, sem exclusão automática.";
  } else {
    keep += "é apagado depois de " + privacyMonths(s.HistoryMonths) + ".";
  }
  return {privacyFact{
      .ID = "waitlist",
      .Title = "Fila de espera",
      .What = "O número da senha, o tamanho do grupo, a área de preferência, se foi pedido atendimento prioritário (sem "
              "o motivo), os horários e a mesa em que o grupo se sentou. Nas entradas feitas pelo QR, também o código "
              "de visitante do aparelho. Nome e telefone são opcionais: pela página, só são aceitos por conexão segura "
              "(HTTPS) e com o seu consentimento; na recepção, a equipe pode anotá-los, registrando que você "
              "consentiu, e acrescentar uma observação. O painel de senhas e a página de espera mostram só os números "
              "das senhas, nunca nomes.",
      .Why = "Organizar a ordem de chegada, chamar o seu grupo e, se você deixou o telefone, avisar que a mesa está "
             "pronta.",
      .Keep = keep,
      .Order = 50}};
}

// Decided by the context's TwoFactor flag and not by a setting of the establishment. It is the one
// provider here whose entry concerns the staff's data, and the text opens by telling visitors they
// take no part.
std::vector<privacyFact> staffPrivacyFacts(Core&, const privacyContext& ctx) {
  if (!ctx.TwoFactor) return {};
  return {privacyFact{
      .ID = "staff-2fa",
      .Title = "Verificação em duas etapas da equipe",
      .What = "Visitantes não participam. Quando alguém da equipe liga a verificação em duas etapas, o servidor guarda o "
              "segredo do aplicativo autenticador de forma cifrada, com a chave em um arquivo separado que não entra "
              "nas cópias de segurança, e os códigos de recuperação apenas como resumos irreversíveis.",
      .Why = "Proteger o acesso da equipe ao painel, onde ficam os dados descritos nesta página.",
      .Keep = "Até a pessoa desativar a verificação, um administrador redefini-la ou a pessoa ser removida da equipe.",
      .Order = 100}};
}

// The rank given here belongs to the provider and is separate from the Order inside each fact:
// staffPrivacyFacts has rank 60, but its entry carries Order 100. Cookies and device storage go
// through AddStorage and facts through AddFacts, so a feature with both, such as the waitlist,
// registers two functions, here at the same rank.
void registerBuiltinPrivacy(privacyProviders& registry) {
  registry.AddStorage(30, builtinPrivacyCookies);
  registry.AddFacts(30, builtinPrivacyFacts);
  registry.AddFacts(40, billPrivacyFacts);
  registry.AddFacts(50, waitlistPrivacyFacts);
  registry.AddStorage(50, waitlistPrivacyDevice);
  registry.AddFacts(60, staffPrivacyFacts);
}

}  // namespace corvanel::web::privacy
