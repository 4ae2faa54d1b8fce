// The customer's fiscal document: how it is recognised, and how every
// written form of its number leaves a free text while the rest stays.

#include "ifood/records.h"

#include <gtest/gtest.h>

namespace corvanel::ifood {
namespace {

// Fills just the two fields that recognition reads.
Customer WithDocument(std::string type, std::string number) {
  Customer c;
  c.DocumentType = std::move(type);
  c.DocumentNumber = std::move(number);
  return c;
}

TEST(FiscalDocument, RecognisesCPFAndCNPJ) {
  struct Case {
    const char* type;
    const char* number;
    const char* kind;
    const char* want;
  };
  // The two adjacent literals in the CNPJ row join into "ABC12345000195". Rows with an empty kind
  // expect an empty number as well, so a rejected text must not leak out half cleaned.
  const Case cases[] = {
      {"cpf", "123.456.789-09", "CPF", "12345678909"},
      {" CPF ", " 12345678909 ", "CPF", "12345678909"},
      {"", "123.456.789-09", "CPF", "12345678909"},
      {"CNPJ", "12345678909", "", ""},  // 11 digits are no CNPJ
      {"", "ab.c12.345/0001-95", "CNPJ",
       "ABC123450001"
       "95"},
      {"cnpj", "12.345.678/0001-95", "CNPJ", "12345678000195"},
      {"CPF", "12.345.678/0001-95", "", ""},  // a CNPJ number under the CPF type
      {"", "123456780001A5", "", ""},         // letters only in the first twelve
      {"", "12345678000A95", "CNPJ", "12345678000A95"},
      {"", "1234567890", "", ""},
      {"", "123456789012", "", ""},
      {"RG", "12345678909", "", ""},
      {"", "", "", ""},
      {"", "123 456 789 09", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = FiscalDocument(WithDocument(c.type, c.number));
    EXPECT_EQ(got.Kind, c.kind) << c.type << " " << c.number;
    EXPECT_EQ(got.Number, c.want) << c.type << " " << c.number;
  }
}

TEST(FiscalDocument, RedactorRemovesEveryFormAndKeepsTheRest) {
  struct Case {
    const char* type;
    const char* number;
    const char* note;
    const char* want;
  };
  // The number is cut out and nothing is put in its place, so both spaces around it stay: "nota
  // fim". Two numbers back to back both go. The row with "123456789-09" covers a spelling that is
  // neither bare nor regularly punctuated, and a shorter run of digits must stay.
  const Case cases[] = {
      {"CPF", "123.456.789-09", "CPF 123.456.789-09, obrigado", "CPF , obrigado"},
      {"CPF", "123.456.789-09", "nota 12345678909 fim", "nota  fim"},
      {"CPF", "  123.456.789-09 ", "x123.456.789-09y", "xy"},
      {"CPF", "123456789-09", "a 123456789-09 b 12345678909 c 123.456.789-09 d", "a  b  c  d"},
      {"CPF", "12345678909", "dois: 1234567890912345678909!", "dois: !"},
      {"CPF", "12345678909", "parcial 123456789 fica", "parcial 123456789 fica"},
      {"", "ab.c12.345/0001-95", "cnpj ab.c12.345/0001-95 e abc12345000195 e AB.C12.345/0001-95.", "cnpj  e  e ."},
      {"", "", "nada 12345678909 muda", "nada 12345678909 muda"},
      {"RG", "12345678909", "nada 12345678909 muda", "nada 12345678909 muda"},
  };
  for (const auto& c : cases) {
    // The customer is a temporary that is gone before the next line runs, so the replacer has to
    // work from its own copies.
    const auto redact = fiscalNoteRedactor(WithDocument(c.type, c.number));
    EXPECT_EQ(redact(c.note), c.want) << c.note;
  }
}

}  // namespace
}  // namespace corvanel::ifood
