// The establishment's registries on a real database: identity and its
// replaced images, sector and button order, the button rules, network
// canonical forms, and the all-or-nothing table batch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlitestore/test_db.h"
#include "store/registries.h"

namespace corvanel::store::sqlite {
namespace {

// Drives the store through its public calls and then checks the outcome through the same calls or
// with raw SQL for what they do not show. Each test starts with two establishments: est owns the
// rows, and other serves as the wrong owner, whose calls must end in NotFound and change nothing.
// A new establishment already has four call buttons, so button counts and sort orders in the tests
// start from those. Some counts run over whole tables and rely on no other rows being there.
class RegistriesTest : public StoreTest {
 protected:
  void SetUp() override {
    est = store.establishments.CreateEstablishment("Casa", "casa").ID;
    other = store.establishments.CreateEstablishment("Outra", "outra").ID;
  }

  // Joins name and stored number, as in "Varanda:0", so one comparison checks both the order and
  // the renumbering.
  std::vector<std::string> sectorNames() {
    std::vector<std::string> out;
    for (const auto& s : store.establishments.Sectors(est)) out.push_back(s.Name + ":" + std::to_string(s.SortOrder));
    return out;
  }
  // Built-in buttons show as their kind and custom ones as their label, since the kind alone would
  // not tell two custom buttons apart.
  std::vector<std::string> buttonKinds() {
    std::vector<std::string> out;
    for (const auto& b : store.establishments.Buttons(est)) out.push_back(b.Kind == "custom" ? b.Label : b.Kind);
    return out;
  }
  // Inserts with raw SQL, making the token from the label, so "Mesa 1" gets "Mesa 1tok". The id is
  // looked up by label alone, so a label must be used once across both establishments.
  std::int64_t addTable(const std::string& label, std::optional<std::int64_t> sector = std::nullopt) {
    exec("INSERT INTO tables (establishment_id, label, public_token, sector_id) VALUES (" + std::to_string(est) +
         ", '" + label + "', '" + label + "tok', " + (sector ? std::to_string(*sector) : "NULL") + ")");
    return scalar("SELECT id FROM tables WHERE label = '" + label + "'");
  }
  CallButton custom(std::string label) {
    return CallButton{.Kind = "custom", .Label = std::move(label), .Icon = "bell"};
  }

  std::int64_t est = 0;
  std::int64_t other = 0;
};

TEST_F(RegistriesTest, IdentityReplacesOnlyFlaggedImages) {
  store.establishments.UpdateBranding(
      est, Branding{.Color = "#AABBCC", .LogoPath = "logo1.png", .CoverPath = "cover1.png", .WelcomeTitle = "Olá"});
  EXPECT_THROW(store.establishments.UpdateBranding(est, Branding{.Color = "red"}), RegistryError);
  // An empty Branding passes the colour rule, so the call gets as far as the missing row.
  EXPECT_THROW(store.establishments.UpdateBranding(999, Branding{}), NotFound);

  // Logo removed (replaced by nothing), cover kept whatever the record says.
  Branding b{.Color = "#112233", .LogoPath = "", .CoverPath = "ignored.png", .CoverPreset = "mar",
             .LogoPreset = "selo"};
  // The flags are logo yes, cover no: the stored logo1.png is reported as replaced by an empty
  // path, and ignored.png is never stored.
  EXPECT_EQ(store.establishments.UpdateIdentity(est, "Casa Nova", b, true, false),
            std::vector<std::string>{"logo1.png"});
  Establishment e = store.establishments.Establishment(est);
  EXPECT_EQ(e.Name, "Casa Nova");
  // The welcome title set through UpdateBranding is still there, because UpdateIdentity does not
  // write it.
  EXPECT_EQ(e.Branding, (Branding{.Color = "#112233", .LogoPath = "", .CoverPath = "cover1.png",
                                  .WelcomeTitle = "Olá", .CoverPreset = "mar", .LogoPreset = "selo"}));

  // The same cover path again replaces nothing; a new one returns the old.
  b.CoverPath = "cover1.png";
  // The cover is flagged, but its path equals the stored one, so there is no old file to report.
  EXPECT_TRUE(store.establishments.UpdateIdentity(est, "Casa Nova", b, false, true).empty());
  b.LogoPath = "logo2.png";
  b.CoverPath = "cover2.png";
  // Both images are replaced, yet only the cover is reported: the logo was cleared earlier, and an
  // empty old path names no file.
  EXPECT_EQ(store.establishments.UpdateIdentity(est, "Casa Nova", b, true, true),
            std::vector<std::string>{"cover1.png"});

  // A three-digit colour, a logo preset used as cover, and a cover preset used as logo.
  for (Branding bad : {Branding{.Color = "#abc"}, Branding{.CoverPreset = "selo"}, Branding{.LogoPreset = "mar"}}) {
    try {
      store.establishments.UpdateIdentity(est, "X", bad, true, true);
      ADD_FAILURE() << "accepted";
    } catch (const RegistryError& err) {
      // Bad presets give the same message as a bad colour.
      EXPECT_STREQ(err.what(), "Cor inválida.");
    }
  }
  // The refused calls had both flags set and empty paths, so a single one getting through would
  // have cleared this logo.
  EXPECT_EQ(store.establishments.Establishment(est).Branding.LogoPath, "logo2.png");
  // Nothing is flagged and nothing is invalid, so NotFound comes from reading the old paths.
  EXPECT_THROW(store.establishments.UpdateIdentity(999, "X", Branding{}, false, false), NotFound);

  store.establishments.UpdateEstablishmentName(est, "Bar");
  EXPECT_EQ(store.establishments.Establishment(est).Name, "Bar");
  EXPECT_THROW(store.establishments.UpdateEstablishmentName(999, "Bar"), NotFound);
}

TEST_F(RegistriesTest, WelcomeCountsCodePoints) {
  std::string title;
  // Each letter takes two bytes in UTF-8, so the title is 120 bytes long and would fail a limit of
  // 60 counted in bytes.
  for (int i = 0; i < 60; ++i) title += "é";
  // Both texts sit exactly on their limits, 60 and 180; the calls below go one over.
  store.establishments.UpdateWelcome(est, title, std::string(180, 's'));
  EXPECT_EQ(store.establishments.Establishment(est).Branding.WelcomeTitle, title);
  EXPECT_THROW(store.establishments.UpdateWelcome(est, title + "a", ""), RegistryError);
  EXPECT_THROW(store.establishments.UpdateWelcome(est, "", std::string(181, 's')), RegistryError);
  EXPECT_THROW(store.establishments.UpdateWelcome(999, "", ""), NotFound);
}

TEST_F(RegistriesTest, SectorsKeepOrderAndNames) {
  Sector salao = store.establishments.CreateSector(est, "Salão");
  EXPECT_GT(salao.ID, 0);
  EXPECT_EQ(salao.EstablishmentID, est);
  Sector varanda = store.establishments.CreateSector(est, "Varanda");
  // New sectors count from 1, while a move renumbers from 0, as the later comparisons show.
  EXPECT_EQ(sectorNames(), (std::vector<std::string>{"Salão:1", "Varanda:2"}));
  EXPECT_NE(store.establishments.Sectors(est).front().CreatedAt, Time{});
  // The created record is the stored one: its place and stamp included.
  EXPECT_EQ(varanda, store.establishments.Sectors(est).back());

  // Caught by hand to check the message as well as the type.
  try {
    store.establishments.CreateSector(est, "Salão");
    ADD_FAILURE() << "duplicate accepted";
  } catch (const Duplicate& err) {
    // rfind with position 0 matches only at the start, so the step name must lead the message.
    EXPECT_EQ(std::string(err.what()).rfind("create sector: duplicate", 0), 0u) << err.what();
  }
  store.establishments.CreateSector(other, "Salão");  // names are per establishment
  // The name is taken by another sector of the same establishment.
  EXPECT_THROW(store.establishments.RenameSector(est, varanda.ID, "Salão"), Duplicate);
  EXPECT_THROW(store.establishments.RenameSector(est, 999, "Nova"), NotFound);
  // The sector exists but belongs to est, so other cannot delete it.
  EXPECT_THROW(store.establishments.DeleteSector(other, salao.ID), NotFound);

  // The list Salão, Varanda becomes Varanda, Salão, and the numbers 1 and 2 become 0 and 1.
  store.establishments.MoveSector(est, varanda.ID, -1);
  EXPECT_EQ(sectorNames(), (std::vector<std::string>{"Varanda:0", "Salão:1"}));
  store.establishments.MoveSector(est, varanda.ID, -1);  // already first: only renumbers
  store.establishments.MoveSector(est, salao.ID, +1);    // already last
  EXPECT_EQ(sectorNames(), (std::vector<std::string>{"Varanda:0", "Salão:1"}));
  EXPECT_THROW(store.establishments.MoveSector(est, salao.ID, 2), RegistryError);
  // The direction is valid here and other has sectors of its own, but this id is not among them.
  EXPECT_THROW(store.establishments.MoveSector(other, salao.ID, 1), NotFound);
  // The new name keeps the place 0, so renaming does not reorder.
  store.establishments.RenameSector(est, varanda.ID, "Terraço");
  EXPECT_EQ(sectorNames(), (std::vector<std::string>{"Terraço:0", "Salão:1"}));
}

TEST_F(RegistriesTest, DeletingASectorFreesItsTablesAndPlan) {
  Sector s = store.establishments.CreateSector(est, "Varanda");
  const std::int64_t table = addTable("Mesa 1", s.ID);
  // The plan and the table's position are inserted directly, so that the schema's own reactions to
  // the delete can be seen.
  exec("INSERT INTO floor_plans (establishment_id, sector_id) VALUES (" + std::to_string(est) + ", " +
       std::to_string(s.ID) + ")");
  exec("INSERT INTO floor_tables (table_id, establishment_id, pos_x, pos_y, updated_at) VALUES (" +
       std::to_string(table) + ", " + std::to_string(est) + ", 3, 4, '2025-01-01T00:00:00.000Z')");

  store.establishments.DeleteSector(est, s.ID);
  // The table outlives its sector and only loses the link.
  EXPECT_EQ(scalar("SELECT sector_id IS NULL FROM tables WHERE id = " + std::to_string(table)), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM floor_plans"), 0);
  // The position row stays too, with both coordinates emptied.
  EXPECT_EQ(scalar("SELECT pos_x IS NULL AND pos_y IS NULL FROM floor_tables"), 1);
  EXPECT_TRUE(store.establishments.Sectors(est).empty());
}

TEST_F(RegistriesTest, TableSectorStaysWithinTheEstablishment) {
  Sector mine = store.establishments.CreateSector(est, "Salão");
  // Same name as the first sector, so the ids are what tells the two apart.
  Sector theirs = store.establishments.CreateSector(other, "Salão");
  const std::int64_t table = addTable("Mesa 1");
  store.establishments.SetTableSector(est, table, mine.ID);
  EXPECT_EQ(scalar("SELECT sector_id FROM tables WHERE id = " + std::to_string(table)), mine.ID);
  // The sector is real but owned by other; the check two lines down shows that the table kept its
  // old sector.
  EXPECT_THROW(store.establishments.SetTableSector(est, table, theirs.ID), NotFound);
  // Without a sector there is no sector to check, so the table's owner alone causes the refusal.
  EXPECT_THROW(store.establishments.SetTableSector(other, table, std::nullopt), NotFound);
  EXPECT_EQ(scalar("SELECT sector_id FROM tables WHERE id = " + std::to_string(table)), mine.ID);
  store.establishments.SetTableSector(est, table, std::nullopt);
  EXPECT_EQ(scalar("SELECT sector_id IS NULL FROM tables WHERE id = " + std::to_string(table)), 1);
}

TEST_F(RegistriesTest, BuiltInButtonsAndCustomOnes) {
  std::vector<CallButton> seeded = store.establishments.Buttons(est);
  // ASSERT stops the test here, because the lines below index into the four seeded buttons.
  ASSERT_EQ(buttonKinds(), (std::vector<std::string>{"waiter", "bill", "menu", "survey"}));
  EXPECT_EQ(seeded[0].Label, "Chamar garçom");
  // The survey button starts switched off and is listed all the same.
  EXPECT_FALSE(seeded[3].Active);

  // An empty kind is a custom call; a menu button drops presence and URL.
  CallButton water{.Label = "Água", .Icon = "cup"};
  store.establishments.CreateButton(est, water);
  // CreateButton writes the chosen kind, id and owner back into the caller's record.
  EXPECT_EQ(water.Kind, "custom");
  EXPECT_EQ(water.EstablishmentID, est);
  CallButton menu{.URL = "https://x.example", .Kind = "menu", .Label = "Menu", .Icon = "book",
                  .RequiresPresence = true};
  store.establishments.CreateButton(est, menu);
  CallButton stored = store.establishments.Button(est, menu.ID);
  EXPECT_EQ(stored.URL, "");
  EXPECT_FALSE(stored.RequiresPresence);
  EXPECT_EQ(stored.SortOrder, 5);  // after the four seeded (0..3) and the custom one (4)

  // Non-custom buttons list first whatever their sort order.
  EXPECT_EQ(buttonKinds(), (std::vector<std::string>{"waiter", "bill", "menu", "survey", "menu", "Água"}));

  try {
    CallButton bill{.Kind = "bill", .Label = "Conta", .Icon = "bell"};
    store.establishments.CreateButton(est, bill);
    ADD_FAILURE() << "second bill button accepted";
  } catch (const Duplicate& err) {
    // The refusal comes from the insert itself, so the message starts with that step.
    EXPECT_EQ(std::string(err.what()).rfind("create button: duplicate", 0), 0u) << err.what();
  }
  // Changing a custom button's kind to waiter runs into the seeded waiter button, so the limit
  // holds for updates as well.
  EXPECT_THROW(
      store.establishments.UpdateButton(est, water.ID, CallButton{.Kind = "waiter", .Label = "G", .Icon = "bell"}),
      Duplicate);

  // Update with an empty kind keeps the stored kind.
  store.establishments.UpdateButton(est, water.ID,
                                    CallButton{.Label = "Gelo", .Icon = "zap", .Color = "#00aaFF", .Active = false});
  stored = store.establishments.Button(est, water.ID);
  EXPECT_EQ(stored.Kind, "custom");
  EXPECT_EQ(stored.Label, "Gelo");
  EXPECT_FALSE(stored.Active);
  // A kind is given, so the stored one is not looked up and NotFound comes from the UPDATE
  // matching no row.
  EXPECT_THROW(store.establishments.UpdateButton(other, water.ID, custom("X")), NotFound);

  // Only custom buttons are deleted; a deleted one is gone for good.
  EXPECT_THROW(store.establishments.DeleteButton(est, seeded[0].ID), NotFound);
  // The refused delete did not switch the seeded button off either.
  EXPECT_TRUE(store.establishments.Button(est, seeded[0].ID).Active);
  store.establishments.DeleteButton(est, water.ID);
  EXPECT_THROW(store.establishments.Button(est, water.ID), NotFound);
  EXPECT_THROW(store.establishments.DeleteButton(est, water.ID), NotFound);
  EXPECT_THROW(store.establishments.UpdateButton(est, water.ID, custom("X")), NotFound);
  // Read with raw SQL because Button no longer returns the row. The exact value shows that the
  // stamp comes from the store's clock, which is fixed in this setup.
  EXPECT_EQ(text("SELECT deleted_at FROM call_buttons WHERE id = " + std::to_string(water.ID)),
            "2025-03-09T12:00:00.000Z");
  // It still counts for the next sort order.
  CallButton next = custom("Sobremesa");
  store.establishments.CreateButton(est, next);
  // The highest place in use is the second menu button's 5, so the next is 6.
  EXPECT_EQ(store.establishments.Button(est, next.ID).SortOrder, 6);
}

TEST_F(RegistriesTest, ButtonRules) {
  // One letter over the limit of 40.
  const std::string label41(41, 'a');
  const struct {
    const char* name;
    CallButton b;
  } refused[] = {
      {"unknown kind", {.Kind = "alarm", .Label = "A", .Icon = "bell"}},
      {"ftp link", {.URL = "ftp://x.example/a", .Kind = "link", .Label = "A", .Icon = "bell"}},
      {"link with user", {.URL = "https://u:p@x.example/", .Kind = "link", .Label = "A", .Icon = "bell"}},
      {"blank label", {.Label = "   ", .Icon = "bell"}},
      {"long label", {.Label = label41, .Icon = "bell"}},
      {"long subtitle", {.Label = "A", .Subtitle = std::string(81, 's'), .Icon = "bell"}},
      {"unknown icon", {.Label = "A", .Icon = "rocket"}},
      {"colour name", {.Label = "A", .Icon = "bell", .Color = "red"}},
  };
  // Rows without a kind become custom before the rules run, so each is refused for the fault its
  // name gives.
  for (const auto& c : refused) {
    // CreateButton may change the button it is given, so it gets a copy of the constant entry.
    CallButton b = c.b;
    try {
      store.establishments.CreateButton(est, b);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const RegistryError& err) {
      EXPECT_STREQ(err.what(), "Botão inválido.") << c.name;
    }
  }
  // Label and subtitle are exactly 40 and 80 long, and the scheme is in capitals, which the URL
  // rule accepts.
  CallButton link{.URL = "HTTPS://x.example/a", .Kind = "link", .Label = std::string(40, 'a'),
                  .Subtitle = std::string(80, 's'), .Icon = "sparkle-fill", .RequiresPresence = true};
  store.establishments.CreateButton(est, link);
  // The URL is stored as typed; the scheme is not lowered.
  EXPECT_EQ(store.establishments.Button(est, link.ID).URL, "HTTPS://x.example/a");
  // A link is not a call kind, so presence is dropped in the caller's record as well.
  EXPECT_FALSE(link.RequiresPresence);
  // Four seeded buttons and the link: none of the refused ones was stored.
  EXPECT_EQ(buttonKinds().size(), 5u);
}

TEST_F(RegistriesTest, MovingButtonsWorksOnTheCombinedList) {
  CallButton a = custom("A"), b = custom("B");
  store.establishments.CreateButton(est, a);
  store.establishments.CreateButton(est, b);
  // The survey button is last of the seeded four, at place 3, so A and B follow at 4 and 5.
  const std::int64_t survey = store.establishments.Buttons(est)[3].ID;

  EXPECT_THROW(store.establishments.MoveButton(est, a.ID, 2), RegistryError);
  EXPECT_EQ(store.establishments.Button(est, a.ID).SortOrder, 4);  // unchanged

  // The first custom button up trades places with the survey button, but the
  // listing still shows every non-custom button first.
  store.establishments.MoveButton(est, a.ID, -1);
  // A was fifth in the combined list and swapped with the fourth, so it now holds 3 and the survey
  // button 4.
  EXPECT_EQ(store.establishments.Button(est, a.ID).SortOrder, 3);
  EXPECT_EQ(store.establishments.Button(est, survey).SortOrder, 4);
  EXPECT_EQ(buttonKinds(), (std::vector<std::string>{"waiter", "bill", "menu", "survey", "A", "B"}));

  // The list is read in display order, with survey before A despite the numbers, so B swaps with A
  // and the survey button returns to place 3.
  store.establishments.MoveButton(est, b.ID, -1);
  EXPECT_EQ(buttonKinds(), (std::vector<std::string>{"waiter", "bill", "menu", "survey", "B", "A"}));
  store.establishments.MoveButton(est, a.ID, +1);  // already last
  EXPECT_EQ(buttonKinds(), (std::vector<std::string>{"waiter", "bill", "menu", "survey", "B", "A"}));
  EXPECT_THROW(store.establishments.MoveButton(other, a.ID, 1), NotFound);
}

TEST_F(RegistriesTest, NetworksAreStoredCanonically) {
  const std::pair<const char*, const char*> accepted[] = {
      {"192.168.0.10", "192.168.0.10/32"},
      {" 10.1.2.3/8 ", "10.0.0.0/8"},
      {"fe80::1", "fe80::1/128"},
      {"::ffff:172.16.0.9", "172.16.0.9/32"},
      {"2001:db8::7/32", "2001:db8::/32"},
  };
  // The pairs cover a bare address of each family, host bits cleared by the prefix, spaces around
  // the text, and an IPv4 address in IPv6 form, which is stored as plain IPv4.
  for (const auto& [in, want] : accepted) {
    Network n = store.establishments.AddNetwork(est, "Loja", in);
    EXPECT_EQ(n.CIDR, want) << in;
    EXPECT_TRUE(n.Active);
  }
  // A prefix beyond 32, a host name, empty text and a second slash.
  for (const char* bad : {"192.168.0.0/33", "loja.local", "", "10.0.0.1/8/2"}) {
    EXPECT_THROW(store.establishments.AddNetwork(est, "X", bad), RegistryError) << bad;
  }
  // The label differs, but the network equals the first one stored, which was typed without its
  // prefix.
  EXPECT_THROW(store.establishments.AddNetwork(est, "Outra", "192.168.0.10/32"), Duplicate);
  // Networks are unique per establishment, so the same address is accepted here.
  store.establishments.AddNetwork(other, "Loja", "192.168.0.10");

  std::vector<Network> list = store.establishments.Networks(est);
  // Five accepted, and nothing from the refused texts or from other. ASSERT guards the index
  // below.
  ASSERT_EQ(list.size(), 5u);
  // Networks come in order of id, so the first one added is first.
  EXPECT_EQ(list[0].CIDR, "192.168.0.10/32");
  store.establishments.SetNetworkActive(est, list[0].ID, false);
  // The switched-off network is still listed, in the same place.
  EXPECT_FALSE(store.establishments.Networks(est)[0].Active);
  EXPECT_THROW(store.establishments.SetNetworkActive(other, list[0].ID, true), NotFound);
  EXPECT_THROW(store.establishments.DeleteNetwork(other, list[0].ID), NotFound);
  store.establishments.DeleteNetwork(est, list[0].ID);
  EXPECT_EQ(store.establishments.Networks(est).size(), 4u);
}

TEST_F(RegistriesTest, TableBatch) {
  // With an empty prefix the tables are named "Mesa" and the number.
  EXPECT_EQ(store.tables.CreateTablesBatch(est, "", 1, 3, std::nullopt), 3);
  // The inner SELECT puts the labels in order of id before they are joined.
  EXPECT_EQ(text("SELECT group_concat(label, ',') FROM (SELECT label FROM tables ORDER BY id)"),
            "Mesa 1,Mesa 2,Mesa 3");
  // Counts distinct tokens of the full length, so 3 means that every table got its own.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT public_token) FROM tables WHERE length(public_token) = 26"), 3);
  // The same range again creates nothing and reports 0, with no exception for labels already
  // taken.
  EXPECT_EQ(store.tables.CreateTablesBatch(est, "", 1, 3, std::nullopt), 0);

  // From 5 to 205 is 201 tables, one too many; then a negative start, a reversed range, and a
  // range whose count, INT64_MAX + 1, does not fit in 64 bits.
  for (auto [first, last] : {std::pair<std::int64_t, std::int64_t>{5, 205}, {-1, 3}, {4, 3}, {0, INT64_MAX}}) {
    EXPECT_THROW(store.tables.CreateTablesBatch(est, "Mesa", first, last, std::nullopt), RegistryError) << first;
  }
  Sector theirs = store.establishments.CreateSector(other, "Varanda");
  try {
    store.tables.CreateTablesBatch(est, "Deck", 1, 2, theirs.ID);
    ADD_FAILURE() << "sector of another establishment accepted";
  } catch (const NotFound& err) {
    // The prefix shows that the sector was refused, not some other missing row.
    EXPECT_EQ(std::string(err.what()).rfind("batch sector", 0), 0u) << err.what();
  }
  // Still the first three tables, so the refused batches left nothing behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables"), 3);

  Sector mine = store.establishments.CreateSector(est, "Varanda");
  // From 0 to 199 is exactly 200 tables, the size just below the refused 201, and it shows that
  // numbering may start at 0.
  EXPECT_EQ(store.tables.CreateTablesBatch(est, "Deck", 0, 199, mine.ID), 200);
  // Every table of the batch carries the sector, not just the first.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables WHERE sector_id = " + std::to_string(mine.ID)), 200);
}

}  // namespace
}  // namespace corvanel::store::sqlite
