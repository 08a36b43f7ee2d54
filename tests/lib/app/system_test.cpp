// Opening URLs and settings panes through the configured opener (a recorder script here), the
// URL checks before it, and the privacy probes over real SQLite databases.
#include <sys/stat.h>

#include "lib/app/privacy.h"
#include "lib/app/system_commands.h"
#include "lib/app/url.h"
#include "qos/tool_process.h"
#include "support/lib_fixture.h"

namespace lib_test {
namespace {

using vortle::app::url_to_open;

TEST(UrlToOpen, ParsesAndChecksTheScheme) {
  struct Case {
    const char* input;
    bool allowed;
    const char* result;  // the href when allowed, else the refusal
  } cases[] = {
      {"https://example.com/a b", true, "https://example.com/a%20b"},
      {"HTTPS://EXAMPLE.COM/Docs", true, "https://example.com/Docs"},
      {"  https://example.com\t", true, "https://example.com/"},
      {"https://user:pw@example.com:443/./x/../y?q=a b'#f g", true,
       "https://user:pw@example.com/y?q=a%20b%27#f%20g"},
      {"https://example.com:8443", true, "https://example.com:8443/"},
      {"https:\\\\example.com\\a\\b", true, "https://example.com/a/b"},
      {"https://0x7f.1/", true, "https://127.0.0.1/"},
      {"https://[::1]:99/", true, "https://[::1]:99/"},
      {"mailto:", true, "mailto:"},
      {"MailTo:someone@example.com?subject=Hi there", true,
       "mailto:someone@example.com?subject=Hi%20there"},
      {"http://example.com/", false, "Refusing to open a http: URL"},
      {"javascript:alert(1)", false, "Refusing to open a javascript: URL"},
      {"JavaScript:alert(1)", false, "Refusing to open a javascript: URL"},
      {"file:///etc/passwd", false, "Refusing to open a file: URL"},
      {"ftp://example.com/", false, "Refusing to open a ftp: URL"},
      {"not a url at all", false, "Refusing to open an invalid URL: not a url at all"},
      {"", false, "Refusing to open an invalid URL: "},
      {"https://", false, "Refusing to open an invalid URL: https://"},
      {"https://exa mple.com/", false, "Refusing to open an invalid URL: https://exa mple.com/"},
      {"https://example.com:99999/", false,
       "Refusing to open an invalid URL: https://example.com:99999/"},
      {"https://1.2.3.256/", false, "Refusing to open an invalid URL: https://1.2.3.256/"},
      {"1https://x", false, "Refusing to open an invalid URL: 1https://x"},
  };
  for (const Case& c : cases) {
    auto r = url_to_open(c.input);
    EXPECT_EQ(r.has_value(), c.allowed) << c.input;
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.input;
  }
  // A file URL parses (so it is refused by its scheme) with its host and dot segments resolved.
  auto file = vortle::app::parse_url("file://localhost/a/%2e%2E/b");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->href, "file:///b");
}

class Opener : public CommandTest {
 protected:
  void SetUp() override { fs::remove(env().opened); }
};

TEST_F(Opener, ReachesTheOpenerOnlyWhereAllowed) {
  struct Case {
    const char* command;
    Json args;
    const char* line;
  } cases[] = {
      {"open_url", {{"url", "http://example.com/"}}, R"({"error":"Refusing to open a http: URL"})"},
      {"open_url", {{"url", "file:///etc"}}, R"({"error":"Refusing to open a file: URL"})"},
      {"open_url", {{"url", "HTTPS://EXAMPLE.COM/a b"}}, R"({"ok":null})"},
      {"open_url", {{"url", "mailto:"}}, R"({"ok":null})"},
      {"open_full_disk_access_settings", Json::object(), R"({"ok":null})"},
      {"open_licenses", Json::object(), R"({"ok":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(app->invoke(c.command, c.args)).line().dump(), c.line) << c.command;
  }
  auto opened = env().wait_opened(4);
  ASSERT_EQ(opened.size(), 4u);
  // The opener runs detached, so the lines may come in any order.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened[0], "https://example.com/a%20b");
  EXPECT_TRUE(opened[1].starts_with("https://") && opened[1].ends_with("/licenses")) << opened[1];
  EXPECT_EQ(opened[2], "mailto:");
  EXPECT_EQ(opened[3], "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");

  // The Login Items pane is the service manager's, not the opener's; Linux has none to open.
  EXPECT_EQ(outcome(app->invoke("open_login_items_settings", Json::object())).line().dump(),
            R"({"ok":null})");
  EXPECT_EQ(env().wait_opened(4).size(), 4u);
}

TEST_F(Opener, AnOpenerThatCannotStartIsTheRejection) {
  const std::string configured = std::getenv(vortle::platform::kOpenerVariable);
  ::setenv(vortle::platform::kOpenerVariable, (env().root / "no-such-opener").c_str(), 1);
  auto missing = outcome(app->invoke("open_url", {{"url", "https://example.com/"}}));
  write_file(env().root / "not-executable", "#!/bin/sh\n");
  ::chmod((env().root / "not-executable").c_str(), 0644);
  ::setenv(vortle::platform::kOpenerVariable, (env().root / "not-executable").c_str(), 1);
  auto denied = outcome(app->invoke("open_licenses", Json::object()));
  ::setenv(vortle::platform::kOpenerVariable, configured.c_str(), 1);
  EXPECT_EQ(missing.line().dump(), R"x({"error":"No such file or directory (os error 2)"})x");
  // Even root needs an execute bit to start a program.
  EXPECT_EQ(denied.line().dump(), R"x({"error":"Permission denied (os error 13)"})x");
}

// A TCC database with the given auth values for the application's App Management entry (and a
// row of another client, which must not count).
void make_tcc_db(const fs::path& db, const std::vector<int>& values) {
  fs::create_directories(db.parent_path());
  fs::remove(db);
  std::string sql =
      "CREATE TABLE access (service TEXT, client TEXT, auth_value INTEGER);"
      "INSERT INTO access VALUES ('kTCCServiceSystemPolicyAppBundles','com.other.app',2);";
  for (int v : values) {
    sql += "INSERT INTO access VALUES ('kTCCServiceSystemPolicyAppBundles','com.quillane.vortle'," +
           std::to_string(v) + ");";
  }
  auto r = vortle::qos::spawn_with_qos("/usr/bin/sqlite3", {db.string(), sql});
  ASSERT_TRUE(r && r->wait_status == 0) << (r ? r->stderr : r.error().text);
}

class Privacy : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_env();
    penv.root = dir.path() / "root";
    penv.lsof = (dir.path() / "lsof.sh").string();
    lsof_runs = dir.path() / "lsof-runs";
    write_file(penv.lsof, "#!/bin/sh\necho run >> '" + lsof_runs.string() + "'\n", true);
  }
  fs::path system_db() const { return penv.system_path(vortle::app::kSystemTccDb); }
  fs::path user_db() const {
    return lib_env().home / "Library/Application Support/com.apple.TCC/TCC.db";
  }
  int lsof_count() const {
    std::ifstream in(lsof_runs);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  std::string state() { return vortle::app::app_management_state(penv, "com.quillane.vortle"); }

  TempDir dir;
  vortle::app::PrivacyEnvironment penv;
  fs::path lsof_runs;
};

TEST_F(Privacy, AppManagementStateFromTheDatabases) {
  fs::remove(user_db());
  // Neither database exists and lsof names nothing: unknown, and lsof is asked again next time.
  EXPECT_EQ(state(), "unknown");
  EXPECT_EQ(state(), "unknown");
  EXPECT_EQ(lsof_count(), 2);

  make_tcc_db(system_db(), {2});
  EXPECT_EQ(state(), "on");  // the system grant counts although the user database is missing

  make_tcc_db(system_db(), {});
  make_tcc_db(user_db(), {});
  EXPECT_EQ(state(), "off");  // both readable, no row for the application

  make_tcc_db(user_db(), {0, 2});
  EXPECT_EQ(state(), "on");
  make_tcc_db(user_db(), {0});
  EXPECT_EQ(state(), "off");
  fs::remove(user_db());
}

TEST_F(Privacy, DiscoveredDatabasesAreRememberedOnceFound) {
  fs::remove(user_db());
  make_tcc_db(system_db(), {});
  const std::string db =
      "/private/var/containers/Data/ProtectedSystem/0123ABCD-0123-4567-89ab-CDEF01234567/Data/"
      "Library/Application Support/com.apple.TCC/TCC.db";
  write_file(penv.lsof,
             "#!/bin/sh\necho run >> '" + lsof_runs.string() + "'\necho p123\necho n" + db +
                 "\necho n" + db + "\n",
             true);
  // The listed database does not exist here, so the user side stays unreadable.
  EXPECT_EQ(state(), "unknown");
  EXPECT_EQ(penv.cache->get(), std::vector<std::string>{db});
  EXPECT_EQ(state(), "unknown");
  EXPECT_EQ(lsof_count(), 1);  // the cached list is used; lsof is not run again
}

TEST_F(Privacy, QueryTextAndOutputLines) {
  EXPECT_EQ(vortle::app::app_management_query("com.o'brien.app"),
            "SELECT auth_value FROM access WHERE service = 'kTCCServiceSystemPolicyAppBundles' "
            "AND client = 'com.o''brien.app';");
  struct Case {
    const char* line;
    std::optional<int> value;
  } cases[] = {{"2", 2},
               {" 2 ", 2},
               {"2\r", 2},
               {"+7", 7},
               {"-2147483648", INT32_MIN},
               {"2147483647", INT32_MAX},
               {"2147483648", {}},
               {"", {}},
               {"-", {}},
               {"2 3", {}},
               {"0x2", {}},
               {"\xC2\xA0"
                "5\xE3\x80\x80",
                5}};
  for (const Case& c : cases) {
    auto v = vortle::app::parse_auth_values(c.line);
    EXPECT_EQ(v ? std::optional<int>(*v) : std::nullopt, c.value) << c.line;
  }
  // A fake sqlite3 shows how whole outputs read: an empty line inside fails the whole result.
  const fs::path fake = dir.path() / "sqlite3.sh";
  penv.sqlite3 = fake.string();
  write_file(fake, "#!/bin/sh\nprintf '0\\n2\\n'\n", true);
  EXPECT_EQ(vortle::app::query_tcc_auth_values(penv, "db", "q"), (vortle::app::AuthValues{0, 2}));
  write_file(fake, "#!/bin/sh\nprintf '2\\n\\n'\n", true);
  EXPECT_FALSE(vortle::app::query_tcc_auth_values(penv, "db", "q"));
  write_file(fake, "#!/bin/sh\nexit 0\n", true);
  EXPECT_EQ(vortle::app::query_tcc_auth_values(penv, "db", "q"), vortle::app::AuthValues{});
  write_file(fake, "#!/bin/sh\necho 2\nexit 1\n", true);
  EXPECT_FALSE(vortle::app::query_tcc_auth_values(penv, "db", "q"));
}

TEST_F(Privacy, LsofLinesThatNameAUserDatabase) {
  const std::string prefix = "n/private/var/containers/Data/ProtectedSystem/";
  const std::string suffix = "/Data/Library/Application Support/com.apple.TCC/TCC.db";
  const std::string good = prefix + "0123ABCD-0123-4567-89ab-CDEF01234567" + suffix;
  const std::string other = prefix + "FFFFFFFF-0123-4567-89ab-CDEF01234567" + suffix;
  EXPECT_EQ(good.size(), 136u);
  const std::string output = "p42\n" + good + "\r\n" +                                          //
                             prefix + "0123ABCG-0123-4567-89ab-CDEF01234567" + suffix + "\n" +  // g
                             prefix + "0123ABCD-0123-4567-89ab-CDEF0123456" + suffix + "\n" +  // 35
                             prefix + "0123ABCD-0123-4567-89ab-CDEF012345678" + suffix +
                             "\n" +  // 37
                             good + "x\n" + other + "\n" + good + "\n" + "f" + good.substr(1);
  EXPECT_EQ(vortle::app::tcc_databases_in_lsof_output(output),
            (std::vector<std::string>{good.substr(1), other.substr(1)}));
}

TEST_F(Privacy, FullDiskAccessProbes) {
  auto probes = vortle::app::full_disk_access_probes(penv);
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0],
            (dir.path() / "root/Library/Application Support/com.apple.TCC/TCC.db").string());
  EXPECT_EQ(probes[2], (lib_env().home / "Library/Mail").string());
  // Nothing exists: no refusal, so the grant is assumed.
  EXPECT_TRUE(vortle::app::has_full_disk_access(penv));
  // The first opens, the others are missing; a folder opens too.
  make_tcc_db(probes[0], {});
  fs::create_directories(probes[2]);
  EXPECT_TRUE(vortle::app::has_full_disk_access(penv));
  if (::getuid() != 0) {
    ::chmod(probes[0].c_str(), 0);  // EACCES is not the privacy refusal
    EXPECT_TRUE(vortle::app::has_full_disk_access(penv));
  }
  fs::remove_all(probes[2]);
}

}  // namespace
}  // namespace lib_test
