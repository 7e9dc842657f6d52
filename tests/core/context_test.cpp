/*
 * Checks the start-up configuration and the changes made to it from environment switches.
 * build_context gives the compiled-in values, read_env_switches collects the switches through a
 * lookup function, and adjust_context applies them to the context in place. The table test runs
 * that whole path with a fake environment held in g_env; the policy tests call the content
 * security policy edits directly, on text and on maps. The last test pins the values before any
 * adjustment.
 */
#include "src/core/context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using lib::Csp;
using lib::CspSources;

// Starts with a space because it is appended straight after the last flag; every expected argument
// string in the table ends with it.
const std::string kTrailing =
    " --disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

// Shared between the table test and fake_env: the test fills it before each read of the switches.
std::map<std::string, std::string> g_env;
// Passed on as the address of a function, so it can capture nothing and has to find its data in
// g_env. A name that is not in the map reads as unset, which differs from set but empty.
std::optional<std::string> fake_env(const char* name) {
  auto it = g_env.find(name);
  if (it == g_env.end()) return std::nullopt;
  return it->second;
}

// One row: the environment and the render flag go in; the other fields are what must come out. An
// empty `coep` means that no headers may be set at all, not just that one is missing.
struct EnvCase {
  std::map<std::string, std::string> env;
  bool render;
  bool wasm_in_csp;
  std::optional<std::string> coep;
  std::string args;
};

TEST(StartupContext, EnvironmentSwitchesTable) {
  const std::string plain =
      "--disable-features=CalculateNativeWinOcclusion,msWebOOUI,msPdfOOUI,msSmartScreenProtection" +
      kTrailing;
  // The rows show the gates. VORN_WASM changes the policy only with the render flag or with
  // VORN_BENCH equal to "1"; "true" and "01" do not count. VORN_COEP needs the bench switch too
  // and takes its two values in exact lower case. VORN_GPU_ARGS is trimmed of Unicode blanks as
  // well, so a blank value gives the plain arguments, and a --disable-features of its own comes
  // out with CalculateNativeWinOcclusion put before Foo.
  const EnvCase cases[] = {
      {{}, false, false, std::nullopt, plain},
      {{{"VORN_GPU_ARGS", "  \t "}}, false, false, std::nullopt, plain},
      {{{"VORN_GPU_ARGS", "\u00a0--use-gl=egl\u3000"}}, false, false, std::nullopt,
       "--disable-features=CalculateNativeWinOcclusion,msWebOOUI,msPdfOOUI,msSmartScreenProtection "
       "--use-gl=egl" + kTrailing},
      {{{"VORN_GPU_ARGS", "--disable-features=Foo"}}, false, false, std::nullopt,
       "--disable-features=CalculateNativeWinOcclusion,msWebOOUI,msPdfOOUI,msSmartScreenProtection "
       "--disable-features=CalculateNativeWinOcclusion,Foo" + kTrailing},
      {{{"VORN_WASM", "1"}}, false, false, std::nullopt, plain},
      {{{"VORN_WASM", "1"}}, true, true, std::nullopt, plain},
      {{{"VORN_BENCH", "1"}, {"VORN_WASM", "1"}}, false, true, std::nullopt, plain},
      {{{"VORN_BENCH", "true"}, {"VORN_WASM", "1"}}, false, false, std::nullopt, plain},
      {{{"VORN_BENCH", "01"}, {"VORN_WASM", "1"}}, false, false, std::nullopt, plain},
      {{{"VORN_BENCH", " 1"}, {"VORN_COEP", "credentialless"}}, false, false, std::nullopt, plain},
      {{{"VORN_BENCH", "1"}, {"VORN_COEP", "credentialless"}}, false, false, "credentialless", plain},
      {{{"VORN_BENCH", "1"}, {"VORN_COEP", "require-corp"}}, false, false, "require-corp", plain},
      {{{"VORN_BENCH", "1"}, {"VORN_COEP", "Require-Corp"}}, false, false, std::nullopt, plain},
      {{{"VORN_COEP", "require-corp"}}, false, false, std::nullopt, plain},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so no switch of the row before stays set.
    g_env = c.env;
    // Built anew for each row, because adjust_context changes the context it is given.
    lib::AppContext ctx = lib::build_context();
    const std::string before = std::get<std::string>(*ctx.config.security.csp);
    lib::adjust_context(ctx, lib::read_env_switches(&fake_env), c.render);
    const std::string after = std::get<std::string>(*ctx.config.security.csp);
    if (c.wasm_in_csp) {
      EXPECT_NE(after.find("script-src 'self' blob: 'wasm-unsafe-eval'"), std::string::npos) << after;
    } else {
      // Without the switch the policy must stay the same to the byte; even tidied spacing would
      // fail.
      EXPECT_EQ(after, before);
    }
    if (c.coep) {
      // Stops the test here, since the next lines dereference the headers.
      ASSERT_TRUE(ctx.config.security.headers);
      EXPECT_EQ(ctx.config.security.headers->cross_origin_opener_policy, "same-origin");
      EXPECT_EQ(ctx.config.security.headers->cross_origin_embedder_policy, *c.coep);
    } else {
      EXPECT_FALSE(ctx.config.security.headers.has_value());
    }
    EXPECT_EQ(ctx.config.windows.front().additional_browser_args, c.args);
  }
}

// An existing script-src gets the source appended, and one that already has it is not given a
// second. Empty parts and stray blanks are dropped on the way. Without a script-src a new one is
// added at the end, holding only the new source. Names are matched whole, so script-src-elem does
// not count as script-src.
TEST(StartupContext, TextPolicyEdits) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"default-src 'self'; script-src 'self'", "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'"},
      {"  default-src 'self' ;; script-src 'self' 'wasm-unsafe-eval' ;  ",
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'"},
      {"default-src 'self'", "default-src 'self'; script-src 'wasm-unsafe-eval'"},
      {"script-src-elem 'self'", "script-src-elem 'self'; script-src 'wasm-unsafe-eval'"},
      {"script-src", "script-src 'wasm-unsafe-eval'"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::csp_text_allow_wasm(c.in), c.out) << c.in;
}

TEST(StartupContext, MapPolicyEdits) {
  Csp without(std::map<std::string, CspSources>{{"default-src", std::string("'self'")}});
  lib::csp_allow_wasm(without);
  auto& m = std::get<std::map<std::string, CspSources>>(without);
  // The new entry is a list with the one source; 'self' from default-src is not copied into it.
  EXPECT_EQ(std::get<std::vector<std::string>>(m.at("script-src")),
            std::vector<std::string>{"'wasm-unsafe-eval'"});

  Csp text_source(std::map<std::string, CspSources>{{"script-src", std::string("'self'")}});
  lib::csp_allow_wasm(text_source);
  // The second call must change nothing: the source is added once, and a policy held as text stays
  // text.
  lib::csp_allow_wasm(text_source);
  EXPECT_EQ(std::get<std::string>(
                std::get<std::map<std::string, CspSources>>(text_source).at("script-src")),
            "'self' 'wasm-unsafe-eval'");

  Csp list_source(std::map<std::string, CspSources>{
      {"script-src", std::vector<std::string>{"'self'", "'wasm-unsafe-eval'"}}});
  lib::csp_allow_wasm(list_source);
  // The list already had the source, so it keeps its two entries.
  EXPECT_EQ(std::get<std::vector<std::string>>(
                std::get<std::map<std::string, CspSources>>(list_source).at("script-src"))
                .size(),
            2u);
}

TEST(StartupContext, CompiledInConfiguration) {
  lib::AppContext ctx = lib::build_context();
  EXPECT_EQ(ctx.config.product_name, "Vorn-Rozirari");
  EXPECT_EQ(ctx.config.version, "0.9.296");
  EXPECT_EQ(ctx.config.identifier, "com.mavrel.quorbapp");
  // Has to stop the test on failure, as the next line takes element 0.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Vorn Rozirari");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1600, 1000));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1100, 700));
  const std::string csp = std::get<std::string>(*ctx.config.security.csp);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(csp.rfind("default-src 'self' ipc: http://ipc.localhost; img-src 'self' asset: ", 0), 0u);
  EXPECT_NE(csp.find("; object-src 'none'; base-uri 'self'"), std::string::npos);
  // Ten separators and, by the next line, none at the end: the policy has eleven parts.
  EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 10);
  EXPECT_NE(csp.back(), ';');
  const auto& updater = ctx.config.plugins.at("updater");
  // Only the length of the key is pinned, not its content.
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  // The placeholders in double braces must still be there unfilled in the compiled-in value.
  EXPECT_NE(updater.at("endpoints")[0].get<std::string>().find(
                "/v1/updater/{{target}}/{{arch}}/{{current_version}}"),
            std::string::npos);
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  // Has to agree with the last part of the version text checked above.
  EXPECT_EQ(ctx.package.version.patch, 296u);
}

}  // namespace
