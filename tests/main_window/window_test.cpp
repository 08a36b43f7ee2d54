// The real window under a virtual display: its geometry, the embedded page, the page's calls,
// channels and events, the plug-in allow-list, the policy and the navigation rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "window_harness.h"

namespace vortle::window::testing {
namespace {

// Compares JSON values whatever the order of their keys.
nlohmann::json plain(const Json& v) { return nlohmann::json::parse(v.dump()); }

// A file that does not exist or cannot be opened reads as an empty string, not as an error: the
// failed stream inserts nothing. Callers can therefore poll a log before its writer has created
// it.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no empty entry, so "a\nb\n" gives two lines and a missing file gives none.
// A last line still without its newline counts as well.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Window, OpensTitledAtItsInnerSizeOnTheEmbeddedPage) {
  WindowHarness h;
  ASSERT_TRUE(h.wait_loaded());
  EXPECT_STREQ(gtk_window_get_title(h.window->window()), "Vortle");
  EXPECT_TRUE(gtk_window_get_resizable(h.window->window()));
  EXPECT_STREQ(webkit_web_view_get_uri(h.window->view()), "vortle://app/index.html");
  // GTK hands out sizes while its loop turns, so the width is polled. The height is then read
  // once, since a widget gets both in one allocation.
  ASSERT_TRUE(pump_until(
      [&] { return gtk_widget_get_allocated_width(GTK_WIDGET(h.window->view())) == 880; }));
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(h.window->view())), 600);
  EXPECT_EQ(h.script("return [innerWidth, innerHeight, document.title]"),
            (Json{{"ok", Json::array({880, 600, "Window test page"})}}));
  // One window of ours (the toplevel list also holds GTK's own hidden helpers).
  int ours = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    // A toplevel may have no title, and building a std::string from null is undefined, so the
    // pointer is tested first.
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title && std::string(title) == "Vortle" && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      ++ours;
  }
  // The list cells belong to the caller but the windows in them do not, so only the cells are
  // freed.
  g_list_free(all);
  EXPECT_EQ(ours, 1);
}

TEST(Window, TestPageReachesCommandsChannelsAndEvents) {
  WindowHarness h;
  ASSERT_TRUE(h.wait_loaded());
  // The body runs as an async function, so it can await the promise the page left in
  // window.selftest. If that promise rejects, the answer has "error" instead of "ok" and the next
  // check stops the test.
  const Json r = h.script("return await window.selftest");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // Indexing a const Json with a key it lacks is undefined, which is why "ok" is asserted first.
  // The reference points into r, so r has to outlive it.
  const Json& out = r["ok"];
  ASSERT_FALSE(out.contains("failed")) << out.dump();
  EXPECT_EQ(out["version"], (Json{{"ok", "1.0.3"}}));
  EXPECT_EQ(out["missing"], (Json{{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(out["confirm"], (Json{{"error", "plugin:dialog|confirm not allowed"}}));
  EXPECT_EQ(out["updater"], (Json{{"error", "plugin:updater|check not allowed"}}));
  EXPECT_EQ(out["reveal"], (Json{{"error", "plugin:opener|reveal_item_in_dir not allowed"}}));
  // The harness sends its records before it resolves the command, so a count of 200 at the moment
  // of the answer shows that no record was overtaken by it.
  EXPECT_EQ(plain(out["channel"]),
            plain(Json{{"answer", {{"ok", "done"}}}, {"recordsAtAnswer", 200}, {"inOrder", true}}));
  EXPECT_EQ(plain(out["events"]),
            plain(Json::array({{{"event", "test-event"}, {"payload", {{"n", 1}}}},
                               {{"event", "test-event"}, {"payload", {{"n", 2}}}}})));
}

TEST(Window, ShellObjectIsFrozenAndTheKeyIsNotExposed) {
  WindowHarness h;
  ASSERT_TRUE(h.wait_loaded());
  // Writing to a frozen property throws in strict mode and is silently ignored otherwise. Each
  // assignment is therefore wrapped in a try, and the result is judged by comparing identities
  // afterwards. The keys are sorted so that the array has one fixed order to compare with.
  const Json r = h.script(R"JS(
    const s = window.__VORTLE_SHELL__;
    const before = s.invoke;
    try { s.invoke = null; } catch (e) {}
    try { window.__VORTLE_SHELL__ = {}; } catch (e) {}
    const keys = Object.keys(s).sort();
    // A direct post without the key is refused by the backend.
    const direct = await window.webkit.messageHandlers.vortle
        .postMessage(JSON.stringify({ key: "x", op: "invoke", id: 1, cmd: "get_app_version", args: {} }))
        .then(() => "accepted", (e) => "refused");
    return { same: window.__VORTLE_SHELL__ === s && s.invoke === before, keys, direct,
             keyInPage: document.documentElement.outerHTML.includes("0123456789abcdefghij") };
  )JS");
  EXPECT_EQ(plain(r), plain(Json{{"ok",
                                  {{"same", true},
                                   {"keys", Json::array({"Channel", "invoke", "listen"})},
                                   {"direct", "refused"},
                                   {"keyInPage", false}}}}));
}

TEST(Window, PolicyComesAsHeaderAndMetaAndBlocksEvalAndOtherOrigins) {
  WindowHarness h;
  ASSERT_TRUE(h.wait_loaded());
  // The expected text is built from the same build config the harness gives the window, so this
  // compares how the policy is delivered, not what it says.
  const std::string policy = app::content_security_policy(app::build_config());
  // fetch resolves on an HTTP error status and rejects only when no response can be had. That is
  // why the wrongly cased path reports a number, 404, while the foreign origin takes the rejection
  // branch and reports "blocked".
  const Json r = h.script(R"JS(
    const meta = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
    const res = await fetch("/index.html");
    let evalResult;
    try { eval("1"); evalResult = "ran"; } catch (e) { evalResult = e.name; }
    const other = await fetch("http://127.0.0.1:9/").then(() => "fetched", () => "blocked");
    const missing = await fetch("/INDEX.HTML").then((x) => x.status, () => "failed");
    return { meta: meta && meta.content, header: res.headers.get("content-security-policy"),
             evalResult, other, missing };
  )JS");
  EXPECT_EQ(plain(r), plain(Json{{"ok",
                                  {{"meta", policy},
                                   {"header", policy},
                                   {"evalResult", "EvalError"},
                                   {"other", "blocked"},
                                   {"missing", 404}}}}));
}

TEST(Window, NavigationOffTheSchemeIsRefusedAndThePageStays) {
  WindowHarness h;
  ASSERT_TRUE(h.wait_loaded());
  // Setting location.href only schedules the navigation, so the script can still return its
  // answer. The refusal comes later and has to be polled for.
  h.script("location.href = 'https://example.invalid/elsewhere'; return null");
  ASSERT_TRUE(pump_until([&] { return !h.window->refused_navigations().empty(); }));
  // A refusal on record does not yet show that the page stayed. The extra 200 ms let any load that
  // went ahead change the URI before it is read.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(h.window->refused_navigations().front(), "https://example.invalid/elsewhere");
  EXPECT_STREQ(webkit_web_view_get_uri(h.window->view()), "vortle://app/index.html");
  EXPECT_EQ(h.script("return typeof window.selftest"), (Json{{"ok", "object"}}));  // the same page
}

TEST(Window, OpenerTakesWebLinksAndRefusesOtherSchemes) {
  // The log outlives a single test, and the checks below count its lines and compare its whole
  // text, so it must start out absent.
  std::filesystem::remove(opener_log());
  WindowHarness h;
  ASSERT_TRUE(h.wait_loaded());
  // A click on a "_blank" https link goes to the opener, already normalised; a "_blank" file link
  // is left to the web view, which opens no window.
  h.script(
      "document.getElementById('file').click(); document.getElementById('external').click(); "
      "return null");
  // The link's line must be in the log before the calls below add theirs, because the final
  // comparison depends on the order of the lines.
  ASSERT_TRUE(pump_until([&] { return lines_of(opener_log()).size() == 1; }));
  // open turns a rejection into its error text, so accepted and refused addresses fit in one
  // array, in the order they were tried.
  const Json r = h.script(R"JS(
    const s = window.__VORTLE_SHELL__;
    const open = (url) => s.invoke("plugin:opener|open_url", { url }).then(() => "opened", (e) => e);
    return [await open("file:///etc/passwd"), await open("javascript:alert(1)"), await open("mailto:a@example.invalid"),
            await open("tel:+15550100"), await open("vortle://app/index.html")];
  )JS");
  EXPECT_EQ(r, (Json{{"ok",
                      {"Refusing to open a file: URL", "Refusing to open a javascript: URL",
                       "opened", "opened", "Refusing to open a vortle: URL"}}}));
  // The log is read once, without polling, so this relies on an accepted open_url being answered
  // only after its line is written. The three refused addresses must leave no trace here.
  EXPECT_EQ(read_text(opener_log()),
            "https://example.invalid/docs?q=a%20b\nmailto:a@example.invalid\ntel:+15550100\n");
  EXPECT_STREQ(webkit_web_view_get_uri(h.window->view()), "vortle://app/index.html");
}

TEST(Window, MessagesAnswerTheirLabelAlertDoesNotWaitConfirmStaysNative) {
  const auto log = scratch() / "dialogs.jsonl";
  std::filesystem::remove(log);
  WindowHarness h(
      std::make_shared<DialogStandIn>(Json::array({true, true, false, true}), log.string()));
  ASSERT_TRUE(h.wait_loaded());
  // confirm is the web view's own: it returns a boolean at once (here WebKit's script dialog is
  // answered "no"), never a promise.
  g_signal_connect(h.window->view(), "script-dialog",
                   G_CALLBACK((+[](WebKitWebView*, WebKitScriptDialog* d, gpointer) {
                     if (webkit_script_dialog_get_dialog_type(d) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       webkit_script_dialog_confirm_set_confirmed(d, FALSE);
                     }
                     // TRUE tells WebKit that the dialog has been handled, so its own dialog does
                     // not open and wait for a click that no one will make.
                     return TRUE;
                   })),
                   nullptr);
  // undefined has no JSON form and would arrive as null, so the alert's return value is compared
  // in the page and sent as a boolean.
  const Json r = h.script(R"JS(
    const a = alert('Saved 3 GB');
    const c = confirm('Really?');
    const s = window.__VORTLE_SHELL__;
    const question = { message: "Install?", title: "Update Available", buttons: { ok: "Install and Relaunch", cancel: "Later" } };
    return [a === undefined, c, await s.invoke("plugin:dialog|message", question),
            await s.invoke("plugin:dialog|message", question),
            await s.invoke("plugin:dialog|message", { message: "Done.", kind: "error" })];
  )JS");
  EXPECT_EQ(r, (Json{{"ok", {true, false, "Install and Relaunch", "Later", "OK"}}}));
  const auto shown = lines_of(log);
  ASSERT_EQ(shown.size(), 4u);
  // The page passed just the text; the title, the kind, the "OK" label and the empty cancel label
  // are what an alert gets by default. It comes first in the log although the script did not wait
  // for it.
  EXPECT_EQ(plain(Json::parse(*shown.begin())), plain(Json{{"dialog", "message"},
                                                           {"title", "Vortle"},
                                                           {"message", "Saved 3 GB"},
                                                           {"kind", "info"},
                                                           {"ok", "OK"},
                                                           {"cancel", ""}}));
}

TEST(Window, FileDialogCommandsUseTheDialogsOnTheMainThread) {
  const auto log = scratch() / "pickers.jsonl";
  std::filesystem::remove(log);
  // Three answers serve four calls. The null is a cancelled picker and makes the second open_files
  // return null; the last open_directory finds no answer left and returns null too.
  WindowHarness h(std::make_shared<DialogStandIn>(
      Json::array({Json::array({"/data/a.txt", "/data/b.txt", "/data/folder"}), nullptr,
                   Json::array({"/x", "/y"})}),
      log.string()));
  ASSERT_TRUE(h.wait_loaded());
  const Json r = h.script(R"JS(
    const s = window.__VORTLE_SHELL__;
    return [await s.invoke("open_files"), await s.invoke("open_files"), await s.invoke("open_directory"),
            await s.invoke("open_directory")];
  )JS");
  EXPECT_EQ(r, (Json{{"ok",
                      {Json::array({"/data/a.txt", "/data/b.txt", "/data/folder"}), nullptr,
                       Json::array({"/x", "/y"}), nullptr}}}));
  std::istringstream lines(read_text(log));
  std::string first, third;
  std::getline(lines, first);
  // The second line of the log goes into the same variable and is overwritten by the next read. It
  // belongs to the repeated open_files call, so what remains is the first folder picker.
  std::getline(lines, third);
  std::getline(lines, third);
  EXPECT_EQ(plain(Json::parse(first)), plain(Json{{"dialog", "filesAndFolders"},
                                                  {"title", "Select Files"},
                                                  {"files", true},
                                                  {"folders", true},
                                                  {"multiple", true},
                                                  {"createFolders", false}}));
  EXPECT_EQ(plain(Json::parse(third)), plain(Json{{"dialog", "folders"},
                                                  {"title", "Select Directory"},
                                                  {"multiple", true},
                                                  {"filters", Json::array()}}));
}

}  // namespace
}  // namespace vortle::window::testing
