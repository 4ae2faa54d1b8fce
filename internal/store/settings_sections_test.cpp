// The settings sections: their defaults, their normalisers through the
// registry, the text cleaners and the sections' own rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "store/settings.h"

namespace corvanel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A record saved through the registered normalisers.
Settings normalized(const SettingsEdit& edit) {
  RegisterSettingsSections();
  Settings s = DefaultSettings();
  edit(s);
  NormalizeSettings(s);
  return s;
}

TEST(SettingsSections, RegistrationIsIdempotentAndGivesEverySectionDefault) {
  RegisterSettingsSections();
  RegisterSettingsSections();  // a second call adds nothing
  Settings s = DefaultSettings();
  const Settings again = normalized([](Settings&) {});
  // Defaults are already in bounds: normalising changes nothing.
  EXPECT_EQ(again.CouvertLabel, s.CouvertLabel);
  EXPECT_EQ(again.Languages, s.Languages);

  EXPECT_FALSE(s.CashBlindCount);
  EXPECT_TRUE(s.CashTipsInDrawer);
  EXPECT_TRUE(s.BillsEnabled);
  EXPECT_TRUE(s.BillPublic);
  EXPECT_EQ(s.ServicePercentBP, 0);
  EXPECT_TRUE(s.ServiceDefaultOn);
  EXPECT_EQ(s.CouvertLabel, "Couvert artístico");
  EXPECT_FALSE(s.CouvertDefaultOn);
  EXPECT_EQ(s.BillExpireHours, 12);
  EXPECT_FALSE(s.PixEnabled);
  EXPECT_TRUE(s.PixPublic);
  EXPECT_EQ(s.KDSSoldOut, "all");
  EXPECT_TRUE(s.StaffOrdersEnabled);
  EXPECT_FALSE(s.WaitlistEnabled);
  EXPECT_EQ(s.WaitlistToleranceMinutes, 10);
  EXPECT_EQ(s.WaitlistExtraMinutes, 5);
  EXPECT_EQ(s.WaitlistMaxPartySize, 12);
  EXPECT_EQ(s.WaitlistMaxSize, 50);
  EXPECT_EQ(s.WaitlistEraseMinutes, 30);
  EXPECT_TRUE(s.WaitlistPriorityEnabled);
  EXPECT_EQ(s.WaitlistMinutesPerGroup, 0);
  EXPECT_FALSE(s.RequireTOTP);
  EXPECT_EQ(s.AuditRetentionMonths, 0);
  EXPECT_EQ(s.PrintBillPrinterID, 0);
  EXPECT_EQ(s.FloorMovesRole, "staff");
  EXPECT_EQ(s.FloorAmountsRole, "staff");
  EXPECT_EQ(s.MenuStyle, "classic");
  EXPECT_EQ(s.AllergenNotice, "");
  EXPECT_THAT(s.Languages, IsEmpty());
  EXPECT_TRUE(s.LanguageSelector);
  EXPECT_FALSE(s.WebOrdersEnabled);
  EXPECT_TRUE(s.WebOrdersPickup);
  EXPECT_FALSE(s.WebOrdersDelivery);
  EXPECT_EQ(s.WebOrdersPrepMinutes, 30);
  EXPECT_EQ(s.WebOrdersDeliveryMinutes, 30);
  EXPECT_TRUE(s.WebOrdersPayCash);
  EXPECT_TRUE(s.WebOrdersPayCard);
  EXPECT_FALSE(s.WebOrdersPayPix);
  EXPECT_TRUE(s.WebOrdersRequireAccept);
  EXPECT_EQ(s.WebOrdersAcceptMinutes, 20);
  EXPECT_EQ(s.WebOrdersEraseHours, 24);
  EXPECT_THAT(s.WebOrdersDistricts, IsEmpty());
}

TEST(SettingsSections, NumbersAreBroughtIntoBounds) {
  struct Case {
    const char* name;
    void (*set)(Settings&, std::int64_t);
    std::int64_t (*get)(const Settings&);
    std::int64_t in, want;
  };
#define FIELD(f) #f, [](Settings& s, std::int64_t v) { s.f = v; }, [](const Settings& s) { return s.f; }
  const Case cases[] = {
      {FIELD(ServicePercentBP), 3500, 3000},
      {FIELD(ServicePercentBP), -10, 0},
      {FIELD(CouvertCents), 2000000, 1000000},
      {FIELD(BillExpireHours), 0, 12},
      {FIELD(BillExpireHours), -3, 12},
      {FIELD(BillExpireHours), 1000, 720},
      {FIELD(WaitlistToleranceMinutes), 0, 10},
      {FIELD(WaitlistToleranceMinutes), 500, 120},
      {FIELD(WaitlistMaxPartySize), 0, 12},
      {FIELD(WaitlistMaxPartySize), 51, 50},
      {FIELD(WaitlistExtraMinutes), -1, 0},
      {FIELD(WaitlistMaxSize), 0, 0},
      {FIELD(WaitlistMaxSize), 501, 500},
      {FIELD(WaitlistEraseMinutes), 1441, 1440},
      {FIELD(WaitlistMinutesPerGroup), 121, 120},
      {FIELD(AuditRetentionMonths), 121, 0},
      {FIELD(AuditRetentionMonths), -1, 0},
      {FIELD(AuditRetentionMonths), 120, 120},
      {FIELD(OrdersRetentionMonths), 200, 0},
      {FIELD(PrintBillPrinterID), -4, 0},
      {FIELD(PrintClosePrinterID), -4, 0},
      {FIELD(FloorAlertMinutes), 5000, 1440},
      {FIELD(WebOrdersStartAfterMinutes), 601, 600},
      {FIELD(WebOrdersStopBeforeMinutes), -5, 0},
      {FIELD(WebOrdersPrepMinutes), 0, 30},
      {FIELD(WebOrdersPrepMinutes), 999, 240},
      {FIELD(WebOrdersDeliveryMinutes), -2, 30},
      {FIELD(WebOrdersMinimumCents), -1, 0},
      {FIELD(WebOrdersMinimumCents), 20000000, 10000000},
      {FIELD(WebOrdersAcceptMinutes), 0, 20},
      {FIELD(WebOrdersAcceptMinutes), 241, 240},
      {FIELD(WebOrdersEraseHours), 721, 720},
  };
#undef FIELD
  for (const Case& c : cases) {
    const Settings s = normalized([&](Settings& r) { c.set(r, c.in); });
    EXPECT_EQ(c.get(s), c.want) << c.name << " " << c.in;
  }
}

TEST(SettingsSections, ChoicesFallBackToTheirDefault) {
  auto soldOut = [](const char* v) { return normalized([&](Settings& s) { s.KDSSoldOut = v; }).KDSSoldOut; };
  EXPECT_EQ(soldOut("ALL"), "all");
  EXPECT_EQ(soldOut(""), "all");
  EXPECT_EQ(soldOut("Personal"), "all");
  EXPECT_EQ(soldOut("personal"), "personal");
  EXPECT_EQ(soldOut("off"), "off");

  auto style = [](const char* v) { return normalized([&](Settings& s) { s.MenuStyle = v; }).MenuStyle; };
  EXPECT_EQ(style("App"), "classic");
  EXPECT_EQ(style("app"), "app");

  const Settings floor = normalized([](Settings& s) {
    s.FloorMovesRole = "admin";
    s.FloorAmountsRole = "Manager";
  });
  EXPECT_EQ(floor.FloorMovesRole, "staff");
  EXPECT_EQ(floor.FloorAmountsRole, "staff");
  const Settings kept = normalized([](Settings& s) {
    s.FloorMovesRole = "manager";
    s.FloorAmountsRole = "none";
  });
  EXPECT_EQ(kept.FloorMovesRole, "manager");
  EXPECT_EQ(kept.FloorAmountsRole, "none");
}

TEST(SettingsSections, BillTextsAreTrimmedAndCutByCodePoints) {
  EXPECT_EQ(normalized([](Settings& s) { s.CouvertLabel = " \t "; }).CouvertLabel, "Couvert artístico");
  // 45 code points whose 40th is a blank: the first 40, trimmed again.
  const std::string label = repeat("é", 39) + " " + repeat("x", 5);
  EXPECT_EQ(normalized([&](Settings& s) { s.CouvertLabel = label; }).CouvertLabel, repeat("é", 39));

  const Settings pix = normalized([](Settings& s) {
    s.PixKey = "  " + repeat("k", 80);
    s.PixMerchantName = repeat("ã", 30);
    s.PixMerchantCity = "São Paulo da Serra Alta";
  });
  EXPECT_EQ(pix.PixKey, repeat("k", 77));
  EXPECT_EQ(pix.PixMerchantName, repeat("ã", 25));
  EXPECT_EQ(pix.PixMerchantCity, "São Paulo da Se");

  // The waitlist consent keeps its first 500 code points without a second trim.
  const std::string consent = repeat("a", 499) + " " + repeat("b", 100);
  EXPECT_EQ(normalized([&](Settings& s) { s.WaitlistConsentText = "  " + consent; }).WaitlistConsentText,
            repeat("a", 499) + " ");

  // The allergen notice is cut to 300 and trimmed again.
  const std::string notice = repeat("n", 299) + " z";
  EXPECT_EQ(normalized([&](Settings& s) { s.AllergenNotice = notice; }).AllergenNotice, repeat("n", 299));
}

TEST(SettingsSections, PrintOnRequestNeedsABillPrinter) {
  for (std::int64_t printer : {0, -2}) {
    const Settings s = normalized([&](Settings& r) {
      r.PrintBillPrinterID = printer;
      r.PrintBillOnRequest = true;
    });
    EXPECT_FALSE(s.PrintBillOnRequest) << printer;
  }
  const Settings s = normalized([](Settings& r) {
    r.PrintBillPrinterID = 3;
    r.PrintBillOnRequest = true;
  });
  EXPECT_TRUE(s.PrintBillOnRequest);
}

TEST(SettingsSections, FloorRoles) {
  FloorSettings f = DefaultFloorSettings();
  for (const char* role : {"admin", "manager", "waiter", "courier"}) {
    EXPECT_TRUE(f.FloorCanMove(role)) << role;
    EXPECT_TRUE(f.FloorCanSeeAmounts(role)) << role;
  }
  f.FloorMovesRole = "manager";
  f.FloorAmountsRole = "manager";
  EXPECT_TRUE(f.FloorCanMove("admin"));
  EXPECT_TRUE(f.FloorCanMove("manager"));
  EXPECT_FALSE(f.FloorCanMove("waiter"));
  EXPECT_FALSE(f.FloorCanMove("courier"));
  EXPECT_TRUE(f.FloorCanSeeAmounts("manager"));
  EXPECT_FALSE(f.FloorCanSeeAmounts("waiter"));
  f.FloorAmountsRole = "none";
  EXPECT_FALSE(f.FloorCanSeeAmounts("admin"));
  // Stored values are compared exactly, not normalised.
  f.FloorMovesRole = "Manager";
  EXPECT_TRUE(f.FloorCanMove("waiter"));
  // Reachable on the whole record.
  Settings s;
  s.FloorAmountsRole = "none";
  EXPECT_FALSE(s.FloorCanSeeAmounts("admin"));
}

TEST(SettingsSections, CleanComplianceText) {
  struct Case {
    std::string in;
    bool multiline;
    std::string want;
  };
  const Case cases[] = {
      {"  Ana\n\tSilva ", false, "Ana Silva"},
      {"Linha um\r\n\r\n\r\nLinha dois\u2028Linha três", true, "Linha um\n\nLinha dois\nLinha três"},
      {" \n \r\n\t\n", true, ""},
      {"a\u00a0\u00a0b\u3000c", false, "a b c"},
      {"\xEF\xBB\xBFsem\x01 marcas\xEF\xBF\xBD \xFF!", false, "sem marcas !"},
      {"um\r\rdois\u2029\u2029\u2029três", true, "um\n\ndois\n\ntrês"},
      {"um\r\rdois", false, "um dois"},
      {"\n\nfim\n\n", true, "fim"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanComplianceText(c.in, c.multiline), c.want) << c.in;

  const Settings s = normalized([](Settings& r) {
    r.PrivacyController = "  Casa\n\tdo Zé ";
    r.PrivacyRights = "a\r\n\r\nb";
    r.MenuPrintNotice = repeat("m", 599) + "\n" + "zz";
  });
  EXPECT_EQ(s.PrivacyController, "Casa do Zé");
  EXPECT_EQ(s.PrivacyRights, "a\n\nb");
  EXPECT_EQ(s.MenuPrintNotice, repeat("m", 599));
}

TEST(SettingsSections, Languages) {
  const Settings s = normalized([](Settings& r) { r.Languages = {"es", "fr", "en", "es"}; });
  EXPECT_THAT(s.Languages, ElementsAre("en", "es"));
  EXPECT_THAT(s.OfferedLanguages(), ElementsAre("pt-BR", "en", "es"));
  EXPECT_TRUE(s.Multilingual());

  const Settings pt = normalized([](Settings& r) { r.Languages = {"pt-BR"}; });
  EXPECT_THAT(pt.Languages, IsEmpty());
  EXPECT_THAT(pt.OfferedLanguages(), ElementsAre("pt-BR"));
  EXPECT_FALSE(pt.Multilingual());

  EXPECT_TRUE(ValidExtraLanguage("en"));
  EXPECT_FALSE(ValidExtraLanguage("EN"));
  EXPECT_FALSE(ValidExtraLanguage("pt-BR"));
}

TEST(SettingsSections, WebOrderTexts) {
  EXPECT_EQ(WebOrderText("Volto\nlogo  mais\ttarde ", 200), "Volto logo mais tarde");
  EXPECT_EQ(WebOrderText("abc def", 4), "abc");
  EXPECT_EQ(WebOrderText("\x01\x7f", 10), "");
  const Settings s = normalized([](Settings& r) {
    r.WebOrdersPauseMessage = "Pausa\r\n  de  " + repeat("x", 300);
    r.WebOrdersConsentText = "  aceito ";
  });
  EXPECT_EQ(s.WebOrdersPauseMessage, "Pausa de " + repeat("x", 191));
  EXPECT_EQ(s.WebOrdersConsentText, "aceito");
}

TEST(SettingsSections, DistrictsAreCleanedDeduplicatedNumberedAndSorted) {
  const std::vector<WebOrderDistrict> in{
      {7, "Centro", 500, 20},
      {0, "centro ", 100, 10},   // same name without regard to case and blanks
      {3, "CENTRO", 100, 10},
      {9, "  ", 100, 10},        // empty name
      {0, "Vila Nova", 200000, 300},
      {7, "Água Verde", -5, -1},  // id already kept
      {2, "Batel", 800, 25},
  };
  const auto out = NormalizeWebOrderDistricts(in);
  ASSERT_EQ(out.size(), 4u);
  // By lower-case name in byte order: "batel" < "centro" < "vila nova" < "água verde".
  EXPECT_EQ(out[0], (WebOrderDistrict{2, "Batel", 800, 25}));
  EXPECT_EQ(out[1], (WebOrderDistrict{7, "Centro", 500, 20}));
  EXPECT_EQ(out[2], (WebOrderDistrict{10, "Vila Nova", 100000, 240}));
  EXPECT_EQ(out[3], (WebOrderDistrict{11, "Água Verde", 0, 0}));

  // Letter case beyond ASCII counts as the same name too.
  EXPECT_EQ(NormalizeWebOrderDistricts({{1, "São José", 0, 0}, {2, "SÃO JOSÉ", 0, 0}}).size(), 1u);

  std::vector<WebOrderDistrict> many;
  for (int i = 149; i >= 0; --i) many.push_back({i + 1, "Bairro " + std::to_string(1000 + i), 0, 0});
  const auto kept = NormalizeWebOrderDistricts(many);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front().Name, "Bairro 1050");  // the first 100 of the input are 1149 down to 1050
  EXPECT_EQ(kept.back().Name, "Bairro 1149");
}

TEST(SettingsSections, WebOrderModesPaymentsAndDistrictLookup) {
  WebOrderSettings w = DefaultWebOrderSettings();
  w.WebOrdersDelivery = true;
  EXPECT_THAT(w.WebOrderModes(), ElementsAre("pickup"));
  w.WebOrdersPickup = false;
  EXPECT_THAT(w.WebOrderModes(), IsEmpty());
  w.WebOrdersDistricts = {{4, "Centro", 500, 20}};
  EXPECT_THAT(w.WebOrderModes(), ElementsAre("delivery"));

  w.WebOrdersPayPix = true;
  EXPECT_THAT(w.WebOrderPayments(false), ElementsAre("cash", "card"));
  EXPECT_THAT(w.WebOrderPayments(true), ElementsAre("cash", "card", "pix"));

  ASSERT_TRUE(w.WebOrderDistrictByID(4).has_value());
  EXPECT_EQ(w.WebOrderDistrictByID(4)->FeeCents, 500);
  EXPECT_FALSE(w.WebOrderDistrictByID(5).has_value());
}

}  // namespace
}  // namespace corvanel::store
