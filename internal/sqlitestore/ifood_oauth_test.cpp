// The iFood refresh-token vault on a real database file: the first save
// makes the two private key files, tokens never reach the database in the
// clear, sealed rows open only in their own scope and under their own key,
// unusable key files are refused without touching anything, concurrent
// first saves share one key, and a backup carries neither key file.

#include "sqlitestore/ifood_oauth.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "env/system.h"
#include "platform/key_wrapper.h"
#include "sqlitestore/test_db.h"

namespace corvanel::store::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMerchant = "9a1b2c3d-0000-4000-8000-000000000001";
constexpr const char* kClient = "corvanel-app";
// "Tok3n" is the marker that tests search for in raw bytes. The token is 34 bytes, which fixes the
// offsets used in the tampering cases.
const std::string kToken = "refresh-Tok3n.with~printable!bytes";

std::string VaultBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Uses lstat, so a link would report its own mode and not that of its target.
mode_t VaultMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Fixture with two establishments and a key wrapper whose folder lies outside the database's.
// Members initialize in order, so `keys` must come before `wrapper`, which builds its path from
// it.
class IFoodOAuthTest : public StoreTest {
 protected:
  // Each call builds a new vault, so a token read through a second one must have come from disk. A
  // null `w` selects the fixture's wrapper.
  std::unique_ptr<store::RefreshTokenStore> Vault(std::int64_t est, std::string_view profile = "producao",
                                                  const platform::KeyWrapper* w = nullptr) {
    return store.ifoodOAuth.IFoodRefreshTokens(est, kMerchant, profile, kClient, dbPath, w ? w : &wrapper);
  }

  // The text of the vault refusal `fn` throws; "" when it succeeds.
  template <class F>
  static std::string Refusal(F&& fn) {
    try {
      fn();
    } catch (const IFoodVaultError& e) {
      return e.what();
    }
    return "";
  }

  std::string KeyFile() const { return dir / kIFoodOAuthKeyFile; }

  db::TempDir keys;  // another folder, outside the database's
  std::string dbPath = dir / "corvanel.db";
  platform::KeyWrapper wrapper{keys / "corvanel-keys"};
  std::int64_t est = store.establishments.CreateEstablishment("Casa", "casa").ID;
  std::int64_t other = store.establishments.CreateEstablishment("Outra", "outra").ID;
};

// Follows one scope from an empty table through a first save and a rotation, checking files, modes
// and raw database bytes on the way.
TEST_F(IFoodOAuthTest, FirstSaveMakesPrivateKeysAndTokensStaySealed) {
  // With the mask cleared, the exact modes checked below come from the code that creates the files
  // and not from the environment.
  const mode_t old = ::umask(0);
  auto vault = Vault(est);
  // Loading from an empty table answers "" and must leave neither key file behind.
  EXPECT_EQ(vault->LoadRefreshToken(), "");
  EXPECT_FALSE(fs::exists(KeyFile()));
  EXPECT_FALSE(fs::exists(keys / "corvanel-keys"));

  vault->SaveRefreshToken(kToken);
  ::umask(old);
  EXPECT_EQ(VaultMode(KeyFile()), 0600u);
  EXPECT_EQ(fs::file_size(KeyFile()), 64u);
  EXPECT_EQ(VaultMode(keys / "corvanel-keys"), 0700u);
  EXPECT_EQ(VaultMode(keys / "corvanel-keys/machine.key"), 0600u);
  EXPECT_EQ(vault->LoadRefreshToken(), kToken);

  const std::string rotated = "rotated-" + kToken;
  // Saved through another vault and read through the first, which shows that a vault holds no
  // stale token. The count of 1 shows that the row was replaced.
  Vault(est)->SaveRefreshToken(rotated);
  EXPECT_EQ(scalar("SELECT count(*) FROM ifood_oauth_tokens"), 1);
  EXPECT_EQ(vault->LoadRefreshToken(), rotated);
  // Moves the pages from the write-ahead log into the main file, so the search below covers the
  // rows just written.
  database->Writer().Acquire()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  for (const std::string& f : {dbPath, dbPath + "-wal"}) {
    const std::string bytes = VaultBytes(f);
    EXPECT_EQ(bytes.find("Tok3n"), std::string::npos) << f;
  }

  // Only the scope's hash is kept; an upper-case store id is the same store.
  EXPECT_EQ(text("SELECT merchant_id FROM ifood_oauth_tokens"), kMerchant);
  // Spaces and upper case in the store id and profile are normalized, so this vault finds the row
  // saved under the plain forms.
  auto upper = store.ifoodOAuth.IFoodRefreshTokens(est, " 9A1B2C3D-0000-4000-8000-000000000001 ", "PRODUCAO", kClient,
                                                   dbPath, &wrapper);
  EXPECT_EQ(upper->LoadRefreshToken(), rotated);
}

// With a row in the table, neither a wrapper that cannot unwrap the key file nor a missing key
// file may lead to a new key.
TEST_F(IFoodOAuthTest, MissingOrForeignKeyNeverMakesANewOne) {
  Vault(est)->SaveRefreshToken(kToken);
  const std::string saved = VaultBytes(KeyFile());

  // The database and its key file opened by another machine (another key
  // folder) or by a key folder inside the database's folder.
  const platform::KeyWrapper elsewhere(keys / "another-machine");
  const platform::KeyWrapper inside(dir / "keys");
  // The save uses `other`, which has no row of its own: a row of any scope is enough to forbid
  // making a key.
  for (const auto* w : {&elsewhere, &inside}) {
    EXPECT_EQ(Refusal([&] { Vault(est, "producao", w)->LoadRefreshToken(); }), "chave local do vínculo iFood ilegível");
    EXPECT_EQ(Refusal([&] { Vault(other, "producao", w)->SaveRefreshToken(kToken); }),
              "chave local do vínculo iFood ilegível");
  }
  // The refused wrapper must not have left a machine key beside the database.
  EXPECT_FALSE(fs::exists(dir / "keys/machine.key"));

  // The row of `est` remains, so the save for `other` asks for the key without permission to
  // create it and gets "ausente".
  fs::remove(KeyFile());
  EXPECT_EQ(Refusal([&] { Vault(est)->LoadRefreshToken(); }), "chave local do vínculo iFood ausente");
  EXPECT_EQ(Refusal([&] { Vault(other)->SaveRefreshToken(kToken); }), "chave local do vínculo iFood ausente");
  EXPECT_FALSE(fs::exists(KeyFile()));
  EXPECT_EQ(scalar("SELECT count(*) FROM ifood_oauth_tokens"), 1);

  // Putting the same bytes back makes the token readable again, so the refused calls changed
  // neither the row nor its seal.
  std::ofstream(KeyFile(), std::ios::binary) << saved;
  EXPECT_EQ(Vault(est)->LoadRefreshToken(), kToken);
}

TEST_F(IFoodOAuthTest, SealedTokenOpensOnlyInItsOwnScopeAndUnchanged) {
  // Each case starts from three sound rows (a damaged row blocks saves: it
  // no longer proves the key).
  auto fresh = [&] {
    exec("DELETE FROM ifood_oauth_tokens");
    Vault(est)->SaveRefreshToken(kToken);
    Vault(est, "homologacao")->SaveRefreshToken("second-token");
    Vault(other)->SaveRefreshToken("third-token");
  };
  // Picks the row of `est` under "producao", the source of the moved seals and the target of the
  // damaged ones.
  const std::string where = " WHERE establishment_id = " + std::to_string(est) + " AND profile = 'producao'";
  struct Case {
    const char* name;
    std::string sql;
    std::int64_t est;
    const char* profile;
  };
  // The two moved seals are intact and made under the right key; only the scope they are opened
  // with differs, so the additional data alone must reject them. In the third case the first 20
  // bytes are the version, the 12-byte nonce and 7 bytes of ciphertext, so byte 21 is the eighth
  // ciphertext byte. The last case is stopped by the version check, before any decryption.
  const std::vector<Case> cases = {
      {"moved to another profile",
       "UPDATE ifood_oauth_tokens SET sealed_token = (SELECT sealed_token FROM ifood_oauth_tokens" + where +
           ") WHERE profile = 'homologacao'",
       est, "homologacao"},
      {"moved to another establishment",
       "UPDATE ifood_oauth_tokens SET sealed_token = (SELECT sealed_token FROM ifood_oauth_tokens" + where +
           ") WHERE establishment_id = " + std::to_string(other),
       other, "producao"},
      {"one byte changed",
       "UPDATE ifood_oauth_tokens SET sealed_token = CAST(substr(sealed_token, 1, 20) || "
       "CASE WHEN substr(sealed_token, 21, 1) = X'00' THEN X'01' ELSE X'00' END || substr(sealed_token, 22) AS BLOB)" +
           where,
       est, "producao"},
      {"version byte 2",
       "UPDATE ifood_oauth_tokens SET sealed_token = CAST(X'02' || substr(sealed_token, 2) AS BLOB)" + where, est,
       "producao"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Loading before the damage shows that the later refusal comes from the change and not from
    // the setup.
    EXPECT_EQ(Vault(c.est, c.profile)->LoadRefreshToken().empty(), false);
    const std::string before =
        text("SELECT hex(sealed_token) FROM ifood_oauth_tokens WHERE establishment_id = " + std::to_string(c.est) +
             " AND profile = '" + c.profile + "'");
    exec(c.sql);
    // Confirms that the update reached the row under test and really altered its bytes.
    EXPECT_NE(text("SELECT hex(sealed_token) FROM ifood_oauth_tokens WHERE establishment_id = " +
                   std::to_string(c.est) + " AND profile = '" + c.profile + "'"),
              before);
    EXPECT_EQ(Refusal([&] { Vault(c.est, c.profile)->LoadRefreshToken(); }),
              "autorização iFood criptografada ilegível");
  }
}

// Each case puts something unusable at the key file's name while a sealed row exists; load and
// save must both refuse it and not replace it.
TEST_F(IFoodOAuthTest, UnusableKeyFileIsIllegibleAndLeftAlone) {
  Vault(est)->SaveRefreshToken(kToken);
  const std::string saved = VaultBytes(KeyFile());
  const std::string target = keys / "target.key";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // 5,000 bytes is over the 4,096 limit. The link points to a correct copy of the key file, so it
  // is refused for being a link and not for its content.
  const std::vector<Case> cases = {
      {"empty", [&] { std::ofstream(KeyFile(), std::ios::binary); }},
      {"5000 bytes", [&] { std::ofstream(KeyFile(), std::ios::binary) << std::string(5000, 'k'); }},
      {"a folder", [&] { fs::create_directory(KeyFile()); }},
      {"a link to the real key",
       [&] {
         std::ofstream(target, std::ios::binary) << saved;
         fs::create_symlink(target, KeyFile());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because an earlier case may have left a folder at this path.
    fs::remove_all(KeyFile());
    c.make();
    EXPECT_EQ(Refusal([&] { Vault(est)->LoadRefreshToken(); }), "chave local do vínculo iFood ilegível");
    EXPECT_EQ(Refusal([&] { Vault(est)->SaveRefreshToken(kToken); }), "chave local do vínculo iFood ilegível");
  }
  // The link is the last case and is still in place after the loop, so this checks that the
  // refused save neither replaced it nor wrote through it.
  EXPECT_TRUE(fs::is_symlink(KeyFile()));
  EXPECT_EQ(VaultBytes(target), saved);
}

TEST_F(IFoodOAuthTest, RefusesBadConfigurationAndTokensBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::int64_t est;
    std::string merchant, profile, client, path;
    bool wrapper = true;
  };
  // Each entry breaks one rule and keeps the other values valid, so a refusal points to that rule.
  // The wrapper flag defaults to true and only the last entry turns it off.
  const std::vector<Case> configs = {
      {"client id of 257 bytes", est, kMerchant, "producao", std::string(257, 'c'), dbPath},
      {"client id with a space", est, kMerchant, "producao", "corvanel app", dbPath},
      {"no establishment", 0, kMerchant, "producao", kClient, dbPath},
      {"store id not a UUID", est, "9a1b2c3d-0000-4000-8000-00000000000g", "producao", kClient, dbPath},
      {"profile with a dot", est, kMerchant, "prod.1", kClient, dbPath},
      {"profile of 33 characters", est, kMerchant, std::string(33, 'p'), kClient, dbPath},
      {"blank database path", est, kMerchant, "producao", kClient, "  "},
      {"no key wrapper", est, kMerchant, "producao", kClient, dbPath, false},
  };
  for (const auto& c : configs) {
    EXPECT_EQ(Refusal([&] {
                store.ifoodOAuth.IFoodRefreshTokens(c.est, c.merchant, c.profile, c.client, c.path,
                                                    c.wrapper ? &wrapper : nullptr);
              }),
              "configuração do cofre iFood inválida")
        << c.name;
  }
  // 32 characters is the longest accepted profile, next to the 33 refused above.
  EXPECT_NO_THROW(Vault(est, std::string(32, 'p')));

  // \x7f is 127, one past the last accepted character. The accented letters are bytes of 0x80 and
  // above, 8,001 is one over the length limit, and the last token is empty.
  for (const std::string& token : {std::string("with space"), std::string("high\x7f"), std::string("acentuação"),
                                   std::string(8001, 't'), std::string()}) {
    EXPECT_EQ(Refusal([&] { Vault(est)->SaveRefreshToken(token); }), "token de renovação iFood inválido")
        << token.size();
  }
  // Nothing may remain after the refusals: the token check runs before the writer is taken and
  // before a key can be made.
  EXPECT_EQ(scalar("SELECT count(*) FROM ifood_oauth_tokens"), 0);
  EXPECT_FALSE(fs::exists(KeyFile()));
  // Both upper limits at once: 8,000 characters of '~', which is 126.
  Vault(est)->SaveRefreshToken(std::string(8000, '~'));
  EXPECT_EQ(Vault(est)->LoadRefreshToken(), std::string(8000, '~'));
}

// Eight savers start on an empty table with a profile each, so they share no row, only the key. A
// token sealed under a key other than the one left on disk would fail to load afterwards.
TEST_F(IFoodOAuthTest, ConcurrentFirstSavesShareOneKey) {
  constexpr int kSavers = 8;
  std::vector<std::string> errors(kSavers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i) {
    threads.emplace_back([&, i] {
      // An exception leaving a thread would end the whole process, so its text is kept. The vector
      // has its full size beforehand and each thread writes only its own slot, so no lock is
      // needed.
      try {
        Vault(est, "p" + std::to_string(i))->SaveRefreshToken("token-" + std::to_string(i));
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  // Joining first makes the slots and the rows complete before they are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSavers; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(Vault(est, "p" + std::to_string(i))->LoadRefreshToken(), "token-" + std::to_string(i));
  }
  std::vector<std::string> names;
  // Lists the folder to find one key file and no temporary file left over from the race.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(std::count(names.begin(), names.end(), kIFoodOAuthKeyFile), 1);
  for (const auto& n : names) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

TEST_F(IFoodOAuthTest, BackupCarriesNeitherKeyFile) {
  // Saving first puts both key files on disk; without them the archive would have nothing to leave
  // out.
  Vault(est)->SaveRefreshToken(kToken);
  fs::create_directory(dir / "uploads");
  std::ofstream(dir / "uploads/logo.png") << "png";
  const std::string zipPath = backup::BackupTo(database->Writer(), dir / "uploads", keys / "backups", true, 0, env::SystemNow);

  const std::string localKey = VaultBytes(KeyFile());
  const std::string machineKey = VaultBytes(keys / "corvanel-keys/machine.key");
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  // Keeps an empty archive from passing, since the loop would then check nothing.
  EXPECT_GE(n, 2);
  for (zip_int64_t i = 0; i < n; ++i) {
    const std::string name = zip_get_name(z, i, 0);
    EXPECT_EQ(name.find("ifood-oauth"), std::string::npos) << name;
    EXPECT_EQ(name.find("machine.key"), std::string::npos) << name;
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    ASSERT_NE(f, nullptr);
    // A short read would leave zeros at the end of `data`, so the full size is required before
    // searching it.
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    // Contents are searched as well as names, which also catches a key packed under another name.
    EXPECT_EQ(data.find(localKey), std::string::npos) << name;
    EXPECT_EQ(data.find(machineKey), std::string::npos) << name;
    EXPECT_EQ(data.find("Tok3n"), std::string::npos) << name;
  }
  zip_close(z);
}

}  // namespace
}  // namespace corvanel::store::sqlite
