// Production stations and the kitchen-display link on a real database: the
// seeded station, ordering, names freed by archiving, category bindings,
// tenant isolation, and the link's rotation ending its device sessions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/test_db.h"
#include "store/stations.h"

namespace corvanel::store::sqlite {
namespace {

// Exercises stations and the kitchen link through the store, with plain SQL where a test must see
// columns or rows the store hides. SetUp makes two establishments, est for the normal path and
// other for the foreign side of the isolation checks. The helpers create stations and categories,
// and read back names in list order and a category's binding. Time moves only when a test advances
// clock, which lets exact timestamps be compared.
class StationsTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  }
  // Returns the object as CreateStation filled it, with its ID and times, ready to compare with a
  // later read.
  store::Station create(std::int64_t establishmentID, std::string name, std::int64_t order = 0, bool active = true) {
    store::Station s{.Name = std::move(name), .SortOrder = order, .Active = active};
    store.stations.CreateStation(establishmentID, s);
    return s;
  }
  // Keeps the order of Stations, so comparing the result checks the sorting as well as the
  // content.
  std::vector<std::string> names(std::int64_t establishmentID) {
    std::vector<std::string> out;
    for (const auto& s : store.stations.Stations(establishmentID)) out.push_back(s.Name);
    return out;
  }
  std::int64_t category(std::int64_t establishmentID, const std::string& name) {
    exec("INSERT INTO menu_categories (establishment_id, name) VALUES (" + std::to_string(establishmentID) + ", '" +
         name + "')");
    // The row just inserted has the highest id, as the tests delete no categories.
    return scalar("SELECT MAX(id) FROM menu_categories");
  }
  // Turns an unbound category's NULL into 0, which is no station's ID.
  std::int64_t boundStation(std::int64_t categoryID) {
    return scalar("SELECT COALESCE(station_id, 0) FROM menu_categories WHERE id = " + std::to_string(categoryID));
  }
  std::int64_t est = 0, other = 0;
};

TEST_F(StationsTest, NewEstablishmentHasOneActiveCozinha) {
  // The test has created nothing itself; the station came with the establishment.
  std::vector<store::Station> all = store.stations.Stations(est);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "Cozinha");
  EXPECT_TRUE(all[0].Active);
  EXPECT_FALSE(all[0].PizzaFlow);
  EXPECT_EQ(all[0].EstablishmentID, est);
  // Compares whole records, so the list and the single lookup must agree in every compared field.
  EXPECT_EQ(store.stations.Station(est, all[0].ID), all[0]);
}

TEST_F(StationsTest, CreateUpdateAndOrder) {
  store::Station bar = create(est, "Bar", 0, false);
  EXPECT_GT(bar.ID, 0);
  EXPECT_EQ(bar.CreatedAt, clock);
  store::Station grill = create(est, "Grelha", 2);
  // By sort order, then id; inactive stations stay listed.
  EXPECT_EQ(names(est), (std::vector<std::string>{"Cozinha", "Bar", "Grelha"}));
  // The object filled in at creation must equal the stored row, times included.
  EXPECT_EQ(store.stations.Station(est, bar.ID), bar);

  // Moves the time on so that UpdatedAt can be told from CreatedAt after the edit.
  clock += std::chrono::minutes(5);
  grill.Name = "Chapa";
  grill.SortOrder = 0;
  grill.PizzaFlow = true;
  store.stations.UpdateStation(est, grill);
  store::Station got = store.stations.Station(est, grill.ID);
  EXPECT_EQ(got.Name, "Chapa");
  EXPECT_TRUE(got.PizzaFlow);
  EXPECT_EQ(got.UpdatedAt, clock);
  EXPECT_EQ(got.CreatedAt, grill.CreatedAt);
  // Chapa now shares sort order 0 with Bar and still comes after it because its id is higher.
  EXPECT_EQ(names(est), (std::vector<std::string>{"Cozinha", "Bar", "Chapa"}));

  // Names are unique per establishment, for new and renamed stations alike.
  store::Station clash{.Name = "Bar"};
  try {
    store.stations.CreateStation(est, clash);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const Duplicate& e) {
    // rfind with position 0 tests for a prefix, which leaves the rest of the database's message
    // open.
    EXPECT_EQ(std::string(e.what()).rfind("create station: duplicate: ", 0), 0u) << e.what();
  }
  got.Name = "Bar";
  EXPECT_THROW(store.stations.UpdateStation(est, got), Duplicate);
  // Only the local copy carries the clashing name; the stored row keeps its own.
  EXPECT_EQ(store.stations.Station(est, grill.ID).Name, "Chapa");
  // The same name in another establishment must pass, so an exception here would fail the test.
  create(other, "Bar");
}

// Needs no database, hence the plain TEST without the fixture.
TEST(StationRules, FormRefusals) {
  struct Case {
    std::string name;
    std::int64_t order;
    std::optional<std::string_view> refusal;
  };
  const std::string eighty(80, 'a');
  std::string accented;
  // Each é takes two bytes in UTF-8, so this is 80 characters in 160 bytes. It is accepted, and
  // one more is refused, which shows that the limit counts characters, not bytes.
  for (int i = 0; i < 80; ++i) accented += "é";
  for (const Case& c : std::vector<Case>{
           {"Bar", 0, std::nullopt},
           {eighty, 5, std::nullopt},
           {accented, 0, std::nullopt},
           {"", 0, "Informe um nome de 1 a 80 caracteres."},
           {eighty + "a", 0, "Informe um nome de 1 a 80 caracteres."},
           {accented + "é", 0, "Informe um nome de 1 a 80 caracteres."},
           {"Bar", -1, "Ordem inválida."},
           {"", -1, "Informe um nome de 1 a 80 caracteres."},
       }) {
    // The last case breaks both rules, and the name's message is the one returned.
    EXPECT_EQ(StationRefusal(store::Station{.Name = c.name, .SortOrder = c.order}), c.refusal) << c.name;
  }
  EXPECT_EQ(StationNameTaken, "Já existe uma estação com esse nome.");
}

TEST_F(StationsTest, ArchiveFreesTheName) {
  store::Station bar = create(est, "Bar");
  std::int64_t cat = category(est, "Bebidas");
  // Bound before archiving, so the test can see what happens to a binding whose station goes.
  store.stations.SetCategoryStation(est, cat, bar.ID);

  // Sets the archiving time apart from the creation time, so deleted_at cannot match by chance.
  clock += std::chrono::minutes(1);
  store.stations.DeleteStation(est, bar.ID);
  EXPECT_EQ(text("SELECT name FROM production_stations WHERE id = " + std::to_string(bar.ID)),
            "Bar · excluída #" + std::to_string(bar.ID));
  EXPECT_EQ(scalar("SELECT active FROM production_stations WHERE id = " + std::to_string(bar.ID)), 0);
  EXPECT_EQ(text("SELECT deleted_at FROM production_stations WHERE id = " + std::to_string(bar.ID)), stamp(clock));
  EXPECT_EQ(boundStation(cat), bar.ID);  // bindings stay as they are
  EXPECT_EQ(names(est), (std::vector<std::string>{"Cozinha"}));

  store::Station again = create(est, "Bar");
  // The new Bar is a row of its own; the archived one is not brought back.
  EXPECT_NE(again.ID, bar.ID);

  // The archived station is gone from every lookup and edit.
  try {
    store.stations.Station(est, bar.ID);
    ADD_FAILURE() << "archived station found";
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "find station: no rows in result set");
  }
  // bar still carries the archived row's ID, so these calls aim at that row and not at the new
  // Bar.
  EXPECT_THROW(store.stations.UpdateStation(est, bar), NotFound);
  EXPECT_THROW(store.stations.DeleteStation(est, bar.ID), NotFound);
  EXPECT_THROW(store.stations.SetCategoryStation(est, cat, bar.ID), NotFound);
}

TEST_F(StationsTest, CategoryBinding) {
  store::Station bar = create(est, "Bar");
  store::Station off = create(est, "Forno", 0, false);
  // Active and unarchived, so its establishment is the only thing that rules it out.
  store::Station foreign = create(other, "Bar");
  std::int64_t cat = category(est, "Bebidas");
  std::int64_t theirs = category(other, "Bebidas");

  store.stations.SetCategoryStation(est, cat, bar.ID);
  EXPECT_EQ(boundStation(cat), bar.ID);
  // An inactive station, another establishment's station or category, and a
  // missing category are all not found, and the binding stays.
  EXPECT_THROW(store.stations.SetCategoryStation(est, cat, off.ID), NotFound);
  EXPECT_THROW(store.stations.SetCategoryStation(est, cat, foreign.ID), NotFound);
  EXPECT_THROW(store.stations.SetCategoryStation(est, theirs, bar.ID), NotFound);
  // Without a station the station condition does not apply, so the missing category is the sole
  // cause.
  EXPECT_THROW(store.stations.SetCategoryStation(est, 9999, std::nullopt), NotFound);
  EXPECT_EQ(boundStation(cat), bar.ID);
  // The refused call with est's own station left the other establishment's category unbound.
  EXPECT_EQ(boundStation(theirs), 0);

  store.stations.SetCategoryStation(est, cat, std::nullopt);
  EXPECT_EQ(boundStation(cat), 0);
}

TEST_F(StationsTest, TenantIsolation) {
  store::Station mine = create(est, "Bar");
  EXPECT_THROW(store.stations.Station(other, mine.ID), NotFound);
  // The copy still says it belongs to est, yet the establishment passed to the call decides, so
  // the update finds nothing.
  store::Station edit = mine;
  edit.Name = "Copa";
  EXPECT_THROW(store.stations.UpdateStation(other, edit), NotFound);
  EXPECT_THROW(store.stations.DeleteStation(other, mine.ID), NotFound);
  // Neither the foreign update nor the foreign delete left a mark on the row.
  EXPECT_EQ(store.stations.Station(est, mine.ID).Name, "Bar");
  EXPECT_EQ(names(other), (std::vector<std::string>{"Cozinha"}));
}

TEST_F(StationsTest, KitchenLinkRotation) {
  // All three tokens have the shape the lookup accepts, 26 lowercase letters; otherwise it would
  // refuse them before asking the database.
  const std::string first = "abcdefghijklmnopqrstuvwxyz";
  const std::string second = "zyxwvutsrqponmlkjihgfedcba";
  const std::string tv = "tttttttttttttttttttttttttt";
  store.stations.SetKDSToken(est, first);
  store.tables.SetTVToken(est, tv);
  EXPECT_EQ(store.stations.EstablishmentByKDSToken(first).ID, est);
  EXPECT_EQ(store.establishments.Establishment(est).KDSToken, first);
  // A token leads to a single establishment, so a second one cannot take it.
  EXPECT_THROW(store.stations.SetKDSToken(other, first), Duplicate);

  const Time expires = clock + std::chrono::hours(24);
  // A device session belongs to the link token it was opened on, and rotation picks the sessions
  // to end by that token.
  store.tvDevices.IssueTVSession("kitchen-device", first, std::nullopt, expires);
  store.tvDevices.IssueTVSession("tv-device", tv, std::nullopt, expires);

  // Rotating ends the old link's sessions and the old token; the TV link's
  // sessions are untouched.
  store.stations.SetKDSToken(est, second);
  EXPECT_THROW(store.stations.EstablishmentByKDSToken(first), NotFound);
  EXPECT_EQ(store.stations.EstablishmentByKDSToken(second).ID, est);
  EXPECT_THROW(store.tvDevices.TVSession("kitchen-device", first, clock), NotFound);
  // A missing session throws, so getting a result proves it is still there. The result is empty
  // because the session was issued with nullopt.
  EXPECT_FALSE(store.tvDevices.TVSession("tv-device", tv, clock));

  // Disabling does the same for the current token.
  store.tvDevices.IssueTVSession("kitchen-device-2", second, std::nullopt, expires);
  // The sessions to end are found by the stored token, so they go even though no new token takes
  // its place.
  store.stations.SetKDSToken(est, std::nullopt);
  EXPECT_FALSE(store.establishments.Establishment(est).KDSToken);
  EXPECT_THROW(store.tvDevices.TVSession("kitchen-device-2", second, clock), NotFound);
  try {
    store.stations.EstablishmentByKDSToken(second);
    ADD_FAILURE() << "disabled link found";
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "find KDS: no rows in result set");
  }
  // There is no establishment 9999, so the update hits no row.
  EXPECT_THROW(store.stations.SetKDSToken(9999, second), NotFound);
}

TEST_F(StationsTest, KitchenLinkFailedSetKeepsSessions) {
  const std::string mine = "abcdefghijklmnopqrstuvwxyz";
  const std::string theirs = "zyxwvutsrqponmlkjihgfedcba";
  store.stations.SetKDSToken(est, mine);
  store.stations.SetKDSToken(other, theirs);
  store.tvDevices.IssueTVSession("kitchen-device", mine, std::nullopt, clock + std::chrono::hours(1));
  // Taking another establishment's token fails as a whole: the old link and
  // its devices stay.
  EXPECT_THROW(store.stations.SetKDSToken(est, theirs), Duplicate);
  EXPECT_EQ(store.stations.EstablishmentByKDSToken(mine).ID, est);
  // The deletion runs before the update that fails, so finding the device again shows that the
  // transaction put its session back.
  EXPECT_FALSE(store.tvDevices.TVSession("kitchen-device", mine, clock));
}

TEST_F(StationsTest, MalformedKitchenTokenIsNotFound) {
  // Stored on purpose with a shape no real token has: a lookup that reached
  // the database would find it.
  exec("UPDATE establishments SET kds_token = 'SHORT' WHERE id = " + std::to_string(est));
  // Right in length at 26 characters but ending in a digit, so this one tests the alphabet and
  // SHORT tests the length.
  exec("UPDATE establishments SET kds_token = 'abcdefghijklmnopqrstuvwxy1' WHERE id = " + std::to_string(other));
  for (const char* bad : {"", "SHORT", "abcdefghijklmnopqrstuvwxy1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}) {
    // The two stored texts would be found by a query, so NotFound shows that the shape check came
    // first.
    EXPECT_THROW(store.stations.EstablishmentByKDSToken(bad), NotFound) << bad;
  }
}

}  // namespace
}  // namespace corvanel::store::sqlite
