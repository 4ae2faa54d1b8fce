#include "web/error_table.h"

#include <memory>
#include <string_view>

#include "store/errors.h"
#include "web/core.h"

namespace corvanel::web {

namespace {

// Passes everything on to the writer it wraps and remembers whether the
// handler began its answer (a status, body bytes, a flush or a stream).
class answerWatch final : public httpd::ResponseWriter {
 public:
  explicit answerWatch(httpd::ResponseWriter& inner) : inner_(inner) {}
  httpd::Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override {
    begun = true;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    begun = true;
    return inner_.Write(data);
  }
  bool Flush() override {
    begun = true;
    return inner_.Flush();
  }
  std::shared_ptr<httpd::Stream> Detach(std::function<void()> on_end) override {
    begun = true;
    return inner_.Detach(std::move(on_end));
  }
  httpd::ResponseWriter* Unwrap() override { return &inner_; }

  bool begun = false;

 private:
  httpd::ResponseWriter& inner_;
};

}  // namespace

ErrorTable::Rule ErrorTable::OnNotFound(std::function<void(httpd::ResponseWriter&, httpd::Request&)> answer) {
  return Rule{[](const std::exception& e) { return store::IsNotFound(e); },
              [answer = std::move(answer)](httpd::ResponseWriter& w, httpd::Request& r, const std::exception&) {
                answer(w, r);
              }};
}

ErrorTable::Rule ErrorTable::Logged(std::string line, LineAttrs attrs) {
  return Rule{[](const std::exception&) { return true; },
              [](httpd::ResponseWriter&, httpd::Request&, const std::exception&) {}, true, std::move(line),
              std::move(attrs)};
}

ErrorTable::Rule ErrorTable::Logged() { return Logged({}, nullptr); }

void ThrowInternal(const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    throw InternalError(e);
  } catch (...) {
    throw InternalError("unknown failure");
  }
}

void ErrorTable::Answer(httpd::ResponseWriter& w, httpd::Request& r, const std::exception& e) const {
  if (const auto* internal = dynamic_cast<const InternalError*>(&e)) {
    return core_.internalError(w, r, e.what(), internal->Line(), internal->Attrs());
  }
  for (const Rule& rule : rules_) {
    if (!rule.takes(e)) continue;
    if (rule.internal) {
      core_.internalError(w, r, e.what(), rule.line, rule.attrs ? rule.attrs(r, e) : std::vector<logging::Attr>{});
    } else {
      rule.answer(w, r, e);
    }
    return;
  }
  core_.storeError(w, r, e);
}

httpd::Handler ErrorTable::Guard(httpd::Handler handler) const {
  return [this, handler = std::move(handler)](httpd::ResponseWriter& w, httpd::Request& r) {
    answerWatch watch(w);
    try {
      handler(watch, r);
    } catch (const std::exception& e) {
      if (watch.begun) throw;
      Answer(w, r, e);
    }
  };
}

}  // namespace corvanel::web
