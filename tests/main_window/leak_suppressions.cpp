// Under the sanitizer build: allocations that fontconfig and JavaScriptCore keep for the life of
// the process (caches set up when the first window draws text or runs a script) are not leaks of
// ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
