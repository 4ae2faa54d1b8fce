#include "web/responses.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "httpd/recorder.h"

namespace corvanel::web {
namespace {

httpd::Request WithTarget(const std::string& target) {
  httpd::Request r;
  r.method = "GET";
  httpd::SplitTarget(target, r.path, r.raw_path, r.raw_query);
  return r;
}

TEST(Responses, JsonAnswersEscapeMarkup) {
  httpd::ResponseRecorder w;
  jsonResponse(w, 201, nlohmann::json{{"b", "<script>&"}, {"a", 1}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"a\":1,\"b\":\"\\u003cscript\\u003e\\u0026\"}\n");
  httpd::ResponseRecorder e;
  jsonError(e, 400, "Falhou");
  EXPECT_EQ(e.body, "{\"error\":\"Falhou\"}\n");
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(encodeJSON(ordered), "{\"z\":1,\"a\":2}");
}

TEST(Responses, PathID) {
  struct Case {
    std::string value;
    std::int64_t id;
  };
  std::vector<Case> cases = {
      {"12", 12}, {"12a", 0}, {"", 0}, {"-", 0}, {"-7", -7}, {"+3", 3},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    httpd::Request r;
    r.SetPathValue("id", c.value);
    EXPECT_EQ(pathID(r), c.id) << c.value;
  }
  EXPECT_EQ(pathID(httpd::Request{}), 0);
}

TEST(Responses, Flash) {
  registerFlashMessage("caixa-aberto", "Caixa aberto.");
  struct Case {
    std::string target, message;
  };
  std::vector<Case> cases = {
      {"/x?ok=salvo", "Alterações salvas."},
      {"/x?ok=backup&message=Copiado", "Copiado"},
      {"/x?ok=backup&message=", "Backup concluído."},
      {"/x?ok=caixa-aberto", "Caixa aberto."},
      {"/x?ok=nada", ""},
      {"/x?ok=tv&ok=cat", "Link do monitor atualizado."},
      {"/x", ""},
  };
  for (const auto& c : cases) {
    auto r = WithTarget(c.target);
    EXPECT_EQ(flash(r), c.message) << c.target;
  }
}

}  // namespace
}  // namespace corvanel::web
