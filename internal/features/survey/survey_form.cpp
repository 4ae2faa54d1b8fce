// The survey's pure parts: the signed form token, the posted form read into
// a submission, and the customers' CSV file.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auth/middleware.h"
#include "codec/hex.h"
#include "features/survey/survey_internal.h"
#include "netutil/text.h"
#include "spreadsheet/csv.h"

namespace corvanel::web::survey {

namespace {

// Signs and checks the token that ties a survey form to a table, a device and an issue time, reads
// the posted form, and writes the customers' CSV. A token reads "time.nonce.mac"; Sign creates it,
// and Valid recomputes it through Sign from the first two parts and compares. The nonce also
// identifies a submission, and surveyAuditedForms uses it to tell a first sighting from a repeat.
// Form reading and CSV writing keep no state.
constexpr std::size_t kNonceBytes = 24;
constexpr std::size_t kNonceHex = 2 * kNonceBytes;
constexpr std::int64_t kFormFuture = 30;      // seconds a token's issue time may lie ahead
constexpr std::int64_t kFormLifetime = 3600;  // seconds a token stays usable

// The three parts of a form token, or nothing when it has not exactly three.
struct formParts {
  // Views into the token passed in; they are usable only while that text lives.
  std::string_view issue, nonce, mac;
};
std::optional<formParts> splitFormToken(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // Exactly two dots are required. Parts may be empty, so callers check the contents they rely on.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return formParts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<std::int64_t> decimal64(std::string_view text) {
  return netutil::ParseIntField(text, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max());
}

}  // namespace

// Takes either a bare issue time, for which it draws a fresh nonce, or "time.nonce", which it
// keeps so that Valid can reproduce a signature. With a ten-digit time the result has 10 + 1 + 48
// + 1 + 64 = 124 characters.
std::string surveyFormKey::Sign(std::string_view tableToken, std::string_view clientID, std::string_view issue) const {
  // The key is drawn on first use, once even with concurrent callers. The exception is caught
  // inside because call_once would run the callable again after a throw; failed_ makes the failure
  // permanent for this object.
  std::call_once(once_, [this] {
    try {
      keySource_(key_);
    } catch (const std::exception&) {
      failed_ = true;
    }
  });
  if (failed_) throw std::runtime_error("survey form key: random source failed");

  std::string signedPart(issue);
  if (issue.find('.') == std::string_view::npos) {
    std::array<std::uint8_t, kNonceBytes> nonce{};
    nonceSource_(nonce);
    signedPart += '.';
    signedPart += codec::EncodeHex(nonce.data(), nonce.size());
  }
  std::string message;
  message.reserve(tableToken.size() + clientID.size() + signedPart.size() + 2);
  // The newlines keep the fields apart: without them "ab" + "c" and "a" + "bc" would sign the same
  // message.
  message.append(tableToken).append("\n").append(clientID).append("\n").append(signedPart);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLen)) {
    throw std::runtime_error("survey form key: HMAC failed");
  }
  return signedPart + "." + codec::EncodeHex(mac, macLen);
}

bool surveyFormKey::Valid(std::string_view formToken, std::string_view tableToken, std::string_view clientID,
                          std::int64_t nowUnix) const {
  // Shape and time are checked before Sign, so a malformed or stale token costs no HMAC and does
  // not trigger the key draw.
  const std::optional<formParts> parts = splitFormToken(formToken);
  if (!parts || parts->nonce.size() != kNonceHex) return false;
  const std::optional<std::int64_t> issued = decimal64(parts->issue);
  if (!issued) return false;
  // Compared as differences so that no extreme issue time overflows.
  if (*issued > nowUnix && static_cast<std::uint64_t>(*issued) - static_cast<std::uint64_t>(nowUnix) >
                               static_cast<std::uint64_t>(kFormFuture)) {
    return false;
  }
  // The order is tested first, so the unsigned difference is the true distance even for the lowest
  // 64-bit time. Limits are inclusive: an age of 3600 passes, 3601 does not.
  if (*issued<nowUnix&& static_cast<std::uint64_t>(nowUnix) -
              static_cast<std::uint64_t>(*issued)> static_cast<std::uint64_t>(kFormLifetime)) {
    return false;
  }
  std::string expected;
  try {
    // The prefix contains a dot, so Sign reuses its nonce; a bare time would draw a new one and
    // never match.
    expected = Sign(tableToken, clientID, formToken.substr(0, parts->issue.size() + 1 + parts->nonce.size()));
  } catch (const std::exception&) {
    // A key that could not be drawn makes the token invalid here instead of raising an error.
    return false;
  }
  return expected.size() == formToken.size() && auth::ConstantTimeEqual(expected, formToken);
}

bool surveyAuditedForms::First(std::string_view nonce, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Evicts from the oldest end until the front entry is under an hour old and there is room for
  // one more. With a limit_ of 3 and three fresh entries, the oldest goes.
  while (!order_.empty()) {
    auto it = seen_.find(order_.front());
    if (order_.size() < limit_ && it != seen_.end() && now - it->second < std::chrono::hours(1)) break;
    if (it != seen_.end()) seen_.erase(it);
    order_.pop_front();
  }
  // A repeat keeps its first time, so the hour is not extended, and is not queued again; order_
  // and seen_ thus hold the same nonces.
  if (!seen_.try_emplace(std::string(nonce), now).second) return false;
  order_.emplace_back(nonce);
  return true;
}

// Does not check the signature; call it on a token that Valid accepted. The result points into
// formToken.
std::string_view surveyFormNonce(std::string_view formToken) {
  const std::optional<formParts> parts = splitFormToken(formToken);
  return parts ? parts->nonce : std::string_view();
}

// Stops at the first error with the submission partly filled, so callers look at error before
// using it.
surveyPosted readSurveyForm(const httpd::Values& post) {
  surveyPosted out;
  store::SurveySubmission& s = out.submission;
  s.Phone = std::string(netutil::TrimSpace(post.Get("phone")));
  s.Name = std::string(netutil::TrimSpace(post.Get("name")));
  const std::string_view birthday = post.Get("birthday");
  // "25/12" becomes "12-25". Only the lengths are checked: in "01/12/90" the month part is
  // "12/90", five characters, and is refused.
  if (const auto slash = birthday.find('/'); slash != std::string_view::npos) {
    const std::string_view day = birthday.substr(0, slash), month = birthday.substr(slash + 1);
    if (day.size() != 2 || month.size() != 2) {
      out.error = "Aniversário inválido. Use dia/mês.";
      return out;
    }
    s.Birthday = std::string(month) + "-" + std::string(day);
  } else {
    s.Birthday = std::string(birthday);
  }
  s.Consent = post.Get("consent") == "on";
  s.AcceptsPromo = post.Get("accepts_promo") == "on";
  for (const auto& [name, value] : post.Pairs()) {
    if (!name.starts_with("q_")) continue;
    const std::optional<std::int64_t> id =
        netutil::ParseIntField(std::string_view(name).substr(2), 1, std::numeric_limits<std::int64_t>::max());
    if (!id) {
      out.error = "Pergunta inválida.";
      return out;
    }
    // Repeated fields add to the same question in posted order, which is how several tags arrive.
    s.Answers[*id].push_back(value);
  }
  return out;
}

// The first character after leading blanks decides, but the text keeps those blanks: " @x" becomes
// "' @x".
std::string guardCell(std::string_view text) {
  const std::string_view trimmed = netutil::TrimSpace(text);
  if (!trimmed.empty() &&
      (trimmed.front() == '=' || trimmed.front() == '+' || trimmed.front() == '-' || trimmed.front() == '@')) {
    return "'" + std::string(text);
  }
  return std::string(text);
}

std::string customersCSV(const std::vector<store::Customer>& customers) {
  // The UTF-8 byte order mark, which lets spreadsheet programs recognise the encoding of the
  // accented text.
  std::string out = "\xEF\xBB\xBF";
  // Guards before the CSV quoting, so the apostrophe ends up inside any quotes.
  auto line = [&out](const std::vector<std::string>& cells) {
    std::vector<std::string> guarded;
    guarded.reserve(cells.size());
    for (const std::string& cell : cells) guarded.push_back(guardCell(cell));
    spreadsheet::AppendCSVRecord(out, guarded, ';', "\n");
  };
  line({"Nome", "WhatsApp", "Link WhatsApp", "Visitas", "Último NPS", "Aniversário", "Aceita promoções", "Voucher",
        "Prêmio"});
  for (const store::Customer& cu : customers) {
    // Cells follow the header's order above; change both together. A missing score gives an empty
    // cell, unlike a score of 0, and the birthday stays as stored.
    line({cu.Name, cu.Phone, std::string(store::WhatsAppBase) + "55" + cu.Phone, std::to_string(cu.Visits),
          cu.LastNPS ? std::to_string(*cu.LastNPS) : "", cu.Birthday, cu.AcceptsPromo ? "true" : "false", cu.Voucher,
          cu.Prize});
  }
  return out;
}

}  // namespace corvanel::web::survey
