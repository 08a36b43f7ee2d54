// Shows that the page reaches the backend: the version comes from get_app_version.
const shell = window.__VORTLE_SHELL__;
const line = document.getElementById("version");
if (shell) {
  shell.invoke("get_app_version").then(
    (v) => { line.textContent = "Version " + v; },
    (e) => { line.textContent = "The backend did not answer: " + e; },
  );
} else {
  line.textContent = "Not running inside the Vortle window.";
}
