// The whole schema as the migrations build it: the list of files, a clean
// result, the rows that new establishments receive, the change sequences, the
// deletion of an establishment, and an older database brought up to date.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"

namespace corvanel::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Schema : public ::testing::Test {
 protected:
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::int64_t scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  std::string text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }

  // Every row of a query, each row's columns joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    Conn c = database->Writer().Acquire();
    auto st = c.Prepare(sql);
    std::vector<std::string> out;
    while (st->executeStep()) {
      std::string row;
      for (int i = 0; i < st->getColumnCount(); ++i) {
        if (i) row += '|';
        row += st->getColumn(i).isNull() ? "-" : st->getColumn(i).getString();
      }
      out.push_back(row);
    }
    return out;
  }

  // PRAGMA foreign_key_check and integrity_check both find nothing.
  void expectClean() {
    EXPECT_THAT(rows("PRAGMA foreign_key_check"), IsEmpty());
    EXPECT_THAT(rows("PRAGMA integrity_check"), ElementsAre("ok"));
  }

  // Some SQLite builds turn recursive triggers on by default: no trigger of
  // the schema may fire itself again, so every test here runs with them on.
  void SetUp() override { exec("PRAGMA recursive_triggers = ON"); }

  TempDir dir;
  std::unique_ptr<DB> database = Open(dir / "corvanel.db");
};

// Replaces every "{E}" of `sql` by the establishment number, so that "{E}01"
// is the id 101 for establishment 1 and 201 for establishment 2.
std::string forEstablishment(std::string sql, int e) {
  const std::string n = std::to_string(e);
  for (auto at = sql.find("{E}"); at != std::string::npos; at = sql.find("{E}", at + n.size())) sql.replace(at, 3, n);
  return sql;
}

// One establishment with rows in every table that belongs to it, made with
// the column values that the program writes.
const char* const kEstablishmentRows = R"sql(
INSERT INTO establishments (id, name, slug) VALUES ({E}, 'Casa {E}', 'casa-{E}');
INSERT INTO sectors (id, establishment_id, name) VALUES ({E}01, {E}, 'Salão');
INSERT INTO tables (id, establishment_id, label, public_token, sector_id) VALUES
  ({E}01, {E}, 'Mesa 1', 'tok{E}01', {E}01), ({E}02, {E}, 'Mesa 2', 'tok{E}02', NULL);
INSERT INTO tables (id, establishment_id, label, public_token, kind, deleted_at) VALUES
  ({E}03, {E}, 'Web', 'tok{E}03', 'web', '2025-03-09T12:00:00.000Z');
INSERT INTO authorized_networks (establishment_id, label, cidr) VALUES ({E}, 'Wi-Fi', '10.0.0.0/24');
INSERT INTO users (id, establishment_id, name, email, password_hash, role, pin_hash) VALUES
  ({E}01, {E}, 'Ana', 'ana{E}@x.com', 'h', 'admin', NULL),
  ({E}02, {E}, 'Beto', 'beto{E}@x.com', 'h', 'waiter', 'p'),
  ({E}03, {E}, 'Caio', 'caio{E}@x.com', 'h', 'courier', NULL);
INSERT INTO sessions (token_hash, user_id, csrf_token, expires_at) VALUES ('s{E}', {E}01, 'c', '2099-01-01T00:00:00.000Z');
INSERT INTO tv_device_sessions (token_hash, tv_token, user_id, expires_at) VALUES ('d{E}', 'tv', {E}02, '2099-01-01T00:00:00.000Z');
INSERT INTO password_resets (token_hash, user_id, expires_at) VALUES ('r{E}', {E}01, '2099-01-01T00:00:00.000Z');
INSERT INTO invites (token_hash, user_id, sector_id, expires_at) VALUES ('i{E}', {E}02, {E}01, '2099-01-01T00:00:00.000Z');
INSERT INTO push_subscriptions (establishment_id, user_id, endpoint, p256dh, auth) VALUES ({E}, {E}01, 'https://push/{E}', 'k', 'a');
INSERT INTO user_totp (user_id, establishment_id, secret_enc, enabled_at) VALUES ({E}01, {E}, 'sealed', '2025-03-09T12:00:00.000Z');
INSERT INTO user_recovery_codes (user_id, establishment_id, code_hash, created_at) VALUES ({E}01, {E}, 'h', '2025-03-09T12:00:00.000Z');
INSERT INTO login_challenges (token_hash, user_id, created_at, expires_at) VALUES ('l{E}', {E}01, '2025-03-09T12:00:00.000Z', '2099-01-01T00:00:00.000Z');
INSERT INTO call_buttons (id, establishment_id, kind, label, icon, sort_order) VALUES
  ({E}01, {E}, 'waiter', 'Chamar garçom', 'bell', 0), ({E}02, {E}, 'bill', 'Pedir a conta', 'credit-card', 1),
  ({E}03, {E}, 'custom', 'Gelo', 'cup', 4);
INSERT INTO calls (id, establishment_id, table_id, type, status, created_at, acknowledged_at, acknowledged_by, button_id, button_label) VALUES
  ({E}01, {E}, {E}01, 'waiter', 'acknowledged', '2025-03-09T12:00:00.000Z', '2025-03-09T12:01:00.000Z', {E}02, {E}01, 'Chamar garçom'),
  ({E}02, {E}, {E}01, 'waiter', 'pending', '2025-03-09T12:00:00.000Z', NULL, NULL, {E}03, 'Gelo');
INSERT INTO calls (id, establishment_id, table_id, type, status, created_at, completed_at, completed_by, tv_actor) VALUES
  ({E}03, {E}, {E}02, 'bill', 'done', '2025-03-09T11:00:00.000Z', '2025-03-09T11:05:00.000Z', {E}01, 'TV');
INSERT INTO menu_categories (id, establishment_id, name, station_id) VALUES
  ({E}01, {E}, 'Pratos', (SELECT id FROM production_stations WHERE establishment_id = {E}));
INSERT INTO menu_items (id, establishment_id, category_id, name, price_cents, stock_qty) VALUES
  ({E}01, {E}, {E}01, 'Feijoada', 5000, 10), ({E}02, {E}, {E}01, 'Farofa', 900, NULL);
INSERT INTO menu_item_tags (item_id, tag_id) SELECT {E}01, id FROM menu_tags WHERE establishment_id = {E} AND name = 'Novo';
INSERT INTO menu_item_options (id, item_id, group_name, name, price_delta_cents, kind) VALUES ({E}01, {E}01, 'Tamanho', 'Grande', 1000, 'variation');
INSERT INTO menu_item_allergens (item_id, allergen, level) VALUES ({E}01, 'soy', 'contains');
INSERT INTO menu_item_pairings (establishment_id, item_id, paired_item_id) VALUES ({E}, {E}01, {E}02);
INSERT INTO content_translations (establishment_id, lang, kind, item_id, field, value, updated_at) VALUES
  ({E}, 'en', 'item', {E}01, 'name', 'Black bean stew', '2025-03-09T12:00:00.000Z');
INSERT INTO content_translations (establishment_id, lang, kind, button_id, field, value, updated_at) VALUES
  ({E}, 'en', 'button', {E}03, 'label', 'Ice', '2025-03-09T12:00:00.000Z');
INSERT INTO menu_views (establishment_id, hour, source, views) VALUES ({E}, '2025-03-09T12', 'table', 3);
INSERT INTO customers (id, establishment_id, phone, consent_at, last_seen_at) VALUES ({E}01, {E}, '1199999000{E}', '2025-03-09T12:00:00.000Z', '2025-03-09T12:00:00.000Z');
INSERT INTO survey_responses (id, establishment_id, table_id, customer_id, client_id, created_at, nps) VALUES
  ({E}01, {E}, {E}01, {E}01, 'cli', '2025-03-09T12:00:00.000Z', 9);
INSERT INTO survey_answers (response_id, question_id, value) SELECT {E}01, id, '9' FROM survey_questions WHERE establishment_id = {E} AND kind = 'nps';
INSERT INTO vouchers (establishment_id, response_id, prize_id, code, created_at, expires_at, redeemed_at, redeemed_by, customer_id)
  SELECT {E}, {E}01, id, 'V{E}', '2025-03-09T12:00:00.000Z', '2025-04-09T12:00:00.000Z', '2025-03-10T12:00:00.000Z', {E}02, {E}01
    FROM prizes WHERE establishment_id = {E} AND position = 0;
UPDATE survey_settings SET birthday_prize_id = (SELECT id FROM prizes WHERE establishment_id = {E} AND position = 1) WHERE establishment_id = {E};
INSERT INTO survey_nonces (nonce, expires_at, establishment_id, client_id, result_json) VALUES ('n{E}', '2099-01-01T00:00:00.000Z', {E}, 'cli', '{}');
INSERT INTO customer_accounts (id, establishment_id, name, phone, password_hash, created_at) VALUES ({E}01, {E}, 'Dora', '1198888000{E}', 'h', '2025-03-09T12:00:00.000Z');
INSERT INTO customer_account_sessions (token_hash, establishment_id, customer_account_id, expires_at, checked_in_table_id, check_in_expires_at) VALUES
  (printf('%064d', {E}), {E}, {E}01, '2099-01-01T00:00:00.000Z', {E}01, '2099-01-01T00:00:00.000Z');
INSERT INTO bills (id, establishment_id, table_id, opened_by, discount_by, discount_cents) VALUES ({E}01, {E}, {E}01, {E}01, {E}01, 100);
INSERT INTO bill_payments (id, bill_id, establishment_id, method, amount_cents, received_by) VALUES ({E}01, {E}01, {E}, 'pix', 1000, {E}02);
INSERT INTO orders (id, establishment_id, table_id, confirmed_at, confirmed_by, created_by, source, bill_id, customer_account_id) VALUES
  ({E}01, {E}, {E}01, '2025-03-09T12:00:00.000Z', {E}02, {E}02, 'staff', {E}01, {E}01);
INSERT INTO orders (id, establishment_id, table_id, status, closed_at, closed_by, close_reason, channel) VALUES
  ({E}02, {E}, {E}03, 'delivered', '2025-03-09T13:00:00.000Z', {E}01, '', 'delivery');
INSERT INTO order_items (id, order_id, establishment_id, menu_item_id, station_id, name, unit_price_cents, quantity) VALUES
  ({E}01, {E}01, {E}, {E}01, (SELECT id FROM production_stations WHERE establishment_id = {E}), 'Feijoada', 5000, 2);
INSERT INTO order_item_options (order_item_id, group_name, name, price_delta_cents, kind) VALUES ({E}01, 'Tamanho', 'Grande', 1000, 'variation');
INSERT INTO order_item_stock (order_item_id, establishment_id, order_id, menu_item_id, quantity) VALUES ({E}01, {E}, {E}01, {E}01, 2);
INSERT INTO cash_sessions (id, establishment_id, opened_at, opened_by) VALUES ({E}01, {E}, '2025-03-09T10:00:00.000Z', {E}01);
INSERT INTO cash_movements (session_id, establishment_id, kind, amount_cents, reason, created_at, created_by) VALUES
  ({E}01, {E}, 'supply', 5000, 'troco', '2025-03-09T10:05:00.000Z', {E}01);
INSERT INTO cash_sessions (id, establishment_id, status, opened_at, closed_at, closed_by) VALUES
  ({E}02, {E}, 'closed', '2025-03-08T10:00:00.000Z', '2025-03-08T22:00:00.000Z', {E}01);
INSERT INTO cash_session_totals (session_id, establishment_id, method, expected_cents, counted_cents) VALUES ({E}02, {E}, 'cash', 100, 100);
INSERT INTO cash_reopens (session_id, establishment_id, reason, reopened_at, reopened_by, closed_at, cash_expected_cents, cash_counted_cents, difference_cents) VALUES
  ({E}02, {E}, 'erro', '2025-03-08T22:10:00.000Z', {E}01, '2025-03-08T22:00:00.000Z', 100, 100, 0);
INSERT INTO floor_plans (establishment_id, sector_id, updated_by) VALUES ({E}, {E}01, {E}01), ({E}, NULL, NULL);
INSERT INTO floor_tables (table_id, establishment_id, pos_x, pos_y, updated_at) VALUES ({E}01, {E}, 1, 1, '2025-03-09T12:00:00.000Z');
INSERT INTO bills (id, establishment_id, table_id, status, closed_at, closed_by) VALUES ({E}02, {E}, {E}02, 'closed', '2025-03-09T12:30:00.000Z', {E}01);
INSERT INTO table_stays (establishment_id, table_id, bill_id, source_bill_id, reason, started_at, ended_at, ended_by) VALUES
  ({E}, {E}02, {E}01, {E}02, 'merge', '2025-03-09T12:00:00.000Z', '2025-03-09T12:30:00.000Z', {E}02);
INSERT INTO waitlist_entries (id, establishment_id, service_date, number, public_token, party_size, sector_id, created_by, called_by, table_id, status) VALUES
  ({E}01, {E}, '2025-03-09', 1, 'w{E}', 4, {E}01, {E}01, {E}02, {E}02, 'called');
INSERT INTO waitlist_counters (establishment_id, service_date, value) VALUES ({E}, '2025-03-09', 1);
INSERT INTO printers (id, establishment_id, name, host) VALUES ({E}01, {E}, 'Cozinha', '10.0.0.9');
INSERT INTO printer_routes (station_id, establishment_id, printer_id) SELECT id, {E}, {E}01 FROM production_stations WHERE establishment_id = {E};
INSERT INTO print_jobs (establishment_id, printer_id, kind, order_id, station_id, bill_id, document, requested_by) VALUES
  ({E}, {E}01, 'ticket', {E}01, (SELECT id FROM production_stations WHERE establishment_id = {E}), {E}01, '[]', {E}02);
INSERT INTO print_order_items (order_item_id, establishment_id, order_id, printed_at) VALUES ({E}01, {E}, {E}01, '2025-03-09T12:00:00.000Z');
INSERT INTO print_order_marks (order_id, establishment_id, created_at) VALUES ({E}01, {E}, '2025-03-09T12:00:00.000Z');
INSERT INTO webhook_endpoints (id, establishment_id, name, url, secret_sealed, secret_rotated_at, created_at, created_by, updated_at) VALUES
  ({E}01, {E}, 'ERP', 'https://erp.example/hook', 'sealed', '2025-03-09T12:00:00.000Z', '2025-03-09T12:00:00.000Z', {E}01, '2025-03-09T12:00:00.000Z');
INSERT INTO webhook_deliveries (id, establishment_id, endpoint_id, message_id, event, payload, status, created_at) VALUES
  ({E}01, {E}, {E}01, 'm{E}', 'order.created', '{}', 'delivered', '2025-03-09T12:00:00.000Z');
INSERT INTO webhook_deliveries (establishment_id, endpoint_id, message_id, event, payload, next_attempt_at, created_at, resend_of) VALUES
  ({E}, {E}01, 'm{E}b', 'order.created', '{}', '2025-03-09T12:01:00.000Z', '2025-03-09T12:00:00.000Z', {E}01);
INSERT INTO webhook_dedupe (endpoint_id, dedupe_key, created_at) VALUES ({E}01, 'order:{E}', '2025-03-09T12:00:00.000Z');
INSERT INTO order_daily_numbers (establishment_id, service_date, value) VALUES ({E}, '2025-03-09', 1);
INSERT INTO web_orders (id, establishment_id, public_token, mode, status, order_id, items_json, subtotal_cents, delivery_fee_cents, total_cents,
                        payment_method, checkout_at, created_at, updated_at, accepted_by, dispatched_at, dispatched_by, courier_id, customer_account_id) VALUES
  ({E}01, {E}, 'wo{E}', 'delivery', 'accepted', {E}02, '[]', 1000, 500, 1500, 'pix', '2025-03-09T12:00:00.000Z', '2025-03-09T12:00:00.000Z',
   '2025-03-09T12:00:00.000Z', {E}01, '2025-03-09T12:20:00.000Z', {E}01, {E}03, {E}01);
INSERT INTO web_cart_receipts (establishment_id, line_id, web_order_id) VALUES ({E}, 'line', {E}01);
INSERT INTO web_order_courier_changes (web_order_id, from_name, to_courier_id, to_name, changed_by, changed_by_name, changed_at) VALUES
  ({E}01, '', {E}03, 'Caio', {E}01, 'Ana', '2025-03-09T12:20:00.000Z');
INSERT INTO web_order_courier_notices (establishment_id, courier_id, web_order_id, label, direction, created_at) VALUES
  ({E}, {E}03, {E}01, '#1', 'received', '2025-03-09T12:20:00.000Z');
INSERT INTO idempotency_keys (establishment_id, scope, key_hash, request_hash, outcome, created_at, expires_at) VALUES
  ({E}, 'order', printf('%064d', {E}), printf('%064d', {E}), 'unknown', '2025-03-09T12:00:00.000Z', '2025-03-10T12:00:00.000Z');
INSERT INTO idempotency_keys (establishment_id, scope, key_hash, request_hash, outcome, created_at, expires_at, customer_account_id) VALUES
  ({E}, 'web_order', printf('%064d', {E}), printf('%064d', {E}), 'unknown', '2025-03-09T12:00:00.000Z', '2025-03-10T12:00:00.000Z', {E}01);
INSERT INTO ifood_tickets (id, establishment_id, merchant_id, external_id, display_id, status, station_id, order_id, created_at, external_at, data_json) VALUES
  ({E}01, {E}, 'merchant', 'ext{E}', '1234', 'CONFIRMED', 0, {E}01, '2025-03-09T12:00:00Z', '2025-03-09T12:00:00Z', '{}');
INSERT INTO ifood_commands (ticket_id, action, next_at) VALUES ({E}01, 'confirm', '2025-03-09T12:00:00Z');
INSERT INTO ifood_order_revisions (event_id, ticket_id, changed_at) VALUES ('ev{E}', {E}01, '2025-03-09T12:00:00Z');
INSERT INTO ifood_courier_assignments (ticket_id, courier_id, assigned_by, assigned_at) VALUES ({E}01, {E}03, {E}01, '2025-03-09T12:00:00Z');
INSERT INTO ifood_negotiations (establishment_id, merchant_id, order_id, dispute_id) VALUES
  ({E}, printf('%036d', {E}), printf('%036d', {E}), printf('%036d', {E}));
INSERT INTO ifood_oauth_tokens (establishment_id, merchant_id, profile, client_hash, sealed_token) VALUES
  ({E}, printf('%036d', {E}), 'default', zeroblob(32), zeroblob(40));
INSERT INTO audit_log (establishment_id, user_id, user_name, action, target, detail, ip, created_at) VALUES
  ({E}, {E}01, 'Ana', 'login', '', '', '127.0.0.1', '2025-03-09T12:00:00.000Z');
)sql";

// Collapses runs of white space into one space.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char ch : s) {
    bool space = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : ch;
  }
  return out;
}

TEST_F(Schema, EmptyDatabaseGetsEveryFileCleanly) {
  const std::vector<std::string> names = {
      "0001_init", "0002_tables_calls", "0003_tv_token", "0004_menu", "0005_timestamps",
      "0006_sessions_last_seen", "0007_branding_buttons_sectors", "0008_call_buttons_deleted_at",
      "0009_settings_ops", "0010_audit_log", "0011_push_subscriptions", "0012_calls_client", "0013_day_start",
      "0014_tv_token_rotated", "0015_manager_role", "0016_survey", "0017_button_kinds", "0018_hours_presence_tv",
      "0019_invites_resets", "0020_survey_nonces", "0021_menu_extras", "0022_birthday_gift",
      "0023_voucher_customer_detach", "0024_archive_tables_users", "0025_free_archived_table_labels",
      "0026_call_change_sequence", "0027_secure_sessions", "0028_orders", "0029_orders_staff", "0030_bills",
      "0032_menu_data", "0033_waitlist", "0034_totp", "0035_menu_views", "0036_orders_channels", "0037_cash",
      "0038_floor", "0039_menu_app", "0040_printers", "0041_webhooks", "0042_web_orders", "0043_translations",
      "0044_correcoes_revisao", "0045_idempotency", "0046_customer_accounts", "0047_web_cart_receipts",
      "0048_kds_pizza_flow", "0049_courier_assignment", "0050_web_order_courier_history",
      "0051_web_order_courier_change_reason", "0052_web_order_courier_notices", "0053_ifood_tickets",
      "0054_ifood_processing", "0055_ifood_negotiations", "0056_ifood_revisions", "0057_ifood_couriers",
      "0058_ifood_oauth", "0059_ifood_environment",
      "0060_menu_page_versions", "0067_bill_running_subtotal", "0068_customer_account_erasure"};
  std::vector<std::string> want, paths;
  for (const auto& n : names) want.push_back("migrations/" + n + ".sql");
  std::vector<std::int64_t> versions;
  for (const Migration& m : EmbeddedMigrations()) {
    paths.push_back(m.path);
    versions.push_back(m.version);
  }
  EXPECT_EQ(paths, want);
  ASSERT_EQ(versions.size(), 61u);
  EXPECT_EQ(versions.back(), 68);

  EXPECT_EQ(MigrateUpTo(database->Writer()), versions);
  expectClean();
  EXPECT_THAT(MigrateUpTo(database->Writer()), IsEmpty());

  // Tables rebuilt along the way carry each of their indexes once: no two
  // indexes of a table share their columns (or expressions) and condition.
  EXPECT_THAT(rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'calls' ORDER BY name"),
              ElementsAre("calls_est_created", "calls_est_status", "calls_open"));
  std::map<std::string, std::vector<std::string>> byKey;
  for (const auto& r : rows("SELECT il.name, m.name, (SELECT group_concat(ifnull(c.name, '?')) "
                            "FROM pragma_index_info(il.name) c), (SELECT sql FROM sqlite_master WHERE name = il.name) "
                            "FROM sqlite_master m, pragma_index_list(m.name) il WHERE m.type = 'table'")) {
    std::vector<std::string> f;
    for (std::size_t from = 0;;) {
      auto bar = r.find('|', from);
      f.push_back(r.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    ASSERT_GE(f.size(), 4u) << r;
    std::string sql = squeeze(f[3]);  // "-" for the index of a UNIQUE or PRIMARY KEY constraint
    std::string key = f[1] + "(" + f[2] + ")";
    if (f[2].find('?') != std::string::npos) key += sql.substr(sql.find(" ON "));
    else if (auto where = sql.find(" WHERE "); where != std::string::npos) key += sql.substr(where);
    byKey[key].push_back(f[0]);
  }
  for (const auto& [key, indexes] : byKey) EXPECT_EQ(indexes.size(), 1u) << key << ": " << indexes.front();
}

// The seeding triggers give a new establishment its opening hours, menu tags,
// kitchen station, survey and prizes, and its menu and survey buttons. The
// waiter and bill buttons are inserted by the code that creates the
// establishment, not by a trigger.
TEST_F(Schema, NewEstablishmentIsSeeded) {
  MigrateUpTo(database->Writer());
  exec("INSERT INTO establishments (id, name, slug) VALUES (5, 'Bar', 'bar')");

  EXPECT_THAT(rows("SELECT weekday, opens, closes, closed FROM opening_hours WHERE establishment_id = 5 ORDER BY 1"),
              ElementsAre("0|00:00|23:59|0", "1|00:00|23:59|0", "2|00:00|23:59|0", "3|00:00|23:59|0",
                          "4|00:00|23:59|0", "5|00:00|23:59|0", "6|00:00|23:59|0"));
  EXPECT_THAT(rows("SELECT name, color, position FROM menu_tags WHERE establishment_id = 5 ORDER BY position"),
              ElementsAre("Vegano|green|0", "Sem glúten|teal|1", "Mais pedido|orange|2", "Novo|blue|3"));
  EXPECT_THAT(rows("SELECT name, active, pizza_flow, deleted_at FROM production_stations WHERE establishment_id = 5"),
              ElementsAre("Cozinha|1|0|-"));
  EXPECT_THAT(rows("SELECT survey_enabled, game_mode, participation_rule, reeval_hours, birthday_prize_id "
                   "FROM survey_settings WHERE establishment_id = 5"),
              ElementsAre("0|random|per_phone_24h|24|-"));
  EXPECT_THAT(rows("SELECT position, kind, text, options, active FROM survey_questions WHERE establishment_id = 5 "
                   "ORDER BY position"),
              ElementsAre("0|emoji5|Como você se sentiu acolhido pela equipe?|-|1",
                          "1|emoji5|Como estavam o sabor e a apresentação?|-|1",
                          "2|emoji5|O tempo de espera foi adequado?|-|1",
                          "3|nps|De 0 a 10, quanto indicaria nossa casa?|-|1",
                          "4|tags|O que marcou sua visita?|[\"Acolhimento\",\"Temperos\",\"Ambiente agradável\","
                          "\"Agilidade\",\"Boa companhia\",\"Custo-benefício\"]|1"));
  EXPECT_THAT(rows("SELECT position, name, description, weight, daily_limit, active FROM prizes "
                   "WHERE establishment_id = 5 ORDER BY position"),
              ElementsAre("0|Café de cortesia|Uma pausa para saborear|40|-|0",
                          "1|Doce da casa|Uma pequena sobremesa|30|-|0",
                          "2|Bebida especial|Consulte as opções com a equipe|20|-|0",
                          "3|Surpresa do chef|Um mimo preparado pela casa|10|-|0"));
  EXPECT_THAT(rows("SELECT kind, label, subtitle, icon, sort_order, active, url FROM call_buttons "
                   "WHERE establishment_id = 5 ORDER BY sort_order"),
              ElementsAre("menu|Ver cardápio|Explore os sabores da casa|book|2|1|",
                          "survey|Avalie e ganhe|Sua opinião ajuda a melhorar|gift|3|0|"));
  EXPECT_THAT(rows("SELECT tv_token_rotated_at, presence_mode, day_start_hour, auto_close_minutes, late_minutes, "
                   "critical_minutes, history_months, cover_preset, logo_preset, waitlist_paused "
                   "FROM establishments WHERE id = 5"),
              ElementsAre("|basic|0|120|3|6|24|||0"));
}

// Each step runs `sql`, then `query` must give `want`: a row's change_seq
// and its establishment's sequence value, "change_seq/value".
struct Step {
  const char* sql;
  const char* query;
  const char* want;
};

TEST_F(Schema, ChangeSequencesAdvanceOnTrackedChanges) {
  MigrateUpTo(database->Writer());
  exec("INSERT INTO establishments (id, name, slug) VALUES (1, 'Bar', 'bar');"
       "INSERT INTO users (id, establishment_id, name, email, password_hash, role) VALUES (1, 1, 'Ana', 'a@x', 'h', 'admin');"
       "INSERT INTO tables (id, establishment_id, label, public_token) VALUES (1, 1, 'M1', 't1'), (2, 1, 'M2', 't2');");
  const char* call = "SELECT group_concat(change_seq, ',') || '/' || (SELECT value FROM call_sequences) "
                     "FROM (SELECT change_seq FROM calls ORDER BY change_seq)";
  const char* order = "SELECT ifnull((SELECT change_seq FROM orders WHERE id = 1), '-') || '/' || "
                      "(SELECT value FROM order_sequences)";
  const char* bill = "SELECT ifnull((SELECT change_seq FROM bills WHERE id = 1), '-') || '/' || "
                     "(SELECT value FROM bill_sequences)";
  const char* entry = "SELECT ifnull((SELECT change_seq FROM waitlist_entries WHERE id = 1), '-') || '/' || "
                      "(SELECT value FROM waitlist_sequences)";
  const Step steps[] = {
      // Calls: every insert and every update naming a tracked column, one
      // number per row; client_lang alone is not a change.
      {"INSERT INTO calls (id, establishment_id, table_id, type, created_at) VALUES (1, 1, 1, 'waiter', 'x')", call, "1/1"},
      {"INSERT INTO calls (id, establishment_id, table_id, type, created_at) VALUES (2, 1, 2, 'bill', 'x')", call, "1,2/2"},
      {"UPDATE calls SET status = 'acknowledged', acknowledged_by = 1 WHERE id = 1", call, "2,3/3"},
      {"UPDATE calls SET client_lang = 'en'", call, "2,3/3"},
      {"UPDATE calls SET tv_actor = tv_actor", call, "4,5/5"},
      {"DELETE FROM calls WHERE id = 2", call, "4/6"},
      // Orders: lines touch their order; bill_id, client_lang, split_from
      // and customer_account_id alone are not changes.
      {"INSERT INTO orders (id, establishment_id, table_id) VALUES (1, 1, 1)", order, "1/1"},
      {"UPDATE orders SET priority = 1", order, "2/2"},
      {"INSERT INTO order_items (id, order_id, establishment_id, name, unit_price_cents, quantity) "
       "VALUES (1, 1, 1, 'Suco', 800, 1)", order, "2/2"},
      {"UPDATE order_items SET note = 'sem gelo'", order, "3/3"},
      {"UPDATE orders SET client_lang = 'es', split_from = 1", order, "3/3"},
      // Bills: a payment is a change of its bill; the authorship columns
      // are not tracked.
      {"INSERT INTO bills (id, establishment_id, table_id) VALUES (1, 1, 1)", bill, "1/1"},
      {"UPDATE orders SET bill_id = 1", order, "3/3"},
      {"INSERT INTO bill_payments (id, bill_id, establishment_id, method, amount_cents) VALUES (1, 1, 1, 'pix', 500)",
       bill, "2/2"},
      {"UPDATE bills SET discount_by = 1, opened_by = 1", bill, "2/2"},
      {"UPDATE bill_payments SET voided_at = 'x', void_reason = 'erro'", bill, "3/3"},
      {"DELETE FROM bill_payments", bill, "4/4"},
      {"UPDATE bills SET people = 2", bill, "5/5"},
      {"DELETE FROM orders", order, "-/4"},
      // Waitlist entries: ahead_at_join is not a tracked column.
      {"INSERT INTO waitlist_entries (id, establishment_id, service_date, number, party_size) "
       "VALUES (1, 1, '2025-03-09', 1, 2)", entry, "1/1"},
      {"UPDATE waitlist_entries SET status = 'called', called_by = 1, call_count = 1", entry, "2/2"},
      {"UPDATE waitlist_entries SET ahead_at_join = 3", entry, "2/2"},
      {"DELETE FROM waitlist_entries", entry, "-/3"},
  };
  for (const Step& s : steps) {
    exec(s.sql);
    EXPECT_EQ(text(s.query), s.want) << s.sql;
  }
}

// Deleting an establishment deletes every row that belongs to it, through
// the cascades and the triggers, and nothing of another establishment.
TEST_F(Schema, DeletingAnEstablishmentRemovesAllOfItsRows) {
  MigrateUpTo(database->Writer());
  const std::string tables = "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name";
  auto counts = [&] {
    std::vector<std::string> out;
    for (const auto& t : rows(tables)) {
      if (t == "audit_log" || t == "schema_migrations") continue;  // entries outlive the establishment
      out.push_back(t + " " + std::to_string(scalar("SELECT COUNT(*) FROM \"" + t + "\"")));
    }
    return out;
  };

  // The reference: establishment 2 alone.
  exec(forEstablishment(kEstablishmentRows, 2));
  const auto alone = counts();
  for (const auto& c : alone) {
    // Tables with no rows of an establishment (or, for the single binding of
    // the marketplace, only establishment 1's below).
    if (c.starts_with("ifood_e") || c.starts_with("ifood_order_environment") || c.starts_with("client_presence"))
      continue;
    EXPECT_FALSE(c.ends_with(" 0")) << "the fixture leaves empty: " << c;
  }

  exec(forEstablishment(kEstablishmentRows, 1) +
       "INSERT INTO ifood_environment (singleton, establishment_id, merchant_id, environment) "
       "VALUES (1, 1, printf('%036d', 1), 'producao');");
  ASSERT_EQ(scalar("PRAGMA recursive_triggers"), 1);
  exec("DELETE FROM establishments WHERE id = 1");
  EXPECT_EQ(counts(), alone);
  expectClean();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE establishment_id = 1"), 1);
}

// A database made by older versions keeps its rows through the rebuilds of
// users (15, 49), call_buttons (17) and vouchers (22, 23), and its
// establishment receives what later versions seed.
TEST_F(Schema, OlderDatabaseKeepsItsRows) {
  MigrateUpTo(database->Writer(), 14);
  exec("INSERT INTO establishments (id, name, slug) VALUES (1, 'Bar', 'bar');"
       "INSERT INTO users (id, establishment_id, name, email, password_hash, role, created_at, pin_hash) VALUES "
       "(1, 1, 'Ana', 'ana@x.com', 'h1', 'admin', '2025-01-01T00:00:00.000Z', NULL), "
       "(2, 1, 'Beto', 'beto@x.com', 'h2', 'waiter', '2025-01-02T00:00:00.000Z', 'pin');"
       "INSERT INTO sectors (id, establishment_id, name) VALUES (1, 1, 'Varanda');"
       "INSERT INTO tables (id, establishment_id, label, public_token, sector_id) VALUES (1, 1, 'M1', 't1', 1), "
       "(2, 1, 'M2', 't2', NULL);"
       "INSERT INTO call_buttons (id, establishment_id, kind, label, icon, sort_order) VALUES "
       "(1, 1, 'waiter', 'Chamar garçom', 'bell', 0), (2, 1, 'bill', 'Pedir a conta', 'credit-card', 1), "
       "(3, 1, 'custom', 'Gelo', 'cup', 2);"
       // Two open calls of one table with different buttons, and a closed one.
       "INSERT INTO calls (id, establishment_id, table_id, type, created_at, button_id, button_label) VALUES "
       "(1, 1, 1, 'waiter', '2025-03-09T12:00:00.000Z', 1, 'Chamar garçom'), "
       "(2, 1, 1, 'waiter', '2025-03-09T12:01:00.000Z', 3, 'Gelo');"
       "INSERT INTO calls (id, establishment_id, table_id, type, status, created_at, completed_at, completed_by, "
       "button_id, button_label, close_reason) VALUES "
       "(3, 1, 2, 'bill', 'done', '2025-03-09T11:00:00.000Z', '2025-03-09T11:05:00.000Z', 2, 2, 'Pedir a conta', NULL);"
       "INSERT INTO menu_categories (id, establishment_id, name) VALUES (1, 1, 'Pratos');"
       "INSERT INTO menu_items (id, establishment_id, category_id, name, price_cents) VALUES (1, 1, 1, 'Feijoada', 5000);");
  MigrateUpTo(database->Writer(), 21);
  exec("INSERT INTO customers (id, establishment_id, phone, consent_at, last_seen_at) VALUES "
       "(1, 1, '11999990000', '2025-03-09T12:00:00.000Z', '2025-03-09T12:00:00.000Z');"
       "INSERT INTO survey_responses (id, establishment_id, table_id, customer_id, client_id, created_at) VALUES "
       "(1, 1, 1, 1, 'c', '2025-03-09T12:00:00.000Z');"
       "INSERT INTO vouchers (id, establishment_id, response_id, prize_id, code, created_at, expires_at, redeemed_by) "
       "SELECT 1, 1, 1, id, 'RES-123456', '2025-03-09T12:00:00.000Z', '2025-04-09T12:00:00.000Z', 2 "
       "FROM prizes WHERE position = 0;"
       "INSERT INTO menu_item_tags (item_id, tag_id) SELECT 1, id FROM menu_tags WHERE name = 'Novo';");

  auto users = "SELECT id, role, email, pin_hash, created_at FROM users ORDER BY id";
  const auto usersBefore = rows(users);
  MigrateUpTo(database->Writer());
  expectClean();

  EXPECT_EQ(rows(users), usersBefore);
  EXPECT_THAT(rows("SELECT id, kind, label, url, deleted_at FROM call_buttons ORDER BY id"),
              ElementsAre("1|waiter|Chamar garçom||-", "2|bill|Pedir a conta||-", "3|custom|Gelo||-",
                          "4|menu|Ver cardápio||-", "5|survey|Avalie e ganhe||-"));
  // Calls keep their buttons; their change number is their id.
  EXPECT_THAT(rows("SELECT id, status, button_id, button_label, change_seq, client_id FROM calls ORDER BY id"),
              ElementsAre("1|pending|1|Chamar garçom|1|-", "2|pending|3|Gelo|2|-", "3|done|2|Pedir a conta|3|-"));
  EXPECT_EQ(scalar("SELECT value FROM call_sequences WHERE establishment_id = 1"), 3);
  EXPECT_THAT(rows("SELECT id, kind, customer_id, birthday_year, redeemed_by, code FROM vouchers"),
              ElementsAre("1|draw|-|-|2|RES-123456"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM menu_item_tags"), 1);
  EXPECT_THAT(rows("SELECT c.station_id = s.id FROM menu_categories c, production_stations s"), ElementsAre("1"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM opening_hours WHERE establishment_id = 1"), 7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM survey_questions WHERE establishment_id = 1"), 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM menu_tags WHERE establishment_id = 1"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables WHERE deleted_at IS NULL AND kind = 'table'"), 2);

  // The rebuilt users table is the one others point at, with its index and
  // its trigger, and it admits couriers.
  EXPECT_THAT(rows("SELECT type || ' ' || name FROM sqlite_master WHERE tbl_name = 'users' AND sql IS NOT NULL "
                   "ORDER BY 1"),
              ElementsAre("index users_establishment", "table users", "trigger users_archive_totp"));
  exec("INSERT INTO users (id, establishment_id, name, email, password_hash, role) VALUES (3, 1, 'Caio', 'c@x', 'h', 'courier');"
       "INSERT INTO user_totp (user_id, establishment_id, secret_enc, enabled_at) VALUES (1, 1, 's', 'x');"
       "INSERT INTO login_challenges (token_hash, user_id, created_at, expires_at) VALUES ('l', 1, 'x', 'y');"
       "UPDATE users SET deleted_at = '2025-03-10T00:00:00.000Z' WHERE id = 1;");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_totp") + scalar("SELECT COUNT(*) FROM login_challenges"), 0);
  exec("DELETE FROM users WHERE id = 2");
  EXPECT_THAT(rows("SELECT completed_by, change_seq FROM calls WHERE id = 3"), ElementsAre("-|4"));
  EXPECT_THAT(rows("SELECT redeemed_by FROM vouchers"), ElementsAre("-"));
}

// Version 68 rebuilds customer_accounts so that an erased account's id is
// never given again: the accounts keep their rows and ids, their sessions
// and the orders placed under them keep their links (which still go with an
// account erased later), and new ids start above every account present and
// every one an administrator erased before, as the erasure's audit entry
// names it.
TEST_F(Schema, CustomerAccountIdsAreNotGivenAgainAfterTheirErasure) {
  MigrateUpTo(database->Writer(), 67);
  exec("INSERT INTO establishments (id, name, slug) VALUES (1, 'Casa', 'casa');"
       "INSERT INTO tables (id, establishment_id, label, public_token) VALUES (1, 1, 'Mesa 1', 't1');"
       "INSERT INTO customer_accounts (id, establishment_id, name, phone, password_hash, created_at) VALUES "
       "(101, 1, 'Dora', '11988880001', 'h', '2025-03-09T12:00:00.000Z'), "
       "(150, 1, 'Eva', '11977776666', 'h', '2025-03-09T12:00:00.000Z');"
       "INSERT INTO customer_account_sessions (token_hash, establishment_id, customer_account_id, expires_at) VALUES "
       "(printf('%064d', 1), 1, 101, '2099-01-01T00:00:00.000Z');"
       "INSERT INTO orders (id, establishment_id, table_id, customer_account_id) VALUES (1, 1, 1, 101);"
       // The newest account, erased before this version, with its audit entry.
       "DELETE FROM customer_accounts WHERE id = 150;"
       "INSERT INTO audit_log (establishment_id, user_id, user_name, action, target, detail, ip, created_at) VALUES "
       "(1, NULL, 'Ana', 'customer.account.delete', '0150', '', '', '2025-03-09T12:00:00.000Z'), "
       "(1, NULL, 'Ana', 'order.cancel', '900', '', '', '2025-03-09T12:00:00.000Z');");
  const std::string accounts = "SELECT id, establishment_id, name, phone, password_hash, created_at FROM customer_accounts";
  const auto before = rows(accounts);
  MigrateUpTo(database->Writer());
  expectClean();
  EXPECT_EQ(rows(accounts), before);
  EXPECT_THAT(rows("SELECT customer_account_id FROM customer_account_sessions"), ElementsAre("101"));
  EXPECT_THAT(rows("SELECT customer_account_id FROM orders"), ElementsAre("101"));

  const auto newAccount = [&](const std::string& phone) {
    exec("INSERT INTO customer_accounts (establishment_id, name, phone, password_hash, created_at) VALUES "
         "(1, 'Lia', '" + phone + "', 'h', '2025-03-10T12:00:00.000Z')");
    return scalar("SELECT MAX(id) FROM customer_accounts");
  };
  EXPECT_EQ(newAccount("11933332222"), 151);
  exec("DELETE FROM customer_accounts WHERE id = 151");
  EXPECT_EQ(newAccount("11933332222"), 152);

  // Erasing an account takes its sessions and its kept answers, and
  // unlinks its orders.
  exec("INSERT INTO idempotency_keys (establishment_id, scope, key_hash, request_hash, outcome, created_at, "
       "expires_at, customer_account_id) VALUES "
       "(1, 'table_order', printf('%064d', 1), printf('%064d', 1), 'unknown', 'a', 'b', 101), "
       "(1, 'table_order', printf('%064d', 2), printf('%064d', 1), 'unknown', 'a', 'b', 152), "
       "(1, 'table_order', printf('%064d', 3), printf('%064d', 1), 'unknown', 'a', 'b', NULL);"
       "DELETE FROM customer_accounts WHERE id = 101;");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer_account_sessions"), 0);
  EXPECT_THAT(rows("SELECT customer_account_id FROM idempotency_keys ORDER BY key_hash"), ElementsAre("152", "-"));
  EXPECT_THAT(rows("SELECT customer_account_id FROM orders"), ElementsAre("-"));
  expectClean();
}

}  // namespace
}  // namespace corvanel::db
