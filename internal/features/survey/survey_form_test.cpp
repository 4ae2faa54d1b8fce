// The survey's pure parts: the signed form token and its time window, the
// posted form read into a submission, and the customers' CSV file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/survey/survey_internal.h"

namespace corvanel::web::survey::survey_form_tests {
namespace {

// Exercises the survey's token, form reader and CSV writer without a server or a store. Key and
// nonce sources are replaced by lambdas that fill fixed bytes, and the clock is a constant, so
// results repeat exactly. Counting the key draws shows more than a return value can: that the key
// is drawn once, that a failed draw is remembered, and that malformed tokens are turned away
// before any signing.
constexpr const char* kTableA = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kTableB = "bbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kClient = "cccccccccccccccccccccccccc";
// Passed to Valid as the current time, so the window tests do not depend on the real clock.
constexpr std::int64_t kNow = 1'760'000'000;

void fill(std::span<std::uint8_t> out, std::uint8_t v) { std::fill(out.begin(), out.end(), v); }

// A key of fixed bytes whose draws are counted.
struct countedKey {
  // Declared before key, whose lambda increments it through this. The atomic also makes the struct
  // non-copyable, so that captured pointer cannot end up referring to another object.
  std::atomic<int> draws{0};
  // Key bytes are 7 and nonce bytes 0xab, so the nonce's hex form is known in advance.
  surveyFormKey key{[this](std::span<std::uint8_t> out) { ++draws, fill(out, 7); },
                    [](std::span<std::uint8_t> out) { fill(out, 0xab); }};
};

TEST(SurveyFormKey, TokenShapeAndBinding) {
  countedKey k;
  const std::string token = k.key.Sign(kTableA, kClient, std::to_string(kNow));
  // 24 nonce bytes give 48 hex digits and the 32 bytes of SHA-256 give 64.
  EXPECT_TRUE(std::regex_match(token, std::regex(R"(\d+\.[0-9a-f]{48}\.[0-9a-f]{64})"))) << token;
  EXPECT_EQ(token.substr(0, token.find('.')), std::to_string(kNow));
  std::string nonce;
  // Byte 0xab is written "ab", and 24 of them make up the expected nonce.
  for (int i = 0; i < 24; ++i) nonce += "ab";
  EXPECT_EQ(surveyFormNonce(token), nonce);

  EXPECT_TRUE(k.key.Valid(token, kTableA, kClient, kNow));
  EXPECT_FALSE(k.key.Valid(token, kTableB, kClient, kNow)) << "another table";
  EXPECT_FALSE(k.key.Valid(token, kTableA, "dddddddddddddddddddddddddd", kNow)) << "another device";

  // One changed character of the nonce or of the signature.
  for (std::size_t at : {token.find('.') + 5, token.size() - 1}) {
    std::string tampered = token;
    // The replacement differs from whatever was there. The first position is the fifth nonce
    // character, the second the last digit of the signature.
    tampered[at] = tampered[at] == '0' ? '1' : '0';
    EXPECT_FALSE(k.key.Valid(tampered, kTableA, kClient, kNow)) << tampered;
  }
  // One Sign and five Valid calls have each computed a signature by now, all from the same draw.
  EXPECT_EQ(k.draws, 1) << "the key is drawn once";

  // Another key (another process) refuses what this one signed.
  surveyFormKey other{[](std::span<std::uint8_t> out) { fill(out, 9); },
                      [](std::span<std::uint8_t> out) { fill(out, 0xab); }};
  // Only the key bytes differ, 9 instead of 7, so the refusal comes from the signature and not
  // from the token's shape or time.
  EXPECT_FALSE(other.Valid(token, kTableA, kClient, kNow));
}

TEST(SurveyFormKey, TimeWindow) {
  countedKey k;
  struct Case {
    std::int64_t issuedFromNow;
    bool valid;
  };
  // Each limit is tried on both sides: 3600 seconds old and 30 ahead still pass, one second more
  // in either direction fails.
  const Case cases[] = {{0, true}, {-3599, true}, {-3600, true}, {-3601, false}, {30, true}, {31, false}};
  for (const Case& c : cases) {
    // Each token is properly signed for its shifted time, so only the window can make Valid refuse
    // it.
    const std::string token = k.key.Sign(kTableA, kClient, std::to_string(kNow + c.issuedFromNow));
    EXPECT_EQ(k.key.Valid(token, kTableA, kClient, kNow), c.valid) << c.issuedFromNow;
  }
}

TEST(SurveyFormKey, MalformedTokensAreRefusedBeforeAnySigning) {
  countedKey k;
  // Right lengths and valid hex digits, so each case below fails for the one defect it names.
  const std::string nonce(48, 'a'), mac(64, 'b'), issued = std::to_string(kNow);
  const std::string cases[] = {
      "",
      issued + "." + nonce,                         // two parts
      issued + "." + nonce + "." + mac + ".x",      // four parts
      issued + "." + nonce.substr(1) + "." + mac,   // nonce of 47
      issued + "." + nonce + "a." + mac,            // nonce of 49
      "12x." + nonce + "." + mac,                   // issue time not a number
      "99999999999999999999." + nonce + "." + mac,  // beyond 64 bits
      "-9223372036854775808." + nonce + "." + mac,  // far past, no overflow
      "9223372036854775807." + nonce + "." + mac,   // far future, no overflow
  };
  for (const std::string& token : cases) EXPECT_FALSE(k.key.Valid(token, kTableA, kClient, kNow)) << token;
  // Sign draws the key on its first call, so zero draws means that Valid returned before reaching
  // it.
  EXPECT_EQ(k.draws, 0) << "no signature was computed";
}

TEST(SurveyFormKey, AFailedKeyDrawFailsEverySigning) {
  int draws = 0;
  // Counts before throwing, so the attempt shows up although it yields no key.
  surveyFormKey key{[&draws](std::span<std::uint8_t>) {
                      ++draws;
                      throw std::runtime_error("no entropy");
                    },
                    [](std::span<std::uint8_t> out) { fill(out, 1); }};
  EXPECT_THROW(key.Sign(kTableA, kClient, "1"), std::runtime_error);
  // The second call fails from the remembered flag, without asking the source again.
  EXPECT_THROW(key.Sign(kTableA, kClient, "2"), std::runtime_error);
  // Well formed and issued at the very time of the check, so it passes the early tests and reaches
  // Sign, whose exception must come back as false.
  EXPECT_FALSE(key.Valid("1." + std::string(48, 'a') + "." + std::string(64, 'b'), kTableA, kClient, 1));
  EXPECT_EQ(draws, 1) << "the failure is remembered";
}

// Adds pairs one by one so that a field can occur twice, as checkboxes of the same name do.
httpd::Values form(std::vector<std::pair<std::string, std::string>> pairs) {
  httpd::Values v;
  for (auto& [k, val] : pairs) v.Add(k, val);
  return v;
}

TEST(SurveyForm, ReadsTheSubmission) {
  // Covers trimming of phone and name, the turned birthday, a repeated question and fields to
  // ignore. "yes" for accepts_promo must read as false, since only "on" counts.
  const surveyPosted p = readSurveyForm(form({{"phone", "  11987654321 "},
                                              {"name", "\tAna "},
                                              {"birthday", "25/12"},
                                              {"consent", "on"},
                                              {"accepts_promo", "yes"},
                                              {"q_3", "Rápido"},
                                              {"q_3", "Simpático"},
                                              {"q_10", "9"},
                                              {"other", "x"},
                                              {"form_token", "t"}}));
  ASSERT_EQ(p.error, "");
  const store::SurveySubmission& s = p.submission;
  EXPECT_EQ(s.Phone, "11987654321");
  EXPECT_EQ(s.Name, "Ana");
  EXPECT_EQ(s.Birthday, "12-25");
  EXPECT_TRUE(s.Consent);
  EXPECT_FALSE(s.AcceptsPromo);
  // Both q_3 values land under key 3 in posted order; "other" and "form_token" lack the q_ prefix
  // and leave no answer.
  const std::map<std::int64_t, std::vector<std::string>> answers{{3, {"Rápido", "Simpático"}}, {10, {"9"}}};
  EXPECT_EQ(s.Answers, answers);
}

TEST(SurveyForm, Refusals) {
  struct Case {
    const char* field;
    const char* value;
    const char* error;
  };
  // An empty expected error means the field is accepted or ignored: "question" passes because it
  // does not start with "q_", whereas "q_" has the prefix but no number. Question ids start at 1,
  // hence the refusal of "q_0".
  const Case cases[] = {
      {"birthday", "1/12", "Aniversário inválido. Use dia/mês."},
      {"birthday", "01/1", "Aniversário inválido. Use dia/mês."},
      {"birthday", "01/12/90", "Aniversário inválido. Use dia/mês."},
      {"birthday", "", ""},
      {"birthday", "1990-03-15", ""},
      {"q_0", "1", "Pergunta inválida."},
      {"q_a", "1", "Pergunta inválida."},
      {"q_", "1", "Pergunta inválida."},
      {"q_-2", "1", "Pergunta inválida."},
      {"question", "1", ""},
  };
  for (const Case& c : cases) {
    const surveyPosted p = readSurveyForm(form({{c.field, c.value}}));
    EXPECT_EQ(p.error, c.error) << c.field << "=" << c.value;
  }
  // A birthday without a slash goes through unchanged.
  EXPECT_EQ(readSurveyForm(form({{"birthday", "1990-03-15"}})).submission.Birthday, "1990-03-15");
}

TEST(CustomersExport, FileAndFormulaGuard) {
  std::vector<store::Customer> customers(3);
  // A formula in the name and every optional column filled; the other two customers leave columns
  // empty.
  customers[0] = {.ID = 1,
                  .Phone = "11987654321",
                  .Name = "=SOMA(A1)",
                  .Birthday = "05-20",
                  .Visits = 3,
                  .LastNPS = 9,
                  .AcceptsPromo = true,
                  .Voucher = "RES-000042",
                  .Prize = "Sobremesa"};
  customers[1] = {.ID = 2, .Phone = "11912345678", .Name = " @x", .Visits = 1};
  // The semicolon is the separator, so this name must come out quoted, while the prize's leading
  // minus calls for the apostrophe.
  customers[2] = {.ID = 3, .Phone = "11900000000", .Name = "Bar; Cia", .Visits = 2, .Prize = "-10%"};
  const std::string file = customersCSV(customers);
  // Compares the whole file, so column order, separators, line ends and the leading byte order
  // mark are all pinned.
  EXPECT_EQ(file,
            "\xEF\xBB\xBF"
            "Nome;WhatsApp;Link WhatsApp;Visitas;Último NPS;Aniversário;Aceita promoções;Voucher;Prêmio\n"
            "'=SOMA(A1);11987654321;https://wa.me/5511987654321;3;9;05-20;true;RES-000042;Sobremesa\n"
            "' @x;11912345678;https://wa.me/5511912345678;1;;;false;;\n"
            "\"Bar; Cia\";11900000000;https://wa.me/5511900000000;2;;;false;;'-10%\n");
  // With no customers the file still has its mark and header line.
  EXPECT_EQ(customersCSV({}),
            "\xEF\xBB\xBF"
            "Nome;WhatsApp;Link WhatsApp;Visitas;Último NPS;Aniversário;Aceita promoções;Voucher;Prêmio\n");
  // Blanks or a tab before the sign do not hide it, and they are kept after the apostrophe.
  for (const char* s : {"+1", "-x", "@", "  =A", "\t+1"}) EXPECT_EQ(guardCell(s), "'" + std::string(s)) << s;
  // A sign further inside the text is harmless to the rule, and text already starting with an
  // apostrophe does not get a second one.
  for (const char* s : {"", "a=b", "'=x", "1-2"}) EXPECT_EQ(guardCell(s), s) << s;
}

}  // namespace
}  // namespace corvanel::web::survey::survey_form_tests
