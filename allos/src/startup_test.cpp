/*
 * Checks the start-up module against a map-backed environment, an optional map-backed host and
 * fake reservation, never the user's real settings. The Startup fixture installs fake_getenv,
 * points XDG_CONFIG_HOME at a fresh directory so only a store the test writes can be read, and
 * empties arguments and the store before and after each test. The order that matters is: set
 * arguments and environment, call param_reset so the store is read again, then look up. Plain TEST
 * cases run with the default getenv, which TearDown restores.
 */
#include "startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config.h"

// ---------------------------------------------------------------- fixture

// The environment the lookup sees, in place of the process environment.
static std::map<std::string, std::string> fake_env;
// Matches names exactly. The returned pointer points into the map's string, so it stays valid
// until that entry changes.
static const char* fake_getenv(const char* name) {
  auto it = fake_env.find(name);
  return it == fake_env.end() ? nullptr : it->second.c_str();
}

static std::map<std::string, std::string> fake_host;
// Stands in for an embedding host. Whether it is consulted at all depends on param_host_lookup,
// which SetUp leaves null.
static const char* fake_host_lookup(const char* name) {
  auto it = fake_host.find(name);
  return it == fake_host.end() ? nullptr : it->second.c_str();
}

// mkdtemp rewrites the XXXXXX in the array, so the template must be a writable array, not a
// literal.
static std::string temp_dir() {
  char tmpl[] = "/tmp/velmor_startup_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

// Binary mode keeps the text byte for byte, including any "\r\n". The ASSERT leaves only this
// helper, not the calling test.
static void file_write(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Gives every test its own temporary directory and a lookup that sees fake_env in place of the
// process environment.
class Startup : public testing::Test {
 protected:
  std::string dir;
  // The maps are cleared and the fake getenv installed before startup_set_args and param_reset, so
  // any lookup those calls make already sees the fake environment.
  void SetUp() override {
    dir = temp_dir();
    fake_env.clear();
    fake_host.clear();
    // No store unless a test writes one: the user's own must not leak in.
    fake_env["XDG_CONFIG_HOME"] = dir + "/xdg";
    param_getenv = fake_getenv;
    param_host_lookup = nullptr;
    startup_set_args({});
    // Forgets a store that an earlier test may have read, together with the used flags of the
    // built-in defaults.
    param_reset();
  }
  void TearDown() override {
    // Puts the default lookup back, so plain TEST cases such as RealEnvironmentIgnoresCase use the
    // real environment.
    param_getenv = saved_getenv;
    param_host_lookup = nullptr;
    startup_set_args({});
    param_reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }
  // The store file at the default place.
  void store_write(const std::string& body) {
    // dir/xdg/velmor/velmor.ini is the default path for XDG_CONFIG_HOME = dir/xdg, as DefaultPath
    // shows, so lookups find this file without INIFILE.
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "/xdg/velmor'").c_str()), 0);
    file_write(dir + "/xdg/velmor/velmor.ini", body);
  }
  // Captured during static initialisation, before any SetUp replaces param_getenv.
  static inline ParamEnvLookup saved_getenv = param_getenv;
};

// Puts body under the PRODUCT_KEY section, the section param_get reads from the store.
static std::string product_section(const std::string& body) {
  return std::string("[") + PRODUCT_KEY + "]\n" + body;
}

// ---------------------------------------------------------------- command line

TEST(StartupArgText, FindsNameEqualsValue) {
  // Each row gives a text, a name and the expected value; a null want means the name must not be
  // found.
  struct Case { const char* text; const char* name; const char* want; } cases[] = {
      {"maxws=32M", "MAXWS", "32M"},                       // case ignored
      {"-maxws=32M", "MAXWS", "32M"},                      // one leading - removed
      {"/maxws=32M ws", "MAXWS", "32M"},                   // or /
      {"--maxws=32M", "MAXWS", nullptr},                   // only one
      {"xmaxws=1 maxws=2", "MAXWS", "2"},                  // whole candidate must match
      {"a=1 maxws=2 maxws=3", "MAXWS", "2"},               // first match wins
      {"log_file=\"my log.txt\" x=1", "LOG_FILE", "my log.txt"},  // quoted value keeps blanks
      {"log_file=\"open ended", "LOG_FILE", "open ended"}, // no closing quote: to the end
      {"wspath=a:b\tx=1", "WSPATH", "a:b"},                // a tab ends a value too
      {"ws maxws=", "MAXWS", ""},                          // present but empty
      {"ws -x +q", "MAXWS", nullptr},
      {"k=\"a=b\" b=c", "B", "c"},                         // the "=" inside quotes matches nothing
  };
  for (const Case& c : cases) {
    auto v = param_from_arg_text(c.text, c.name);
    if (!c.want) {
      EXPECT_FALSE(v.has_value()) << c.text;
    } else {
      EXPECT_EQ(v.value_or("<none>"), c.want) << c.text;
    }
  }
}

TEST(StartupArgText, ValuesAreCutToTheBuffer) {
  // A value 100 bytes longer than PARAM_VALUE_MAX comes back cut to exactly PARAM_VALUE_MAX bytes.
  std::string text = "x=" + std::string(PARAM_VALUE_MAX + 100, 'a');
  EXPECT_EQ(param_from_arg_text(text, "x")->size(), PARAM_VALUE_MAX);
  // A cut never splits a UTF-8 sequence: 2-byte characters from an odd offset.
  text = "x=a" + std::string();
  for (size_t i = 0; i < PARAM_VALUE_MAX; i++) text += "\xC3\xA9";
  std::string v = *param_from_arg_text(text, "x");
  EXPECT_EQ(v.size(), PARAM_VALUE_MAX);
  EXPECT_EQ(v.back(), '\xA9');
}

TEST_F(Startup, ArgumentListAndText) {
  // "name=a b" gains quotes in the text because its value holds a blank. "my ws" holds no "=" and
  // stays bare. The already quoted k="q r" is not quoted again.
  startup_set_args({"-x", "name=a b", "my ws", "k=\"q r\""});
  EXPECT_EQ(startup_args, (std::vector<std::string>{"apl", "+s", "-x", "name=a b", "my ws", "k=\"q r\""}));
  EXPECT_EQ(startup_arg_text, "-x name=\"a b\" my ws k=\"q r\"");
  // Both names are answered by the command-line source; "K" finds "k", so the name's case does not
  // matter there.
  EXPECT_EQ(param_get("name").value_or(""), "a b");
  EXPECT_EQ(param_get("K").value_or(""), "q r");
}

// ---------------------------------------------------------------- flags

TEST_F(Startup, FlagDecoding) {
  // Expected flag values, DFLAGS, workspace name, script mode and sleep for each argument list.
  // The "-script -sleep" row is one argument holding a blank, not two arguments.
  struct Case {
    std::vector<std::string> args;
    uint8_t session, quit, pbanner, fxqlx, inascii;
    uint32_t dflags;
    const char* ws;
    bool script, sleep;
  } cases[] = {
      {{}, 1, 2, 1, 0, 0, 0, "./CONTINUE", false, false},           // "+s" is always there
      {{"myws"}, 1, 2, 1, 0, 0, 0, "myws", false, false},
      {{"a", "b", "-x"}, 1, 2, 1, 1, 0, 0, "b", false, false},        // the last name wins
      {{"-C"}, 0, 2, 1, 0, 0, 0, "./CONTINUE", false, false},
      {{"+q"}, 1, 1, 1, 0, 0, 0, "./CONTINUE", false, false},
      {{"+q", "-q"}, 1, 0, 1, 0, 0, 0, "./CONTINUE", false, false},
      {{"-Cqbxa"}, 0, 0, 0, 1, 1, 0, "./CONTINUE", false, false},     // letters combine
      {{"-C", "+s"}, 1, 2, 1, 0, 0, 0, "./CONTINUE", false, false},   // in order
      {{"-b", "-c", "-x", "ws"}, 1, 2, 0, 0, 0, 0, "./CONTINUE", false, false},  // -c stops
      {{"-bcx"}, 1, 2, 0, 0, 0, 0, "./CONTINUE", false, false},       // ... at once
      {{"-D1cS"}, 1, 2, 1, 0, 0, 1 | 2 | 32, "./CONTINUE", false, false},
      {{"-D4KMWwhHd"}, 1, 2, 1, 0, 0, 4 | 8 | 16 | 64 | 128 | 256 | 512 | 1, "./CONTINUE", false, false},
      {{"-DS", "-DM"}, 1, 2, 1, 0, 0, 32 | 16, "./CONTINUE", false, false},
      {{"-DSq", "-x"}, 1, 2, 1, 1, 0, 0, "./CONTINUE", false, false},  // q is no switch: all cleared, argument ends
      {{"-Navigate"}, 1, 2, 1, 1, 0, 0, "./CONTINUE", false, false},
      {{"-navigate"}, 1, 2, 1, 1, 0, 0, "./CONTINUE", false, false},
      {{"-Nab"}, 1, 2, 0, 0, 1, 0, "./CONTINUE", false, false},       // not Navigate: letters
      {{"-script", "ws"}, 0, 2, 0, 0, 0, 0, "", true, false},
      {{"-sleep"}, 1, 2, 1, 0, 0, 0, "./CONTINUE", false, true},
      {{"-script -sleep"}, 0, 2, 0, 0, 0, 0, "", true, true},
      // An argument holding "=" is an assignment: no letter of it counts.
      {{"-maxws=32M", "-b=1", "-script=1", "-x=c", "ws=1"}, 1, 2, 1, 0, 0, 0, "./CONTINUE", false, false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    // startup_set_args resets the flags, so no case inherits the previous case's results.
    startup_set_args(c.args);
    startup_decode_flags();
    EXPECT_EQ(startup_flags.SESSION, c.session) << label;
    EXPECT_EQ(startup_flags.QUIT, c.quit) << label;
    EXPECT_EQ(startup_flags.PBANNER, c.pbanner) << label;
    EXPECT_EQ(startup_flags.FXQLX, c.fxqlx) << label;
    EXPECT_EQ(startup_flags.INASCII, c.inascii) << label;
    EXPECT_EQ(startup_flags.DFLAGS, c.dflags) << label;
    EXPECT_EQ(startup_ws_name, c.ws) << label;
    EXPECT_EQ(startup_script_mode, c.script) << label;
    EXPECT_EQ(startup_sleep_requested, c.sleep) << label;
  }
}

TEST_F(Startup, SetArgsRestoresInitialFlags) {
  startup_set_args({"-Cbx", "-DS", "+q"});
  startup_decode_flags();
  // EXITCODE is never set by decoding. Setting it by hand shows that startup_set_args resets every
  // field, not only the decoded ones.
  startup_flags.EXITCODE = 7;
  startup_set_args({});
  EXPECT_EQ(startup_flags.SESSION, 2);
  EXPECT_EQ(startup_flags.PBANNER, 1);
  EXPECT_EQ(startup_flags.DFLAGS, 0u);
  EXPECT_EQ(startup_flags.EXITCODE, 0);
  EXPECT_EQ(startup_flags.MAXWS, 16u << 20);
  EXPECT_EQ(startup_flags.LOAD_EVENT, 1);
}

// ---------------------------------------------------------------- the order of sources

// Every combination of host, command line, environment and store: the first
// source that has the name answers, and the built-in default comes last.
TEST_F(Startup, LookupOrder) {
  // Read only through INIFILE. It is always named on the command line, pointing to this file or to
  // a missing one.
  const std::string ini = dir + "/order.ini";
  file_write(ini, product_section("maxws = 4M\n"));
  // Bits of present: 1 host, 2 command line, 4 environment, 8 store. All 16 combinations are
  // tried.
  for (int present = 0; present < 16; present++) {
    // Clears the store and the used flags left by the previous combination, so the default-used
    // check below stays per combination.
    param_reset();
    fake_host.clear();
    fake_env.erase("MAXWS");
    param_host_lookup = (present & 1) ? fake_host_lookup : nullptr;
    // The host map always holds MAXWS, but the host is consulted only when bit 1 installs
    // fake_host_lookup.
    fake_host["MAXWS"] = "1M";
    std::vector<std::string> args = {"ws"};
    // Mixed case and one leading "-" still name MAXWS on the command line.
    if (present & 2) args.push_back("-MaxWS=2M");
    args.push_back("INIFILE=" + (present & 8 ? ini : dir + "/none.ini"));
    startup_set_args(args);
    if (present & 4) fake_env["MAXWS"] = "3M";

    // The lowest set bit wins: for example, present = 6 (command line and environment) expects
    // "2M". "16Mb" is the built-in default text.
    const char* want = (present & 1) ? "1M" : (present & 2) ? "2M" : (present & 4) ? "3M"
                     : (present & 8) ? "4M" : "16Mb";
    EXPECT_EQ(param_get("MAXWS").value_or("<none>"), want) << "sources " << present;
    EXPECT_EQ(param_default_used("MAXWS"), present == 0) << "sources " << present;
  }
}

TEST_F(Startup, EmptyEnvironmentHidesNothing) {
  // An empty environment value must fall through to the store for WSPATH and to the built-in
  // default for LOG_SIZE.
  store_write(product_section("WSPATH=/from/store\n"));
  fake_env["WSPATH"] = "";
  fake_env["LOG_SIZE"] = "";
  EXPECT_EQ(param_get("WSPATH").value_or(""), "/from/store");
  EXPECT_EQ(param_get("LOG_SIZE").value_or(""), "800");
  EXPECT_TRUE(param_default_used("LOG_SIZE"));
  EXPECT_FALSE(param_default_used("WSPATH"));
  // A name that no source knows and that has no built-in default gives nothing.
  EXPECT_FALSE(param_get("NO_SUCH_PARAMETER").has_value());
}

TEST_F(Startup, BuiltinDefaults) {
  // Each default starts unused after SetUp's param_reset and counts as used once param_get hands
  // it out.
  struct Case { const char* name; const char* value; } cases[] = {
      {"MAXWS", "16Mb"}, {"LOG_SIZE", "800"}, {"TMP", ""}, {"MAPCHARS", "db0deba7eec00be0"},
      {"APLNID", "0"}, {"CONFIRM_SESSION_DELETE", "1"}, {"LOG_FILE", "nul"}, {"TERM", "WIN"},
      {"WSPATH", "."}, {"AUTOFORMAT", "1"}};
  for (const Case& c : cases) {
    EXPECT_FALSE(param_default_used(c.name)) << c.name;
    EXPECT_EQ(param_get(c.name).value_or("<none>"), c.value) << c.name;
    EXPECT_TRUE(param_default_used(c.name)) << c.name;
  }
}

TEST_F(Startup, StoreLocation) {
  // The default place, under XDG_CONFIG_HOME.
  store_write(product_section("APLK=default-place\nINIFILE=" + dir + "/never.ini\n"));
  EXPECT_EQ(param_get("aplk").value_or(""), "default-place");
  // The store cannot move itself: INIFILE inside it is an ordinary value.
  file_write(dir + "/never.ini", product_section("APLK=wrong\n"));
  // After the store is read again, APLK still comes from the default place: an INIFILE inside the
  // store does not redirect reading.
  param_reset();
  EXPECT_EQ(param_get("APLK").value_or(""), "default-place");

  // INIFILE from the environment, then from the command line, which wins.
  file_write(dir + "/env.ini", product_section("APLK=from-env-ini\n"));
  file_write(dir + "/arg.ini", product_section("APLK=from-arg-ini\n"));
  // INIFILE in the environment chooses the store file. param_reset is needed after each change of
  // source so the store is read again.
  fake_env["INIFILE"] = dir + "/env.ini";
  param_reset();
  EXPECT_EQ(param_get("APLK").value_or(""), "from-env-ini");
  // The command-line INIFILE wins over the environment's, and lowercase "inifile" names it too.
  startup_set_args({"inifile=" + dir + "/arg.ini"});
  param_reset();
  EXPECT_EQ(param_get("APLK").value_or(""), "from-arg-ini");
}

TEST_F(Startup, VelmorDirectory) {
  // With no store, VELMOR still has some value, and that value does not end in '/'.
  std::string v = param_get("VELMOR").value_or("");
  EXPECT_FALSE(v.empty());
  EXPECT_NE(v.back(), '/');
  // A store entry written as "Velmor" answers a lookup of "VELMOR".
  store_write(product_section("Velmor=/opt/velmor\n"));
  param_reset();
  EXPECT_EQ(param_get("VELMOR").value_or(""), "/opt/velmor");
}

TEST_F(Startup, HostAnswersFirstEvenWhenEmpty) {
  param_host_lookup = fake_host_lookup;
  // The host's empty answer stops the search: the environment's "/env" is never reached.
  fake_host["WSPATH"] = "";
  fake_env["WSPATH"] = "/env";
  EXPECT_EQ(param_get("WSPATH").value_or("<none>"), "");
  // param_get_int treats the empty host value as absent and returns the caller's 42.
  EXPECT_EQ(param_get_int("WSPATH", 42), 42);  // empty counts as absent for integers
}

// ---------------------------------------------------------------- the store file

TEST(ConfigStore, ParsesRobustly) {
  using namespace std::string_literals;
  // The s suffix makes a std::string that keeps the embedded \x00; a plain literal would end
  // there, and after_nul would never be loaded. Keys and section names match without regard to
  // case. A repeated key keeps its last value. A subsection is read as "Threads\\Flags". Lines
  // before any section, or under a broken header, are dropped.
  config_store_load_text(
      "loose=ignored\n"                       // before any section
      "[Velmor APL/W 15.0 Unicode]\r\n"
      "  MaxWS = 64M  \r\n"
      "; comment\n# comment\n"
      "no equals sign here\n"
      "=no key\n"
      "quoted = \"  a ; b # c  \"\n"
      "trail = value ; comment\n"
      "hash = a#b\n"
      "twice = 1\n"
      "twice = 2\n"
      "[broken\n"
      "lost = 1\n"                            // under a broken header: ignored
      "[velmor apl/w 15.0 UNICODE\\Threads]\n"
      "Flags = 3\n"
      "[Other]\n"
      "maxws = 1G\n"
      "\x01\xff garbage \x00 line\n"
      "[Velmor APL/W 15.0 Unicode]\n"
      "after_nul = yes\n"s);
  const char* s = PRODUCT_KEY;
  EXPECT_EQ(config_store_get(s, "MAXWS").value_or(""), "64M");
  EXPECT_EQ(config_store_get(s, "quoted").value_or(""), "  a ; b # c  ");
  EXPECT_EQ(config_store_get(s, "trail").value_or(""), "value");
  EXPECT_EQ(config_store_get(s, "hash").value_or(""), "a#b");
  EXPECT_EQ(config_store_get(s, "twice").value_or(""), "2");
  EXPECT_EQ(config_store_get(s, "Threads\\Flags").value_or(""), "3");
  EXPECT_EQ(config_store_get("other", "MAXWS").value_or(""), "1G");
  EXPECT_FALSE(config_store_get(s, "loose").has_value());
  EXPECT_FALSE(config_store_get(s, "lost").has_value());
  EXPECT_FALSE(config_store_get(s, "").has_value());
  EXPECT_EQ(config_store_get(s, "after_nul").value_or(""), "yes");
  // Empties the store so this text cannot answer lookups in later tests.
  config_store_clear();
}

TEST(ConfigStore, UnreadableFilesLeaveItEmpty) {
  // Something is loaded first, so the checks below show that a failed load empties the store
  // instead of keeping the old contents.
  config_store_load_text("[Velmor APL/W 15.0 Unicode]\nx=1\n");
  EXPECT_FALSE(config_store_load("/nonexistent/velmor.ini"));
  EXPECT_FALSE(config_store_get(PRODUCT_KEY, "x").has_value());
  // A directory and an empty path fail like a missing file.
  EXPECT_FALSE(config_store_load("/tmp"));      // a directory
  EXPECT_FALSE(config_store_load(""));
  EXPECT_FALSE(config_store_get(PRODUCT_KEY, "x").has_value());
}

TEST(ConfigStore, DefaultPath) {
  // An empty or null config home falls back to home + "/.config".
  EXPECT_EQ(config_store_default_path("/x/cfg", "/home/u"), "/x/cfg/velmor/velmor.ini");
  EXPECT_EQ(config_store_default_path("", "/home/u"), "/home/u/.config/velmor/velmor.ini");
  EXPECT_EQ(config_store_default_path(nullptr, "/home/u"), "/home/u/.config/velmor/velmor.ini");
}

// ---------------------------------------------------------------- integers and sizes

TEST(StartupValues, CheckedInteger) {
  // Only plain decimal digits count. "007" is 7, while signs, blanks and trailing letters make the
  // value invalid. A value above max, or 23 digits that could overflow, is invalid and never wraps
  // into range.
  struct Case { const char* text; uint32_t max; CheckState state; uint32_t value; } cases[] = {
      {"", 1, PARAM_ABSENT, 0},
      {"0", 1, PARAM_VALUE, 0},
      {"1", 1, PARAM_VALUE, 1},
      {"2", 1, PARAM_INVALID, 0},
      {"-1", 2147483647, PARAM_INVALID, 0},
      {"+1", 3, PARAM_INVALID, 0},
      {" 1", 3, PARAM_INVALID, 0},
      {"1x", 3, PARAM_INVALID, 0},
      {"007", 7, PARAM_VALUE, 7},
      {"2147483647", 2147483647, PARAM_VALUE, 2147483647},
      {"2147483648", 2147483647, PARAM_INVALID, 0},
      {"99999999999999999999999", 2147483647, PARAM_INVALID, 0},
  };
  for (const Case& c : cases) {
    CheckedInt r = param_check_int(c.text, c.max);
    EXPECT_EQ(r.state, c.state) << '"' << c.text << '"';
    if (c.state == PARAM_VALUE) {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
}

TEST(StartupValues, SizeText) {
  // Notable rows: "64b" is 64 KB, since b only follows a unit. "4194303K" is 2^32 − 1024 bytes,
  // the largest accepted. "4194304K" and "4G" reach 2^32 and are bad.
  struct Case { const char* text; SizeState state; uint32_t bytes; } cases[] = {
      {"64M", SIZE_OK, 64u << 20},
      {"64", SIZE_OK, 64u << 10},          // kilobytes when no unit is given
      {"64k", SIZE_OK, 64u << 10},
      {"64MB", SIZE_OK, 64u << 20},
      {"64Mb", SIZE_OK, 64u << 20},
      {"64m", SIZE_OK, 64u << 20},
      {"16Mb", SIZE_OK, 16u << 20},
      {"64b", SIZE_OK, 64u << 10},
      {"3G", SIZE_OK, 3221225472u},
      {"3g", SIZE_OK, 3221225472u},
      {"4194303K", SIZE_OK, 4294966272u},
      {" 6 4 \tM ", SIZE_OK, 64u << 20},   // blanks and tabs anywhere
      {"64M # the usual size", SIZE_OK, 64u << 20},
      {"0", SIZE_OK, 0},
      {"1234567890123456789012M", SIZE_BAD, 0},  // cut to 20 digits: still too large
      {"000000000000000000064M", SIZE_OK, 6u << 10},  // 19 zeros: only "0...06" is read, so 6 KB
      {"4G", SIZE_BAD, 0},                 // 2^32 bytes
      {"18014398509481984K", SIZE_BAD, 0}, // 2^64 bytes: must not wrap to 0
      {"5G", SIZE_BAD, 0},
      {"4194304K", SIZE_BAD, 0},
      {"1T", SIZE_BAD, 0}, {"1P", SIZE_BAD, 0}, {"1e", SIZE_BAD, 0},
      {"64X", SIZE_BAD, 0}, {"M", SIZE_BAD, 0}, {"-64M", SIZE_BAD, 0},
      {"1.5G", SIZE_BAD, 0}, {"64MBB", SIZE_BAD, 0}, {"64KM", SIZE_BAD, 0},
      {"", SIZE_ABSENT, 0}, {"  # only a comment", SIZE_ABSENT, 0},
  };
  for (const Case& c : cases) {
    // Preset to a non-zero value so that a SIZE_OK result which left bytes unwritten would show.
    uint32_t bytes = 12345;
    EXPECT_EQ(size_parse(c.text, bytes), c.state) << '"' << c.text << '"';
    if (c.state == SIZE_OK) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST_F(Startup, SizeParameter) {
  // With the minimum 4 MB: "64" is 64 KB and rises to 4 MB, "4M" stays 4 MB, and "4097" (4097 KB)
  // is above the minimum and kept.
  constexpr uint32_t MIN = 4u << 20;
  struct Case { const char* value; uint32_t want; } cases[] = {
      {nullptr, MIN},        // nothing at all: the value for absent
      {"64", MIN},           // 64 KB raised to the minimum
      {"64M", 64u << 20},
      {"4M", MIN},
      {"4097", 4097u << 10},
  };
  for (const Case& c : cases) {
    startup_set_args(c.value ? std::vector<std::string>{std::string("APL_TEST_SIZE=") + c.value}
                             : std::vector<std::string>{});
    EXPECT_EQ(param_get_size("APL_TEST_SIZE", MIN, MIN), c.want) << (c.value ? c.value : "absent");
  }
  // The built-in default is what makes MAXWS 16 MB when nothing sets it.
  startup_set_args({});
  // With no argument, MAXWS is answered by its built-in default "16Mb", giving 16 MB instead of
  // the 4 MB passed for absent.
  EXPECT_EQ(param_get_size("MAXWS", MIN, MIN), 16u << 20);
  // With absent and minimum both 0, an unset APL_WS_BASEADDR gives 0.
  EXPECT_EQ(param_get_size("APL_WS_BASEADDR", 0, 0), 0u);
}

TEST_F(Startup, BadSizeEndsStartup) {
  // EXPECT_EXIT runs the call in a child process. 5G does not fit in 32 bits, so start-up ends
  // with code 1, and the regex escapes the final '.'.
  startup_set_args({"maxws=5G"});
  EXPECT_EXIT(param_get_size("MAXWS", 4u << 20, 4u << 20), testing::ExitedWithCode(1),
              "Velmor APL could not initialise because of a bad startup value for MAXWS\\.\n");
  startup_set_args({"APL_WS_BASEADDR=1T"});
  EXPECT_EXIT(param_get_size("APL_WS_BASEADDR", 0, 0), testing::ExitedWithCode(1),
              "bad startup value for APL_WS_BASEADDR\\.");
}

TEST_F(Startup, IntegerParameter) {
  // "12abc" reads its leading 12 and "-5" keeps its sign. The empty C and the unset D both give
  // the caller's default.
  fake_env["A"] = "12abc";
  fake_env["B"] = "-5";
  fake_env["C"] = "";
  EXPECT_EQ(param_get_int("A", 9), 12);
  EXPECT_EQ(param_get_int("B", 9), -5);
  EXPECT_EQ(param_get_int("C", 9), 9);
  EXPECT_EQ(param_get_int("D", 9), 9);
  // APLNID has a built-in default of "0", so the caller's 9 is never used.
  EXPECT_EQ(param_get_int("APLNID", 9), 0);  // the built-in default answers before the caller's
}

// ---------------------------------------------------------------- configuration parameters

TEST_F(Startup, ConfigParameters) {
  const ConfigParam* p = config_param_find(CFG_MAXWS);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "maxws");
  EXPECT_EQ(p->minimum, 4096);
  EXPECT_EQ(p->maximum, 4194304);
  EXPECT_EQ(config_param_find(0), nullptr);
  EXPECT_EQ(config_param_find(100000), nullptr);
  // Every identifier finds its own entry.
  for (uint32_t id = CFG_MAXWS; id <= CFG_INIFILE; id++) {
    const ConfigParam* e = config_param_find(id);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(e->id, id);
  }

  EXPECT_EQ(config_param_get_int(CFG_QCMD_TIMEOUT), 5000);   // the entry's default
  EXPECT_EQ(config_param_get_int(CFG_TABSTOPS), 4);
  // The file-stack entry is found under its name with the "files\\" prefix, as written on the
  // command line.
  startup_set_args({"qcmd_timeout=250", "files\\file_stack_size=20"});
  EXPECT_EQ(config_param_get_int(CFG_QCMD_TIMEOUT), 250);
  EXPECT_EQ(config_param_get_int(CFG_FILE_STACK_SIZE), 20);
  EXPECT_EQ(config_param_get_int(0), 0);

  // Absent gives the default 34. -1 is kept. -5 and 0 become 2. 1000 becomes 34. The validation
  // therefore holds other values in 2..34.
  struct Case { const char* value; int64_t want; } magnitudes[] = {
      {nullptr, 34}, {"-1", -1}, {"-5", 2}, {"0", 2}, {"2", 2}, {"3", 3}, {"33", 33}, {"34", 34}, {"1000", 34}};
  for (const Case& c : magnitudes) {
    startup_set_args(c.value ? std::vector<std::string>{std::string("APL_CODE_E_MAGNITUDE=") + c.value}
                             : std::vector<std::string>{});
    EXPECT_EQ(config_param_get_int(CFG_CODE_E_MAGNITUDE), c.want) << (c.value ? c.value : "absent");
  }
}

// A plain TEST, so param_getenv is the default lookup. It finds a variable whose name differs only
// in case, but not a shorter name.
TEST(StartupValues, RealEnvironmentIgnoresCase) {
  ASSERT_EQ(setenv("velmor_test_mixed_Case", "yes", 1), 0);
  EXPECT_STREQ(param_getenv("VELMOR_TEST_MIXED_CASE"), "yes");
  EXPECT_STREQ(param_getenv("velmor_test_mixed_Case"), "yes");
  EXPECT_EQ(param_getenv("VELMOR_TEST_MIXED_CAS"), nullptr);
  unsetenv("velmor_test_mixed_Case");
}

// ---------------------------------------------------------------- environment validation

TEST_F(Startup, EnvironmentValidation) {
  // DEFAULT_QFILE follows from APL_FCREATE_PROPS_C and _J. Whenever either fails, the expected
  // file type stays 0, and a bad APL_FAST_FCHK leaves FAST_FCHK at 0.
  struct Case {
    std::map<std::string, std::string> env;
    uint32_t set;
    uint8_t qfile, fast_fchk;
  } cases[] = {
      {{}, 0, 14, 0},                                      // large span, checksummed, level 1
      {{{"APL_FCREATE_PROPS_C", "0"}}, 0, 12, 0},
      {{{"APL_FCREATE_PROPS_J", "0"}}, 0, 20, 0},
      {{{"APL_FCREATE_PROPS_C", "0"}, {"APL_FCREATE_PROPS_J", "0"}}, 0, 9, 0},
      {{{"APL_FCREATE_PROPS_J", "3"}}, 0, 18, 0},
      {{{"APL_FCREATE_PROPS_C", "1"}, {"APL_FCREATE_PROPS_J", "2"}}, 0, 16, 0},
      {{{"APL_FCREATE_PROPS_C", "2"}}, SE_FCREATE_PROPS_C, 0, 0},
      {{{"APL_FCREATE_PROPS_J", "4"}}, SE_FCREATE_PROPS_J, 0, 0},
      {{{"APL_FCREATE_PROPS_C", "x"}, {"APL_FCREATE_PROPS_J", "-1"}}, SE_FCREATE_PROPS_C | SE_FCREATE_PROPS_J, 0, 0},
      {{{"APL_FCREATE_PROPS_C", "0"}, {"APL_FCREATE_PROPS_J", "2"}}, SE_FCREATE_PROPS_CJ, 0, 0},
      {{{"APL_FCREATE_PROPS_C", "0"}, {"APL_FCREATE_PROPS_J", "3"}}, SE_FCREATE_PROPS_CJ, 0, 0},
      {{{"APL_FAST_FCHK", "1"}}, 0, 14, 1},
      {{{"APL_FAST_FCHK", "2"}}, SE_FAST_FCHK, 14, 0},
      {{{"APL_FLOCK_YIELD", "2"}, {"APL_FLOCK_PAUSE", "2147483647"}}, 0, 14, 0},
      {{{"APL_FLOCK_YIELD", "3"}}, SE_FLOCK, 14, 0},
      {{{"APL_FLOCK_PAUSE", "-1"}}, SE_FLOCK, 14, 0},
      {{{"APL_FCREATE_PROPS_C", "2"}, {"APL_FLOCK_PAUSE", "-1"}, {"APL_FAST_FCHK", "z"}},
       SE_FCREATE_PROPS_C | SE_FAST_FCHK | SE_FLOCK, 0, 0},
  };
  for (const Case& c : cases) {
    // Replacing the whole map drops XDG_CONFIG_HOME, so it is put back, keeping any user store
    // out.
    fake_env = c.env;
    fake_env["XDG_CONFIG_HOME"] = dir + "/xdg";
    // Resets DEFAULT_QFILE and FAST_FCHK to 0 so each case starts from the initial flags.
    startup_set_args({});
    std::string label;
    for (auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(startup_validate_env(), c.set) << label;
    EXPECT_EQ(startup_flags.DEFAULT_QFILE, c.qfile) << label;
    EXPECT_EQ(startup_flags.FAST_FCHK, c.fast_fchk) << label;
  }
}

TEST_F(Startup, InternalSwitches) {
  // An out-of-range or non-numeric value falls back to the switch's default: "3" gives 1, "2" for
  // the second switch gives 0, and "x" gives 1.
  struct Case { const char* a; const char* b; uint32_t want_a, want_b; } cases[] = {
      {nullptr, nullptr, 1, 0}, {"0", "1", 0, 1}, {"2", "0", 2, 0}, {"3", "2", 1, 0}, {"x", "", 1, 0}};
  for (const Case& c : cases) {
    fake_env.erase("VELMOR_5977");
    fake_env.erase("VELMOR_12021");
    if (c.a) fake_env["VELMOR_5977"] = c.a;
    if (c.b) fake_env["VELMOR_12021"] = c.b;
    EXPECT_EQ(startup_validate_env(), 0u);  // these never stop start-up
    EXPECT_EQ(startup_velmor_5977, c.want_a) << (c.a ? c.a : "absent");
    EXPECT_EQ(startup_velmor_12021, c.want_b) << (c.b ? c.b : "absent");
  }
}

TEST(StartupMessages, JoinedInBitOrder) {
  // The reason texts for bits 1, 2, 4, 8 and 16.
  const std::string c = "the environment variable APL_FCREATE_PROPS_C contains an illegal value";
  const std::string j = "the environment variable APL_FCREATE_PROPS_J contains an illegal value";
  const std::string cj =
      "the value in the environment variable APL_FCREATE_PROPS_J requires that APL_FCREATE_PROPS_C be set to 1";
  const std::string f = "the value in the environment variable APL_FAST_FCHK contains an illegal value";
  const std::string l =
      "the values in the environment variable APL_FLOCK_YIELD and/or APL_FLOCK_PAUSE contain an illegal value";
  // Two failures are joined by " and ", more by ", " with " and " before the last. Bits 128 and
  // 1024 have no text of their own and together produce a single "there is an unspecified error".
  struct Case { uint32_t set; std::string text; int code; } cases[] = {
      {1, c, 1},
      {1 | 16, c + " and " + l, 1},
      {16 | 8 | 2, j + ", " + f + " and " + l, 1},
      {4, cj, 1},
      {1 | 2 | 4 | 8 | 16, c + ", " + j + ", " + cj + ", " + f + " and " + l, 1},
      {64, "the colour tables are missing", 6},
      {1 | 64, c + " and the colour tables are missing", 6},
      {32 | 64, "the remote session library could not be loaded and the colour tables are missing", 5},
      {128, "there is an unspecified error", 1},
      {128 | 1024 | 2, j + " and there is an unspecified error", 1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(startup_error_text(k.set, "the colour tables are missing"), k.text) << k.set;
    EXPECT_EQ(startup_error_exit_code(k.set), k.code) << k.set;
  }
  EXPECT_EQ(startup_message(c), "Velmor APL could not initialise because " + c + ".");
  EXPECT_EQ(startup_message(""), "Velmor APL could not initialise.");
}

TEST(StartupMessages, SubsystemFailureExitsSix) {
  // The child must print the framed message, ending in a newline, and exit with code 6.
  EXPECT_EXIT(startup_subsystem_failed("the event queue could not be created"), testing::ExitedWithCode(6),
              "Velmor APL could not initialise because the event queue could not be created\\.\n");
}

// ---------------------------------------------------------------- the region

static uint64_t fake_room;  // the largest request the fake host grants
// Each request's size and preferred address, so tests can count attempts and check what was
// passed.
static std::vector<std::pair<uint64_t, Addr>> fake_requests;
// Grants any request of at most fake_room bytes at a fixed base, and refuses larger ones with 0.
static Addr fake_reserve(uint64_t bytes, Addr preferred) {
  fake_requests.push_back({bytes, preferred});
  return bytes <= fake_room ? 0x100000 : 0;
}

TEST(StartupRegion, ReduceAndRetry) {
  constexpr uint32_t M = 1u << 20;
  // The step is the first size / 64. For 64 MB with room 60 MB + 1, the requests are 64, 63, 62,
  // 61 and 60 MB, which makes 5. For 4 MB the step is 64 KB, and 4096 KB down to 512 KB takes
  // (4096 − 512) / 64 + 1 = 57 requests.
  struct Case { uint32_t size; uint64_t room; uint32_t want; size_t tries; } cases[] = {
      {64 * M, 64 * M, 64 * M, 1},                  // granted at once
      {64 * M, 63 * M, 63 * M, 2},                  // one sixty-fourth less
      {64 * M, 60 * M + 1, 60 * M, 5},
      {64 * M, 0, 0, 64},                           // 64M, 63M ... 1M
      {4 * M, 0, 0, 57},                            // 4M down to 512K (524288 bytes) in steps of 64K
      {4 * M, 576 * 1024, 576 * 1024, 56},
      {100 * M, 98 * M, 100 * M - 2 * (100 * M / 64), 3},  // steps of the first size, not of a power of two
      // 64 x 524287: the 64th request would be exactly 524287 bytes, which is not made.
      {33554368, 524287, 0, 63},
  };
  for (const Case& c : cases) {
    fake_room = c.room;
    fake_requests.clear();
    // 0x2000 must reach every request unchanged as the preferred address.
    Region r = startup_reserve(c.size, 0x2000, fake_reserve);
    EXPECT_EQ(r.bytes, c.want) << c.size << " with room " << c.room;
    EXPECT_EQ(r.base, c.want ? 0x100000u : 0u);
    EXPECT_EQ(fake_requests.size(), c.tries) << c.size << " with room " << c.room;
    for (auto& [bytes, preferred] : fake_requests) {
      EXPECT_EQ(preferred, 0x2000u);
      // No request is ever made for 524287 bytes or less.
      EXPECT_GT(bytes, 524287u);
    }
  }
}

TEST(StartupRegion, SizeText) {
  struct Case { uint64_t bytes; const char* text; } cases[] = {
      {64ull << 20, "64MB"}, {3ull << 30, "3GB"}, {1600ull << 10, "1600KB"}, {4097ull << 10, "4097KB"},
      {1000, "1000 bytes"}, {(1ull << 30) + (1ull << 20), "1025MB"}, {0, "0 bytes"}};
  for (const Case& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}
