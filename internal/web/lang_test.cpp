// The request's language and the charge notices' texts.

#include "web/lang.h"

#include <gtest/gtest.h>

#include "httpd/recorder.h"
#include "i18n/i18n.h"
#include "features/chargenotices/charge_notices.h"

namespace corvanel::web {
namespace {

// SplitTarget fills the path and query fields from one target string, so a test can pass a whole
// URL path with its query. An empty acceptLanguage leaves the header out instead of setting it to
// an empty value.
httpd::Request Get(const std::string& target, const std::string& acceptLanguage = "") {
  httpd::Request r;
  r.method = "GET";
  r.target = target;
  httpd::SplitTarget(target, r.path, r.raw_path, r.raw_query);
  if (!acceptLanguage.empty()) r.header.Set("Accept-Language", acceptLanguage);
  return r;
}

// The list holds the languages offered besides Portuguese: pt-BR heads the options without being
// named, and an empty list means Portuguese alone.
store::LanguageSettings Offering(std::vector<std::string> languages) {
  store::LanguageSettings s;
  s.Languages = std::move(languages);
  s.LanguageSelector = true;
  return s;
}

TEST(Lang, GuestPageLanguage) {
  struct Case {
    std::string target, acceptLanguage, code;
    bool vary;
  };
  // With English offered, "EN_us" in the query matches "en" whatever its case, separator or
  // region, and the header plays no part, so no Vary. "es" is not offered, so the header decides:
  // its es;q=1 is passed over for en;q=0.5. "fr" matches nothing and leaves pt-BR, still with Vary
  // because the answer depended on the header. An empty lang counts as none.
  const auto english = Offering({"en"});
  for (const Case& c : {Case{"/m/x?lang=EN_us", "", "en", false}, Case{"/m/x?lang=es", "es;q=1, en;q=0.5", "en", true},
                        Case{"/m/x", "fr", "pt-BR", true}, Case{"/m/x?lang=", "en", "en", true}}) {
    auto r = Get(c.target, c.acceptLanguage);
    httpd::ResponseRecorder w;
    views::PageLang l = pageLang(&w, r, english);
    EXPECT_EQ(l.Code, c.code) << c.target;
    EXPECT_EQ(w.Headers().Get("Vary") == "Accept-Language", c.vary) << c.target;
    ASSERT_EQ(l.Options.size(), 2u);
    EXPECT_EQ(l.Options[1].Name, "English");
    EXPECT_EQ(l.Options[1].Current, c.code == "en");
    EXPECT_TRUE(l.Selector);
  }

  // Only Portuguese: whatever the request says, no options and no Vary.
  auto r = Get("/m/x?lang=en", "en");
  httpd::ResponseRecorder w;
  views::PageLang none = pageLang(&w, r, Offering({}));
  EXPECT_TRUE(none.Code.empty());
  EXPECT_TRUE(none.Options.empty());
  EXPECT_FALSE(w.Headers().Has("Vary"));
  // Where pageLang leaves the code empty because there is nothing to choose, publicLang still
  // names a language.
  EXPECT_EQ(publicLang(r, Offering({})), "pt-BR");

  // Repeats and order: pt-BR, en, es.
  auto all = Get("/m/abc?ok=salvo&z=1");
  // A null writer is accepted when no Vary header is wanted. The repeated "es" yields one option,
  // which gives three in all with pt-BR.
  views::PageLang three = pageLang(nullptr, all, Offering({"es", "en", "es"}));
  ASSERT_EQ(three.Options.size(), 3u);
  EXPECT_EQ(three.Options[0].Code, "pt-BR");
  EXPECT_EQ(three.Options[2].Code, "es");
  EXPECT_EQ(three.Options[2].URL, "/m/abc?lang=es&z=1");
}

// A lang already in the query is replaced, the ok parameter is dropped and the others are kept.
// The result is ordered by name, so lang comes before z although z came first in the request.
TEST(Lang, LangURLDropsTheFlashAndSetsTheLanguage) {
  auto r = Get("/m/abc?z=1&ok=salvo&lang=es");
  EXPECT_EQ(langURL(r, "en"), "/m/abc?lang=en&z=1");
  // Two lang values collapse into one, and the path keeps its percent-encoding because the link is
  // built from the raw path.
  auto escaped = Get("/cardapio/caf%C3%A9?lang=en&lang=es");
  EXPECT_EQ(langURL(escaped, "pt-BR"), "/cardapio/caf%C3%A9?lang=pt-BR");
}

// A region is cut off, so "es-AR" gives "es". A header with an unsupported language gives an empty
// result and does not fall back to the query's lang=en.
TEST(Lang, ClientLangPrefersTheHeader) {
  auto r = Get("/api/x?lang=en");
  EXPECT_EQ(clientLang(r), "en");
  r.header.Set("X-Corvanel-Lang", "es-AR");
  EXPECT_EQ(clientLang(r), "es");
  r.header.Set("X-Corvanel-Lang", "fr");
  EXPECT_EQ(clientLang(r), "");
}

// The time inside a label is carried over into the translation. A label without a translation
// comes back unchanged, as does every label tested for pt-BR.
TEST(Lang, OpeningLabels) {
  EXPECT_EQ(openingLabelIn("en", "Abre às 18:00"), "Opens at 18:00");
  EXPECT_EQ(openingLabelIn("es", "Fechado"), "Cerrado");
  EXPECT_EQ(openingLabelIn("en", "Aberto 24h"), "Aberto 24h");
  EXPECT_EQ(openingLabelIn("pt-BR", "Fechado"), "Fechado");
}

TEST(ChargeNotices, MoneyAndPercent) {
  EXPECT_EQ(chargenotices::chargeMoney(5), "R$\u00a00,05");
  EXPECT_EQ(chargenotices::chargeMoney(500), "R$\u00a05,00");
  EXPECT_EQ(chargenotices::chargeMoney(123456), "R$\u00a01.234,56");
  EXPECT_EQ(chargenotices::chargeMoney(123456789), "R$\u00a01.234.567,89");
  EXPECT_EQ(billPercent(1000), "10");
  EXPECT_EQ(billPercent(1250), "12,5");
  EXPECT_EQ(billPercent(1205), "12,05");
  EXPECT_EQ(billPercent(5), "0,05");
}

TEST(ChargeNotices, PortugueseNoticesAndTheirHTML) {
  store::Settings s;
  s.PaymentNotice = "Pix e cartão";
  // Bills off: only the payment line.
  ChargeNotices off = chargenotices::chargeNoticesFor(s);
  EXPECT_TRUE(off.notices.empty());
  EXPECT_EQ(chargenotices::chargeNoticeHTML(off, false),
            "<aside class=\"aviso-cobranca\" aria-label=\"Avisos de cobrança e pagamento\">"
            "<p>Formas de pagamento: Pix e cartão</p></aside>");
  // With neither notices nor a payment line the result is empty, not an aside without content.
  s.PaymentNotice.clear();
  EXPECT_EQ(chargenotices::chargeNoticeHTML(chargenotices::chargeNoticesFor(s), true), "");

  s.BillsEnabled = true;
  s.ServicePercentBP = 1000;
  s.CouvertCents = 1500;
  ChargeNotices on = chargenotices::chargeNoticesFor(s);
  ASSERT_EQ(on.notices.size(), 2u);
  EXPECT_EQ(on.notices[0], "A taxa de serviço de 10% é opcional. Se não quiser pagar, avise o atendente.");
  EXPECT_EQ(on.notices[1], "Couvert: R$\u00a015,00 por pessoa.");

  // Script-free mode: the charge lines only for browsers without scripts.
  const std::string lines = "<p>" + on.notices[0] + "</p><p>" + on.notices[1] + "</p>";
  EXPECT_EQ(chargenotices::chargeNoticeHTML(on, true), "<noscript><aside class=\"aviso-cobranca\" aria-label=\"Avisos de cobrança e "
                                        "pagamento\">" + lines + "</aside></noscript>");
  // A payment line is meant for every browser, so the aside moves outside and the noscript wraps
  // just the charge lines. The text comes from the settings and must appear escaped, quotes
  // included.
  on.payment = "<b>Pix</b> & 'cartão'";
  EXPECT_EQ(chargenotices::chargeNoticeHTML(on, true),
            "<aside class=\"aviso-cobranca\" aria-label=\"Avisos de cobrança e pagamento\"><noscript>" + lines +
                "</noscript><p>Formas de pagamento: &lt;b&gt;Pix&lt;/b&gt; &amp; &#39;cartão&#39;</p></aside>");
  // The prefix replaces the Portuguese label before the payment text.
  on.prefix = "Payment methods: ";
  EXPECT_NE(chargenotices::chargeNoticeHTML(on, false).find("<p>Payment methods: &lt;b&gt;"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::web
