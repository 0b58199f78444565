// The add-ons of the desktop program without a bus or a window: the restart
// plan, the confined read-only file access, the key-value store through its
// commands, the secret commands' key check, and the two synchronous AppImage
// commands answering before they return.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/files.hpp"
#include "addons_test_common.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/addons/fs_addon.hpp"
#include "desktop/addons/process_addon.hpp"
#include "desktop/shell/resources.hpp"
#include "desktop/secrets/secrets.hpp"
#include "desktop/addons/store_addon.hpp"
#include "platform/runtime.hpp"

namespace qvpn::desktop {
namespace {

namespace fs = std::filesystem;
using qvpn::testing::read_file;
using qvpn::testing::write_file;

// A fresh directory under the system temp folder for one test, removed with everything in it when
// the object goes.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qvpn-addons-gui-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place in t's buffer; if it fails, nothing can be tested, so
    // the run aborts.
    if (!::mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a plain "/" and gives a string, so d / "a/b" can be passed straight to JSON args
  // and file helpers.
  std::string operator/(const std::string& tail) const { return path_ + "/" + tail; }

 private:
  std::string path_;
};

// Collapses an optional answer into one comparable string; an empty optional, as left by a
// timeout, reads "no answer".
std::string answer_text(const std::optional<Answer>& a) {
  return a ? (a->ok ? "ok " : "err ") + text_of(*a) : std::string("no answer");
}

// One call to an add-on as the shell routes it, answered as "ok JSON" or "err TEXT".
std::string run_addon(Addon& addon, const std::string& op, json args) {
  auto rec = std::make_shared<Recorded>();
  // The full name is the add-on's family plus the operation, while handle() gets the bare
  // operation, as the shell splits it.
  CommandCall c = make_call(std::string(addon.family()) + "." + op, std::move(args), rec);
  EXPECT_TRUE(addon.handle(op, c)) << op;
  return answer_text(wait_answer(rec));
}

// Reads rec->answer without waiting, so this counts on answer_resources_close answering before it
// returns.
std::string close_resource(ResourceTable& table, const json& rid) {
  auto rec = std::make_shared<Recorded>();
  CommandCall c = make_call("resources.close", {{"rid", rid}}, rec);
  answer_resources_close(table, c);
  return answer_text(rec->answer);
}

TEST(RestartPlan, SameProgramWithItsArguments) {
  // The fields are the executable path, whether it is an AppImage, and an APPIMAGE value found in
  // the environment.
  const addons::ProgramFile plain{"/usr/bin/quelmar-vpn-desktop", false, std::nullopt};
  const addons::ProgramFile appimage{"/home/u/Apps/Quelmar VPN.AppImage", true, std::nullopt};
  // Another program's APPIMAGE, inherited: this program is its executable.
  const addons::ProgramFile inherited{"/usr/bin/quelmar-vpn-desktop", false, "/home/u/Apps/Editor.AppImage"};
  struct Case {
    const addons::ProgramFile* self;
    std::vector<std::string> cmdline;
    std::string program;
    std::vector<std::string> argv;
  } cases[] = {
      {&plain, {"quelmar-vpn-desktop", "--flag1", "--flag2"}, "/usr/bin/quelmar-vpn-desktop",
       {"quelmar-vpn-desktop", "--flag1", "--flag2"}},
      {&plain, {"./q"}, "/usr/bin/quelmar-vpn-desktop", {"./q"}},
      {&inherited, {"quelmar-vpn-desktop", "--flag1"}, "/usr/bin/quelmar-vpn-desktop",
       {"quelmar-vpn-desktop", "--flag1"}},
      // From an AppImage: the image itself, not the mount that goes away with us.
      {&appimage, {"/tmp/.mount_abc/usr/bin/q", "--flag1"}, "/home/u/Apps/Quelmar VPN.AppImage",
       {"/home/u/Apps/Quelmar VPN.AppImage", "--flag1"}},
  };
  // Only a real AppImage changes the command: both the program and argv[0] become the image path,
  // and the rest of the arguments are kept. Otherwise argv stays exactly as given (even "./q") and
  // the program is the executable path.
  for (const auto& c : cases) {
    RestartPlan p = restart_plan(*c.self, c.cmdline);
    EXPECT_EQ(p.program, c.program);
    EXPECT_EQ(p.argv, c.argv);
  }
}

TEST(RestartPlan, SpawnsANewProcessWithTheArguments) {
  TempDir d;
  const std::string out = d / "started";
  // The script's $0 is out and $1 is "arg one", so the child writes its own pid, a space and the
  // argument into out, e.g. "4242 arg one".
  RestartPlan p{"/bin/sh", {"sh", "-c", "echo \"$$ $1\" > \"$0\"", out, "arg one"}};
  p.argv = {"/bin/sh", "-c", "echo \"$$ $1\" > \"$0\"", out, "arg one"};
  auto pid = spawn_detached(p);
  ASSERT_TRUE(pid.ok()) << pid.error();
  // Polls at most 500 × 10 ms = 5 s for the file to appear, then waits 50 ms more so the echo has
  // finished writing it.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(out);
  long got = 0;
  std::string arg;
  in >> got;
  std::getline(in, arg);
  EXPECT_EQ(got, static_cast<long>(pid.value()));
  // The pid in the file is the spawned child's and not the test's own, which shows a new process
  // ran.
  EXPECT_NE(got, static_cast<long>(::getpid()));
  EXPECT_EQ(arg, " arg one");
  // A missing program is reported as a failed spawn rather than a pid.
  EXPECT_FALSE(spawn_detached(RestartPlan{d / "missing", {"x"}}).ok());
}

TEST(ProcessAddon, ExitAndRestartEndThroughTheExitFunction) {
  std::vector<int> exits;
  ProcessAddon a([&](int code) { exits.push_back(code); });
  auto rec = std::make_shared<Recorded>();
  CommandCall c = make_call("process.exit", {{"code", 3}}, rec);
  // The exit function is called synchronously from handle(), so exits holds the code right after.
  ASSERT_TRUE(a.handle("exit", c));
  EXPECT_EQ(exits, std::vector<int>{3});
  auto bad = std::make_shared<Recorded>();
  CommandCall c2 = make_call("process.exit", {{"code", "x"}}, bad);
  // A non-numeric code is still taken by the add-on but answered with an error.
  ASSERT_TRUE(a.handle("exit", c2));
  ASSERT_TRUE(bad->answer);
  EXPECT_FALSE(bad->answer->ok);
  CommandCall c3 = make_call("process.kill", json::object(), rec);
  // kill is not an operation of this add-on, so handle() returns false.
  EXPECT_FALSE(a.handle("kill", c3));
}

class FsAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Home is the temp directory and the data and config roots lie under it; the test below shows
    // AppCache is derived from home as .cache, and AppLog from the data folder as logs.
    folders_ = app_folders(addons::Env{d_.path(), d_ / "data", std::nullopt, std::nullopt}, (d_ / "config").c_str(), nullptr,
                           "org.example.app");
    write_file(d_ / "data/org.example.app/notes.txt", "one\r\ntwo\n");
    write_file(d_ / "config/org.example.app/a/b.json", "{}");
    write_file(d_ / "outside/secret.txt", "no");
    // Symlinks inside the data folder that point outside it, to a file and to a directory, plus a
    // FIFO, feed the refusal cases.
    fs::create_symlink(d_ / "outside/secret.txt", d_ / "data/org.example.app/link");
    fs::create_symlink(d_ / "outside", d_ / "data/org.example.app/dirlink");
    ::mkfifo((d_ / "data/org.example.app/fifo").c_str(), 0600);
  }
  // Every call shares resources_, so line readers opened here are counted by open_count().
  Result<nlohmann::ordered_json> op(std::string_view name, json args) {
    return fs_operation(folders_, resources_, name, args);
  }
  // Opens a line reader and reads it to its end: the lines, or the first error.
  Result<std::vector<std::string>> lines(json args) {
    auto rid = op("read_text_file_lines", std::move(args));
    if (!rid) return Err(rid.error());
    std::vector<std::string> out;
    for (;;) {
      auto line = op("read_text_file_lines_next", {{"rid", rid.value()}});
      if (!line) return Err(line.error());
      if (line.value().is_null()) return out;
      out.push_back(line.value().get<std::string>());
    }
  }
  TempDir d_;
  AppFolders folders_;
  ResourceTable resources_;
};

TEST_F(FsAccess, FoldersFollowTheEnvironment) {
  EXPECT_EQ(folders_.at("AppData"), d_ / "data/org.example.app");
  EXPECT_EQ(folders_.at("AppConfig"), d_ / "config/org.example.app");
  EXPECT_EQ(folders_.at("AppCache"), d_ / ".cache/org.example.app");
  EXPECT_EQ(folders_.at("AppLog"), d_ / "data/org.example.app/logs");
}

TEST_F(FsAccess, ReadsInsideAndRefusesEverythingElse) {
  auto t = op("read_text_file", {{"path", "notes.txt"}, {"options", {{"baseDir", "AppData"}}}});
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t.value(), "one\r\ntwo\n");
  // An absolute path inside an app folder is accepted without baseDir.
  auto text_lines = lines({{"path", d_ / "data/org.example.app/notes.txt"}});
  ASSERT_TRUE(text_lines.ok()) << text_lines.error();
  EXPECT_EQ(text_lines.value(), (std::vector<std::string>{"one", "two"}));
  auto bytes = op("read_file", {{"path", "a/b.json"}, {"options", {{"baseDir", "AppConfig"}}}});
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // read_file answers the raw bytes as a JSON array of numbers, here the two bytes of "{}".
  EXPECT_EQ(bytes.value(), nlohmann::ordered_json({123, 125}));
  auto dir = op("read_dir", {{"path", "a"}, {"options", {{"baseDir", "AppConfig"}}}});
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir.value().dump(), R"([{"name":"b.json","isDirectory":false,"isFile":true,"isSymlink":false}])");
  EXPECT_EQ(op("exists", {{"path", "nope"}, {"options", {{"baseDir", "AppData"}}}}).value(), false);
  EXPECT_EQ(op("exists", {{"path", "no/such/dir"}, {"options", {{"baseDir", "AppCache"}}}}).value(), false);
  EXPECT_EQ(op("exists", {{"path", "notes.txt"}, {"options", {{"baseDir", "AppData"}}}}).value(), true);

  struct Refused {
    const char* op;
    json args;
    const char* contains;
  } refused[] = {
      {"read_text_file", {{"path", d_ / "outside/secret.txt"}}, "path not allowed"},
      {"read_text_file", {{"path", "../../outside/secret.txt"}, {"options", {{"baseDir", "AppData"}}}},
       "path not allowed"},
      {"read_text_file", {{"path", "link"}, {"options", {{"baseDir", "AppData"}}}}, "path not allowed"},
      {"read_text_file", {{"path", "dirlink/secret.txt"}, {"options", {{"baseDir", "AppData"}}}},
       "path not allowed"},
      {"read_text_file", {{"path", "notes.txt"}}, "needs a base folder"},
      {"read_text_file", {{"path", "notes.txt"}, {"options", {{"baseDir", "Home"}}}}, "unknown base folder"},
      // A FIFO would block the reader forever: refused without opening it for long.
      {"read_file", {{"path", "fifo"}, {"options", {{"baseDir", "AppData"}}}}, "not a regular file"},
      {"read_text_file_lines", {{"path", "fifo"}, {"options", {{"baseDir", "AppData"}}}}, "not a regular file"},
      {"read_text_file_lines", {{"path", "link"}, {"options", {{"baseDir", "AppData"}}}}, "path not allowed"},
      {"mkdir", {{"path", "x"}, {"options", {{"baseDir", "AppData"}}}}, "read-only"},
      {"read_file", {{"path", 5}}, "invalid args `path`"},
  };
  // Each refused case must fail with its text, whether the path escapes by ".." or by a symlink,
  // lacks or names an unknown base, is not a regular file, or asks for a write.
  for (const auto& r : refused) {
    auto res = op(r.op, r.args);
    ASSERT_FALSE(res.ok()) << r.op << " " << r.args.dump();
    EXPECT_NE(res.error().find(r.contains), std::string::npos) << res.error();
  }
  // The refused mkdir left nothing on disk.
  EXPECT_FALSE(fs::exists(d_ / "data/org.example.app/x"));
  EXPECT_EQ(resources_.open_count(), 0u);  // no reader was left open by a refusal
}

TEST_F(FsAccess, LineReaderGivesEachLineThenNullAndCloses) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}},
      {"crlf and lf", "one\r\ntwo\n", {"one", "two"}},
      {"no final break", "one\ntwo", {"one", "two"}},
      {"blank lines kept", "\n\na\n\n", {"", "", "a", ""}},
      {"lone cr stays inside", "a\rb\r\n", {"a\rb"}},
      {"invalid UTF-8 replaced", "caf\xc3\n\xff!\n", {"caf\xef\xbf\xbd", "\xef\xbf\xbd!"}},
      // Lines that cross the reader's 64 KiB reads come out whole.
      {"long lines", std::string(70000, 'x') + "\n" + std::string(140000, 'y'),
       {std::string(70000, 'x'), std::string(140000, 'y')}},
  };
  // Reading to the null end closes the reader on its own, so the table is empty again after every
  // case.
  for (const auto& c : cases) {
    write_file(d_ / "data/org.example.app/case.txt", c.text);
    auto got = lines({{"path", "case.txt"}, {"options", {{"baseDir", "AppData"}}}});
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got.value(), c.lines) << c.name;
    EXPECT_EQ(resources_.open_count(), 0u) << c.name << ": the reader stays open after its end";
  }

  // Two readers of one file advance on their own.
  auto a = op("read_text_file_lines", {{"path", "notes.txt"}, {"options", {{"baseDir", "AppData"}}}});
  auto b = op("read_text_file_lines", {{"path", "notes.txt"}, {"options", {{"baseDir", "AppData"}}}});
  ASSERT_TRUE(a.ok() && b.ok());
  // Two opens of one file get different ids and keep separate positions: a reaching its end leaves
  // b at its second line.
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(op("read_text_file_lines_next", {{"rid", a.value()}}).value(), "one");
  EXPECT_EQ(op("read_text_file_lines_next", {{"rid", a.value()}}).value(), "two");
  EXPECT_EQ(op("read_text_file_lines_next", {{"rid", b.value()}}).value(), "one");
  EXPECT_TRUE(op("read_text_file_lines_next", {{"rid", a.value()}}).value().is_null());
  auto after_end = op("read_text_file_lines_next", {{"rid", a.value()}});
  ASSERT_FALSE(after_end.ok());
  // Once a reader has given null it is gone from the table, and a further next names the id in the
  // error.
  EXPECT_EQ(after_end.error(), "resource id " + a.value().dump() + " is not an open line reader");

  // The page closes a reader before its end.
  auto rec = std::make_shared<Recorded>();
  CommandCall close = make_call("resources.close", {{"rid", b.value()}}, rec);
  answer_resources_close(resources_, close);
  ASSERT_TRUE(rec->answer && rec->answer->ok) << (rec->answer ? rec->answer->error : "no answer");
  // After resources.close the id is unknown; closing it a second time answers an error.
  EXPECT_FALSE(op("read_text_file_lines_next", {{"rid", b.value()}}).ok());
  EXPECT_EQ(resources_.open_count(), 0u);
  auto again = std::make_shared<Recorded>();
  CommandCall close_again = make_call("resources.close", {{"rid", b.value()}}, again);
  answer_resources_close(resources_, close_again);
  ASSERT_TRUE(again->answer);
  EXPECT_EQ(text_of(*again->answer), "resource id " + b.value().dump() + " is not open");

  auto bad = op("read_text_file_lines_next", {{"rid", "1"}});
  ASSERT_FALSE(bad.ok());
  // A rid given as the string "1" is rejected as bad arguments, not looked up.
  EXPECT_NE(bad.error().find("invalid args `rid`"), std::string::npos) << bad.error();

  // Readers a page never closes are bounded: each holds a file open.
  for (std::size_t i = 0; i < ResourceTable::kMaxOpen; ++i)
    ASSERT_TRUE(op("read_text_file_lines", {{"path", "notes.txt"}, {"options", {{"baseDir", "AppData"}}}}).ok());
  // With kMaxOpen readers left open, the next open is refused with a text that says how to
  // recover.
  auto one_too_many = op("read_text_file_lines", {{"path", "notes.txt"}, {"options", {{"baseDir", "AppData"}}}});
  ASSERT_FALSE(one_too_many.ok());
  EXPECT_EQ(one_too_many.error(), "too many open line readers (at most 64): close one first");
  // The cap is the line readers' own: a store or an update offer still opens.
  struct Offer : Resource {
    std::string_view kind() const override { return "update offers"; }
  };
  struct Store : Resource {
    std::string_view kind() const override { return "stores"; }
  };
  // Resources of other kinds are still added while the line readers are at their cap.
  EXPECT_TRUE(resources_.add(std::make_shared<Offer>()).ok());
  EXPECT_TRUE(resources_.add(std::make_shared<Store>()).ok());
}

// A page that is replaced (reload, navigation) never closes what it opened:
// its window's readers go with it, another window's stay.
TEST(ResourceTableOwners, AReplacedPageLosesOnlyItsOwnReaders) {
  struct Counted : Resource {
    // Counts live objects through its constructor and destructor, so alive shows whether the table
    // released its references.
    explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
    ~Counted() override { --*alive_; }
    int* alive_;
  };
  int alive = 0;
  ResourceTable table;
  auto a = table.add(std::make_shared<Counted>(&alive), "main");
  auto b = table.add(std::make_shared<Counted>(&alive), "main");
  auto c = table.add(std::make_shared<Counted>(&alive), "other");
  ASSERT_TRUE(a && b && c);
  // Closing by owner drops both "main" entries and leaves the one owned by "other".
  table.close_owned_by("main");
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(table.open_count(), 1u);
  EXPECT_FALSE(table.get<Resource>(a.value()));
  EXPECT_TRUE(table.get<Resource>(c.value()));
  // The freed places can be taken again up to the limit.
  for (std::size_t i = 1; i < ResourceTable::kMaxOpen; ++i)
    ASSERT_TRUE(table.add(std::make_shared<Counted>(&alive), "main").ok());
  EXPECT_FALSE(table.add(std::make_shared<Counted>(&alive), "main").ok());
  table.close_owned_by("main");
  // alive is back to 1, so the object whose add was refused was not kept by the table.
  EXPECT_EQ(alive, 1);
}

// A file of two lines in the data folder, and the file-system add-on.
class FsAddonCommands : public ::testing::Test {
 protected:
  void SetUp() override { write_file(d_ / "data/org.example.app/log.txt", "first\nsecond\n"); }
  std::string run(const std::string& op, json args) { return run_addon(files_, op, std::move(args)); }
  TempDir d_;
  // Members are built in declaration order, so d_, rt_ and table_ exist before files_ is built
  // from them.
  Runtime rt_{1, 2};
  ResourceTable table_;
  FsAddon files_{&rt_, table_,
                 app_folders(addons::Env{d_.path(), d_ / "data", std::nullopt, std::nullopt}, nullptr, nullptr, "org.example.app")};
};

TEST_F(FsAddonCommands, ReadTextFileLinesThenNextThroughTheAddOn) {
  const std::string rid = run("read_text_file_lines", {{"path", "log.txt"}, {"options", {{"baseDir", "AppData"}}}});
  ASSERT_EQ(rid.rfind("ok ", 0), 0u) << rid;
  // The answer is "ok " followed by the id's JSON, so substr(3) leaves the id itself.
  const json id = json::parse(rid.substr(3));
  EXPECT_EQ(run("read_text_file_lines_next", {{"rid", id}}), "ok \"first\"");
  EXPECT_EQ(run("read_text_file_lines_next", {{"rid", id}}), "ok \"second\"");
  // The third next is the end; it answers null and closes the reader, leaving the table empty.
  EXPECT_EQ(run("read_text_file_lines_next", {{"rid", id}}), "ok null");
  EXPECT_EQ(table_.open_count(), 0u);
}

class StoreCommands : public ::testing::Test {
 protected:
  std::string run(const std::string& op, json args) { return run_addon(addon_, op, std::move(args)); }
  TempDir d_;
  Runtime rt_{1, 2};
  ResourceTable resources_;
  // Store paths are resolved inside this data folder.
  StoreAddon addon_{&rt_, resources_, d_ / "data/org.example.app"};
};

TEST_F(StoreCommands, EveryOperationInOrderAndTheFileOnDisk) {
  // In a fresh table the first store gets id 1; loading the same path again answers the same id
  // instead of opening a second store.
  ASSERT_EQ(run("load", {{"path", ".quelmar-vpn.dat"}}), "ok 1");
  EXPECT_EQ(run("load", {{"path", ".quelmar-vpn.dat"}}), "ok 1");  // the same store again
  EXPECT_EQ(run("get_store", {{"path", ".quelmar-vpn.dat"}}), "ok 1");
  // get_store only finds stores already loaded; a path that was not loaded answers null.
  EXPECT_EQ(run("get_store", {{"path", "other.dat"}}), "ok null");
  // Sent without waiting: they run one after the other in the order sent.
  std::vector<std::shared_ptr<Recorded>> recs;
  for (int i = 0; i < 50; ++i) {
    auto rec = std::make_shared<Recorded>();
    CommandCall c = make_call("store.set", {{"rid", 1}, {"key", "n"}, {"value", i}}, rec);
    // The 50 sets are handed over without waiting; if they did not run in the order sent, the
    // final value could be other than 49.
    addon_.handle("set", c);
    recs.push_back(rec);
  }
  for (auto& r : recs) ASSERT_TRUE(wait_answer(r));
  // get answers a pair of the value and whether the key exists, so a missing key gives
  // [null,false].
  EXPECT_EQ(run("get", {{"rid", 1}, {"key", "n"}}), "ok [49,true]");
  EXPECT_EQ(run("set", {{"rid", 1}, {"key", "auto_connect"}, {"value", true}}), "ok null");
  EXPECT_EQ(run("set", {{"rid", 1}, {"key", "selected_server"}, {"value", {{"name", "A"}}}}), "ok null");
  EXPECT_EQ(run("has", {{"rid", 1}, {"key", "auto_connect"}}), "ok true");
  EXPECT_EQ(run("get", {{"rid", 1}, {"key", "missing"}}), "ok [null,false]");
  // Keys, values and entries come in insertion order, not sorted.
  EXPECT_EQ(run("keys", json::object({{"rid", 1}})), R"(ok ["n","auto_connect","selected_server"])");
  EXPECT_EQ(run("length", json::object({{"rid", 1}})), "ok 3");
  EXPECT_EQ(run("delete", {{"rid", 1}, {"key", "n"}}), "ok true");
  EXPECT_EQ(run("delete", {{"rid", 1}, {"key", "n"}}), "ok false");
  EXPECT_EQ(run("values", json::object({{"rid", 1}})), R"(ok [true,{"name":"A"}])");
  EXPECT_EQ(run("entries", json::object({{"rid", 1}})), R"(ok [["auto_connect",true],["selected_server",{"name":"A"}]])");
  // Auto-save is off: nothing on disk until save.
  const std::string file = d_ / "data/org.example.app/.quelmar-vpn.dat";
  // Auto-save is off, so no set writes the file; only save does.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(run("save", json::object({{"rid", 1}})), "ok null");
  // save writes JSON indented by two spaces, with a final newline.
  EXPECT_EQ(read_file(file), "{\n  \"auto_connect\": true,\n  \"selected_server\": {\n    \"name\": \"A\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The saved file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // reload takes the file's content back; clear and reset empty the memory copy.
  EXPECT_EQ(run("set", {{"rid", 1}, {"key", "x"}, {"value", 1}}), "ok null");
  // reload replaces memory with the file, so the unsaved x is gone.
  EXPECT_EQ(run("reload", json::object({{"rid", 1}})), "ok null");
  EXPECT_EQ(run("has", {{"rid", 1}, {"key", "x"}}), "ok false");
  EXPECT_EQ(run("clear", json::object({{"rid", 1}})), "ok null");
  EXPECT_EQ(run("length", json::object({{"rid", 1}})), "ok 0");
  EXPECT_EQ(run("reset", json::object({{"rid", 1}})), "ok null");
  EXPECT_EQ(run("get", {{"rid", 7}, {"key", "a"}}), "err store.get: no store with resource id 7");
  EXPECT_EQ(run("get", json::object({{"rid", 1}})), "err invalid args `key` for command `store.get`: missing or not a string");
}

TEST_F(StoreCommands, PathsStayInsideAndACorruptFileFailsTheLoad) {
  // A relative path leaving the folder and an absolute path outside it are both refused.
  EXPECT_EQ(run("load", {{"path", "../escape.dat"}}).rfind("err ", 0), 0u);
  EXPECT_EQ(run("load", {{"path", "/etc/passwd"}}).rfind("err ", 0), 0u);
  write_file(d_ / "data/org.example.app/bad.dat", "{not json");
  std::string got = run("load", {{"path", "bad.dat"}});
  EXPECT_EQ(got.rfind("err ", 0), 0u) << got;
  // A failed parse leaves the file as it was.
  EXPECT_EQ(read_file(d_ / "data/org.example.app/bad.dat"), "{not json");  // left as it was
  // A failed load holds no id open, and the next load reads the file again.
  EXPECT_EQ(resources_.open_count(), 0u);
  write_file(d_ / "data/org.example.app/bad.dat", R"({"k": 1})");
  // A failed load is not remembered: the next load of the same path reads the repaired file.
  got = run("load", {{"path", "bad.dat"}});
  ASSERT_EQ(got.rfind("ok ", 0), 0u) << got;
  EXPECT_EQ(run("get", {{"rid", json::parse(got.substr(3))}, {"key", "k"}}), "ok [1,true]");
}

// The line readers and the stores are entries of one table: an id names one
// of them only, and "resources.close" closes whichever it names.
class ProgramResources : public FsAddonCommands {
 protected:
  // Built on the same table_ as files_, so stores and line readers take ids from one table.
  StoreAddon store_{&rt_, table_, d_ / "data/org.example.app"};
};

TEST_F(ProgramResources, StoresAndLineReadersShareOneTable) {
  auto store = [&](const std::string& op, json args) { return run_addon(store_, op, std::move(args)); };
  auto close = [&](const json& rid) { return close_resource(table_, rid); };
  auto id_of = [](const std::string& answer) { return json::parse(answer.substr(3)); };

  const std::string loaded = store("load", {{"path", ".quelmar-vpn.dat"}});
  ASSERT_EQ(loaded.rfind("ok ", 0), 0u) << loaded;
  const json sid = id_of(loaded);
  const std::string opened =
      run("read_text_file_lines", {{"path", "log.txt"}, {"options", {{"baseDir", "AppData"}}}});
  ASSERT_EQ(opened.rfind("ok ", 0), 0u) << opened;
  const json lid = id_of(opened);
  EXPECT_NE(sid, lid);
  // A line reader's id is not a store, so store commands report no store for it.
  EXPECT_EQ(store("get", {{"rid", lid}, {"key", "k"}}),
            "err store.get: no store with resource id " + lid.dump());
  EXPECT_EQ(store("set", {{"rid", sid}, {"key", "k"}, {"value", 1}}), "ok null");

  // resources.close closes a store as well as a line reader.
  EXPECT_EQ(close(sid), "ok null");
  EXPECT_EQ(store("get", {{"rid", sid}, {"key", "k"}}),
            "err store.get: no store with resource id " + sid.dump());
  // After close the path is no longer loaded, and the reader opened before is untouched.
  EXPECT_EQ(store("get_store", {{"path", ".quelmar-vpn.dat"}}), "ok null");
  EXPECT_EQ(run("read_text_file_lines_next", {{"rid", lid}}), "ok \"first\"");  // untouched
  // Opened again: a new id, and the file's content (the unsaved key is gone).
  const std::string again = store("load", {{"path", ".quelmar-vpn.dat"}});
  ASSERT_EQ(again.rfind("ok ", 0), 0u) << again;
  EXPECT_NE(id_of(again), sid);
  EXPECT_NE(id_of(again), lid);
  // Reloading gives an id different from both earlier ones, and the key set but never saved is
  // gone.
  EXPECT_EQ(store("get", {{"rid", id_of(again)}, {"key", "k"}}), "ok [null,false]");

  EXPECT_EQ(close(lid), "ok null");
  EXPECT_EQ(close(lid), "err resource id " + lid.dump() + " is not open");
  EXPECT_EQ(run("read_text_file_lines_next", {{"rid", lid}}).rfind("err ", 0), 0u);
  // The one entry left open is the store loaded again.
  EXPECT_EQ(table_.open_count(), 1u);
}

// An in-memory store that calls done before returning, so callers can read the answer without
// waiting.
class FakeSecrets final : public SecretStore {
 public:
  void read(std::string key, std::function<void(Result<std::optional<std::string>>)> done) override {
    auto it = items.find(key);
    done(it == items.end() ? std::optional<std::string>() : std::optional<std::string>(it->second));
  }
  void write(std::string key, std::string value, std::function<void(Status)> done) override {
    items[key] = value;
    done(ok_status());
  }
  void remove(std::string key, std::function<void(Status)> done) override {
    items.erase(key);
    done(ok_status());
  }
  std::map<std::string, std::string> items;
};

TEST(SecretCommands, OnlyTheFourKeys) {
  FakeSecrets s;
  auto run = [&](const std::string& name, json args) {
    auto rec = std::make_shared<Recorded>();
    CommandCall c = make_call(name, std::move(args), rec);
    // A command that is not a secret command is reported as not taken; otherwise the answer is
    // read at once, which FakeSecrets makes possible.
    if (!dispatch_secret_command(s, c)) return std::string("not taken");
    return rec->answer ? (rec->answer->ok ? "ok " : "err ") + text_of(*rec->answer) : "no answer";
  };
  EXPECT_EQ(run("write_secret", {{"key", "bearer_token"}, {"value", "t0k"}}), "ok null");
  EXPECT_EQ(run("read_secret", {{"key", "bearer_token"}}), "ok \"t0k\"");
  EXPECT_EQ(run("delete_secret", {{"key", "bearer_token"}}), "ok null");
  EXPECT_EQ(run("read_secret", {{"key", "bearer_token"}}), "ok null");
  // Keys outside the four are rejected by name before the store is asked.
  EXPECT_EQ(run("read_secret", {{"key", "device_name"}}), "err unknown secret key: device_name");
  EXPECT_EQ(run("write_secret", {{"key", "account_number"}}),
            "err invalid args `value` for command `write_secret`: missing or not a string");
  // "secret_read" is not one of the command names, so the dispatcher passes it on.
  EXPECT_EQ(run("secret_read", {{"key", "bearer_token"}}), "not taken");
  for (auto k : {"bearer_token", "account_number", "quelmar_vpn_username", "quelmar_vpn_password"})
    EXPECT_TRUE(is_secret_key(k));
}

TEST(AppImageCommands, AnswerBeforeReturningWithTheirErrorTexts) {
  TempDir d;
  const std::string home = d / "my home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  write_file(d / "src.AppImage", "#!/bin/sh\n");
  ::mkfifo((d / "fifo").c_str(), 0600);
  Runtime rt{1, 1};
  CommandEnv env{nullptr, &rt};
  auto run = [&](const std::string& name, json args) {
    auto rec = std::make_shared<Recorded>();
    CommandCall c = make_call(name, std::move(args), rec);
    // The answer is read as soon as dispatch_command returns, without waiting.
    if (!dispatch_command(env, c)) return std::string("not taken");
    // Synchronous: the answer is there when the handler returns.
    return rec->answer ? (rec->answer->ok ? "ok " : "err ") + text_of(*rec->answer) : "no answer";
  };
  // Whitespace is trimmed first, so a path of spaces counts as empty.
  EXPECT_EQ(run("install_appimage_linux", {{"appimagePath", "   "}}), "err appimage_path is empty");
  EXPECT_EQ(run("install_appimage_linux", json::object()),
            "err invalid args `appimagePath` for command `install_appimage_linux`: command "
            "install_appimage_linux missing required key appimagePath");
  EXPECT_EQ(run("install_appimage_linux", {{"appimagePath", d / "none"}}), "err AppImage not found: " + d / "none");
  EXPECT_EQ(run("install_appimage_linux", {{"appimagePath", d / "fifo"}}).rfind("err ", 0), 0u);
  // A path with spaces around it is trimmed and installed to HOME/.local/bin/quelmar-vpn.AppImage
  // with mode 0755.
  EXPECT_EQ(run("install_appimage_linux", {{"appimagePath", " " + d / "src.AppImage" + " "}}), "ok null");
  const std::string target = home + "/.local/bin/quelmar-vpn.AppImage";
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Installing the target onto itself succeeds and leaves the content as it was.
  EXPECT_EQ(run("install_appimage_linux", {{"appimagePath", target}}), "ok null");  // over itself: intact
  EXPECT_EQ(read_file(target), "#!/bin/sh\n");
  ::chmod((d / "src.AppImage").c_str(), 04600);
  // From mode 04600, chmod_exec gives exactly 0755; the 07777 mask shows the setuid bit was
  // cleared.
  EXPECT_EQ(run("chmod_exec", {{"path", d / "src.AppImage"}}), "ok null");
  ASSERT_EQ(::stat((d / "src.AppImage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A missing file is answered with the system error text and its errno.
  EXPECT_EQ(run("chmod_exec", {{"path", d / "none"}}), "err No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qvpn::desktop
