// The privacy page's web-order entries, from the providers the module
// registered: when they apply, the retention wordings by erase hours and
// history months, the generic page's wordings, the order key and the
// device-storage entries.

#include "features/weborders/weborders_privacy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/settings.h"
#include "testing/web/live_testing.h"
#include "web/core.h"
#include "web/privacy_providers.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::weborders::weborders_privacy_tests {
namespace {

// The size test comes first because both sizes are unsigned: with a tail longer than the text the
// subtraction would wrap round and compare would throw. For "abc" and "bc" the comparison starts
// at position 1.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Starts a server for each test and offers two ways to the entries: the tests call the module's
// functions directly for exact values, and go through Facts and Storage to see that the module
// really registered them.
class WebOrderPrivacyTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    // Done before the base set-up and Start, so the sections are in place by the time the server
    // runs and DefaultSettings is called.
    store::RegisterSettingsSections();
    liveServerTest::SetUp();
    Start();
  }
  // The context of one establishment with web orders on, as the page builds it.
  privacyContext Establishment(std::int64_t eraseHours, std::int64_t historyMonths, bool on = true) {
    // Starts from the default settings and changes just the three values that the wordings and the
    // on/off rule read. Generic is left alone, so the context counts as an establishment's.
    privacyContext ctx;
    ctx.Establishment = casa;
    ctx.Settings = store::DefaultSettings();
    ctx.Settings.WebOrdersEnabled = on;
    ctx.Settings.WebOrdersEraseHours = eraseHours;
    ctx.Settings.HistoryMonths = historyMonths;
    return ctx;
  }
  // Every registered provider's facts and device entries for `ctx`.
  std::vector<privacyFact> Facts(const privacyContext& ctx) {
    std::vector<privacyFact> out;
    // Asks the registry and not this module, so facts of other modules come too; callers must pick
    // theirs by ID.
    for (const auto& p : srv->Service<privacyProviders>().facts) {
      // The list a provider returns lives until the loop ends, so its elements can be moved out
      // instead of copied.
      for (privacyFact& f : p(*srv, ctx)) out.push_back(std::move(f));
    }
    return out;
  }
  // Each provider's lists are appended whole, so its entries stay side by side and in order. The
  // search for kDevice below depends on that.
  privacyStorage Storage(const privacyContext& ctx) {
    privacyStorage out;
    for (const auto& p : srv->Service<privacyProviders>().storage) {
      privacyStorage s = p(*srv, ctx);
      out.Cookies.insert(out.Cookies.end(), s.Cookies.begin(), s.Cookies.end());
      out.Device.insert(out.Device.end(), s.Device.begin(), s.Device.end());
    }
    return out;
  }
  static std::vector<std::string> Names(const std::vector<privacyCookie>& entries) {
    std::vector<std::string> out;
    for (const privacyCookie& c : entries) out.push_back(c.Name);
    return out;
  }
};

// The names in the order in which webOrderPrivacyDevice returns them; one comparison below is
// exact and the other looks for them as an unbroken run.
const std::vector<std::string> kDevice = {"corvanel-cart:web:<endereço do cardápio>",
                                          "corvanel-pedido-web:<endereço do cardápio>", "corvanel-pedido-web-sound"};

TEST_F(WebOrderPrivacyTest, RegisteredProvidersApplyOnlyWithWebOrdersOrOnTheGenericPage) {
  const privacyContext off = Establishment(24, 24, false);
  EXPECT_TRUE(webOrderPrivacyFacts(*srv, off).empty());
  EXPECT_EQ(webOrderPrivacyDevice(*srv, off), privacyStorage{});
  // Other modules may well have facts for this context, so the check is that this ID is missing,
  // not that the list is empty.
  for (const privacyFact& f : Facts(off)) EXPECT_NE(f.ID, "web-orders");
  // rfind with position 0 looks only at the start of the name, so it returns 0 exactly when the
  // name begins with the prefix. The cart's name begins otherwise and is covered by the comparison
  // with an empty value above.
  for (const std::string& name : Names(Storage(off).Device))
    EXPECT_NE(name.rfind("corvanel-pedido-web", 0), 0u) << name;

  privacyContext generic;
  generic.Generic = true;
  generic.Settings = store::DefaultSettings();  // web orders off by default: the generic page shows them anyway
  for (const privacyContext& ctx : {generic, Establishment(24, 24)}) {
    const std::vector<privacyFact> facts = Facts(ctx);
    // Counted to the end instead of stopping at the first match, so a provider registered twice
    // would fail with 2.
    int found = 0;
    for (const privacyFact& f : facts) {
      if (f.ID != "web-orders") continue;
      ++found;
      EXPECT_EQ(f.Order, 55);
      EXPECT_EQ(f.Title, "Pedidos pela web (retirada e entrega)");
    }
    EXPECT_EQ(found, 1);
    const privacyStorage storage = Storage(ctx);
    // Asked of the module's own function, since the joined list could hold cookies of other
    // providers.
    EXPECT_TRUE(webOrderPrivacyDevice(*srv, ctx).Cookies.empty());
    EXPECT_EQ(Names(webOrderPrivacyDevice(*srv, ctx).Device), kDevice);
    // The registered provider's entries, in their order, among the others'.
    const std::vector<std::string> names = Names(storage.Device);
    // Finds the three names only as one unbroken run, so entries of other modules may stand before
    // or after them but not between.
    auto at = std::search(names.begin(), names.end(), kDevice.begin(), kDevice.end());
    EXPECT_NE(at, names.end());
  }

  // Index 2 is the sound entry by the order that kDevice fixes.
  const privacyCookie sound = webOrderPrivacyDevice(*srv, generic).Device[2];
  EXPECT_EQ(sound.Purpose,
            "Guarda, somente no seu aparelho, se o aviso sonoro do acompanhamento do pedido está ligado ou desligado.");
  EXPECT_EQ(sound.Duration, "Até os dados do navegador serem apagados.");
  EXPECT_EQ(sound.When, "Ao ligar ou desligar o som na página de acompanhamento.");
}

TEST_F(WebOrderPrivacyTest, RetentionWordingsFollowTheSettings) {
  struct Case {
    std::int64_t erase;
    std::int64_t months;
    std::string eraseText;
    std::string historyEnd;
  };
  // The rows take the edges of both rules: 1 for the singulars, 0 and -3 hours for the immediate
  // wording, 0 and -1 months for history without deletion, and 24 for the plurals.
  const Case cases[] = {
      {24, 0, "24 horas depois que o pedido é encerrado",
       "fica no histórico do estabelecimento, sem exclusão automática."},
      {1, 1, "1 hora depois que o pedido é encerrado", "é apagado depois de 1 mês."},
      {0, 24, "logo depois que o pedido é encerrado", "é apagado depois de 24 meses."},
      {-3, -1, "logo depois que o pedido é encerrado",
       "fica no histórico do estabelecimento, sem exclusão automática."},
  };
  for (const Case& c : cases) {
    const std::vector<privacyFact> facts = webOrderPrivacyFacts(*srv, Establishment(c.erase, c.months));
    // ASSERT ends the test here, so that facts[0] is not read from an empty list.
    ASSERT_EQ(facts.size(), 1u);
    const privacyFact& f = facts[0];
    // The search includes the words on both sides of the delay, so it also proves how the pieces
    // are joined, spaces included.
    EXPECT_NE(f.Keep.find("são apagados " + c.eraseText + " (entregue,"), std::string::npos) << f.Keep;
    EXPECT_TRUE(EndsWith(f.Keep, "já sem dados pessoais, " + c.historyEnd)) << f.Keep;
    EXPECT_EQ(f.Rights,
              "No pedido pela web, o nome, o telefone, o endereço e a observação geral são apagados "
              "automaticamente " +
                  c.eraseText + "; até lá, só a equipe os vê.");
  }

  // One whole text, joined exactly.
  EXPECT_EQ(webOrderPrivacyFacts(*srv, Establishment(24, 24))[0].Keep,
            "Nome, telefone, endereço e a observação geral do pedido são apagados 24 horas depois que o pedido é "
            "encerrado (entregue, cancelado, recusado ou não confirmado a tempo). O que resta (itens com a "
            "observação de cada prato, valores, bairro, forma de pagamento e horários), já sem dados pessoais, é "
            "apagado depois de 24 meses.");
}

TEST_F(WebOrderPrivacyTest, TheGenericPageDescribesDefaultsWhateverTheSettingsSay) {
  // With 1 and 1 a setting that leaked into the text would show as "1 hora" or "1 mês", neither of
  // which occurs in the generic wording.
  privacyContext generic = Establishment(1, 1);
  generic.Establishment.reset();
  generic.Generic = true;
  // at() throws on an empty list, so a missing fact fails the test instead of reading past the
  // end.
  const privacyFact f = webOrderPrivacyFacts(*srv, generic).at(0);
  // Two parentheses follow each other because the generic delay ends with its own and Keep then
  // adds the ways in which an order closes.
  EXPECT_EQ(f.Keep,
            "Nome, telefone, endereço e a observação geral do pedido são apagados depois que o pedido é encerrado, no "
            "prazo de cada estabelecimento (24 horas, por padrão; até 30 dias) (entregue, cancelado, recusado ou não "
            "confirmado a tempo). O que resta (itens com a observação de cada prato, valores, bairro, forma de "
            "pagamento e horários), já sem dados pessoais, é apagado depois do prazo de histórico de cada "
            "estabelecimento (24 meses, por padrão).");
  EXPECT_EQ(f.Summary,
            "No pedido pela web (retirada ou entrega), o nome e o telefone e, na entrega, o endereço são necessários "
            "para preparar e entregar o pedido: só são aceitos por conexão segura (HTTPS), com a sua autorização, e "
            "são apagados depois que o pedido é encerrado.");
}

}  // namespace
}  // namespace corvanel::web::weborders::weborders_privacy_tests
