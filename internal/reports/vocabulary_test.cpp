#include "reports/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace corvanel::reports {
namespace {

TEST(Vocabulary, KnownActionsAreSortedAndComplete) {
  auto all = KnownActions();
  ASSERT_EQ(all.size(), 130u);
  EXPECT_EQ(all[0].Code, "backup.now");
  EXPECT_EQ(all[1].Code, "bill.cancel");
  EXPECT_EQ(all.back().Code, "webhook.update");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const ActionInfo& a, const ActionInfo& b) { return a.Code < b.Code; }));
  std::set<std::string> labels;
  for (const auto& a : all) {
    EXPECT_FALSE(a.Label.empty()) << a.Code;
    EXPECT_NE(a.Label, a.Code);
    EXPECT_EQ(ActionLabel(a.Code), a.Label);
    labels.insert(a.Label);
  }
  EXPECT_EQ(labels.size(), all.size()) << "two actions share a label";
  // Each call returns a fresh list.
  all[0].Label = "x";
  EXPECT_EQ(KnownActions()[0].Label, "Backup manual");
}

TEST(Vocabulary, Labels) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {ActionLabel("printer.test"), "Página de teste da impressora"},
      {ActionLabel("bill.close"), "Conta fechada"},
      {ActionLabel("web_order.dispatch"), "Pedido pela web saiu para entrega"},
      {ActionLabel("kds.logout"), "Troca de pessoa no KDS (saída do aparelho)"},
      {ActionLabel("bill.explode"), "bill.explode"},
      {ActionLabel(""), ""},
      {PaymentMethodLabel("cash"), "Dinheiro"},
      {PaymentMethodLabel("pix"), "Pix"},
      {PaymentMethodLabel("debit"), "Cartão de débito"},
      {PaymentMethodLabel("credit"), "Cartão de crédito"},
      {PaymentMethodLabel("voucher"), "Vale-refeição"},
      {PaymentMethodLabel("other"), "Outra forma"},
      {PaymentMethodLabel("Cash"), "Cash"},
      {PaymentMethodLabel("crypto"), "crypto"},
      {WeekdayName(0), "Domingo"},
      {WeekdayName(3), "Quarta-feira"},
      {WeekdayName(6), "Sábado"},
      {WeekdayName(7), ""},
      {WeekdayName(-1), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace corvanel::reports
