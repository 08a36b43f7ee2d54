// The window "main": a GTK window holding one web view that shows the embedded interface from the
// vortle://app/ scheme, under a title bar of its own when asked; the page's calls to the backend,
// the shell's plug-ins, drops and the navigation policy. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/shell/build_config.h"
#include "lib/shell/shell.h"
#include "main/window/asset_table.h"
#include "main/window/dialogs.h"
#include "main/window/gtk_shell.h"
#include "main/window/restart.h"
#include "main/window/window_icon.h"

namespace vortle::window {

inline constexpr std::string_view kScheme = "vortle";
inline constexpr std::string_view kOrigin = "vortle://app";
// The smallest window the interface is laid out for.
inline constexpr int kMinimumWidth = 700;
inline constexpr int kMinimumHeight = 500;

enum class TitleBarStyle {
  Visible,  // the window manager's own title bar above the page
  // A transparent bar of our own over the page, which reaches the top of the window; it keeps
  // the window buttons and moves the window when dragged.
  Overlay,
};

struct WindowOptions {
  const AssetTable* assets = nullptr;
  const app::BuildConfig* config = nullptr;
  std::string invoke_key;
  std::function<void(app::Invocation)> submit;  // the page's own commands
  GtkShell* shell = nullptr;
  GtkDialogs* dialogs = nullptr;
  TitleBarStyle title_bar = TitleBarStyle::Visible;
  bool hidden_title = false;  // the overlay bar draws no title (the window keeps its title)
  std::optional<WindowIconPixels> icon;
  StartInfo start;
  bool ephemeral = false;           // no website data on disk (tests)
  bool software_rendering = false;  // no GPU compositing (virtual displays)
  std::function<void()> on_closed;
};

class MainWindow {
 public:
  explicit MainWindow(WindowOptions options);  // creates and shows the window, loads the page
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The overlay title bar; null with the window manager's own.
  GtkHeaderBar* title_bar() const { return bar_; }
  // Whether the page has finished loading since the last navigation started.
  bool page_loaded() const { return loaded_; }
  // Navigations refused by the policy, newest last.
  const std::vector<std::string>& refused_navigations() const { return refused_; }

  // Runs the body of an async function in the page; `done` gets {"ok": value} or {"error": text}.
  void run_script(const std::string& body, std::function<void(Json)> done);

  // Serves the automation hook on a Unix socket: each line is {"js": "<async function body>"}
  // and is answered with one line {"ok": ...} or {"error": ...}. False with a message on failure.
  bool serve_automation(const std::string& socket_path, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkHeaderBar* bar_ = nullptr;
  bool loaded_ = false;
  std::vector<std::string> refused_;
  friend struct Impl;
};

// "file://" entries of a text/uri-list as local paths, in order; other entries are left out.
std::vector<std::string> paths_from_uri_list(const std::string& uri_list);

// The page with the policy put in a <meta> right after its <head> tag (or in front of it all when
// there is none).
std::string with_policy_meta(std::string html, const std::string& policy);

}  // namespace vortle::window
