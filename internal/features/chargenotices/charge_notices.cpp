// Charge notices written into the guest pages in place of the layout's mark.

#include "netutil/text.h"
#include "features/chargenotices/charge_notices.h"

#include <algorithm>
#include <memory>
#include <string>

#include "i18n/i18n.h"
#include "logging/logging.h"
#include "store/areas.h"
#include "store/store_store.h"
#include "token/token.h"
#include "web/body_splice.h"
#include "web/core.h"
#include "web/lang.h"
#include "web/views/format.h"
#include "features/shared/tables.h"
#include "features/translations/translation_content.h"

namespace corvanel::web::chargenotices {

// What the charge notices use.
struct chargeNoticesContext {
  Core& core;                              // the table lookup point, the log
  store::EstablishmentStore& est;          // the establishment by its slug, its settings
  store::TranslationStore& translations;   // the notices in the guest's language
};

namespace {

// As html.EscapeString: & < > ' " as character references.
std::string Escape(std::string_view text) { return netutil::EscapeHTML(text); }

// The notices go into guest pages, which are 8-bit text (see Latin1HTML).
std::string Paragraph(std::string_view line) { return "<p>" + views::Latin1HTML(Escape(line)) + "</p>"; }

constexpr std::string_view kAsideOpen = "<aside class=\"aviso-cobranca\" aria-label=\"Avisos de cobrança e pagamento\">";

// The response writer of the wrapper. Headers go to the real writer at once;
// the status goes with the first byte of the body. The body passes on as it
// comes, with the notices in place of the first mark: only the few bytes at
// the end of a write that may begin a mark are held back until the next. A
// handler that set a Content-Length has its body held whole instead, since
// the notices change the length. When the handler took the notices itself
// (bodySplice), nothing is searched.
class chargeNoticeWriter final : public httpd::ResponseWriter {
 public:
  chargeNoticeWriter(httpd::ResponseWriter& real, bodySplice& splice) : real_(real), splice_(splice) {}
  httpd::Header& Headers() override { return real_.Headers(); }
  void WriteHeader(int code) override {
    if (status_ == 0) status_ = code;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    Start();
    if (buffered_) {
      body_.append(data);
      return true;
    }
    if (replaced_ || splice_.taken) {
      if (!held_.empty() && !PassHeld()) return false;
      return data.empty() || real_.Write(data);
    }
    return Scan(data);
  }
  // A held body leaves only after the handler has returned.
  bool Flush() override {
    if (buffered_) return false;
    Start();
    return real_.Flush();
  }
  std::shared_ptr<httpd::Stream> Detach(std::function<void()>) override { return nullptr; }
  httpd::ResponseWriter* Unwrap() override { return &real_; }

  // After the handler: what is still held, or the whole held body.
  void Finish() {
    if (!started_) {
      if (status_ != 0) real_.WriteHeader(status_);
      return;
    }
    if (!buffered_) {
      PassHeld();
      return;
    }
    if (auto at = body_.find(splice_.mark); at != std::string::npos) {
      body_.replace(at, splice_.mark.size(), Notices());
      real_.Headers().Del("Content-Length");
    }
    real_.WriteHeader(status_);
    if (!body_.empty()) real_.Write(body_);
  }

 private:
  void Start() {
    if (started_) return;
    started_ = true;
    buffered_ = real_.Headers().Has("Content-Length");
    if (!buffered_) real_.WriteHeader(status_);
  }

  std::string Notices() { return status_ == 200 && splice_.text ? splice_.text() : std::string(); }

  bool PassHeld() {
    if (held_.empty()) return true;
    const std::string held = std::move(held_);
    held_.clear();
    return real_.Write(held);
  }

  // Passes `data` on with the notices in place of the mark.
  bool Scan(std::string_view data) {
    const std::string_view mark = splice_.mark;
    std::string joined;
    if (!held_.empty()) {
      if (data.size() < mark.size()) {
        // Short: searched together with what was held.
        joined = std::move(held_) + std::string(data);
        held_.clear();
        data = joined;
      } else {
        // A mark that begins in the held bytes ends in the first bytes of
        // this write.
        std::string head = held_ + std::string(data.substr(0, mark.size() - 1));
        const auto at = head.find(mark);
        if (at != std::string::npos && at < held_.size()) {
          const bool ok = (at == 0 || real_.Write(std::string_view(held_).substr(0, at))) && Replace();
          data.remove_prefix(at + mark.size() - held_.size());
          held_.clear();
          return ok && (data.empty() || real_.Write(data));
        }
        if (!PassHeld()) return false;
      }
    }
    if (const auto at = data.find(mark); at != std::string_view::npos) {
      const bool ok = (at == 0 || real_.Write(data.substr(0, at))) && Replace();
      data.remove_prefix(at + mark.size());
      return ok && (data.empty() || real_.Write(data));
    }
    // The longest end of the write that may begin a mark is held back.
    std::size_t keep = std::min(data.size(), mark.size() - 1);
    while (keep > 0 && !mark.starts_with(data.substr(data.size() - keep))) --keep;
    held_.assign(data.substr(data.size() - keep));
    data.remove_suffix(keep);
    return data.empty() || real_.Write(data);
  }

  bool Replace() {
    replaced_ = true;
    const std::string notices = Notices();
    return notices.empty() || real_.Write(notices);
  }

  httpd::ResponseWriter& real_;
  bodySplice& splice_;
  int status_ = 0;
  bool started_ = false;   // the first byte came: the way of passing the body is chosen
  bool buffered_ = false;  // the handler set a Content-Length: the body is held whole
  bool replaced_ = false;  // the mark was found
  std::string held_;       // the end of the last write, which may begin a mark
  std::string body_;       // the whole body, when held
};

}  // namespace

std::string chargeMoney(std::int64_t cents) {
  std::string reais = std::to_string(cents / 100);
  for (int at = static_cast<int>(reais.size()) - 3; at > 0; at -= 3) reais.insert(static_cast<std::size_t>(at), ".");
  const std::int64_t rest = cents % 100;
  return "R$\u00a0" + reais + "," + (rest < 10 ? "0" : "") + std::to_string(rest);
}

ChargeNotices chargeNoticesFor(const store::Settings& settings) {
  ChargeNotices out;
  out.payment = settings.PaymentNotice;
  if (!settings.BillsEnabled) return out;
  if (settings.ServicePercentBP > 0) {
    out.notices.push_back("A taxa de serviço de " + billPercent(settings.ServicePercentBP) +
                          "% é opcional. Se não quiser pagar, avise o atendente.");
  }
  if (settings.CouvertCents > 0) {
    const std::string label = settings.CouvertLabel.empty() ? "Couvert" : settings.CouvertLabel;
    out.notices.push_back(label + ": " + chargeMoney(settings.CouvertCents) + " por pessoa.");
  }
  return out;
}

std::string chargeNoticeHTML(const ChargeNotices& n, bool scriptFree) {
  if (n.notices.empty() && n.payment.empty()) return {};
  std::string lines;
  for (const auto& line : n.notices) lines += Paragraph(line);
  std::string payment;
  if (!n.payment.empty()) payment = Paragraph((n.prefix.empty() ? "Formas de pagamento: " : n.prefix) + n.payment);
  if (!scriptFree) return std::string(kAsideOpen) + lines + payment + "</aside>";
  if (!payment.empty()) {
    std::string out(kAsideOpen);
    if (!n.notices.empty()) out += "<noscript>" + lines + "</noscript>";
    return out + payment + "</aside>";
  }
  return "<noscript>" + std::string(kAsideOpen) + lines + "</aside></noscript>";
}

namespace {

ChargeNotices ChargeNoticesIn(const chargeNoticesContext& c, httpd::Request& r, std::int64_t establishmentID,
                              const store::Settings& settings);

// A table's own page (not its menu), which may go script-free.
bool tablePageItself(const httpd::Request& r) { return !r.PathValue("token").empty() && !r.path.ends_with("/cardapio"); }

// The notices of a page of `establishmentID` whose settings are read;
// `qualifies` for the table page itself, which may go script-free.
std::string chargeNoticeOf(const chargeNoticesContext& c, httpd::Request& r, std::int64_t establishmentID,
                           const store::Settings& settings, bool qualifies) {
  ChargeNotices notices;
  try {
    notices = ChargeNoticesIn(c, r, establishmentID, settings);
  } catch (const std::exception& e) {
    if (!r.cancel.stop_requested()) {
      c.core.logAt(logging::Level::Warn, "Falha ao ler as traduções para os avisos de cobrança",
                   {{"error", e.what()}});
    }
    notices = chargeNoticesFor(settings);
  }
  const bool scriptFree = qualifies && settings.BillsEnabled && settings.BillPublic;
  return chargeNoticeHTML(notices, scriptFree);
}

std::string ChargeNoticeFor(const chargeNoticesContext& c, httpd::Request& r) {
  std::int64_t establishmentID = 0;
  bool qualifies = false;  // the table page itself, which may go script-free
  if (const std::string tok = r.PathValue("token"); !tok.empty()) {
    const auto& lookup = c.core.Extension<chargeNoticeTableLookup>();
    if (!token::Valid(tok) || !lookup) return {};
    std::optional<ChargeNoticeTable> table;
    try {
      table = lookup(tok);
    } catch (const std::exception&) {
      return {};
    }
    if (!table || !table->active) return {};
    establishmentID = table->establishmentID;
    qualifies = tablePageItself(r);
  } else {
    const std::string slug = r.PathValue("slug");
    if (!shared::matches(shared::slugPattern(), slug)) return {};
    try {
      establishmentID = c.est.EstablishmentBySlug(slug).ID;
    } catch (const std::exception&) {
      return {};
    }
  }

  store::Settings settings;
  try {
    settings = c.est.Settings(establishmentID);
  } catch (const std::exception& e) {
    if (!r.cancel.stop_requested()) {
      c.core.logAt(logging::Level::Warn, "Falha ao ler as configurações para os avisos de cobrança",
                   {{"error", e.what()}});
    }
    return {};
  }
  return chargeNoticeOf(c, r, establishmentID, settings, qualifies);
}

RouteHandler WithChargeNotices(const chargeNoticesContext& c, RouteHandler next) {
  return [&c, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    // The notices are read only when a page asks for them.
    auto splice = std::make_shared<bodySplice>(
        bodySplice{.mark = kChargeNoticeMark,
                   .text = [&c, &r] { return ChargeNoticeFor(c, r); },
                   .textOf = [&c, &r](std::int64_t establishmentID,
                                      const store::Settings& settings) {
                     return chargeNoticeOf(c, r, establishmentID, settings, tablePageItself(r));
                   },
                   .taken = false});
    r.SetValue(splice);
    chargeNoticeWriter cw(w, *splice);
    next(cw, r);
    cw.Finish();
  };
}

ChargeNotices ChargeNoticesIn(const chargeNoticesContext& c, httpd::Request& r, std::int64_t establishmentID,
                              const store::Settings& settings) {
  const std::string lang = publicLang(r, settings);
  if (lang == "pt-BR") return chargeNoticesFor(settings);

  const std::shared_ptr<translations::contentLocale> locale = translations::loadContentLocale(c.translations, establishmentID, lang);

  ChargeNotices out;
  out.payment = translations::localText(locale.get(), "payment_notice", settings.PaymentNotice);
  out.prefix = i18n::T(lang, "charges.payment_prefix");
  if (!settings.BillsEnabled) return out;
  if (settings.ServicePercentBP > 0) {
    std::string percent = billPercent(settings.ServicePercentBP);
    if (lang == "en") {
      for (char& c : percent) {
        if (c == ',') c = '.';
      }
    }
    out.notices.push_back(i18n::T(lang, "charges.service", {{"percent", percent}}));
  }
  if (settings.CouvertCents > 0) {
    std::string label;
    if (!settings.CouvertLabel.empty()) {
      if (translations::textTranslated(locale.get(), "couvert_label")) {
        label = translations::localText(locale.get(), "couvert_label", settings.CouvertLabel);
      } else if (settings.CouvertLabel == "Couvert artístico") {
        label = i18n::T(lang, "charges.couvert_default");
      } else {
        label = settings.CouvertLabel;
      }
    } else {
      label = i18n::T(lang, "charges.couvert");
    }
    out.notices.push_back(i18n::T(lang, "charges.couvert_line",
                                  {{"label", label}, {"value", i18n::Money(lang, settings.CouvertCents)}}));
  }
  return out;
}

}  // namespace

RouteHandler ChargeNoticeSource::Wrap(RouteHandler next) const { return WithChargeNotices(c_, std::move(next)); }

ChargeNotices ChargeNoticeSource::In(httpd::Request& r, std::int64_t establishmentID,
                                     const store::Settings& settings) const {
  return ChargeNoticesIn(c_, r, establishmentID, settings);
}

void registerChargeNotices(Registrar& r) {
  auto& c = r.Own(std::make_unique<chargeNoticesContext>(
      chargeNoticesContext{r.Core(), r.Stores().establishments, r.Stores().translations}));
  r.Provide<ChargeNoticeSource>(r.Own(std::make_unique<ChargeNoticeSource>(c)));
  r.Declare<chargeNoticeTableLookup>("charge notices' table lookup");
  r.Extend<guestPageWrap>(10, [&c](RouteHandler next) { return WithChargeNotices(c, std::move(next)); });
}

}  // namespace corvanel::web::chargenotices
