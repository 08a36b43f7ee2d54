// The build configuration, the bundle lookup of the App Management command, and that command
// when the executable runs outside a bundle.
#include <gtest/gtest.h>

#include "lib/app/app_management.h"
#include "lib/app/headless_shell.h"
#include "lib/shell/build_config.h"

namespace vortle::app {
namespace {

// The expected values are spelled out in full, so a change to the configuration has to be repeated
// here. The policy is compared as one string, which fixes the order of its directives as well as
// their content.
TEST(BuildConfig, IdentityWindowPolicyAndUpdateSettings) {
  const BuildConfig& c = build_config();
  EXPECT_EQ(c.product_name, "Vortle");
  EXPECT_EQ(c.version, "1.0.3");
  EXPECT_EQ(c.identifier, "com.quillane.vortle");
  EXPECT_EQ(c.description, "Vortle: lossless OS-level disk compression");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Vortle");
  EXPECT_EQ(c.window.page, "/index.html");
  EXPECT_EQ(c.window.inner_width, 880);
  EXPECT_EQ(c.window.inner_height, 600);
  EXPECT_EQ(
      content_security_policy(c),
      "base-uri 'self'; connect-src 'self' ipc:; default-src 'self' ipc:; font-src 'self' data:; "
      "img-src 'self' data: blob: asset:; object-src 'none'; script-src 'self'; "
      "style-src 'self' 'unsafe-inline'");
  // Checking only the two ends leaves the host free, while the target and arch placeholders must
  // still be there unexpanded.
  EXPECT_TRUE(c.update_endpoint.starts_with("https://"));
  EXPECT_TRUE(c.update_endpoint.ends_with("/updates/{{target}}-{{arch}}.json"));
  // Both keys are minisign public-key files in base64, and they differ.
  for (const std::string* key : {&c.update_pubkey, &c.update_recovery_key}) {
    // The commented text is 39 bytes, a multiple of three, so its base64 form is exactly 52
    // characters and doesn't depend on the bytes after it.
    EXPECT_EQ(key->size(), 152u);
    EXPECT_TRUE(key->starts_with(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkg"));  // "untrusted comment: minisign
                                                                   // public key "
  }
  EXPECT_NE(c.update_pubkey, c.update_recovery_key);
}

// Matching is case-sensitive and needs the whole ending, and the path itself counts as a
// candidate, as "/opt/tool.app" shows. With nested bundles the inner one wins.
TEST(AppManagement, BundleIsTheNearestAncestorNamedDotApp) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Vortle.app/Contents/MacOS/vortle", "/Applications/Vortle.app"},
      {"/a/Outer.app/Contents/Inner.app/Contents/MacOS/x", "/a/Outer.app/Contents/Inner.app"},
      {"/opt/tool.app", "/opt/tool.app"},
      {"rel/Vortle.app/bin/vortle", "rel/Vortle.app"},
      {"/x/.app/Contents/MacOS/vortle", nullptr},  // nothing before the dot
      {"/x/Vortle.APP/Contents/MacOS/vortle", nullptr},
      {"/x/Vortle.apps/vortle", nullptr},
      {"/work/build/src/vortle", nullptr},
      {"/", nullptr},
  };
  for (const auto& [exe, bundle] : cases) {
    const auto found = find_bundle_path(exe);
    if (bundle == nullptr) {
      EXPECT_FALSE(found.has_value()) << exe;
    } else {
      // Stops here on an empty result, because the next line dereferences it.
      ASSERT_TRUE(found.has_value()) << exe;
      EXPECT_EQ(found->string(), bundle) << exe;
    }
  }
}

// A single record means that the rejection is all the shell received.
TEST(AppManagement, OutsideABundleTheCommandRejectsAndOpensNothing) {
  HeadlessApp app;
  const auto records = app.invoke("open_app_management_settings", Json::object());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].line(),
            (Json{{"error", "Run the installed Vortle app to set up App Management."}}));
}

}  // namespace
}  // namespace vortle::app
