#include <gtest/gtest.h>

#include "store/checks.h"
#include "store/errors.h"

namespace corvanel::store {
namespace {

// Wraps whatever `fn` throws with `step`, as store code does.
template <class F>
void wrapped(std::string_view step, F fn) {
  try {
    fn();
  } catch (...) {
    RethrowWithStep(step);
  }
}

TEST(StoreErrors, StepsKeepTheTypeAndFields) {
  try {
    wrapped("load user", [] { wrapped("find user", [] { throw NotFound(); }); });
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "load user: find user: no rows in result set");
  }

  try {
    wrapped("close bill", [] { throw BillError("paid_short", "amount", 1250); });
    FAIL();
  } catch (const BillError& e) {
    EXPECT_STREQ(e.what(), "close bill: Conta: paid_short (amount)");
    EXPECT_EQ(e.Code, "paid_short");
    EXPECT_EQ(e.Field, "amount");
    EXPECT_EQ(e.BalanceCents, 1250);
  }

  // Anything else keeps its text but not its type.
  try {
    wrapped("read file", [] { throw std::out_of_range("too far"); });
    FAIL();
  } catch (const Error&) {
    FAIL() << "became a store error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read file: too far");
  }
}

TEST(StoreErrors, Texts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Conflict().what(), "conflict"},
      {Duplicate().what(), "duplicate"},
      {Duplicate("UNIQUE constraint failed: users.email").what(), "duplicate: UNIQUE constraint failed: users.email"},
      {LastActiveAdmin().what(), "last active admin"},
      {SurveyData().what(), "Dados da pesquisa inválidos."},
      {BillError("closed").what(), "Conta: closed"},
      {CashError("open", "amount").what(), "Caixa: open (amount)"},
      {FloorError("busy").what(), "Salão: busy"},
      {OrderError("empty", {1, 2}).what(), "Pedido inválido: empty"},
      {WaitlistError("paused").what(), "Fila de espera: paused"},
      {WebOrderError("closed", "x").what(), "pedido pela web recusado: closed"},
      {WebhookError("url").what(), "webhook: url"},
      {TranslationError(3, "k", "Linha 3 inválida").what(), "Linha 3 inválida"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StoreChecks, ValidColor) {
  for (const char* ok : {"", "#a0B9fF", "#000000"}) EXPECT_TRUE(ValidColor(ok)) << ok;
  for (const char* bad : {"#abc", "a0b9ff0", "#a0b9fg", "#a0b9ff0", " #a0b9ff"}) EXPECT_FALSE(ValidColor(bad)) << bad;
}

TEST(StoreChecks, ValidButtonURL) {
  for (const char* ok : {"HTTPS://intranet/cardapio", "http://example.com:8080/a?b=c#d", "https://[::1]/x"}) {
    EXPECT_TRUE(ValidButtonURL(ok)) << ok;
  }
  const std::string longURL = "https://example.com/" + std::string(2049 - 20, 'a');
  ASSERT_EQ(longURL.size(), 2049u);
  for (const std::string& bad :
       {std::string("ftp://example.com/"), std::string("javascript:alert(1)"), std::string("https:///path"),
        std::string("https:example.com"), std::string("https://user@example.com/"),
        std::string("https://user:pw@example.com/"), std::string("https://@example.com/"),
        std::string("https://example.com/\r\nx"), std::string("example.com"), std::string(""), longURL}) {
    EXPECT_FALSE(ValidButtonURL(bad)) << bad;
  }
  EXPECT_TRUE(ValidButtonURL(longURL.substr(0, 2048)));
}

TEST(StoreChecks, NormalizePhone) {
  EXPECT_EQ(NormalizePhone("+55 (11) 98765-4321"), "11987654321");
  EXPECT_EQ(NormalizePhone("11.98765.4321"), "11987654321");
  for (const char* bad : {"(11) 3456-7890",        // landline, ten digits
                          "11987654321 casa",     // letters
                          "01987654321",          // starts with 0
                          "11887654321",          // third digit not 9
                          "4411987654321",        // 13 digits without 55
                          ""}) {
    EXPECT_THROW(NormalizePhone(bad), SurveyData) << bad;
  }
}

}  // namespace
}  // namespace corvanel::store
