// What the command layer needs of the window shell, without knowing GTK or WebKit. The GTK window
// and the headless shell (tests, `vtool invoke`) both implement it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "lib/shell/build_config.h"

namespace vortle::app {

using Json = nlohmann::ordered_json;  // keys keep the order they were written in

// A progress channel the page created for one call. Records reach the page's handler in the order
// they were sent. `send` may be called from any thread.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const Json& record) = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// Delivers the one outcome of a call. Implementations ignore every answer after the first, so a
// body may answer from a guard without tracking whether it answered already.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const Json& value) = 0;
  virtual void reject(const Json& value) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

// The data and log folders of the application, resolved from its identifier.
struct AppPaths {
  std::filesystem::path data_dir;  // holds "savings.json"
  std::filesystem::path log_dir;   // holds "verification-failures.jsonl"
};

// Follows HOME through the XDG data and state homes: $XDG_DATA_HOME/<id> and
// $XDG_STATE_HOME/<id>/logs (~/.local/share and ~/.local/state when unset).
AppPaths default_app_paths(const std::string& identifier);

struct AppHandle {
  const BuildConfig* config = nullptr;
  AppPaths paths;
  // The program as it was started, recorded at start-up (after an update, /proc/self/exe names
  // the deleted old file). Empty: the running executable.
  std::filesystem::path executable;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an application-wide event to every page. Any thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Runs `fn` on the main (event-loop) thread; false when the loop has ended and `fn` will not run.
  virtual bool run_on_main(std::function<void()> fn) = 0;
  virtual const AppHandle& app() const = 0;
};

// One call of a named command, as the shell hands it over.
struct Invocation {
  std::string command;
  // The argument object, or raw bytes when the page sent a bytes payload.
  std::variant<Json, std::vector<std::uint8_t>> payload = Json::object();
  // Turns an argument value into the channel it refers to; null when the value is no channel
  // reference of this call. Channel references in the payload are objects {"__channel__": id}.
  std::function<ChannelPtr(const Json&)> channel_of;
  ResponderPtr responder;
};

}  // namespace vortle::app
