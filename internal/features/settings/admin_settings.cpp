// The settings page, the registry pages (sectors, call buttons, networks)
// and their forms.

#include "features/settings/admin_settings.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth.h"
#include "auth/middleware.h"
#include "features/establishment/establishment.h"
#include "features/guest/presence.h"
#include "features/network/server_address.h"
#include "features/network/staff_tls.h"
#include "features/shared/admin_layout.h"
#include "features/shared/admin_shared.h"
#include "features/shared/tables.h"
#include "features/shared/tv_link_age.h"
#include "features/twostep/twostep_admin.h"
#include "localtls/localtls.h"
#include "netutil/ip.h"
#include "netutil/text.h"
#include "platform/wireless.h"
#include "reports/vocabulary.h"
#include "store/areas.h"
#include "store/checks.h"
#include "store/errors.h"
#include "store/registries.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "store/tv.h"
#include "store/unit_of_work.h"
#include "uploads/uploads.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/module.h"
#include "web/render.h"
#include "web/responses.h"
#include "web/views/crud.h"
#include "web/views/format.h"
#include "web/views/renderer.h"

namespace corvanel::web::settings {

// What the settings pages and forms use.
struct settingsContext {
  // The members are references, so the objects behind them must outlive the context.
  // registerAdminSettings builds one context and hands it to the registrar to own, because the
  // route handlers keep using it after registration.
  Core& core;                          // answers, addresses, forms, extension points
  store::EstablishmentStore& est;      // the establishment, its settings and branding
  store::ButtonStore& buttons;         // the registries
  store::NetworkStore& networks;
  store::SectorStore& sectors;
  store::TableBatchStore& tables;      // the batch of tables
  store::TVDeviceStore& tvDevices;     // the room sessions a new room PIN ends
  store::UnitOfWork& work;
  auth::Service& accounts;             // the room PIN's hash, the time
  uploads::Service& uploads;           // the logo and cover files
  network::networkProbes& probes;               // the machine's networks and Wi-Fi
  const bool& loopbackTLS;             // server fields set after construction
  const std::shared_ptr<localtls::Manager>& localTLS;
};

// The handlers of the settings routes.

// GET /admin/configuracoes, /admin/setores, /admin/botoes, /admin/redes.
void settingsPage(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/configuracoes/identidade (multipart: name, brand_color,
// logo_preset, cover_preset, files logo and cover, remove_logo,
// remove_cover). Refusals are plain-text 400; images stored by a request
// whose save fails are removed again, images replaced by a successful save
// are deleted.
void settingsIdentity(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/configuracoes/mensagem (welcome_title up to 60 characters,
// welcome_subtitle up to 180, both trimmed): else 400 "Mensagem muito longa.".
void settingsMessage(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/botoes[/{id}] and /admin/configuracoes/botoes[/{id}]: creates,
// edits, moves ("move" up/down) or deletes ("action" delete; built-in kinds
// are only switched off) a call button. Refusals re-render the buttons page.
void settingsButton(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/redes[/registrar|/{id}] and the same under
// /admin/configuracoes/: adds a network (registrar: the client's address,
// label "Rede atual" when empty), switches one on or off, or deletes it.
void settingsNetwork(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/setores[/{id}] and the same under /admin/configuracoes/:
// creates, renames, moves or deletes a sector (names 1 to 60 characters).
void settingsSector(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/configuracoes/tv: the sound repeat, call timings, TV switches
// and the room PIN (kept only as its hash; empty keeps the stored one).
void settingsSound(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/mesas/lote (from, to, sector_id, prefix): creates up to 200
// numbered tables and redirects (303) to /admin/mesas?ok=criada.
void batchTables(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

namespace {

using nlohmann::json;

constexpr const char* kUnknownDirection = "Direção inválida.";
constexpr const char* kBadButtonKind = "URL ou tipo de botão inválido.";
constexpr const char* kBadButton = "Botão inválido.";
constexpr const char* kBadNetworkName = "Informe um nome de rede.";
constexpr const char* kBadNetwork = "Rede inválida.";
constexpr const char* kBadSectorName = "Nome inválido.";
constexpr const char* kBadInterval = "Intervalo inválido.";
constexpr const char* kBadSetting = "Configuração inválida.";
constexpr const char* kBadRoomPIN = "Informe um PIN de 4 a 6 dígitos.";
constexpr const char* kBadIdentity = "Nome ou cor inválidos.";
constexpr const char* kBadPreset = "Preset inválido.";
constexpr const char* kBadUpload = "Upload inválido.";
constexpr const char* kBadImage = "Imagem inválida. Use JPEG ou PNG de até 1 MB.";

// A logo or cover the identity form cannot keep (unreadable, refused by the
// uploads, over the quota): its route answers the message as plain text
// with 400, while elsewhere an upload's failure is a 500.
class identityUploadRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
constexpr const char* kLongMessage = "Mensagem muito longa.";
constexpr const char* kBadBatch = "Informe um lote de até 200 mesas.";
constexpr const char* kBadTableLabel = "Informe um nome de mesa com 1 a 40 caracteres.";
constexpr const char* kLocalOnly =
    "Conecte o computador à rede da loja e clique em Atualizar IP antes de criar mesas ou imprimir os QR Codes.";

// A decimal integer (a leading "+" allowed) within [lo, hi].
std::optional<std::int64_t> IntIn(std::string_view text, std::int64_t lo, std::int64_t hi) {
  // Gives nothing for text that is no number or lies outside the range, so callers test one
  // optional instead of parsing and comparing apart.
  return netutil::ParseIntField(text, lo, hi);
}

// Returns a string of its own, so the trimmed text does not depend on the value it was cut from.
std::string Trimmed(httpd::Request& r, std::string_view field) {
  return std::string(netutil::TrimSpace(r.FormValue(field)));
}

// Length limits are counted in characters, not bytes: "Ação" counts 4, though it takes 6 bytes in
// UTF-8.
std::size_t Chars(std::string_view s) { return netutil::RuneCount(s); }

// The registry page a path selects ("setores", "botoes", "redes"), or "".
std::string RegistryPage(std::string_view path) {
  // Both address families give the same name: /admin/redes/registrar gives "redes" and
  // /admin/configuracoes/botoes/7 gives "botoes". A settings form such as /admin/configuracoes/tv
  // gives "", which RenderSettings reads as the settings page.
  for (const char* name : {"setores", "botoes", "redes"}) {
    const std::string n(name);
    if (path.starts_with("/admin/" + n) || path.starts_with("/admin/configuracoes/" + n)) return n;
  }
  return "";
}

// The empty tab counts as known because RenderSettings shows "identidade" for it. The other names
// must match the list that sets the Tab_ flags there: a tab missing here would be flagged as
// unknown although its panel is shown.
bool KnownTab(std::string_view tab) {
  for (const char* t : {"", "identidade", "mensagem", "tv", "pedidos", "horarios", "seguranca", "cardapio", "fuso",
                        "celulares"}) {
    if (tab == t) return true;
  }
  return false;
}

// The default proposal of a new network: the client's address alone.
std::string ClientCIDR(const std::string& ip) {
  // A prefix of the full length covers one address: 128 bits for IPv6 and 32 for IPv4. Text that
  // does not parse as an address also gets /32.
  if (auto parsed = netutil::IP::Parse(ip); parsed && !parsed->Is4()) return ip + "/128";
  return ip + "/32";
}

// The Wi-Fi name and password come as arguments and not from the settings, since the page may
// propose values that are not stored. Of the three sold-out flags exactly one is true: any value
// other than "personal" and "off" counts as all. Coordinates are blank when both are 0, which
// stands for not set; a single 0 is shown as a number. Of the room PIN the template learns just
// whether one is set.
json SettingsData(const store::Settings& st, const std::string& wifiSSID, const std::string& wifiPassword) {
  json hours = json::array();
  for (const store::OpeningHour& h : st.OpeningHours) {
    std::string day = corvanel::reports::WeekdayName(h.Weekday);
    // A weekday number without a name is still shown, for example as "Dia 9", so its row can be
    // told apart from the others.
    if (day.empty()) day = "Dia " + std::to_string(h.Weekday);
    hours.push_back(json{{"Weekday", std::to_string(h.Weekday)},
                         {"Day", day},
                         {"Opens", h.Opens},
                         {"Closes", h.Closes},
                         {"Closed", h.Closed}});
  }
  // Numbers go as text: the templates have no integer type.
  return json{{"OrdersEnabled", st.OrdersEnabled},
              {"OrdersRequireConfirmation", st.OrdersRequireConfirmation},
              {"StaffOrdersEnabled", st.StaffOrdersEnabled},
              {"CustomerAccountsEnabled", st.CustomerAccountsEnabled},
              {"KDSSoldOutAll", st.KDSSoldOut != "personal" && st.KDSSoldOut != "off"},
              {"KDSSoldOutPersonal", st.KDSSoldOut == "personal"},
              {"KDSSoldOutOff", st.KDSSoldOut == "off"},
              {"KDSLateMinutes", std::to_string(st.KDSLateMinutes)},
              {"KDSCriticalMinutes", std::to_string(st.KDSCriticalMinutes)},
              {"OrdersExpireHours", std::to_string(st.OrdersExpireHours)},
              {"OrdersMaxOpenPerTable", std::to_string(st.OrdersMaxOpenPerTable)},
              {"OrdersMaxItems", std::to_string(st.OrdersMaxItems)},
              {"ShareWifiPassword", st.ShareWifiPassword},
              {"OpeningHours", hours},
              {"BlockCallsWhenClosed", st.BlockCallsWhenClosed},
              {"ClosedMessage", st.ClosedMessage},
              {"PresenceMode", st.PresenceMode},
              {"PresenceBasic", st.PresenceMode == "basic"},
              {"PresenceWifi", st.PresenceMode == "wifi"},
              {"PresenceWifiOrGPS", st.PresenceMode == "wifi_or_gps"},
              {"PresenceStrict", st.PresenceMode == "strict"},
              {"WifiSSID", wifiSSID},
              {"WifiPassword", wifiPassword},
              {"ClientSessionMinutes", std::to_string(st.ClientSessionMinutes)},
              {"GeoLat", st.GeoLat == 0 && st.GeoLng == 0 ? "" : json(st.GeoLat).dump()},
              {"GeoLng", st.GeoLat == 0 && st.GeoLng == 0 ? "" : json(st.GeoLng).dump()},
              {"GeoRadiusM", std::to_string(st.GeoRadiusM)},
              {"ReturnSeconds", std::to_string(st.ReturnSeconds)},
              {"HideUnavailableItems", st.HideUnavailableItems},
              {"TVShowActions", st.TVShowActions},
              {"TVRequirePIN", st.TVRequirePIN},
              {"TVRoomPINSet", !st.TVRoomPIN.empty()},
              {"TVPassiveMode", st.TVPassiveMode},
              {"DayStartHour", std::to_string(st.DayStartHour)},
              {"AutoCloseMinutes", std::to_string(st.AutoCloseMinutes)},
              {"LateMinutes", std::to_string(st.LateMinutes)},
              {"CriticalMinutes", std::to_string(st.CriticalMinutes)},
              {"HistoryMonths", std::to_string(st.HistoryMonths)},
              {"TVSoundRepeatSeconds", std::to_string(st.TVSoundRepeatSeconds)},
              {"PanelSound", st.PanelSound},
              {"Timezone", st.Timezone},
              {"RequireTOTP", st.RequireTOTP},
              {"AuditRetentionMonths", std::to_string(st.AuditRetentionMonths)},
              {"OrdersRetentionMonths", std::to_string(st.OrdersRetentionMonths)}};
}

// The preset lists come from the store and the one equal to the saved name is marked as selected.
// An identity that uses its own picture has an empty preset name. The logo address stays empty
// when there is no file, so the template can test it instead of linking to the bare uploads
// folder.
json BrandingData(const store::Branding& b) {
  json covers = json::array();
  for (const std::string& p : store::Presets(store::PresetKind::Cover)) {
    covers.push_back(json{{"Name", p}, {"Label", views::PresetLabel(p)}, {"Selected", p == b.CoverPreset}});
  }
  json logos = json::array();
  for (const std::string& p : store::Presets(store::PresetKind::Logo)) {
    logos.push_back(json{{"Name", p}, {"Label", views::PresetLabel(p)}, {"Selected", p == b.LogoPreset}});
  }
  return json{{"Color", b.Color},
              {"LogoPath", b.LogoPath},
              {"CoverPath", b.CoverPath},
              {"LogoURL", b.LogoPath.empty() ? "" : "/uploads/" + b.LogoPath},
              {"CoverURL", store::CoverURL(b)},
              {"WelcomeTitle", b.WelcomeTitle},
              {"WelcomeSubtitle", b.WelcomeSubtitle},
              {"CoverPreset", b.CoverPreset},
              {"LogoPreset", b.LogoPreset},
              {"CoverPresets", covers},
              {"LogoPresets", logos}};
}

// The order here is the order in which KindsData offers the kinds in the form. The same table
// gives ButtonsData its labels, so a new kind needs one entry for both.
const std::vector<std::pair<std::string, std::string>>& KindLabels() {
  static const std::vector<std::pair<std::string, std::string>> kinds = {
      {"waiter", "Garçom"}, {"bill", "Conta"},          {"custom", "Chamado personalizado"},
      {"menu", "Cardápio"}, {"link", "Link externo"}, {"survey", "Pesquisa"}};
  return kinds;
}

json ButtonsData(const std::vector<store::CallButton>& buttons) {
  json out = json::array();
  for (const store::CallButton& b : buttons) {
    // A kind that is not in the table is shown by its stored name.
    std::string kindLabel = b.Kind;
    for (const auto& [k, label] : KindLabels()) {
      if (k == b.Kind) kindLabel = label;
    }
    // The edit dialog's fields; a built-in button is switched off rather
    // than deleted, so its row offers "Desativar" while it is on.
    const json edit{{"kind", b.Kind},         {"label", b.Label}, {"subtitle", b.Subtitle},
                    {"url", b.URL},           {"icon", b.Icon},   {"color", b.Color},
                    {"requires_presence", b.RequiresPresence ? "on" : ""}, {"active", b.Active ? "on" : ""}};
    // Custom and SwitchOff tell the row what its removal button does. A custom button has Custom
    // set and is deleted; an active "waiter" button has SwitchOff set; the same button switched
    // off has neither, since nothing is left to do. This matches the delete branch of
    // settingsButton.
    out.push_back(json{{"ID", std::to_string(b.ID)}, {"Kind", b.Kind}, {"KindLabel", kindLabel},
                       {"URL", b.URL}, {"Label", b.Label}, {"Subtitle", b.Subtitle}, {"Icon", b.Icon},
                       {"Color", b.Color}, {"RequiresPresence", b.RequiresPresence}, {"Active", b.Active},
                       {"Custom", b.Kind == "custom"}, {"SwitchOff", b.Kind != "custom" && b.Active},
                       {"EditValues", views::VueProps(edit)}});
  }
  return out;
}

json NetworksData(const std::vector<store::Network>& networks) {
  json out = json::array();
  for (const store::Network& n : networks) {
    out.push_back(json{{"ID", std::to_string(n.ID)}, {"Label", n.Label}, {"CIDR", n.CIDR}, {"Active", n.Active}});
  }
  return out;
}

json KindsData() {
  json out = json::array();
  for (const auto& [k, label] : KindLabels()) out.push_back(json{{"Value", k}, {"Label", label}});
  return out;
}

// What the icon dialogs show for each icon name: a word people read, not
// the name the button stores.
std::string_view IconLabel(std::string_view icon) {
  // An icon without an entry is shown by its own name. The result then points to the caller's text
  // and not to this table, so it must be copied before that text goes away, as IconsData does.
  static constexpr std::pair<std::string_view, std::string_view> labels[] = {
      {"book", "Livro"},       {"sparkle-fill", "Brilho"},  {"trophy", "Troféu"},
      {"smiley", "Sorriso"},   {"heart", "Coração"},        {"thumbsup", "Joinha"},
      {"bell", "Sino"},        {"credit-card", "Cartão"},   {"cup", "Copo"},
      {"flame", "Chama"},      {"gift", "Presente"},        {"info", "Informação"},
      {"megaphone", "Megafone"}, {"package", "Pacote"},     {"person", "Pessoa"},
      {"question", "Pergunta"}, {"star", "Estrela"},        {"tools", "Ferramentas"},
      {"zap", "Raio"}};
  for (const auto& [name, label] : labels) {
    if (name == icon) return label;
  }
  return icon;
}

json IconsData() {
  json out = json::array();
  for (const std::string& i : buttonIconList()) out.push_back(json{{"Name", i}, {"Label", std::string(IconLabel(i))}});
  return out;
}

// Runs a save and answers its success with shared::settingsResult; a failure leaves
// as an exception for the route's error table (settingsSaveRules).
template <class F>
void SaveThen(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view section,
              F&& save) {
  // The save runs before anything is written to the response. If it throws, the error table still
  // has an untouched response to answer on.
  save();
  shared::settingsResult(w, r, section);
}

// A move direction: "up" −1, "down" +1, anything else nothing.
std::optional<int> Direction(std::string_view move) {
  // The empty result lets the callers refuse unknown text with a message instead of taking it for
  // one of the two directions.
  if (move == "up") return -1;
  if (move == "down") return 1;
  return std::nullopt;
}

}  // namespace

namespace {

// The names the form check accepts. They must stay in step with the names in buttonIconList, which
// the dialog offers: an icon added there alone could be picked, but buttonFormField would then
// report the icon field as invalid.
const char* const kButtonIcons[] = {"bell",   "book",     "cup",        "zap",        "gift",
                                    "info",   "star",     "flame",      "heart",      "tools",
                                    "person", "smiley",   "trophy",     "package",    "question",
                                    "thumbsup", "megaphone", "credit-card", "sparkle-fill"};

bool ButtonIcon(std::string_view icon) {
  for (const char* i : kButtonIcons) {
    if (icon == i) return true;
  }
  return false;
}

}  // namespace

// The first invalid field of a call-button form, or "".
std::string buttonFormField(httpd::Request& r) {
  const httpd::Values& f = r.PostForm();
  // Each field is checked just when the form carries it. The move and delete forms post to the
  // same addresses without a label, and a missing label must not stop them. A label that is posted
  // must have 1 to 40 characters after trimming.
  if (formPosted(r, "label")) {
    std::string_view label = netutil::TrimSpace(f.Get("label"));
    if (label.empty() || charCount(label) > 40) return "label";
  }
  if (formPosted(r, "subtitle") && charCount(f.Get("subtitle")) > 80) return "subtitle";
  // An empty icon passes, because settingsButton puts "bell" in its place.
  if (formPosted(r, "icon") && !f.Get("icon").empty() && !ButtonIcon(f.Get("icon"))) return "icon";
  if (formPosted(r, "color") && !store::ValidColor(f.Get("color"))) return "color";
  return {};
}

const std::vector<std::string>& buttonIconList() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Names the store does not accept are dropped, which keeps the dialog from offering an
  // icon that the save would refuse. The order is the one the dialog shows.
  static const std::vector<std::string> icons = [] {
    std::vector<std::string> out;
    for (const char* name : {"book", "sparkle-fill", "trophy", "smiley", "heart", "thumbsup", "bell",
                             "credit-card", "cup", "flame", "gift", "info", "megaphone", "package", "person",
                             "question", "star", "tools", "zap"}) {
      if (store::ValidIcon(name)) out.emplace_back(name);
    }
    return out;
  }();
  return icons;
}

namespace {

// Renders the page that matches the request path: the registry page for
// paths under /admin/setores, /admin/botoes, /admin/redes (or the same under
// /admin/configuracoes/), else the settings page on the tab of "aba", or on
// `tabOverride` when it is set (a form that posted elsewhere shows its error
// there); status 400 with a message (the failed dialog re-opened), 200
// without. A GET of /admin/configuracoes with aba redes, botoes or setores is
// redirected (302) to that registry page.
void RenderSettings(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message,
                    std::optional<std::string> tabOverride) {
  // An override wins over the query, so a form posted from elsewhere lands on the tab the caller
  // names.
  const std::string tab = tabOverride ? *tabOverride : std::string(r.Query().Get("aba"));
  // Limited to GET of the settings page itself. A refused form must be rendered in this same
  // answer, since a redirect would lose its message and the typed values.
  if (r.method == "GET" && r.path == "/admin/configuracoes" && (tab == "redes" || tab == "botoes" || tab == "setores")) {
    return httpd::Redirect(w, r, "/admin/" + tab, 302);
  }
  const store::User* user = auth::User(r);
  // The pages need a signed-in user, so a request that gets here without one is a fault of the
  // server and not of the visitor.
  if (!user) throw InternalError("no signed-in user");
  const std::int64_t estID = user->EstablishmentID;
  store::Establishment e;
  std::vector<store::CallButton> buttons;
  std::vector<store::Network> networks;
  std::vector<store::Sector> sectors;
  store::Settings settings;
  // All the store reads come before any output, so a failing one leaves as an exception while the
  // response is still unwritten.
  e = c.est.Establishment(estID);
  buttons = c.buttons.Buttons(estID);
  networks = c.networks.Networks(estID);
  sectors = c.sectors.Sectors(estID);
  settings = c.est.Settings(estID);

  const std::string ip = c.core.clientIP(r);
  std::string defaultCIDR = ClientCIDR(ip);
  // With an override the page stays empty, which selects the settings template even if the request
  // came in on a registry path.
  const std::string page = tabOverride ? "" : RegistryPage(r.path);
  json localNetworks = json::array();
  // The machine's networks are looked up just for opening the networks page; a refused form does
  // without the probe. The first network found then replaces the client's single address as the
  // proposal, and with none found the address stays.
  if (r.method == "GET" && page == "redes") {
    const auto found = network::detectNetworks(c.probes.interfaces);
    for (const auto& n : found) localNetworks.push_back(json{{"Name", n.Name}, {"CIDR", n.CIDR}});
    if (!found.empty()) defaultCIDR = found.front().CIDR;
  }
  // The guest Wi-Fi is proposed from this computer's connection, on the page
  // only: nothing is saved until the presence form is.
  std::string ssid = settings.WifiSSID, wifiPassword = settings.WifiPassword;
  // Both fields must be empty. If just one is stored, a found connection would mix its name or
  // password with the saved value.
  if (r.method == "GET" && tab == "seguranca" && ssid.empty() && wifiPassword.empty()) {
    try {
      const platform::WifiNetwork found = network::detectWifi(r.cancel, c.probes.wifi);
      ssid = found.SSID;
      wifiPassword = found.Password;
    } catch (const std::exception&) {
      // No Wi-Fi to propose: the fields stay empty.
    }
  }

  // One object serves two keys, Settings and Sound, so both parts of the page show the same
  // values, including the proposed Wi-Fi.
  const json settingsData = SettingsData(settings, ssid, wifiPassword);
  const std::string base = c.core.publicBaseURL(r);
  // OpenModal, Form, FormAction and the other keys get plain values first. cadastroState may
  // change them after a refused form, and the code after it reads them as present: FormAction, for
  // instance, is fetched as a string.
  json data{{"Establishment", establishmentData(e)},
            {"Branding", BrandingData(e.Branding)},
            {"Settings", settingsData},
            {"Sound", settingsData},
            {"Buttons", ButtonsData(buttons)},
            {"Networks", NetworksData(networks)},
            {"Sectors", shared::sectorOptions(sectors)},
            {"Icons", IconsData()},
            {"Kinds", KindsData()},
            {"Timezones", establishment::timezoneOptions(settings.Timezone)},
            {"Tab", tab},
            {"Flash", flash(r)},
            {"Error", std::string(message)},
            {"OpenModal", ""},
            {"Form", json::object()},
            {"FormAction", ""},
            {"ClientIP", ip},
            {"DefaultCIDR", defaultCIDR},
            {"LocalNetworks", localNetworks},
            {"KDSToken", e.KDSToken.value_or("")},
            {"KDSURL", e.KDSToken ? c.core.secureURL("/kds/" + *e.KDSToken) : ""},
            {"TVTokenOld", shared::tvTokenOld(e, c.accounts.Now())},
            {"TVURL", e.TVToken ? base + "/tv/" + *e.TVToken : ""},
            {"PublicBaseURL", base}};
  // The pointer is looked at on each rendering, since it may be set after this module was
  // registered. Without a local authority the LocalTLS key is absent, so a template can test for
  // it.
  if (c.localTLS) {
    auto [certificate, app] = network::localTLSLinks(c.core, r, e.Slug);
    data["LocalTLS"] = json{{"Certificate", certificate}, {"App", app}, {"Fingerprint", c.localTLS->Fingerprint()},
                            {"CertificateURL", certificate}, {"AppURL", app}};
  }
  // One flag per tab, for the logic-less template.
  const std::string shown = tab.empty() ? "identidade" : tab;
  // Uses the tab as it was asked for, while the flags below use the one shown. For "abc"
  // UnknownTab is true and all Tab_ flags are false; for an empty tab UnknownTab is false and
  // Tab_identidade is true.
  data["UnknownTab"] = !KnownTab(tab);
  for (const char* t : {"identidade", "mensagem", "tv", "pedidos", "horarios", "seguranca", "cardapio", "fuso",
                        "celulares"}) {
    data["Tab_" + std::string(t)] = shown == t;
  }
  // Must run before the lines below, which read OpenModal, Form and FormAction from data to tell a
  // failed creation from a failed edit.
  cadastroState(r, data, message, c.core.Forms());
  // The new-button form shows a failed creation again and posts back where it
  // went; a failed edit reopens the edit dialog instead.
  const bool newFailed = data["OpenModal"] == "#modal-novo";
  const std::string formAction = data["FormAction"].get<std::string>();
  data["NewFailed"] = newFailed;
  // After a failed edit the new-button form gets an empty object; otherwise the values of the
  // edited button would show up in it as if for a new one.
  data["NewForm"] = newFailed ? data["Form"] : json::object();
  // A failed creation keeps the address it was posted to, so a form sent under
  // /admin/configuracoes/botoes returns there. In other cases the form posts to /admin/botoes.
  data["ButtonFormURL"] = newFailed && !formAction.empty() ? formAction : std::string("/admin/botoes");
  // Built last, because the dialog's model is made from data, which by now holds the state of a
  // failed form.
  data["EditModal"] = views::CrudModalModel({"editar", "Editar botão", "/admin/botoes", "Salvar botão"}, data);

  std::string view = "admin/settings", title = "Configurações";
  if (page == "setores") view = "admin/setores", title = "Setores";
  if (page == "botoes") view = "admin/botoes", title = "Botões";
  if (page == "redes") view = "admin/redes", title = "Redes";
  // The message decides the status, so a refusal has to pass a text that is not empty; an empty
  // one would answer 200.
  c.core.render(w, r, message.empty() ? 200 : 400, view, title, data);
}

}  // namespace

// Lets other modules show their refused forms here. The tab is passed as an override, so the
// request path and its "aba" play no part in what is shown.
void SettingsPages::renderSettingsTab(httpd::ResponseWriter& w, httpd::Request& r, std::string_view tab,
                                      std::string_view message) const {
  RenderSettings(c_, w, r, message, std::string(tab));
}

void settingsPage(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  RenderSettings(c, w, r, "", std::nullopt);
}

// Works in a fixed order: check the texts and presets, store the new images, save the record, then
// delete the images it replaced. Until the save succeeds the old files stay in place and the new
// ones can be taken back.
void settingsIdentity(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // Needs a signed-in user, which the access level of the route has to provide. The establishment
  // is taken from that user and not from the form.
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  store::Establishment e = c.est.Establishment(estID);
  const std::string name = Trimmed(r, "name");
  const std::string color = r.FormValue("brand_color");
  // Refused before any image is stored, so there is nothing to clean up yet.
  if (Chars(name) < 2 || Chars(name) > 80 || !store::ValidColor(color)) return httpd::Error(w, kBadIdentity, 400);

  // Starts from the stored branding, so whatever the form leaves out keeps its value.
  store::Branding b = e.Branding;
  b.Color = color;
  struct presetField {
    const char* field;
    store::PresetKind kind;
    std::string* target;
  };
  for (const presetField& p : {presetField{"cover_preset", store::PresetKind::Cover, &b.CoverPreset},
                               presetField{"logo_preset", store::PresetKind::Logo, &b.LogoPreset}}) {
    // A field that was not posted keeps the stored preset. "upload" means an own picture and is
    // saved as an empty name, and an empty value is accepted too, so the name check covers just
    // real preset names.
    if (!r.Form().Has(p.field)) continue;
    std::string value(r.Form().Get(p.field));
    if (value == "upload") value.clear();
    if (!value.empty() && !store::ValidPreset(p.kind, value)) return httpd::Error(w, kBadPreset, 400);
    *p.target = value;
  }

  // Files stored by this request; removed again unless the save succeeds.
  std::vector<std::string> stored;
  bool saved = false;
  // A guard that runs on every way out of the function, including the exceptions thrown for a
  // refused image. It holds references to stored and saved, which are declared before it and so
  // are destroyed after it.
  struct cleanup {
    const settingsContext& c;
    std::vector<std::string>& stored;
    bool& saved;
    ~cleanup() {
      if (saved) return;
      for (const std::string& path : stored) {
        // Each removal has its own try: an exception leaving a destructor would end the program,
        // and one file that fails must not keep the others from being removed.
        try {
          c.uploads.Remove(path);
        } catch (const std::exception& e) {
          c.core.logAt(logging::Level::Warn, "Falha ao remover imagem", {{"path", path}, {"error", e.what()}});
        }
      }
    }
  } undo{c, stored, saved};

  bool logoChanged = false, coverChanged = false;
  struct imageField {
    const char* file;
    const char* remove;
    std::string* path;
    bool* changed;
  };
  // A form of another type carries no files. The loop then handles just the two remove fields.
  httpd::MultipartForm* form = r.MediaType() == "multipart/form-data" ? r.Multipart() : nullptr;
  // The pointers lead into b and to the two flags, so one loop body serves both the logo and the
  // cover. The flags tell the save which paths were touched.
  for (const imageField& f : {imageField{"logo", "remove_logo", &b.LogoPath, &logoChanged},
                              imageField{"cover", "remove_cover", &b.CoverPath, &coverChanged}}) {
    const httpd::FormFile* file = form ? form->File(f.file) : nullptr;
    if (!file) {
      // Looked at just when no file came, so a new picture wins when the form has both a file and
      // the remove mark.
      if (r.FormValue(f.remove) == "on") {
        f.path->clear();
        *f.changed = true;
      }
      continue;
    }
    std::string content;
    try {
      content = file->ReadAll();
    } catch (const std::exception&) {
      throw identityUploadRefused(kBadUpload);
    }
    try {
      std::string path = c.uploads.Store(r.cancel, estID, uploads::ReaderFrom(content));
      // Noted straight after storing. If the logo is stored and the cover is then refused, the
      // guard finds the logo's path here and removes the file.
      stored.push_back(path);
      *f.path = path;
      *f.changed = true;
    } catch (const uploads::QuotaExceeded& quota) {
      // This handler stands before the general one, so a full quota answers with its own text and
      // not with the message about a bad image.
      throw identityUploadRefused(quota.what());
    } catch (const std::exception&) {
      throw identityUploadRefused(kBadImage);
    }
  }

  // Returns the paths the save has replaced. They are deleted after it and not before, since a
  // failed save leaves the old record pointing to them.
  std::vector<std::string> replaced = c.est.UpdateIdentity(estID, name, b, logoChanged, coverChanged);
  // Set before the clean-up of the old files. From here on the record refers to the new images and
  // the guard must leave them alone.
  saved = true;
  for (const std::string& old : replaced) {
    // An empty path means there was no picture before.
    if (old.empty()) continue;
    try {
      // A file that cannot be removed is logged and no more: the identity is already saved, so the
      // answer is still a success.
      c.uploads.Remove(old);
    } catch (const std::exception& err) {
      c.core.logAt(logging::Level::Warn, "Falha ao remover imagem", {{"path", old}, {"error", err.what()}});
    }
  }
  shared::settingsResult(w, r, "identidade");
}

void settingsMessage(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  // The result is not used. If this read fails, the exception leaves before the texts are looked
  // at.
  c.est.Establishment(estID);
  const std::string title = Trimmed(r, "welcome_title");
  const std::string subtitle = Trimmed(r, "welcome_subtitle");
  // There is no lower limit, so empty texts are accepted and clear the welcome message.
  if (Chars(title) > 60 || Chars(subtitle) > 180) return httpd::Error(w, kLongMessage, 400);
  SaveThen(c, w, r, "mensagem", [&] { c.est.UpdateWelcome(estID, title, subtitle); });
}

// One handler for creating, editing, moving and deleting. The path tells whether a button exists;
// for one that does, "action" is looked at first, then "move", and whatever is left is an edit.
// The order matters because the first two forms carry no other fields to check.
void settingsButton(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::ButtonStore* st = &c.buttons;
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  const bool withID = !r.PathValue("id").empty();
  const std::int64_t id = withID ? pathID(r) : 0;
  store::CallButton current;
  if (withID) {
    // The stored button is needed twice: its kind decides how a delete is done, and it is the kind
    // kept by an edit that posts none.
    current = st->Button(estID, id);
    if (r.FormValue("action") == "delete") {
      return SaveThen(c, w, r, "botoes", [&] {
        if (current.Kind == "custom") {
          st->DeleteButton(estID, id);
        } else {
          // A copy of the stored button with one change, because UpdateButton takes a whole button
          // and the other fields must stay as they are.
          store::CallButton off = current;
          off.Active = false;
          st->UpdateButton(estID, id, off);
        }
      });
    }
    // An empty "move" is the same as none and falls through to the edit. Any other text has to be
    // a known direction.
    if (const std::string move = r.FormValue("move"); !move.empty()) {
      const auto dir = Direction(move);
      if (!dir) return RenderSettings(c, w, r, kUnknownDirection, std::nullopt);
      return SaveThen(c, w, r, "botoes", [&] { st->MoveButton(estID, id, *dir); });
    }
  }
  // Built from the form alone, not from the stored button. An edit therefore has to post all its
  // fields: a text that is missing becomes empty, and a missing checkbox means off.
  store::CallButton b;
  b.Kind = r.FormValue("kind");
  // Without a posted kind an edit keeps the one it has, and a new button becomes a custom one.
  if (b.Kind.empty()) b.Kind = withID ? current.Kind : "custom";
  b.URL = Trimmed(r, "url");
  b.Label = Trimmed(r, "label");
  b.Subtitle = Trimmed(r, "subtitle");
  b.Icon = r.FormValue("icon");
  b.Color = r.FormValue("color");
  b.RequiresPresence = r.FormValue("requires_presence") == "on";
  b.Active = r.FormValue("active") == "on";
  // The address is checked just for links; other kinds are saved with whatever was typed there.
  if (!store::ValidButtonKind(b.Kind) || (b.Kind == "link" && !store::ValidButtonURL(b.URL))) {
    return RenderSettings(c, w, r, kBadButtonKind, std::nullopt);
  }
  // Must come before the check below, so that the default icon is checked like a chosen one.
  if (b.Icon.empty()) b.Icon = "bell";
  if (Chars(b.Label) < 1 || Chars(b.Label) > 40 || Chars(b.Subtitle) > 80 || !store::ValidIcon(b.Icon) ||
      !store::ValidColor(b.Color)) {
    return RenderSettings(c, w, r, kBadButton, std::nullopt);
  }
  SaveThen(c, w, r, "botoes", [&] {
    if (withID) {
      st->UpdateButton(estID, id, b);
    } else {
      st->CreateButton(estID, b);
    }
  });
}

// The path chooses the work: with an id the network is deleted or switched, without one a network
// is added. The two ways to add differ in where the address comes from, the form or the connection
// itself.
void settingsNetwork(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::NetworkStore* st = &c.networks;
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  if (!r.PathValue("id").empty()) {
    const std::int64_t id = pathID(r);
    std::optional<store::Network> found;
    // Searches the networks of the user's own establishment, so an id that belongs to another one
    // is answered as not found.
    for (const store::Network& n : st->Networks(estID)) {
      if (n.ID == id) found = n;
    }
    if (!found) return httpd::NotFound(w, r);
    const bool remove = r.FormValue("action") == "delete";
    return SaveThen(c, w, r, "redes", [&] {
      if (remove) {
        st->DeleteNetwork(estID, id);
      } else {
        // Switches to the opposite of the state just read; the form does not say which state it
        // wants.
        st->SetNetworkActive(estID, id, !found->Active);
      }
    });
  }
  std::string label = Trimmed(r, "label");
  std::string value = r.FormValue("cidr");
  // Here the address of the connection replaces whatever the form posted. The test of the ending
  // covers both /admin/redes/registrar and the same path under /admin/configuracoes.
  if (r.path.ends_with("/registrar")) {
    value = c.core.clientIP(r);
    if (label.empty()) label = "Rede atual";
  }
  // Checked after the default label is filled in, so an empty label is refused for a typed network
  // but not for the current one.
  if (Chars(label) < 1 || Chars(label) > 80) return RenderSettings(c, w, r, kBadNetworkName, std::nullopt);
  // Accepts a single address as well as a range. ParseCIDR reports bad text by throwing, so its
  // exception here just means that the value is neither. The text goes to the store as it was
  // typed.
  bool valid = netutil::IP::Parse(value).has_value();
  if (!valid) {
    try {
      netutil::ParseCIDR(value);
      valid = true;
    } catch (const std::exception&) {
    }
  }
  if (!valid) return RenderSettings(c, w, r, kBadNetwork, std::nullopt);
  SaveThen(c, w, r, "redes", [&] { st->AddNetwork(estID, label, value); });
}

void settingsSector(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::SectorStore* st = &c.sectors;
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  const std::string name = Trimmed(r, "name");
  // Worked out first but used just for creating and renaming. The delete and move forms carry no
  // name, so the refusal must not come before those branches.
  const bool validName = Chars(name) >= 1 && Chars(name) <= 60;
  if (r.PathValue("id").empty()) {
    if (!validName) return RenderSettings(c, w, r, kBadSectorName, std::nullopt);
    return SaveThen(c, w, r, "setores", [&] { st->CreateSector(estID, name); });
  }
  const std::int64_t id = pathID(r);
  bool found = false;
  // Looks among the establishment's own sectors, so the id of another establishment ends as not
  // found before anything is changed.
  for (const store::Sector& sc : st->Sectors(estID)) found = found || sc.ID == id;
  if (!found) return httpd::NotFound(w, r);
  if (r.FormValue("action") == "delete") {
    return SaveThen(c, w, r, "setores", [&] { st->DeleteSector(estID, id); });
  }
  // Comes after the delete and before the rename: a form with a direction moves the sector and
  // leaves its name alone.
  if (const std::string move = r.FormValue("move"); !move.empty()) {
    const auto dir = Direction(move);
    if (!dir) return RenderSettings(c, w, r, kUnknownDirection, std::nullopt);
    return SaveThen(c, w, r, "setores", [&] { st->MoveSector(estID, id, *dir); });
  }
  if (!validName) return RenderSettings(c, w, r, kBadSectorName, std::nullopt);
  SaveThen(c, w, r, "setores", [&] { st->RenameSector(estID, id, name); });
}

void settingsSound(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t estID = auth::User(r)->EstablishmentID;
  // The result is not used; a failing read leaves as an exception before the form is checked.
  c.est.Settings(estID);
  // From 0 seconds up to one hour. It is refused apart from the fields below because it has a
  // message of its own.
  const auto repeat = IntIn(r.FormValue("tv_sound_repeat_seconds"), 0, 3600);
  if (!repeat) return httpd::Error(w, kBadInterval, 400);
  const auto autoClose = IntIn(r.FormValue("auto_close_minutes"), 0, 1440);
  // Each value is parsed just when the one before it was valid, so history holds a value exactly
  // when all four are good and one test is enough. With "0" for late_minutes, which must be at
  // least 1, late is empty, critical and history follow, and the answer is 400.
  const auto late = autoClose ? IntIn(r.FormValue("late_minutes"), 1, 1440) : std::nullopt;
  const auto critical = late ? IntIn(r.FormValue("critical_minutes"), 1, 1440) : std::nullopt;
  const auto history = critical ? IntIn(r.FormValue("history_months"), 0, 120) : std::nullopt;
  if (!history) return httpd::Error(w, kBadSetting, 400);
  const bool showActions = r.FormValue("tv_show_actions") == "on";
  const bool requirePIN = r.FormValue("tv_require_pin") == "on";
  const bool passive = r.FormValue("tv_passive_mode") == "on";
  const bool panelSound = r.FormValue("panel_sound") == "on";
  const std::string pin = r.FormValue("tv_room_pin");
  // Stays empty when no PIN was typed. Both steps of the save test it: an empty hash keeps the
  // stored PIN and leaves the screens' sessions alone.
  std::string pinHash;
  if (!pin.empty()) {
    if (!shared::matches(shared::pinPattern(), pin)) return httpd::Error(w, kBadRoomPIN, 400);
    try {
      // Hashed before the transaction starts. The PIN has already passed its pattern here, so a
      // failure is the server's and is raised as an internal error, not shown as a bad form.
      pinHash = c.accounts.Hash(pin);
    } catch (const std::exception& e) {
      throw InternalError(e);
    }
  }
  SaveThen(c, w, r, "tv", [&] {
    // A new room PIN ends the room sessions of the establishment's screens in
    // the same transaction; waiters' own device sessions stay.
    c.work.Execute([&] {
      // Changes the settings in place, so those that this form does not show keep their values.
      // The optionals can be read without a test because a form with an empty one was refused
      // above.
      c.est.UpdateSettings(estID, [&](store::Settings& st) {
        st.TVSoundRepeatSeconds = *repeat;
        st.AutoCloseMinutes = *autoClose;
        st.LateMinutes = *late;
        st.CriticalMinutes = *critical;
        st.HistoryMonths = *history;
        st.TVShowActions = showActions;
        st.TVRequirePIN = requirePIN;
        st.TVPassiveMode = passive;
        st.PanelSound = panelSound;
        if (!pinHash.empty()) st.TVRoomPIN = pinHash;
      });
      if (!pinHash.empty()) c.tvDevices.DeleteRoomSessions(estID);
    });
  });
}

void batchTables(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // Uses the tables page when a module supplies one, so the message appears beside the form;
  // without it the text is sent alone. The lookup is made at the moment of a refusal.
  auto refuse = [&](std::string_view message) {
    if (const auto& page = c.core.Extension<tablesErrorPage>()) return page(w, r, message);
    httpd::Error(w, message, 400);
  };
  // With a loopback listener the tables need an address that other devices can reach, since their
  // QR codes are printed from it. The batch is refused while there is no public address or just a
  // local one.
  if (c.loopbackTLS) {
    const network::serverNetworkState net = network::networkState(c.core);
    if (net.PublicURL.empty() || net.LocalOnly) return refuse(kLocalOnly);
  }
  store::TableBatchStore* st = &c.tables;
  const auto from = IntIn(r.FormValue("from"), 0, INT64_MAX);
  const auto to = IntIn(r.FormValue("to"), 0, INT64_MAX);
  std::optional<std::int64_t> sector;
  // The order of the tests matters: the two values are read after both are known to be present.
  // From 1 to 200 makes 200 tables and passes, 1 to 201 is refused, and equal numbers make one
  // table.
  bool valid = from && to && *from <= *to && *to - *from + 1 <= 200;
  try {
    sector = shared::sectorParam(r.FormValue("sector_id"));
  } catch (const shared::sectorParamError&) {
    // A bad sector is answered with the same message as a bad range, so it is noted here and
    // refused below together with the rest.
    valid = false;
  }
  std::string prefix = Trimmed(r, "prefix");
  // Without a prefix the tables are called "Mesa 1", "Mesa 2" and so on.
  if (prefix.empty()) prefix = "Mesa";
  if (!valid || Chars(prefix) > 30) return refuse(kBadBatch);
  // The longest label of the batch, "<prefix> <to>", must stay within the
  // 40 characters a table name may have, or its tables could never be edited.
  if (Chars(prefix) + 1 + std::to_string(*to).size() > 40) return refuse(kBadTableLabel);
  st->CreateTablesBatch(auth::User(r)->EstablishmentID, prefix, *from, *to, sector);
  // The 303 makes the browser fetch the list with GET, so reloading the page does not send the
  // batch again.
  httpd::Redirect(w, r, "/admin/mesas?ok=criada", 303);
}

// Runs once when the module is set up. It adds the menu entries, builds the context the handlers
// share, registers the routes with their access, audit names and error tables, and connects the
// pages and extension points.
void registerAdminSettings(Registrar& r) {
  shared::deleteDialog(r);
  r.MenuSection(shared::recordsSection());
  // The roles here decide who sees the entry, while the access level of the route decides who may
  // open it. Both name managers for sectors and buttons and admins for networks and settings; a
  // change to one needs the same change to the other.
  r.MenuEntry({.Section = shared::kRecordsSection,
               .Label = "Setores",
               .Path = "/admin/setores",
               .Icon = "rows",
               .Hint = "Organize as áreas de atendimento",
               .Order = 20,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  r.MenuEntry({.Section = shared::kRecordsSection,
               .Label = "Botões",
               .Path = "/admin/botoes",
               .Icon = "apps",
               .Hint = "Escolha as ações disponíveis no QR Code",
               .Order = 40,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  r.MenuEntry({.Section = shared::kRecordsSection,
               .Label = "Redes",
               .Path = "/admin/redes",
               .Icon = "globe",
               .Hint = "Configure as redes autorizadas da loja",
               .Order = 60,
               .Roles = views::MenuRoles::Admins,
               .Prefix = true});
  r.MenuEntry({.Label = "Configurações",
               .Path = "/admin/configuracoes",
               .Icon = "gear",
               .Hint = "Ajuste as preferências da loja",
               .Order = 140,
               .Roles = views::MenuRoles::Admins});
  r.FormCheck({"/botoes", buttonFormField});
  Core& s = r.Core();
  // The registrar takes ownership and c is a reference to that object. The handlers and lambdas
  // that capture c by reference therefore stay valid after this function has returned.
  auto& c = r.Own(std::make_unique<settingsContext>(settingsContext{
      .core = s,
      .est = r.Stores().establishments,
      .buttons = r.Stores().buttons,
      .networks = r.Stores().networks,
      .sectors = r.Stores().sectors,
      .tables = r.Stores().tables,
      .tvDevices = r.Stores().tvDevices,
      .work = r.Stores().work,
      .accounts = r.Accounts(),
      .uploads = r.Uploads(),
      .probes = s.Service<network::networkProbes>(),
      .loopbackTLS = r.StaffListener().loopback,
      .localTLS = r.StaffListener().authority}));
  r.Provide<SettingsPages>(r.Own(std::make_unique<SettingsPages>(c)));
  using handler = void (*)(const settingsContext&, httpd::ResponseWriter&, httpd::Request&);
  // Creating a record is audited as "<resource>.create"; changing one as
  // "<resource>.update", or "<resource>.delete" when its form asks to delete.
  // A form's save failure answers as settingsSaveRules says.
  const ErrorTable& buttons = r.Errors(shared::settingsSaveRules(c.core, "botoes"));
  // The section name is the one settingsNetwork passes to SaveThen, so success and failure refer
  // to the same page.
  const ErrorTable& networks = r.Errors(shared::settingsSaveRules(c.core, "redes"));
  const ErrorTable& sectors = r.Errors(shared::settingsSaveRules(c.core, "setores"));
  // A helper for routes that add a record. It captures the registrar by reference, which is fine
  // because it is called just within this function.
  auto created = [&r, &c](std::string_view access, std::string pattern, handler h, std::string resource,
                          const ErrorTable& errors) {
    r.Route("POST", std::move(pattern), access, handlerOf(c, h, errors)).policy.audit = resource + ".create";
  };
  // The address is the same for a change and a delete, so the route alone cannot name the audit
  // entry; auditDeleteByForm leaves that to the posted form.
  auto changed = [&r, &c](std::string_view access, std::string pattern, handler h, std::string resource,
                          const ErrorTable& errors) {
    RoutePolicy& p = r.Route("POST", std::move(pattern), access, handlerOf(c, h, errors)).policy;
    p.audit = resource + ".update";
    p.auditDeleteByForm = true;
  };
  // The four pages share one handler. RenderSettings tells them apart by the request path, so a
  // further registry page needs its name in RegistryPage as well as a route here.
  r.Route("GET", "/admin/configuracoes", AccessAdmin, handlerOf(c, settingsPage, r.Core().StoreErrors()));
  r.Route("GET", "/admin/setores", AccessManager, handlerOf(c, settingsPage, r.Core().StoreErrors()));
  r.Route("GET", "/admin/botoes", AccessManager, handlerOf(c, settingsPage, r.Core().StoreErrors()));
  r.Route("GET", "/admin/redes", AccessAdmin, handlerOf(c, settingsPage, r.Core().StoreErrors()));
  const ErrorTable& identityErrors = r.Errors({ErrorTable::On<identityUploadRefused>(
      [](httpd::ResponseWriter& w, httpd::Request&, const identityUploadRefused& e) { httpd::Error(w, e.what(), 400); })});
  RoutePolicy& identity = r.Route("POST", "/admin/configuracoes/identidade", AccessAdmin,
                                  handlerOf(c, settingsIdentity, identityErrors))
                              .policy;
  identity.audit = "settings.update";
  identity.mediaLock = true;  // replaces the logo and cover files
  // The body guard another module gives the form (the menu's multipart
  // guard), when one does.
  identity.bodyGuard = [&c](httpd::Handler next) {
    // The guard is looked up when this function is called, not while the route is registered.
    // Without one the handler is passed on unchanged.
    const auto& guard = c.core.Extension<identityFormGuard>();
    return guard ? guard(std::move(next)) : next;
  };
  r.Route("POST", "/admin/configuracoes/mensagem", AccessAdmin,
          handlerOf(c, settingsMessage, r.Errors(shared::settingsSaveRules(c.core, "mensagem"))))
      .policy.audit = "settings.update";
  // The same handler is reached by two addresses with different access: managers may use
  // /admin/botoes, while the address under /admin/configuracoes is for admins. The sectors below
  // follow the same rule.
  created(AccessManager, "/admin/botoes", settingsButton, "button", buttons);
  changed(AccessManager, "/admin/botoes/{id}", settingsButton, "button", buttons);
  created(AccessAdmin, "/admin/configuracoes/botoes", settingsButton, "button", buttons);
  changed(AccessAdmin, "/admin/configuracoes/botoes/{id}", settingsButton, "button", buttons);
  // Networks are for admins under both addresses, so one loop can register them.
  for (const char* base : {"/admin/redes", "/admin/configuracoes/redes"}) {
    created(AccessAdmin, base, settingsNetwork, "network", networks);
    // This pattern has no id, so settingsNetwork takes its adding branch and recognises the
    // request by the end of the path.
    created(AccessAdmin, std::string(base) + "/registrar", settingsNetwork, "network", networks);
    changed(AccessAdmin, std::string(base) + "/{id}", settingsNetwork, "network", networks);
  }
  created(AccessManager, "/admin/setores", settingsSector, "sector", sectors);
  changed(AccessManager, "/admin/setores/{id}", settingsSector, "sector", sectors);
  created(AccessAdmin, "/admin/configuracoes/setores", settingsSector, "sector", sectors);
  changed(AccessAdmin, "/admin/configuracoes/setores/{id}", settingsSector, "sector", sectors);
  r.Route("POST", "/admin/configuracoes/tv", AccessAdmin,
          handlerOf(c, settingsSound, r.Errors(shared::settingsSaveRules(c.core, "tv"))))
      .policy.audit = "settings.update";
  // These sections belong to the guest gate, which reads and saves their forms itself. The service
  // is fetched when a request comes in, and the section's error table stands around the call.
  for (const char* section : {"cardapio", "horarios", "seguranca"}) {
    r.Route("POST", std::string("/admin/configuracoes/") + section, AccessAdmin,
            r.Errors(shared::settingsSaveRules(c.core, section)).Guard([&c](httpd::ResponseWriter& w, httpd::Request& req) {
              c.core.Service<guest::GuestGate>().SaveSettings(w, req);
            }))
        .policy.audit = "settings.update";
  }
  // Uses the general store errors and not the settings rules, because a failure here belongs to
  // the tables and to no settings section.
  r.Route("POST", "/admin/mesas/lote", AccessManager, handlerOf(c, batchTables, r.Core().StoreErrors())).policy.audit =
      "table.batch";
  r.Page(views::PageOptions{.Name = "admin/settings", .Optional = true});
  for (const char* page : {"admin/setores", "admin/botoes", "admin/redes"}) r.Page(page);
  // The access-policy form and the registry duplicates show their errors on
  // this page, on the given tab.
  r.Declare<shared::settingsErrorPage>("settings error page");
  // This extension and the next are declared here and tested for being empty where they are used:
  // the refusal in batchTables and the body guard of the identity form both work without them.
  r.Declare<tablesErrorPage>("tables error page");
  r.Declare<identityFormGuard>("identity form guard");
  // Inside this function r is the request and hides the registrar of the same name.
  r.Extend<shared::settingsErrorPage>([&c](httpd::ResponseWriter& w, httpd::Request& r, std::string_view tab,
                                   std::string_view message) {
    // A registry path shows its own page; any other form shows the tab.
    if (!RegistryPage(r.path).empty()) return RenderSettings(c, w, r, message, std::nullopt);
    RenderSettings(c, w, r, message, std::string(tab));
  });
}

}  // namespace corvanel::web::settings
