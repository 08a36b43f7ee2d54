import "@fontsource-variable/inter";
import "./styles.css";
import { createRoot } from "react-dom/client";

async function start() {
  const { installBridge } = await import("./bridge");
  installBridge();
  const { App } = await import("./App");
  createRoot(document.getElementById("root")!).render(
<App />
  );
  if (window.__VORTLE_SHELL__) {
    const { checkForUpdates } = await import("./updates");
    window.setTimeout(() => void checkForUpdates(true), 3000);
  }
}

void start();
