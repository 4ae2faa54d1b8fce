// Establishments, users and the audit insert.

#include <gtest/gtest.h>

#include "sqlitestore/test_db.h"
#include "env/system.h"

namespace corvanel::store::sqlite {
namespace {

using EstablishmentsTest = StoreTest;

// Gives just a name and a slug, so the other expected values are what a new row reads back as:
// "{}" for the settings, empty branding, no tokens and no rotation time.
TEST_F(EstablishmentsTest, CreateGivesTheNewEstablishmentWithItsButtons) {
  store::Establishment e = store.establishments.CreateEstablishment("Bar do Zé", "bar-do-ze");
  EXPECT_GT(e.ID, 0);
  EXPECT_EQ(e.Name, "Bar do Zé");
  EXPECT_EQ(e.Slug, "bar-do-ze");
  EXPECT_EQ(e.SettingsJSON, "{}");
  EXPECT_EQ(e.Branding, store::Branding{});
  EXPECT_FALSE(e.TVToken.has_value());
  EXPECT_FALSE(e.KDSToken.has_value());
  EXPECT_EQ(e.TVTokenRotatedAt, Time{});
  EXPECT_GT(e.CreatedAt, Time{});

  // Both lookups must agree with the value CreateEstablishment returned, in all compared fields.
  EXPECT_EQ(store.establishments.Establishment(e.ID), e);
  EXPECT_EQ(store.establishments.EstablishmentBySlug("bar-do-ze"), e);

  // Joins the button rows into one text, fields split by | and rows by ;, so a single comparison
  // checks content, order and number. The inner query sorts before group_concat reads the rows.
  EXPECT_EQ(text("SELECT group_concat(kind || '|' || label || '|' || subtitle || '|' || icon || '|' || sort_order, "
                 "';') FROM (SELECT * FROM call_buttons WHERE establishment_id = " +
                 std::to_string(e.ID) + " ORDER BY sort_order)"),
            "waiter|Chamar garçom|Um atendente vem até você|bell|0;bill|Pedir a conta|Pagamento na mesa|credit-card|1;"
            // The schema's trigger adds the menu and survey buttons.
            "menu|Ver cardápio|Explore os sabores da casa|book|2;survey|Avalie e ganhe|Sua opinião ajuda a melhorar|gift|3");
}

// The second create fails on the slug. One establishment and four buttons remain, all from the
// first: two inserted by CreateEstablishment and two by the trigger.
TEST_F(EstablishmentsTest, TakenSlugIsDuplicateAndLeavesNothing) {
  store.establishments.CreateEstablishment("A", "casa");
  EXPECT_THROW(store.establishments.CreateEstablishment("B", "casa"), Duplicate);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM establishments"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM call_buttons"), 4);
}

TEST_F(EstablishmentsTest, ReadsOptionalColumns) {
  const auto id = store.establishments.CreateEstablishment("A", "a").ID;
  // Needs no WHERE, as the test has created a single establishment.
  exec("UPDATE establishments SET tv_token = 'tv', kds_token = 'kds', brand_color = '#112233', "
       "logo_path = 'l.png', cover_path = 'c.png', welcome_title = 'Oi', welcome_subtitle = 'Bem-vindo', "
       "cover_preset = 'mar', logo_preset = 'selo', tv_token_rotated_at = '2025-01-02T03:04:05.678Z'");
  store::Establishment e = store.establishments.Establishment(id);
  EXPECT_EQ(e.TVToken, "tv");
  EXPECT_EQ(e.KDSToken, "kds");
  EXPECT_EQ(e.Branding, (store::Branding{"#112233", "l.png", "c.png", "Oi", "Bem-vindo", "mar", "selo"}));
  // The milliseconds survive the trip from text to Time and back.
  EXPECT_EQ(stamp(e.TVTokenRotatedAt), "2025-01-02T03:04:05.678Z");
}

TEST_F(EstablishmentsTest, MissingAndUnreadable) {
  try {
    store.establishments.Establishment(404);
    // Reached when nothing was thrown; without it a missing exception would pass the test.
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "find establishment: no rows in result set");
  }
  EXPECT_THROW(store.establishments.EstablishmentBySlug("nada"), NotFound);
  EXPECT_THROW(store.establishments.EstablishmentBySlug("A"), NotFound);  // the slug is compared exactly

  const auto id = store.establishments.CreateEstablishment("A", "a").ID;
  // The row is still found, so the failure comes from parsing the time and carries that step's
  // name.
  exec("UPDATE establishments SET created_at = 'ontem'");
  try {
    store.establishments.Establishment(id);
    FAIL();
  } catch (const std::runtime_error& e) {
    // Just the prefix is compared, because the rest is the parser's own text.
    EXPECT_TRUE(std::string_view(e.what()).starts_with("parse establishment creation time: ")) << e.what();
  }
}

class UsersTest : public StoreTest {
 protected:
  // Creates a user in the establishment that est holds at the time of the call, and returns it
  // with the ID that CreateUser filled in. A test can set est anew to create users elsewhere.
  store::User newUser(std::string email, std::string role = "waiter", bool active = true) {
    store::User u;
    u.EstablishmentID = est;
    u.Name = "Ana";
    u.Email = std::move(email);
    u.PasswordHash = "$2b$12$hash";
    u.Role = std::move(role);
    u.Active = active;
    store.users.CreateUser(u);
    return u;
  }
  // Initialised with the fixture, after the StoreTest base, so each test starts with one
  // establishment of its own.
  std::int64_t est = store.establishments.CreateEstablishment("Bar", "bar").ID;
};

TEST_F(UsersTest, CreateThenFind) {
  // Mixed case and inactive on purpose: the email must be stored as written and still be found
  // under other case, and neither lookup may hide an inactive user.
  store::User u = newUser("Ana@Example.com", "manager", false);
  EXPECT_GT(u.ID, 0);

  store::User got = store.users.User(est, u.ID);  // inactive users are returned
  EXPECT_EQ(got.ID, u.ID);
  EXPECT_EQ(got.EstablishmentID, est);
  EXPECT_EQ(got.Name, "Ana");
  EXPECT_EQ(got.Email, "Ana@Example.com");
  EXPECT_EQ(got.PasswordHash, "$2b$12$hash");
  EXPECT_EQ(got.Role, "manager");
  EXPECT_FALSE(got.Active);
  EXPECT_FALSE(got.PINHash.has_value());
  EXPECT_GT(got.CreatedAt, Time{});

  EXPECT_EQ(store.users.UserByEmail("ana@example.COM"), got);
}

// The second user differs in letter case, belongs to another establishment and meets an archived
// row, and the email still counts as taken.
TEST_F(UsersTest, EmailIsUniqueAcrossCaseEstablishmentsAndArchive) {
  newUser("ana@example.com");
  exec("UPDATE users SET deleted_at = '2025-01-01T00:00:00.000Z'");
  // Redirects newUser to the second establishment.
  est = store.establishments.CreateEstablishment("Outro", "outro").ID;
  try {
    newUser("ANA@example.com");
    FAIL();
  } catch (const Duplicate& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("create user: duplicate: ")) << e.what();
  }
  // The archived user is still a row, so a count of one shows that the second insert left nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(UsersTest, ArchivedOrElsewhereIsNotFound) {
  store::User u = newUser("ana@example.com");
  const auto other = store.establishments.CreateEstablishment("Outro", "outro").ID;
  // The id exists, but a lookup must also match the establishment.
  EXPECT_THROW(store.users.User(other, u.ID), NotFound);

  // Setting deleted_at archives the user, which hides it from the lookups by id and by email
  // alike.
  exec("UPDATE users SET deleted_at = '2025-01-01T00:00:00.000Z'");
  try {
    store.users.User(est, u.ID);
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "find user: no rows in result set");
  }
  EXPECT_THROW(store.users.UserByEmail("ana@example.com"), NotFound);
}

TEST_F(StoreTest, InsertAuditStoresTheEntry) {
  // Four decimals in the seconds: .1239 is expected back as .123, so the time is cut to
  // milliseconds and not rounded to .124.
  audit::Entry withUser{0, 3, 9, "Ana", "staff.update", "/admin/equipe/9", "", "10.0.0.1",
                        parseTime("2025-03-09T18:05:07.1239Z")};
  // Has no user, which must be stored as NULL and not as 0.
  audit::Entry bySystem{0, 0, std::nullopt, "", "login_failed", "", "Limite de tentativas por IP.", "10.0.0.2",
                        parseTime("2025-03-09T18:05:08Z")};
  store.audit.InsertAudit(withUser);
  // Goes through the Logger instead of straight to the store. The entry's own time is kept,
  // although the Logger is given a clock.
  audit::Logger(store.audit, env::SystemNow).Record(bySystem);

  // IFNULL is needed because joining a NULL with || makes the whole row NULL, and group_concat
  // skips such rows.
  EXPECT_EQ(text("SELECT group_concat(row, ';') FROM (SELECT establishment_id || '|' || IFNULL(user_id, 'null') || "
                 "'|' || user_name || '|' || action || '|' || target || '|' || detail || '|' || ip || '|' || "
                 "created_at AS row FROM audit_log ORDER BY id)"),
            "3|9|Ana|staff.update|/admin/equipe/9||10.0.0.1|2025-03-09T18:05:07.123Z;"
            "0|null||login_failed||Limite de tentativas por IP.|10.0.0.2|2025-03-09T18:05:08.000Z");
}

TEST_F(StoreTest, CheckHealth) { EXPECT_NO_THROW(store.health.CheckHealth()); }

}  // namespace
}  // namespace corvanel::store::sqlite
