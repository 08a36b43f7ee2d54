// The worker of one helper connection: decides with whose rights each queued request may run,
// runs it with the engine and writes its reply.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "lib/helper/helper_wire.h"
#include "main/daemon/connection.h"

namespace vortle::daemon {

// Takes the channel's requests one at a time until it is closed and empty, then closes
// `reply_fd`.
void run_helper_worker(WorkerContext context);

// One request as the worker answers it: the reply, or nothing for a message that gets none.
std::optional<lib::Json> handle_request(const lib::Json& request, uid_t uid, gid_t gid,
                                        CancelSlot& cancel, const PolicySettings& policy);

}  // namespace vortle::daemon
