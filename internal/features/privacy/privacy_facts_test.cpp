// The privacy page's wording rules and the built-in and customer-account
// entries, as the registered providers give them for a context.

#include "features/privacy/privacy_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/customers/customers.h"
#include "features/privacy/privacy_text.h"
#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "web/core.h"
#include "web/privacy_providers.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::privacy::privacy_facts_tests {
namespace {

// Pins how a number of minutes is put into words. Days appear only when the minutes divide evenly
// by 1440: 2880 gives "2 dias", while 1500 is a day and an hour and stays "25 horas". A zero part
// is left out, so 720 has no minutes and 59 no hours, but 0 itself still gives "0 minutos".
TEST(PrivacyWording, Durations) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {720, "12 horas"}, {90, "1 hora e 30 minutos"}, {1500, "25 horas"}, {2880, "2 dias"}, {1440, "1 dia"},
      {60, "1 hora"},    {61, "1 hora e 1 minuto"},   {1, "1 minuto"},    {0, "0 minutos"}, {59, "59 minutos"}};
  for (const auto& [minutes, text] : cases) EXPECT_EQ(complianceDuration(minutes), text) << minutes;
  // Months stay months, so 24 is not turned into years; the singular needs its own word, as "mês"
  // is not "meses" with the ending cut.
  EXPECT_EQ(privacyMonths(1), "1 mês");
  EXPECT_EQ(privacyMonths(24), "24 meses");
}

TEST(PrivacyWording, JoinAndParagraphs) {
  // The comma separates all but the last two items, which "ou" joins, so a pair has no comma. An
  // empty list must give an empty text.
  EXPECT_EQ(privacyJoin({}), "");
  EXPECT_EQ(privacyJoin({"a"}), "a");
  EXPECT_EQ(privacyJoin({"a", "b"}), "a ou b");
  EXPECT_EQ(privacyJoin({"a", "b", "c"}), "a, b ou c");

  // Text of blank lines alone counts as no text. The pages rely on this: they take an empty list
  // to mean that there is no extra section to show.
  EXPECT_TRUE(complianceParagraphs("").empty());
  EXPECT_TRUE(complianceParagraphs(" \n\n ").empty());
  using P = std::vector<complianceParagraph>;
  // A run of blank lines is one break, however long, so no empty paragraph comes between the two.
  EXPECT_EQ(complianceParagraphs("um\n\n\n\ndois"), (P{{"um"}, {"dois"}}));
  // A single line end keeps both lines in one paragraph, and a blank line starts the next. The
  // carriage return and the spaces around "dois" must not survive into the text.
  EXPECT_EQ(complianceParagraphs("um\r\n  dois  \n\ntrês"), (P{{"um", "dois"}, {"três"}}));
}

// Zero months means that nothing is deleted automatically, and the verb phrase passed in is then
// not used. The caller supplies subject and verb together so that they agree in Portuguese.
TEST(PrivacyWording, Retention) {
  privacyContext ctx;
  EXPECT_EQ(privacyRetention("Pedidos encerrados", "são apagados", 0, ctx),
            "Pedidos encerrados ficam no histórico do estabelecimento, sem exclusão automática.");
  EXPECT_EQ(privacyRetention("Pedidos encerrados", "são apagados", 1, ctx),
            "Pedidos encerrados são apagados automaticamente depois de 1 mês.");
  ctx.Generic = true;
  // The generic page speaks for no single establishment, so the 3 passed here must not show up in
  // the sentence.
  EXPECT_EQ(privacyRetention("Pedidos encerrados", "são apagados", 3, ctx),
            "Pedidos encerrados não têm exclusão automática por padrão; cada estabelecimento pode definir um prazo, "
            "em meses.");
}

// Runs the registered providers directly on a built server, with no HTTP request. The helpers that
// read from srv need Build() to have been called first.
class PrivacyProvidersTest : public testing::liveServerTest {
 protected:
  // The sections are registered before the base set-up, so they are already known when it runs.
  void SetUp() override {
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
  }
  // A plain establishment: nothing optional on.
  privacyContext Plain() {
    // Switches not named here keep their default, customer accounts among them; the checks on
    // accounts being off rest on that default. The context's own flags, such as Survey and
    // TwoFactor, stay as they are constructed.
    privacyContext ctx;
    ctx.Establishment = casa;
    ctx.Settings = store::DefaultSettings();
    ctx.Settings.OrdersEnabled = false;
    ctx.Settings.StaffOrdersEnabled = false;
    ctx.Settings.BillsEnabled = false;
    ctx.Settings.WaitlistEnabled = false;
    ctx.Settings.WebOrdersEnabled = false;
    ctx.Settings.PresenceMode = "basic";
    return ctx;
  }
  // Close to what privacyContextFor builds when there is no establishment, but without its fixed
  // session length and history months, which keep their defaults here.
  privacyContext Generic() {
    privacyContext ctx;
    ctx.Settings = store::DefaultSettings();
    ctx.Settings.OrdersEnabled = ctx.Settings.WaitlistEnabled = true;
    ctx.Settings.PresenceMode = "wifi_or_gps";
    ctx.Survey = ctx.ExternalLinks = ctx.Generic = ctx.TwoFactor = true;
    return ctx;
  }
  // Every registered provider's output, in the page's order.
  privacyStorage Storage(const privacyContext& ctx) {
    privacyStorage out;
    // Entries are joined in the order of the registered list, with no sorting, as privacyView does
    // for cookies and device storage.
    for (const auto& p : srv->Service<privacyProviders>().storage) {
      privacyStorage s = p(*srv, ctx);
      out.Cookies.insert(out.Cookies.end(), s.Cookies.begin(), s.Cookies.end());
      out.Device.insert(out.Device.end(), s.Device.begin(), s.Device.end());
    }
    return out;
  }
  // Gives the facts in provider order. Unlike privacyView it does not sort them by their Order
  // field, so it checks the registration itself.
  std::vector<std::string> FactIDs(const privacyContext& ctx) {
    std::vector<std::string> out;
    for (const auto& p : srv->Service<privacyProviders>().facts) {
      for (const privacyFact& f : p(*srv, ctx)) out.push_back(f.ID);
    }
    return out;
  }
  // Runs the providers again and returns the first fact with this id, as a copy because the
  // provider's list ends with the loop. A missing id marks the test as failed but lets it go on
  // with an empty fact.
  privacyFact Fact(const privacyContext& ctx, const std::string& id) {
    for (const auto& p : srv->Service<privacyProviders>().facts) {
      for (const privacyFact& f : p(*srv, ctx)) {
        if (f.ID == id) return f;
      }
    }
    ADD_FAILURE() << "no fact " << id;
    return {};
  }
  // Serves both halves of privacyStorage, since cookies and device entries share one type.
  static std::vector<std::string> Names(const std::vector<privacyCookie>& list) {
    std::vector<std::string> out;
    for (const privacyCookie& c : list) out.push_back(c.Name);
    return out;
  }
};

TEST_F(PrivacyProvidersTest, ProvidersRunInThePagesOrderWhateverTheModuleOrder) {
  Build();
  // The public menu registers before web orders and customer accounts, yet
  // the accounts come first and the app-style menu last.
  const privacyStorage s = Storage(Generic());
  EXPECT_EQ(Names(s.Cookies), (std::vector<std::string>{"corvanel_customer", "corvanel_customer_form",
                                                         "corvanel_visitor", "__Host-corvanel_survey"}));
  // An assertion, not an expectation: front() on an empty list would be undefined.
  ASSERT_FALSE(s.Device.empty());
  EXPECT_EQ(s.Device.front().Name, "corvanel-cart:web:<endereço do cardápio>");
  // The whole list is compared, so a provider that is added, dropped or moved shows up here.
  EXPECT_EQ(FactIDs(Generic()), (std::vector<std::string>{"customer_account", "web-orders", "visitor", "calls",
                                                          "orders", "presence", "survey", "logs", "menu-views",
                                                          "bills", "waitlist", "staff-2fa"}));

  // Accounts off: neither their cookies nor their fact.
  privacyContext off = Plain();
  for (const std::string& name : Names(Storage(off).Cookies)) EXPECT_EQ(name.find("customer"), std::string::npos);
  for (const std::string& id : FactIDs(off)) EXPECT_NE(id, "customer_account");
  // This one switch is enough to bring the fact back, and it must return to the front, not the
  // end.
  off.Settings.CustomerAccountsEnabled = true;
  EXPECT_EQ(FactIDs(off).front(), "customer_account");
}

TEST_F(PrivacyProvidersTest, VisitorCookieDuration) {
  Build();
  // The built-in provider is called by itself, so index 0 is the visitor cookie even in the
  // generic context, where the account cookies come first on the page.
  EXPECT_EQ(builtinPrivacyCookies(*srv, Generic()).Cookies[0].Duration,
            "12 horas por padrão; cada estabelecimento pode ajustar esse prazo, até 30 dias.");
  // Zero and negative minutes fall back to the 12 hours of the default; positive values are worded
  // as they stand.
  for (const auto& [minutes, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {90, "1 hora e 30 minutos."}, {0, "12 horas."}, {-5, "12 horas."}, {2880, "2 dias."}}) {
    privacyContext ctx = Plain();
    ctx.Settings.ClientSessionMinutes = minutes;
    EXPECT_EQ(builtinPrivacyCookies(*srv, ctx).Cookies[0].Duration, text) << minutes;
  }
}

TEST_F(PrivacyProvidersTest, CookieNamesFollowDevelopmentModeAndNamespace) {
  privacyContext ctx = Plain();
  ctx.Survey = true;
  // In development mode a single cookie does the work, even with the survey on. Its purpose text
  // therefore has to mention the survey form, as no separate survey cookie is listed.
  const privacyStorage dev = builtinPrivacyCookiesFor(true, "", ctx);
  EXPECT_EQ(Names(dev.Cookies), std::vector<std::string>{"corvanel_client"});
  EXPECT_TRUE(dev.Cookies[0].Purpose.ends_with(
      "Não pode ser lido por scripts da página. Também liga o formulário da pesquisa de satisfação ao seu aparelho."));
  // The suffix is passed with its underscore here, while the configuration below holds the bare
  // namespace.
  EXPECT_EQ(Names(builtinPrivacyCookiesFor(true, "_loja2", ctx).Cookies),
            std::vector<std::string>{"corvanel_client_loja2"});

  // Set before Build(), so that the server is made with this namespace. The calls above need no
  // server.
  cfg.CookieNamespace = "loja2";
  Build();
  ctx.Settings.OrdersEnabled = true;
  ctx.Settings.CustomerAccountsEnabled = true;
  const privacyStorage prod = Storage(ctx);
  // The namespace goes at the very end of each cookie name, after any prefix such as "__Host-".
  EXPECT_EQ(Names(prod.Cookies),
            (std::vector<std::string>{"corvanel_customer_loja2", "corvanel_customer_form_loja2",
                                      "corvanel_visitor_loja2", "__Host-corvanel_survey_loja2"}));
  // Device storage keys do not take the namespace.
  EXPECT_EQ(Names(prod.Device), std::vector<std::string>{"corvanel-cart:<código da mesa>"});
}

TEST_F(PrivacyProvidersTest, WaitlistEntries) {
  Build();
  privacyContext ctx = Plain();
  ctx.Settings.WaitlistEnabled = true;
  const privacyStorage s = Storage(ctx);
  // Customer accounts are off here, so the visitor cookie is the first in the joined list.
  EXPECT_TRUE(s.Cookies[0].Purpose.ends_with(
      " Na fila de espera, faz o aparelho reencontrar a senha que já tirou. Não pode ser lido por scripts da página."));
  EXPECT_EQ(s.Cookies[0].When,
            "Ao abrir a página da mesa ou da fila de espera, chamar o atendimento ou enviar um pedido.");
  EXPECT_EQ(Names(s.Device), std::vector<std::string>{"corvanel-fila-sound"});

  const std::string head = "Nome, telefone, observação e código de visitante são apagados ";
  // Two settings act on different data: the minutes decide when personal details go, the months
  // how long the rest of the entry stays. Zero means "at once" for the first and "no automatic
  // deletion" for the second.
  for (const auto& [minutes, months, start, end] : std::vector<std::tuple<int, int, std::string, std::string>>{
           {90, 0, "1 hora e 30 minutos depois que a entrada sai da fila",
            "fica no histórico do estabelecimento, sem exclusão automática."},
           {0, 1, "assim que a entrada sai da fila", "é apagado depois de 1 mês."}}) {
    ctx.Settings.WaitlistEraseMinutes = minutes;
    ctx.Settings.HistoryMonths = months;
    const std::string keep = Fact(ctx, "waitlist").Keep;
    EXPECT_TRUE(keep.starts_with(head + start + " (grupo acomodado")) << keep;
    // The link's 12 hours are the same in both rows, whatever the two settings say.
    EXPECT_NE(keep.find(" O link da senha deixa de valer 12 horas depois. "), std::string::npos) << keep;
    EXPECT_TRUE(keep.ends_with(end)) << keep;
  }
}

TEST_F(PrivacyProvidersTest, LogActionsAndRetentions) {
  Build();
  privacyContext ctx = Plain();
  const privacyFact bare = Fact(ctx, "logs");
  EXPECT_EQ(bare.What.find("Ações como"), std::string::npos);
  EXPECT_EQ(bare.Keep.find("registro de atividades"), std::string::npos);

  ctx.Survey = true;
  ctx.Settings.OrdersEnabled = true;
  ctx.Settings.WaitlistEnabled = true;
  ctx.Settings.BillsEnabled = true;
  // Bills are on but not public, so the sentence expected below lists no action on the bill.
  ctx.Settings.BillPublic = false;
  const privacyFact logs = Fact(ctx, "logs");
  EXPECT_NE(logs.What.find(" Ações como enviar a pesquisa, cancelar um pedido, desistir da fila de espera ou alterar o "
                           "contato deixado na fila também entram no registro de atividades"),
            std::string::npos)
      << logs.What;
  EXPECT_TRUE(logs.Keep.ends_with(" O registro de atividades não tem exclusão automática.")) << logs.Keep;

  ctx.Settings.HistoryMonths = 0;
  EXPECT_EQ(Fact(ctx, "calls").Keep, "Chamados concluídos ficam no histórico do estabelecimento, sem exclusão automática.");
  ctx.Settings.HistoryMonths = 1;
  EXPECT_EQ(Fact(ctx, "calls").Keep, "Chamados concluídos são apagados automaticamente depois de 1 mês.");

  // Orders taken by staff alone still produce the fact, with an opening of its own, and its
  // retention follows the orders' months instead of the general history.
  privacyContext staffOnly = Plain();
  staffOnly.Settings.StaffOrdersEnabled = true;
  staffOnly.Settings.OrdersRetentionMonths = 0;
  const privacyFact orders = Fact(staffOnly, "orders");
  EXPECT_TRUE(orders.What.starts_with("Nos pedidos que a equipe anota")) << orders.What;
  EXPECT_EQ(orders.Keep, "Pedidos encerrados ficam no histórico do estabelecimento, sem exclusão automática.");

  // These two facts are present even with the optional features off.
  EXPECT_TRUE(Fact(Plain(), "visitor").Keep.starts_with("O registro de sessão é apagado depois de 31 dias."));
  EXPECT_EQ(Fact(Plain(), "menu-views").Keep, "Os totais ficam guardados por 400 dias.");
}

TEST_F(PrivacyProvidersTest, StaffTwoStepOnlyWhenInUse) {
  Build();
  privacyContext ctx = Plain();
  for (const std::string& id : FactIDs(ctx)) EXPECT_NE(id, "staff-2fa");
  // The context flag alone brings the entry in, after all the others.
  ctx.TwoFactor = true;
  EXPECT_EQ(FactIDs(ctx).back(), "staff-2fa");
}

}  // namespace
}  // namespace corvanel::web::privacy::privacy_facts_tests
