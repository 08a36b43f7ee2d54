// Calls the backend through the shell object at load and keeps what it got in window.selftest.
const shell = window.__VORTLE_SHELL__;
const settle = (p) => p.then((ok) => ({ ok }), (error) => ({ error }));

async function run() {
  const out = {};
  out.version = await settle(shell.invoke("get_app_version"));
  out.missing = await settle(shell.invoke("no_such_command", {}));
  out.confirm = await settle(shell.invoke("plugin:dialog|confirm", { message: "Sure?" }));
  out.updater = await settle(shell.invoke("plugin:updater|check", {}));
  out.reveal = await settle(shell.invoke("plugin:opener|reveal_item_in_dir", { path: "/etc" }));

  // A channel's records all arrive, in order, before the call's answer.
  const records = [];
  const channel = new shell.Channel();
  channel.onmessage = (r) => records.push(r);
  const answer = await settle(shell.invoke("test_channel", { count: 200, onRecord: channel }));
  out.channel = { answer, recordsAtAnswer: records.length, inOrder: records.every((r, i) => r === i) };

  // Events from the page and from the backend reach a listener until it unlistens.
  const events = [];
  const unlisten = await shell.listen("test-event", (e) => events.push(e));
  await shell.invoke("plugin:event|emit", { event: "test-event", payload: { n: 1 } });
  await shell.invoke("test_emit", { event: "test-event", payload: { n: 2 } });
  unlisten();
  await shell.invoke("test_emit", { event: "test-event", payload: { n: 3 } });
  await shell.invoke("get_app_version");
  out.events = events;
  return out;
}

window.selftest = run().catch((e) => ({ failed: String(e) }));
