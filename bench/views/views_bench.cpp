// The cost of one page render: a signed-in staff page (base layout with the
// side menu) holding a table of 200 menu items, rendered from its parsed
// template. BM_Render200 renders prepared page data; BM_ViewModelAndRender200
// also builds the rows' texts (money, status, allergen line) each time, as a
// handler does. The time per iteration is the time per page.
//
//   views_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "web/views/format.h"
#include "web/views/labels.h"
#include "web/views/renderer.h"

namespace {

using namespace corvanel;
using namespace corvanel::web::views;

// Times the rendering of one staff page with 200 table rows, once from data prepared beforehand
// and once with the data rebuilt on each pass. The template below is handed to the renderer
// through its file lookup, while the partials it names come from the embedded files. Items are
// turned into JSON rows, joined with the layout's fields and rendered by page name. In Mustache,
// double braces escape HTML and triple braces don't, which is why only the icon, itself markup,
// uses three.
constexpr const char* kPage = R"(
{{> crud_messages}}
{{#Data.Header}}{{> page_header}}{{/Data.Header}}
{{> crud_table_open}}
<thead><tr><th>Item</th><th>Preço</th><th>Situação</th><th>Alérgenos</th><th></th></tr></thead>
<tbody>
{{#Data.Rows}}
<tr data-id="{{ID}}"><td><a href="/admin/cardapio/itens/{{ID}}">{{Name}}</a></td><td>{{Price}}</td>
<td>{{#Status}}<span class="ui label">{{Status}}</span>{{/Status}}</td><td>{{Allergens}}</td>
<td>{{{Icon}}}</td></tr>
{{/Data.Rows}}
</tbody>
{{> crud_table_close}}
)";

std::unique_ptr<Renderer> NewRenderer() {
  Renderer::Options o;
  // Answers for the benchmark's own page first and falls back to the embedded files. The path must
  // agree with the page name registered below, bench/rows.
  o.Builtin = [](std::string_view path) -> std::optional<std::string> {
    if (path == "templates/pages/bench/rows.html") return std::string(kPage);
    if (auto f = embed::Find(path)) return std::string(*f);
    return std::nullopt;
  };
  o.Pages = {{.Name = "bench/rows"}};
  return std::make_unique<Renderer>(std::move(o));
}

std::vector<store::MenuItem> Items() {
  std::vector<store::MenuItem> items(200);
  for (int i = 0; i < 200; ++i) {
    // The rows vary so that the template's branches get used: items 0, 7, 14 and so on are
    // unavailable, and every fifth has no stock. The names hold <, > and & to give the escaping
    // work.
    auto& it = items[static_cast<std::size_t>(i)];
    it.ID = i + 1;
    it.Name = "Prato <" + std::to_string(i) + "> & cia";
    it.Available = i % 7 != 0;
    if (i % 5 == 0) it.StockQty = 0;
    it.Allergens = {{"wheat", "contains"}, {"milk", i % 2 ? "contains" : "may_contain"}};
  }
  return items;
}

nlohmann::json PageData(const Renderer& r, const std::vector<store::MenuItem>& items) {
  nlohmann::json rows = nlohmann::json::array();
  std::string icon = r.Octicon("pencil", 16);
  for (const auto& it : items) {
    // nlohmann::json turns a list of pairs that start with strings into an object, so each push
    // adds one row object. The icon's markup is fetched once and copied into the rows.
    rows.push_back({{"ID", it.ID},
                    {"Name", it.Name},
                    {"Price", Money(it.ID * 1234)},
                    {"Status", it.StatusLabel()},
                    {"Allergens", it.AllergenLine()},
                    {"Icon", icon}});
  }
  return {{"Flash", "Item salvo."},
          {"Header", {{"Title", "Cardápio"}, {"Subtitle", "200 itens"}}},
          {"Rows", std::move(rows)}};
}

Data Layout() {
  Data d;
  d.Title = "Cardápio";
  d.Path = "/admin/cardapio";
  d.User = store::User{};
  d.User->Name = "Ana";
  d.User->Role = "admin";
  d.CSRFToken = "0123456789abcdef";
  d.EstablishmentName = "Bar do Zé";
  d.NetworkPublicURL = "http://192.168.0.10:8080";
  return d;
}

void BM_Render200(benchmark::State& state) {
  auto r = NewRenderer();
  Data d = Layout();
  // Built before the loop, so only Render is timed.
  d.Data = std::make_shared<nlohmann::json>(PageData(*r, Items()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string html = r->Render("bench/rows", d);
    bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  // Shows the page size beside the time, so a change in speed can be told from a change in output.
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render200)->Unit(benchmark::kMicrosecond);

void BM_ViewModelAndRender200(benchmark::State& state) {
  auto r = NewRenderer();
  auto items = Items();
  for (auto _ : state) {
    // Layout and rows are rebuilt on each pass, while the renderer and the items are reused. The
    // gap to BM_Render200 is therefore roughly the cost of building the page data.
    Data d = Layout();
    d.Data = std::make_shared<nlohmann::json>(PageData(*r, items));
    std::string html = r->Render("bench/rows", d);
    benchmark::DoNotOptimize(html);
  }
}
BENCHMARK(BM_ViewModelAndRender200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
