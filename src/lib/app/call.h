// One command call as its body sees it.
#pragma once

#include "lib/app/app_state.h"
#include "lib/shell/args.h"
#include "lib/shell/shell.h"

namespace vortle::app {

struct Call {
  Invocation inv;
  Managed& managed;

  Args args() const { return Args(inv); }
  void resolve(const Json& v) const { inv.responder->resolve(v); }
  void reject(const std::string& text) const { inv.responder->reject(Json(text)); }
};

using CommandBody = void (*)(Call&);

}  // namespace vortle::app
