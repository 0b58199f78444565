/*
 * Tests for the key-value store block: how the data folder is chosen from HOME and XDG_DATA_HOME,
 * which relative store paths split_store_path accepts, and how KvStore loads, edits, saves and
 * reloads a file holding one JSON object. Each file test works in a fresh TempDir and loads a
 * store with KvStore::load(folder, relative name, optional options). Changes stay in memory and
 * reach the disk only through save() or when auto_save is set. The tests check the exact bytes and
 * modes written, that a save swaps in a new file by rename and leaves no temporary file, and that
 * symbolic links in or at the data folder do not let a load or save reach files outside it.
 */
#include "blocks/kv_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "addons_support.hpp"

namespace qvpn::addons {
namespace {

using nlohmann::json;
using test::TempDir;

// Each case sets HOME and XDG_DATA_HOME, where nullopt means unset, and expects the resolved
// folder or an error. An absolute XDG_DATA_HOME wins and its trailing slash is dropped, so
// "/data/" gives "/data/" + id. An empty or relative one falls back to HOME + "/.local/share". A
// relative HOME, or neither variable set, is an error.
TEST(AppDataDir, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> home, xdg;
    std::optional<std::string> dir;  // nullopt: an error
  };
  const std::string id = "org.quelmarsecurity.vpn.desktop";
  const std::vector<Case> cases = {
      {"XDG_DATA_HOME set", "/home/a", "/data", "/data/" + id},
      {"XDG_DATA_HOME with slash", "/home/a", "/data/", "/data/" + id},
      {"XDG_DATA_HOME empty", "/home/a", "", "/home/a/.local/share/" + id},
      {"XDG_DATA_HOME relative is ignored", "/home/a", "data", "/home/a/.local/share/" + id},
      {"HOME only", "/home/a", std::nullopt, "/home/a/.local/share/" + id},
      {"HOME with slash", "/home/a/", std::nullopt, "/home/a/.local/share/" + id},
      {"XDG only", std::nullopt, "/data", "/data/" + id},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"relative HOME", "home", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh Env for each case, so no variable carries over from the case before.
    Env env;
    env.home = c.home;
    env.xdg_data_home = c.xdg;
    auto r = app_data_dir(env, id);
    // ASSERT ends the test on a mismatch, so *r below is only read when the call succeeded.
    ASSERT_EQ(r.ok(), c.dir.has_value()) << c.name;
    if (c.dir) {
      EXPECT_EQ(*r, *c.dir) << c.name;
    }
  }
}

// Names that merely contain dots, such as "..dat" or "a..b", pass because only whole "." and ".."
// components are refused. Empty, absolute, doubled-slash and trailing-slash names fail, as does a
// name with a NUL inside it.
TEST(StorePath, OnlyPathsInsideTheDataDirectory) {
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {".quelmar-vpn.dat", true}, {"settings.json", true}, {"sub/store.dat", true}, {"..dat", true},
      {"a..b", true},            {"", false},             {"/etc/passwd", false},  {"..", false},
      {".", false},              {"../x", false},         {"a/../../x", false},    {"a/./b", false},
      {"a//b", false},           {"a/", false},           {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(split_store_path(c.path).ok(), c.ok) << c.path;
}

// data() is the app's data folder placed under the temporary folder, and file() is the default
// store name inside it. Each test gets its own TempDir, so no files carry over between tests.
class KvStoreFile : public ::testing::Test {
 protected:
  std::string data() const { return tmp_ / "share/org.quelmarsecurity.vpn.desktop"; }
  std::string file() const { return data() + "/.quelmar-vpn.dat"; }
  TempDir tmp_;
};

// The folder does not exist yet: load has to create it with mode 0700 and treat the missing file
// as an empty store.
TEST_F(KvStoreFile, MissingFileIsAnEmptyStoreAndDirectoriesArePrivate) {
  auto s = KvStore::load(data(), ".quelmar-vpn.dat");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->length(), 0u);
  EXPECT_EQ(s->path(), file());
  EXPECT_EQ(test::file_mode(data()), 0700);
  EXPECT_FALSE(test::exists_nofollow(file()));  // loading writes nothing
}

// load also lowers the mode of a folder that already exists, here from 0755 to 0700.
TEST_F(KvStoreFile, ExistingDirectoryIsTightened) {
  std::filesystem::create_directories(data());
  ::chmod(data().c_str(), 0755);
  ASSERT_TRUE(KvStore::load(data(), ".quelmar-vpn.dat").ok());
  EXPECT_EQ(test::file_mode(data()), 0700);
}

// The store keeps keys in insertion order. It returns nullopt for a missing key, and values can be
// strings, booleans or nested JSON objects.
TEST_F(KvStoreFile, Operations) {
  auto s = KvStore::load(data(), ".quelmar-vpn.dat");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->set("device_name", "laptop").ok());
  ASSERT_TRUE(s->set("auto_connect", true).ok());
  ASSERT_TRUE(s->set("selected_server", json{{"name", "CH"}, {"configUrl", "https://x/y.ovpn"}}).ok());
  EXPECT_TRUE(s->has("auto_connect"));
  EXPECT_FALSE(s->has("bearer_token"));
  EXPECT_EQ(s->get("device_name"), json("laptop"));
  EXPECT_EQ(s->get("missing"), std::nullopt);
  EXPECT_EQ(s->length(), 3u);
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"device_name", "auto_connect", "selected_server"}));
  EXPECT_EQ(s->values().at(1), json(true));
  EXPECT_EQ(s->entries().at(2).first, "selected_server");
  EXPECT_EQ(s->entries().at(2).second["name"], "CH");
  ASSERT_TRUE(s->set("device_name", "desk").ok());  // overwrite keeps the position
  EXPECT_EQ(s->keys().front(), "device_name");
  // remove returns a result around a bool. The call succeeds either way, and the bool says whether
  // the key was present, so a second remove gives false and not an error.
  auto removed = s->remove("auto_connect");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(s->remove("auto_connect").value());
  EXPECT_EQ(s->length(), 2u);
  ASSERT_TRUE(s->clear().ok());
  EXPECT_EQ(s->length(), 0u);
  EXPECT_FALSE(test::exists_nofollow(file()));  // auto-save is off
}

// With umask 0, a file or folder that took its mode from the process umask would come out writable
// by everyone. Getting exactly 0600 shows that the store sets the mode itself. The umask goes back
// to 022 between the two calls.
TEST_F(KvStoreFile, SaveWritesTheDocumentedFormat) {
  ::umask(0);  // the file must still be 0600
  auto s = KvStore::load(data(), ".quelmar-vpn.dat");
  ::umask(022);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->set("device_name", "laptop").ok());
  ASSERT_TRUE(s->set("auto_connect", false).ok());
  ASSERT_TRUE(s->set("selected_server", json{{"name", "CH"}, {"serverId", nullptr}}).ok());
  ::umask(0);
  auto saved = s->save();
  ::umask(022);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Two-space indentation, keys in insertion order (not sorted), null kept as null, and a final
  // newline.
  EXPECT_EQ(test::read_file(file()),
            "{\n"
            "  \"device_name\": \"laptop\",\n"
            "  \"auto_connect\": false,\n"
            "  \"selected_server\": {\n"
            "    \"name\": \"CH\",\n"
            "    \"serverId\": null\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(test::file_mode(file()), 0600);
  // Zero temporary files means the file written for the rename was moved into place and nothing
  // else was left behind.
  EXPECT_EQ(test::leftover_temps(data()), 0);
}

// The inner block destroys the first store before the second load, so the values must come from
// the file. "z" before "a" shows that order survives the round trip, and 1.5, a mixed array and
// non-ASCII text keep their types.
TEST_F(KvStoreFile, RoundTripKeepsTypesAndOrder) {
  {
    auto s = KvStore::load(data(), ".quelmar-vpn.dat");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->set("z", 1.5).ok());
    ASSERT_TRUE(s->set("a", json::array({1, "two", false})).ok());
    ASSERT_TRUE(s->set("text", "snow ☃").ok());
    ASSERT_TRUE(s->save().ok());
  }
  auto s = KvStore::load(data(), ".quelmar-vpn.dat");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"z", "a", "text"}));
  EXPECT_EQ(s->get("z"), json(1.5));
  EXPECT_EQ(s->get("a"), json::array({1, "two", false}));
  EXPECT_EQ(s->get("text"), json("snow ☃"));
}

TEST_F(KvStoreFile, SaveReplacesTheFileByRename) {
  auto s = KvStore::load(data(), ".quelmar-vpn.dat");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->set("k", "old").ok());
  ASSERT_TRUE(s->save().ok());
  // A second name for the old file keeps the old bytes: the new content went
  // into a new file rather than over the old one.
  std::string witness = tmp_ / "witness";
  // link() gives the same inode a second name. Writing over the old file in place would change the
  // bytes seen through both names.
  ASSERT_EQ(::link(file().c_str(), witness.c_str()), 0);
  std::string old_bytes = test::read_file(file());
  ASSERT_TRUE(s->set("k", "new").ok());
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(test::read_file(witness), old_bytes);
  EXPECT_NE(test::read_file(file()), old_bytes);
}

// Truncated JSON, non-JSON, an array, a bare string, an empty file and trailing data after an
// object all fail. An empty file is an error here, not an empty store. Each time the error names
// the file's path, and the file keeps its bytes.
TEST_F(KvStoreFile, CorruptFileFailsLoadAndIsLeftAlone) {
  const std::vector<std::string> bad = {"{\"a\": ", "not json", "[1,2]", "\"text\"", "", "{\"a\":1}{"};
  for (const auto& bytes : bad) {
    test::write_file(file(), bytes, 0600);
    auto s = KvStore::load(data(), ".quelmar-vpn.dat");
    ASSERT_FALSE(s.ok()) << bytes;
    EXPECT_NE(s.error().find("Store file " + file() + " is corrupt"), std::string::npos) << s.error();
    EXPECT_EQ(test::read_file(file()), bytes);
    EXPECT_EQ(test::leftover_temps(data()), 0);
  }
}

// A successful reload replaces memory with the file, so the unsaved "mine" is gone. A failed
// reload keeps the previous contents in memory and does not rewrite the broken file.
TEST_F(KvStoreFile, ReloadReadsTheFileAndKeepsMemoryOnFailure) {
  auto s = KvStore::load(data(), ".quelmar-vpn.dat");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->set("mine", 1).ok());
  test::write_file(file(), "{\"theirs\": 2}", 0600);
  ASSERT_TRUE(s->reload().ok());
  EXPECT_EQ(s->keys(), std::vector<std::string>{"theirs"});
  test::write_file(file(), "{broken", 0600);
  EXPECT_FALSE(s->reload().ok());
  EXPECT_EQ(s->get("theirs"), json(2));
  EXPECT_EQ(test::read_file(file()), "{broken");
}

// With auto_save, every set and remove writes the file. Removing the last key leaves an empty
// object in the file, not a missing file.
TEST_F(KvStoreFile, AutoSaveWritesEveryChange) {
  KvStoreOptions o;
  o.auto_save = true;
  auto s = KvStore::load(data(), ".quelmar-vpn.dat", o);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->set("a", 1).ok());
  EXPECT_EQ(json::parse(test::read_file(file())), json({{"a", 1}}));
  ASSERT_TRUE(s->remove("a").ok());
  EXPECT_EQ(json::parse(test::read_file(file())), json::object());
}

// Defaults are present right after loading a missing file. reset drops every other key ("x") and
// puts each default back at its default value.
TEST_F(KvStoreFile, DefaultsAndReset) {
  KvStoreOptions o;
  o.defaults = json{{"auto_connect", true}};
  auto s = KvStore::load(data(), ".quelmar-vpn.dat", o);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->get("auto_connect"), json(true));
  ASSERT_TRUE(s->set("auto_connect", false).ok());
  ASSERT_TRUE(s->set("x", 1).ok());
  ASSERT_TRUE(s->reset().ok());
  EXPECT_EQ(s->keys(), std::vector<std::string>{"auto_connect"});
  EXPECT_EQ(s->get("auto_connect"), json(true));
}

// A nested store name creates each missing folder with mode 0700, and save writes the file with
// mode 0600.
TEST_F(KvStoreFile, SubdirectoryStoresAreCreatedPrivate) {
  auto s = KvStore::load(data(), "sub/deeper/store.dat");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s->set("a", 1).ok());
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(test::file_mode(data() + "/sub"), 0700);
  EXPECT_EQ(test::file_mode(data() + "/sub/deeper/store.dat"), 0600);
}

// Two links are planted inside the data folder: "escape" points to a folder outside it, and
// "link.dat" points to a file outside it. Absolute paths, ".." paths and paths through "escape"
// are refused whether their target exists or not. The file link is refused with an error that
// names it as a symbolic link, and nothing outside is read, changed or created.
TEST_F(KvStoreFile, PathsFromThePageNeverLeaveTheDataDirectory) {
  std::string outside = tmp_ / "outside";
  std::filesystem::create_directories(outside);
  test::write_file(outside + "/victim.dat", "{\"secret\": 1}", 0600);
  std::filesystem::create_directories(data());
  ASSERT_EQ(::symlink(outside.c_str(), (data() + "/escape").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim.dat").c_str(), (data() + "/link.dat").c_str()), 0);

  for (std::string p : {"/etc/passwd", "../outside/victim.dat", "escape/victim.dat", "escape/new.dat"}) {
    auto s = KvStore::load(data(), p);
    EXPECT_FALSE(s.ok()) << p;
  }
  auto linked = KvStore::load(data(), "link.dat");
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().find("symbolic link"), std::string::npos) << linked.error();
  EXPECT_EQ(test::read_file(outside + "/victim.dat"), "{\"secret\": 1}");
  EXPECT_FALSE(test::exists_nofollow(outside + "/new.dat"));
}

// Here the data folder itself is a link to another folder, and load refuses it rather than
// creating the store there.
TEST_F(KvStoreFile, LinkedDataFolderIsRefused) {
  std::string outside = tmp_ / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(tmp_ / "share");
  ASSERT_EQ(::symlink(outside.c_str(), data().c_str()), 0);
  EXPECT_FALSE(KvStore::load(data(), ".quelmar-vpn.dat").ok());
}

// The link is planted after load, at the store's own path. save replaces the link entry itself
// with a regular file, and the file it pointed to keeps "keep".
TEST_F(KvStoreFile, SaveAfterALinkWasPlantedReplacesTheLinkOnly) {
  auto s = KvStore::load(data(), ".quelmar-vpn.dat");
  ASSERT_TRUE(s.ok());
  std::string outside = tmp_ / "victim";
  test::write_file(outside, "keep", 0600);
  ASSERT_EQ(::symlink(outside.c_str(), file().c_str()), 0);
  ASSERT_TRUE(s->set("a", 1).ok());
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(test::read_file(outside), "keep");
  struct stat st {};
  // lstat looks at the path itself without following a link, so S_ISREG shows that the link is
  // gone.
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace qvpn::addons
