#include "main/window/main_window.h"

#include <gio/gunixsocketaddress.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <optional>

#include "main/window/invoke_key.h"
#include "main/window/opener.h"
#include "main/window/shell_script.h"

namespace vortle::window {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether a URI belongs to our own pages: "vortle://app/..." exactly.
bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u = uri;
  return starts_with(u, kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

class PageResponder final : public app::Responder {
 public:
  PageResponder(std::weak_ptr<Outbox> outbox, std::uint64_t page, std::int64_t id)
      : outbox_(std::move(outbox)), page_(page), id_(id) {}
  void resolve(const Json& value) override { answer(true, value); }
  void reject(const Json& value) override { answer(false, value); }

 private:
  void answer(bool ok, const Json& value) {
    if (answered_.exchange(true)) return;
    if (auto o = outbox_.lock()) o->answer(page_, id_, ok, value);
  }
  std::weak_ptr<Outbox> outbox_;
  std::uint64_t page_;
  std::int64_t id_;
  std::atomic<bool> answered_{false};
};

// A channel the page created. When the last holder lets go, the page forgets it.
class PageChannel final : public app::Channel {
 public:
  PageChannel(std::weak_ptr<Outbox> outbox, std::uint64_t page, std::int64_t id)
      : outbox_(std::move(outbox)), page_(page), id_(id) {}
  ~PageChannel() override {
    if (auto o = outbox_.lock()) o->close_channel(page_, id_);
  }
  void send(const Json& record) override {
    if (auto o = outbox_.lock()) o->record(page_, id_, record);
  }

 private:
  std::weak_ptr<Outbox> outbox_;
  std::uint64_t page_;
  std::int64_t id_;
};

std::optional<std::int64_t> channel_id(const Json& v) {
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  auto it = v.find("__channel__");
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

void collect_channels(const Json& v, std::vector<std::int64_t>& out) {
  if (auto id = channel_id(v)) {
    out.push_back(*id);
    return;
  }
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v) collect_channels(e, out);
  }
}

// Where the queued items go when the page has asked for them: a script that hands the batch to
// the page's delivery function, which asks for the next batch once it has taken this one. No
// JavaScriptCore value or context outlives the message that asked: a message's context is WebKit's
// shared one, which WebKit drops after ten idle seconds; a reply kept open with that context made
// this side the last holder of its virtual machine, whose destruction then crashed in
// JavaScriptCore's string table. `view` is a weak reference: a batch for a closed window is
// dropped.
struct PageDelivery {
  GWeakRef view;
  std::string token;  // the page load's own, so a batch never reaches a later page
  PageDelivery(WebKitWebView* v, std::string t) : token(std::move(t)) { g_weak_ref_init(&view, v); }
  ~PageDelivery() { g_weak_ref_clear(&view); }
  PageDelivery(const PageDelivery&) = delete;
  PageDelivery& operator=(const PageDelivery&) = delete;
  void send(const std::string& batch) {
    auto* v = static_cast<WebKitWebView*>(g_weak_ref_get(&view));
    if (v == nullptr) return;
    const std::string script = "window.__VORTLE_DELIVER__(" + Json(token).dump() + "," +
                               Json(batch).dump(-1, ' ', false, Json::error_handler_t::replace) +
                               ")";
    // No callback: the result is never turned into a value on this side.
    webkit_web_view_evaluate_javascript(v, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, "vortle-shell:deliver", nullptr, nullptr, nullptr);
    g_object_unref(v);
  }
};

// Answers a call at once with null, built in the context of the message being handled (alive
// for as long as its value is).
void acknowledge(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCValue* ack = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, ack);
  g_object_unref(ack);
}

}  // namespace

std::vector<std::string> paths_from_uri_list(const std::string& uri_list) {
  std::vector<std::string> out;
  gchar** uris = g_uri_list_extract_uris(uri_list.c_str());
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return out;
}

std::string with_policy_meta(std::string html, const std::string& policy) {
  std::string attr;
  for (char c : policy) {
    if (c == '"')
      attr += "&quot;";
    else if (c == '&')
      attr += "&amp;";
    else
      attr += c;
  }
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attr + "\">";
  std::string lower = html;
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  std::size_t at = lower.find("<head");
  while (at != std::string::npos && at + 5 < lower.size() && lower[at + 5] != '>' &&
         !g_ascii_isspace(lower[at + 5])) {
    at = lower.find("<head", at + 5);  // "<header" is not the head
  }
  if (at != std::string::npos) {
    const std::size_t end = html.find('>', at);
    if (end != std::string::npos) return html.insert(end + 1, meta);
  }
  return meta + html;
}

// A script of the automation hook, answered once: by its result, or by the page's end when the
// page was replaced while it ran (WebKit may then never call back).
struct PendingScript {
  std::function<void(Json)> done;
  explicit PendingScript(std::function<void(Json)> d) : done(std::move(d)) {}
  void answer(Json out) {
    if (done) std::exchange(done, nullptr)(std::move(out));
  }
};

struct MainWindow::Impl {
  MainWindow& self;
  WindowOptions opt;
  std::string policy;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<Outbox> outbox;
  // Drops: the uri-list of the drag in progress, read before WebKit's own handlers see it.
  GdkDragContext* drop_context = nullptr;
  std::vector<std::string> drop_paths;
  bool drop_waiting = false;
  GSocketService* automation = nullptr;
  std::string automation_path;
  // The mouse button held on the web view, for moving the window by the page's drag strip.
  struct Press {
    guint button;
    gint x_root;
    gint y_root;
    guint32 time;
  };
  std::optional<Press> held;
  std::vector<std::weak_ptr<PendingScript>> scripts;  // the automation hook's, still running

  Impl(MainWindow& s, WindowOptions o) : self(s), opt(std::move(o)) {
    policy = app::content_security_policy(*opt.config);
    outbox = opt.shell->outbox();
  }

  // ---- the scheme ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = nullptr;
    if (is_own_uri(uri)) {
      if (path.empty() || path == "/") path = opt.config->window.page;
      asset = opt.assets->find(path);
    }
    std::optional<std::string> body;
    if (asset != nullptr) body = decode_asset(*asset);
    const bool found = body.has_value();
    std::string mime = found ? std::string(mime_type_for(path)) : "text/plain";
    if (!found) body = "Not found";
    if (found && mime == "text/html") body = with_policy_meta(std::move(*body), policy);
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    if (mime == "text/html" || mime == "text/javascript" || mime == "text/css" ||
        mime == "text/plain") {
      mime += "; charset=utf-8";
    }
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- navigation ----
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Our pages never leave the scheme and never open windows: a link the user followed goes to
    // the system's handler when it is a web, mail or telephone link, anything else is dropped.
    webkit_policy_decision_ignore(decision);
    impl->self.refused_.emplace_back(uri ? uri : "");
    const bool by_user = webkit_navigation_action_get_navigation_type(action) ==
                             WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_is_user_gesture(action);
    if (by_user && uri != nullptr) (void)open_external_url(uri);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) impl->self.loaded_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
      impl->outbox->new_page();
      for (auto& w : std::exchange(impl->scripts, {})) {
        if (auto p = w.lock())
          p->answer(Json{{"error", "The page changed before the script ended."}});
      }
    }
    if (event == WEBKIT_LOAD_FINISHED) impl->self.loaded_ = true;
  }

  // ---- the page's messages ----
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Impl*>(data)->message(value, reply);
    return TRUE;
  }

  void message(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!is_own_uri(webkit_web_view_get_uri(self.view_)) || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply,
                                                       "This page may not call the application.");
      return;
    }
    char* raw = jsc_value_to_string(value);
    Json msg = Json::parse(raw, nullptr, false);
    g_free(raw);
    if (!msg.is_object() || !msg.contains("key") || !msg["key"].is_string() ||
        !keys_equal(msg["key"].get<std::string>(), opt.invoke_key)) {
      webkit_script_message_reply_return_error_message(reply,
                                                       "This page may not call the application.");
      return;
    }
    const std::string op = msg.value("op", "");
    if (op == "pull") {
      if (!msg.contains("page") || !msg["page"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "Malformed call.");
        return;
      }
      acknowledge(value, reply);
      auto delivery = std::make_shared<PageDelivery>(self.view_, msg["page"].get<std::string>());
      outbox->set_pull([delivery](std::string batch) { delivery->send(batch); });
      return;
    }
    if (op != "invoke" || !msg.contains("id") || !msg["id"].is_number_integer() ||
        !msg.contains("cmd") || !msg["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "Malformed call.");
      return;
    }
    acknowledge(value, reply);
    invoke(msg["id"].get<std::int64_t>(), msg["cmd"].get<std::string>(),
           msg.contains("args") ? std::move(msg["args"]) : Json::object());
  }

  void invoke(std::int64_t id, const std::string& cmd, Json args) {
    const std::uint64_t page = outbox->page();
    auto responder = std::make_shared<PageResponder>(outbox, page, id);
    if (starts_with(cmd, "plugin:")) return plugin(cmd, args, responder);
    app::Invocation inv;
    inv.command = cmd;
    inv.responder = responder;
    if (args.is_object() && args.size() == 1 && args.contains("__bytes__") &&
        args["__bytes__"].is_string()) {
      gsize n = 0;
      guchar* raw = g_base64_decode(args["__bytes__"].get<std::string>().c_str(), &n);
      inv.payload = std::vector<std::uint8_t>(raw, raw + n);
      g_free(raw);
    } else {
      std::vector<std::int64_t> ids;
      collect_channels(args, ids);
      auto channels = std::make_shared<std::map<std::int64_t, app::ChannelPtr>>();
      for (auto ch : ids) (*channels)[ch] = std::make_shared<PageChannel>(outbox, page, ch);
      inv.channel_of = [channels](const Json& v) -> app::ChannelPtr {
        auto ch = channel_id(v);
        if (!ch) return nullptr;
        auto it = channels->find(*ch);
        return it == channels->end() ? nullptr : it->second;
      };
      inv.payload = std::move(args);
    }
    opt.submit(std::move(inv));
  }

  // ---- plug-ins: only these calls are open to the page ----
  void plugin(const std::string& cmd, const Json& args, const app::ResponderPtr& responder) {
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
      if (!args.is_object()) return std::nullopt;
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto int_arg = [&](const char* key) -> std::optional<std::int64_t> {
      if (!args.is_object()) return std::nullopt;
      auto it = args.find(key);
      if (it == args.end() || !it->is_number_integer()) return std::nullopt;
      return it->get<std::int64_t>();
    };
    if (cmd == "plugin:event|listen") {
      auto event = text_arg("event");
      auto handler = int_arg("handler");
      if (!event || !handler)
        return responder->reject(Json("plugin:event|listen needs an event and a handler"));
      outbox->listen(*event, *handler);
      return responder->resolve(Json(*handler));
    }
    if (cmd == "plugin:event|unlisten") {
      if (auto listener = int_arg("eventId")) outbox->unlisten(*listener);
      return responder->resolve(nullptr);
    }
    if (cmd == "plugin:event|emit") {
      auto event = text_arg("event");
      if (!event) return responder->reject(Json("plugin:event|emit needs an event"));
      opt.shell->emit(*event, args.contains("payload") ? args["payload"] : Json(nullptr));
      return responder->resolve(nullptr);
    }
    if (cmd == "plugin:dialog|message") {
      opt.dialogs->message(args.is_object() ? args : Json::object(),
                           [responder](Json label) { responder->resolve(label); });
      return;
    }
    if (cmd == "plugin:opener|open_url") {
      auto url = text_arg("url");
      if (!url) return responder->reject(Json("plugin:opener|open_url needs a url"));
      auto r = open_external_url(*url);
      return r ? responder->resolve(nullptr) : responder->reject(Json(r.error()));
    }
    if (cmd == "plugin:window|start_dragging") return start_dragging(responder);
    if (cmd == "plugin:process|restart") {
      return responder->reject(Json(restart_process(opt.start)));
    }
    responder->reject(Json(cmd + " not allowed"));
  }

  // ---- moving the window ----
  // The page asks on its mousedown, which WebKit delivers after GTK saw the press: the press is
  // recorded here first and forgotten on its release, so a click that is already over moves
  // nothing.
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      impl->held = Press{event->button, static_cast<gint>(event->x_root),
                         static_cast<gint>(event->y_root), event->time};
    }
    return FALSE;  // WebKit handles the press as usual
  }

  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->held && impl->held->button == event->button) impl->held.reset();
    return FALSE;
  }

  void start_dragging(const app::ResponderPtr& responder) {
    if (!held || self.window_ == nullptr) {
      return responder->reject(Json("No mouse button is held down."));
    }
    gtk_window_begin_move_drag(self.window_, static_cast<gint>(held->button), held->x_root,
                               held->y_root, held->time);
    held.reset();  // the move takes the pointer; its release never reaches the view
    responder->resolve(nullptr);
  }

  // ---- the overlay title bar ----
  // The bar's empty area behaves as a title bar does: a drag moves the window, a double click
  // maximises or restores it, the secondary button opens the window manager's menu. The buttons
  // take their own presses.
  std::optional<Press> bar_press;

  static gboolean on_bar_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GtkWindow* window = impl->self.window_;
    if (window == nullptr) return FALSE;
    if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_2BUTTON_PRESS) {
      impl->bar_press.reset();
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else if (gtk_window_get_resizable(window)) {
        gtk_window_maximize(window);
      }
      return TRUE;
    }
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    if (event->button == GDK_BUTTON_PRIMARY) {
      impl->bar_press = Press{event->button, static_cast<gint>(event->x_root),
                              static_cast<gint>(event->y_root), event->time};
      return TRUE;
    }
    if (event->button == GDK_BUTTON_SECONDARY) {
      gdk_window_show_window_menu(gtk_widget_get_window(GTK_WIDGET(window)),
                                  reinterpret_cast<GdkEvent*>(event));
      return TRUE;
    }
    return FALSE;
  }

  // The move starts once the pointer has left the drag threshold, so a click (or the first half
  // of a double click) moves nothing; it starts from where the button went down.
  static gboolean on_bar_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->bar_press || impl->self.window_ == nullptr) return FALSE;
    const Press p = *impl->bar_press;
    if (!gtk_drag_check_threshold(widget, p.x_root, p.y_root, static_cast<gint>(event->x_root),
                                  static_cast<gint>(event->y_root))) {
      return TRUE;
    }
    impl->bar_press.reset();
    gtk_window_begin_move_drag(impl->self.window_, static_cast<gint>(p.button), p.x_root, p.y_root,
                               event->time);
    return TRUE;
  }

  static gboolean on_bar_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<Impl*>(data)->bar_press.reset();
    return FALSE;
  }

  // The web view with the bar laid over its top edge.
  GtkWidget* overlay_title_bar(const std::string& title) {
    install_title_bar_style();
    GtkWidget* bar = gtk_header_bar_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), kTitleBarClass);
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_has_subtitle(GTK_HEADER_BAR(bar), FALSE);
    if (opt.hidden_title) {
      // An empty title widget instead of the title label, which would keep a line's height.
      gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar),
                                      gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    } else {
      gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
    }
    // The bar's own area has no input window of its own: this box takes its presses.
    GtkWidget* strip = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
    gtk_widget_add_events(
        strip, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK);
    gtk_widget_set_valign(strip, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(strip), bar);
    g_signal_connect(strip, "button-press-event", G_CALLBACK(&Impl::on_bar_press), this);
    g_signal_connect(strip, "motion-notify-event", G_CALLBACK(&Impl::on_bar_motion), this);
    g_signal_connect(strip, "button-release-event", G_CALLBACK(&Impl::on_bar_release), this);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(self.view_));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), strip);
    self.bar_ = GTK_HEADER_BAR(bar);
    return overlay;
  }

  static constexpr const char* kTitleBarClass = "vortle-overlay-title-bar";
  static constexpr const char* kWindowClass = "vortle-main";

  // The page is the whole window. Without a compositor GTK frames a window that draws its own
  // decorations with a solid border and padding for its resize handles; the page asks for
  // neither, so the window of this class has none (a composited window keeps its shadow).
  static void install_window_style() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    const std::string w = std::string("window.") + kWindowClass;
    const std::string css_text = w + ".solid-csd, " + w +
                                 ".solid-csd decoration { margin: 0; padding: 0; border: none;"
                                 " border-radius: 0; box-shadow: none; }";
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  // Transparent, without the bar's border and shadow, and no taller than the strip the page
  // keeps free at its top. Installed once, on the default screen, for the bars of this class.
  static void install_title_bar_style() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    const std::string bar = std::string("headerbar.") + kTitleBarClass;
    const std::string css_text =
        bar +
        " { background: transparent; background-image: none; border: none;"
        " box-shadow: none; min-height: 0; padding: 0 4px; }" +
        bar + " button.titlebutton { min-height: 0; min-width: 0; padding: 2px; margin: 2px 1px; }";
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  // window.close() in the page: the same as the window's own close button, which ends the
  // application.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->self.window_ != nullptr) gtk_window_close(impl->self.window_);
  }

  // ---- drops ----
  static void on_drag_data_received(GtkWidget*, GdkDragContext* context, int, int,
                                    GtkSelectionData* data, guint, guint, gpointer user) {
    auto* impl = static_cast<Impl*>(user);
    GdkAtom target = gtk_selection_data_get_target(data);
    if (target != gdk_atom_intern_static_string("text/uri-list")) return;
    const guchar* raw = gtk_selection_data_get_data(data);
    const int len = gtk_selection_data_get_length(data);
    impl->drop_context = context;
    impl->drop_paths = raw && len > 0
                           ? paths_from_uri_list(std::string(reinterpret_cast<const char*>(raw),
                                                             static_cast<std::size_t>(len)))
                           : std::vector<std::string>{};
    if (impl->drop_waiting) impl->emit_drop();
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, int, int, guint,
                               gpointer user) {
    auto* impl = static_cast<Impl*>(user);
    if (impl->drop_context == context) {
      impl->emit_drop();
    } else {
      impl->drop_waiting = true;
    }
    return FALSE;  // WebKit's own handler runs next and gives the page its DOM drop
  }

  void emit_drop() {
    drop_waiting = false;
    drop_context = nullptr;
    if (!drop_paths.empty()) opt.shell->emit("drag-drop", Json{{"paths", drop_paths}});
    drop_paths.clear();
  }
};

MainWindow::MainWindow(WindowOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  Impl& m = *impl_;
  const app::WindowConfig& wc = m.opt.config->window;

  m.context = m.opt.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_register_uri_scheme(m.context, std::string(kScheme).c_str(),
                                         &Impl::on_scheme_request, &m, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());

  m.content = webkit_user_content_manager_new();
  const std::string script = shell_script(m.opt.invoke_key);
  const std::string own_pages = std::string(kOrigin) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(m.content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(m.content, kMessageHandler,
                                                                         nullptr);
  g_signal_connect(m.content,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&Impl::on_message), &m);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("VORTLE_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (m.opt.software_rendering) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.context,
                                       "user-content-manager", m.content, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &m);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Impl::on_load_changed), &m);
  g_signal_connect(view_, "close", G_CALLBACK(&Impl::on_view_close), &m);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&Impl::on_button_press), &m);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&Impl::on_button_release), &m);
  if (wc.drag_drop) {
    // Connected before WebKit's class handlers run (both signals run last).
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), &m);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), &m);
  }

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                              Impl::kWindowClass);
  Impl::install_window_style();
  gtk_widget_set_size_request(GTK_WIDGET(view_), kMinimumWidth, kMinimumHeight);
  gtk_window_set_title(window_, wc.title.c_str());
  gtk_window_set_default_size(window_, wc.inner_width, wc.inner_height);
  gtk_window_set_resizable(window_, wc.resizable);
  if (m.opt.icon) {
    // The table lives as long as the program: the pixbuf reads it in place.
    GBytes* bytes = g_bytes_new_static(m.opt.icon->data(), m.opt.icon->size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide,
                                                kWindowIconSide, kWindowIconSide * 4);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  if (m.opt.title_bar == TitleBarStyle::Overlay) {
    // A title bar widget that is never shown: the window draws its own frame (client-side
    // decorations, no window manager bar) and its whole inside is the overlay.
    GtkWidget* no_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(no_bar, TRUE);
    gtk_window_set_titlebar(window_, no_bar);
    gtk_container_add(GTK_CONTAINER(window_), m.overlay_title_bar(wc.title));
  } else {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }
  g_signal_connect(window_, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->self.window_ = nullptr;
                     impl->self.view_ = nullptr;
                     impl->self.bar_ = nullptr;
                     if (impl->opt.on_closed) impl->opt.on_closed();
                   })),
                   &m);
  if (m.opt.dialogs) m.opt.dialogs->set_parent(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + wc.page).c_str());
}

MainWindow::~MainWindow() {
  Impl& m = *impl_;
  if (m.automation) {
    g_socket_service_stop(m.automation);
    g_socket_listener_close(G_SOCKET_LISTENER(m.automation));
    g_object_unref(m.automation);
    ::unlink(m.automation_path.c_str());
  }
  if (m.opt.dialogs) m.opt.dialogs->set_parent(nullptr);
  if (window_) {
    g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &m);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_signal_handlers_disconnect_matched(m.content, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &m);
  g_object_unref(m.content);
  g_object_unref(m.context);
}

void MainWindow::run_script(const std::string& body, std::function<void(Json)> done) {
  if (view_ == nullptr) return done(Json{{"error", "The window is closed."}});
  auto pending = std::make_shared<PendingScript>(std::move(done));
  std::erase_if(impl_->scripts, [](const auto& w) { return w.expired(); });
  impl_->scripts.push_back(pending);
  auto* heap = new std::shared_ptr<PendingScript>(std::move(pending));
  // The page turns the result into JSON text itself: this side reads one string from the value
  // while it is alive and builds no object graph in WebKit's shared context.
  const std::string wrapped = "const __vortleResult = await (async () => {\n" + body +
                              "\n})();\nconst __vortleJson = JSON.stringify(__vortleResult);\n"
                              "return __vortleJson === undefined ? \"null\" : __vortleJson;";
  webkit_web_view_call_async_javascript_function(
      view_, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr,
      "vortle-automation:script", nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PendingScript>> holder(
            static_cast<std::shared_ptr<PendingScript>*>(data));
        PendingScript& cb = **holder;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          Json out{{"error", error ? error->message : "script failed"}};
          g_clear_error(&error);
          return cb.answer(std::move(out));
        }
        Json out{{"ok", nullptr}};
        if (jsc_value_is_string(value)) {
          char* json = jsc_value_to_string(value);
          out["ok"] = Json::parse(json, nullptr, false);
          g_free(json);
        }
        g_object_unref(value);
        cb.answer(std::move(out));
      },
      heap);
}

namespace {

// One client of the automation hook: reads lines, answers each in order.
struct AutomationClient {
  MainWindow* window;
  GSocketConnection* connection;
  GDataInputStream* in;

  static void start(MainWindow* window, GSocketConnection* connection) {
    auto* c = new AutomationClient{
        window, G_SOCKET_CONNECTION(g_object_ref(connection)),
        g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
    c->next();
  }
  void next() {
    g_data_input_stream_read_line_async(
        in, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          static_cast<AutomationClient*>(data)->line(result);
        },
        this);
  }
  void line(GAsyncResult* result) {
    gsize n = 0;
    char* text = g_data_input_stream_read_line_finish_utf8(in, result, &n, nullptr);
    if (text == nullptr) return finish();
    Json request = Json::parse(text, nullptr, false);
    g_free(text);
    if (!request.is_object() || !request.contains("js") || !request["js"].is_string()) {
      reply(Json{{"error", "expected {\"js\": \"<async function body>\"}"}});
      return next();
    }
    window->run_script(request["js"].get<std::string>(), [this](Json out) {
      reply(out);
      next();
    });
  }
  void reply(const Json& out) {
    const std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    GOutputStream* os = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(os, text.data(), text.size(), nullptr, nullptr, nullptr);
  }
  void finish() {
    g_object_unref(in);
    g_object_unref(connection);
    delete this;
  }
};

}  // namespace

bool MainWindow::serve_automation(const std::string& socket_path, std::string& error) {
  Impl& m = *impl_;
  ::unlink(socket_path.c_str());
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  m.automation = g_socket_service_new();
  GError* err = nullptr;
  const mode_t old = ::umask(0077);  // the socket is the user's alone
  const bool ok =
      g_socket_listener_add_address(G_SOCKET_LISTENER(m.automation), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  ::umask(old);
  g_object_unref(address);
  if (!ok) {
    error = err ? err->message : "cannot listen";
    g_clear_error(&err);
    g_object_unref(m.automation);
    m.automation = nullptr;
    return false;
  }
  m.automation_path = socket_path;
  g_signal_connect(m.automation, "incoming",
                   G_CALLBACK((+[](GSocketService*, GSocketConnection* connection, GObject*,
                                   gpointer data) -> gboolean {
                     AutomationClient::start(static_cast<MainWindow*>(data), connection);
                     return TRUE;
                   })),
                   this);
  g_socket_service_start(m.automation);
  return true;
}

}  // namespace vortle::window
