/*
 * Checks state.json as the registry's functions write, read and prune it. The StateFile tests put
 * raw text or entries in the file, run an operation and compare the text or the parsed value. The
 * BrowserStateOf tests need no file: they feed JSON entries to the reading functions and compare
 * the fields or the answer. The Pruning tests use this process's own pid as the live one, and the
 * last test has threads share one file. RegistryTest gives the file tests a fresh home directory,
 * so none of them sees another's entries.
 */
#include "vorlix/browser_registry/state.h"

#include <unistd.h>

#include <thread>

#include "fixture.h"
#include "vorlix/browser_registry/host.h"
#include "vorlix/json/json.h"

namespace vorlix::browser_registry {
namespace {

using testing::RegistryTest;
using testing::dead_pid;
using testing::inode_of;
using testing::mode_of;
using testing::names_starting;
using testing::read_text;
using testing::write_text;

// Sets each member that the full-text test expects to see in the file, but leaves temporary unset.
// The default pid is only a number; the test that needs a live process passes its own pid.
LaunchedBrowser launched_by_desktop(std::string account, std::uint32_t pid = 4242) {
  return LaunchedBrowser{.account_id = std::move(account),
                         .profile_id = "p-1",
                         .session_id = "s-1",
                         .cdp_port = 9222,
                         .pid = pid,
                         .cdp_url = "ws://127.0.0.1:9222/devtools/browser/abc",
                         .launched_by = "desktop",
                         .local_server_port = 17001,
                         .local_server_token = "local-token"};
}

// Bad text records a failure and yields a default value, so the caller runs on to its own checks
// instead of dereferencing nothing.
json::Json parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Json();
}

using StateFile = RegistryTest;

TEST_F(StateFile, MissingFileReadsEmptyAndRemoveCreatesAnEmptyObject) {
  EXPECT_TRUE(read_shared_state().empty());
  EXPECT_EQ(get_browser_state("a1"), std::nullopt);
  // Removing an account that was not there still writes, and that write is what creates the file.
  ASSERT_TRUE(remove_from_shared_state("a1"));
  EXPECT_EQ(read_text(state()), "{}");
  EXPECT_EQ(mode_of(state()), 0600u);
  EXPECT_EQ(mode_of(vorlix()), 0700u);
}

TEST_F(StateFile, UpsertWritesTwelveKeysInByteOrder) {
  ASSERT_TRUE(upsert_shared_state(launched_by_desktop("a1")));
  const std::string text = read_text(state());
  // The caller does not give launchedAt, so the stored time is read back first and put into the
  // expected text.
  auto stored = get_browser_state("a1");
  ASSERT_TRUE(stored.has_value());
  // Byte order puts launchedAt before launchedBy because A comes before B. runtimeApp is written
  // though the caller gave none, temporary falls back to false, and the text ends without a
  // newline.
  const std::string expected = "{\n  \"a1\": {\n"
                               "    \"accountId\": \"a1\",\n"
                               "    \"cdpPort\": 9222,\n"
                               "    \"cdpUrl\": \"ws://127.0.0.1:9222/devtools/browser/abc\",\n"
                               "    \"launchedAt\": \"" + stored->launched_at + "\",\n"
                               "    \"launchedBy\": \"desktop\",\n"
                               "    \"localServerPort\": 17001,\n"
                               "    \"localServerToken\": \"local-token\",\n"
                               "    \"pid\": 4242,\n"
                               "    \"profileId\": \"p-1\",\n"
                               "    \"runtimeApp\": \"seller\",\n"
                               "    \"sessionId\": \"s-1\",\n"
                               "    \"temporary\": false\n"
                               "  }\n}";
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(stored->launched_at.ends_with("+00:00")) << stored->launched_at;
  EXPECT_EQ(mode_of(state()), 0600u) << "entries carry the local server's token";
  EXPECT_TRUE(names_starting(vorlix(), "state.json.tmp").empty());
  EXPECT_FALSE(fs::exists(lock())) << "the lock goes with its writer";
}

TEST_F(StateFile, AbsentOptionalsAreWrittenAsEmptyTextOrNull) {
  ASSERT_TRUE(upsert_shared_state(LaunchedBrowser{.account_id = "a1", .cdp_port = 9100, .pid = 7}));
  const auto entry = parsed(read_text(state()))["a1"];
  // Missing ids become empty strings, while the two local server members become null. A reader can
  // therefore tell an entry with no local server port from one that holds port 0.
  EXPECT_EQ(entry["profileId"], "");
  EXPECT_EQ(entry["sessionId"], "");
  EXPECT_TRUE(entry["localServerPort"].is_null());
  EXPECT_TRUE(entry["localServerToken"].is_null());
  EXPECT_EQ(entry["temporary"], false);
}

TEST_F(StateFile, TemporaryIsKeptFromThePreviousEntryOnlyWhenNotGiven) {
  struct Case {
    const char* name;
    const char* previous;  // the stored entry's `temporary` as JSON, nullptr: no entry
    std::optional<bool> given;
    bool written;
  };
  // A given value wins outright. Otherwise only a stored JSON true carries over: the text "yes", a
  // missing key and a missing entry all end as false.
  const Case cases[] = {
      {"previous true, none given", "true", std::nullopt, true},
      {"previous false, none given", "false", std::nullopt, false},
      {"previous not a boolean", "\"yes\"", std::nullopt, false},
      {"previous key missing", "", std::nullopt, false},
      {"no previous entry", nullptr, std::nullopt, false},
      {"given false beats previous true", "true", false, false},
      {"given true", "false", true, true},
  };
  for (const auto& c : cases) {
    // The cases share one file, so each starts by replacing it. An entry without the key is a
    // different start from no entry at all, which is why nullptr and the empty string are told
    // apart.
    if (c.previous == nullptr) {
      write_text(state(), "{}");
    } else if (*c.previous == '\0') {
      write_text(state(), R"({"a1":{"pid":1}})");
    } else {
      write_text(state(), std::string(R"({"a1":{"temporary":)") + c.previous + "}}");
    }
    auto browser = launched_by_desktop("a1");
    // An unset optional means that the caller gave no value, and only then does the stored one
    // count.
    browser.temporary = c.given;
    ASSERT_TRUE(upsert_shared_state(browser)) << c.name;
    EXPECT_EQ(parsed(read_text(state()))["a1"]["temporary"], c.written) << c.name;
  }
}

TEST_F(StateFile, OtherEntriesGoBackAsTheyWereRead) {
  // The pid held as text and the unknown members show that another account's entry is not passed
  // through BrowserState on its way back, which would drop or change them.
  write_text(state(), R"({"other":{"zeta":[1,{"b":2,"a":1}],"pid":"12","extra":null},"a1":{"old":1}})");
  ASSERT_TRUE(upsert_shared_state(launched_by_desktop("a1")));
  auto now = parsed(read_text(state()));
  EXPECT_EQ(now["other"], parsed(R"({"extra":null,"pid":"12","zeta":[1,{"a":1,"b":2}]})"));
  EXPECT_FALSE(now["a1"].contains("old")) << "the previous entry is replaced as a whole";
  EXPECT_EQ(now["a1"].size(), 12u);
}

// Another writer's entries come back in byte order at every level (a key past ASCII
// after every ASCII one, upper case before lower), in objects inside arrays too, with
// their values as they were; an entry already in order comes back the same.
TEST_F(StateFile, OtherWritersEntriesComeBackInByteOrderAtEveryLevel) {
  // In UTF-8 the accented letter starts with byte C3, past every ASCII letter, while B is 42 and b
  // is 62; hence the order B, b, accented letter. Array elements keep their places, and only the
  // keys of objects move.
  write_text(state(), "{\"z\":{\"\u00e9\":1,\"b\":[{\"y\":true,\"X\":null},[{\"d\":\"v\",\"c\":2.5}]],\"B\":{}},"
                      "\"m\":{\"a\":\"x\",\"b\":[]},\"a1\":{\"old\":1}}");
  // Removing a1 is enough to rewrite the file, so the remaining entries are put in order although
  // the change was not about them.
  ASSERT_TRUE(remove_from_shared_state("a1"));
  EXPECT_EQ(read_text(state()), "{\n"
                                "  \"m\": {\n"
                                "    \"a\": \"x\",\n"
                                "    \"b\": []\n"
                                "  },\n"
                                "  \"z\": {\n"
                                "    \"B\": {},\n"
                                "    \"b\": [\n"
                                "      {\n"
                                "        \"X\": null,\n"
                                "        \"y\": true\n"
                                "      },\n"
                                "      [\n"
                                "        {\n"
                                "          \"c\": 2.5,\n"
                                "          \"d\": \"v\"\n"
                                "        }\n"
                                "      ]\n"
                                "    ],\n"
                                "    \"\u00e9\": 1\n"
                                "  }\n"
                                "}");
}

TEST_F(StateFile, LaterOfTwoEqualKeysWins) {
  write_text(state(), R"({"a1":{"pid":1},"a1":{"pid":2}})");
  // A repeated key is accepted here, unlike in parse_cli_config, which refuses the text. The
  // second a1 replaces the first, so the pid is 2.
  auto stored = get_browser_state("a1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->pid, 2u);
}

TEST_F(StateFile, TextThatIsNotOneObjectReadsEmpty) {
  // A cut-off object, text after a complete object and a stray byte that is not UTF-8 are treated
  // like a value of another type: no entry is salvaged, not even the complete a1 before the stray
  // byte.
  const char* texts[] = {"[1,2]", "{\"a1\":", "", "null", "{} x", "\"text\"", "{\"a1\":{}}\xff"};
  for (const char* text : texts) {
    write_text(state(), text);
    EXPECT_TRUE(read_shared_state().empty()) << text;
    EXPECT_EQ(get_browser_state("a1"), std::nullopt) << text;
  }
}

// A file nobody can read is kept beside the new one instead of being replaced by
// a registry that holds only the writer's entry.
TEST_F(StateFile, UnreadableFileIsMovedAsideBeforeTheNextWrite) {
  const char* texts[] = {"[1,2]", "{\"a1\":{\"pid\":1},\"a2\":"};
  for (const char* text : texts) {
    // Copies from the round before are removed, so the count of one below belongs to this text
    // alone.
    for (const auto& name : names_starting(vorlix(), "state.json.corrupt-")) fs::remove(vorlix() / name);
    write_text(state(), text);
    ASSERT_TRUE(upsert_shared_state(launched_by_desktop("a3"))) << text;
    auto now = parsed(read_text(state()));
    // The a1 entry in the second text is complete, yet it is not carried over; it survives only in
    // the copy that was moved aside.
    EXPECT_EQ(now.size(), 1u) << text;
    EXPECT_TRUE(now.contains("a3")) << text;
    auto kept = names_starting(vorlix(), "state.json.corrupt-");
    ASSERT_EQ(kept.size(), 1u) << text;
    // The copy must equal the old text exactly, so that whatever was in it can still be recovered
    // by hand.
    EXPECT_EQ(read_text(vorlix() / kept[0]), text);
  }
}

TEST_F(StateFile, ChangeThatWritesNothingLeavesEvenACorruptFileAlone) {
  write_text(state(), "[1,2]");
  // Returning false tells update_shared_state that there is nothing to write. Moving a bad file
  // aside belongs to the write, so that does not happen either.
  ASSERT_TRUE(update_shared_state([](SharedState&) { return false; }));
  EXPECT_EQ(read_text(state()), "[1,2]");
  EXPECT_TRUE(names_starting(vorlix(), "state.json.corrupt-").empty());
}

TEST_F(StateFile, RemoveDeletesOnlyItsEntry) {
  ASSERT_TRUE(upsert_shared_state(launched_by_desktop("a1")));
  ASSERT_TRUE(upsert_shared_state(launched_by_desktop("a2")));
  ASSERT_TRUE(remove_from_shared_state("a1"));
  // Removing an account that is not in the file counts as success and must leave a2 in place.
  ASSERT_TRUE(remove_from_shared_state("a9"));
  auto now = read_shared_state();
  EXPECT_EQ(now.size(), 1u);
  EXPECT_TRUE(now.contains("a2"));
}

TEST(BrowserStateOf, ReadsEachFieldByItsRule) {
  struct Case {
    const char* name;
    const char* entry;
    BrowserState expected;
  };
  // Expected values follow the member order, from account_id to cdp_port_number, and members left
  // out keep their defaults. A number out of range reads as 0 instead of losing its high bits:
  // 74758 is 65536 + 9222 and would become the plausible port 9222, and 4294967301 is 2^32 + 5 and
  // would become pid 5. cdp_port_number still holds the 74758. The id passed in replaces an
  // accountId that is missing or not text.
  const Case cases[] = {
      {"full entry",
       R"({"accountId":"A","profileId":"p","sessionId":"s","cdpPort":9222,"pid":77,"cdpUrl":"ws://x",
           "launchedAt":"t","launchedBy":"b","localServerPort":17001,"localServerToken":"tok"})",
       {"A", "p", "s", 9222, 77, "ws://x", "t", "b", 17001, "tok", false, "", Stored::typed, Stored::typed,
        Stored::typed, 9222}},
      {"not an object", "[1]", {"id", "", std::nullopt, 0, 0, "", "", "", std::nullopt, std::nullopt}},
      {"accountId not a string", R"({"accountId":5})", {"id", "", {}, 0, 0, "", "", "", {}, {}}},
      {"port as a string of digits", R"({"cdpPort":"9222"})", {"id", "", {}, 0, 0, "", "", "", {}, {}}},
      {"port above 65535 is not cut down", R"({"cdpPort":74758})",
       {"id", "", {}, 0, 0, "", "", "", {}, {}, false, "", {}, {}, {}, 74758}},
      {"largest port", R"({"cdpPort":65535})", {"id", "", {}, 65535, 0, "", "", "", {}, {}, false, "", {}, {}, {}, 65535}},
      {"negative port", R"({"cdpPort":-1})", {"id", "", {}, 0, 0, "", "", "", {}, {}}},
      {"fractional port", R"({"cdpPort":9222.5})", {"id", "", {}, 0, 0, "", "", "", {}, {}}},
      {"pid above 2^32-1 is not cut down", R"({"pid":4294967301})", {"id", "", {}, 0, 0, "", "", "", {}, {}}},
      {"largest pid", R"({"pid":4294967295})", {"id", "", {}, 0, 4294967295u, "", "", "", {}, {}}},
      {"pid beyond 64 bits", R"({"pid":18446744073709551616})", {"id", "", {}, 0, 0, "", "", "", {}, {}}},
      {"pid null", R"({"pid":null})", {"id", "", {}, 0, 0, "", "", "", {}, {}}},
      {"local port above 65535", R"({"localServerPort":65536})", {"id", "", {}, 0, 0, "", "", "", {}, {}}},
      {"local port 0", R"({"localServerPort":0})", {"id", "", {}, 0, 0, "", "", "", 0, {}}},
      {"null token and session", R"({"localServerToken":null,"sessionId":null})",
       {"id", "", {}, 0, 0, "", "", "", {}, {}}},
  };
  for (const auto& c : cases) {
    auto entry = json::parse(c.entry);
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(browser_state_of("id", *entry), c.expected) << c.name;
  }
}

// What the readers that tell a missing member from its default see: each member
// missing, empty, of the wrong type or out of range, and an entry of another program.
TEST(BrowserStateOf, TellsMissingMembersFromDefaults) {
  // The members whose missing, mistyped and default values have to be told apart, so that the rows
  // below need not spell out a whole BrowserState.
  struct Seen {
    std::optional<std::string> session_id;
    bool temporary;
    std::string runtime_app;
    Stored profile_id, cdp_url, launched_by;
    std::optional<std::uint64_t> cdp_port_number;
    std::uint16_t cdp_port;
    bool operator==(const Seen&) const = default;
  };
  constexpr auto absent = Stored::absent, typed = Stored::typed, mistyped = Stored::mistyped;
  struct Case {
    const char* name;
    const char* entry;
    Seen expected;
  };
  // A null counts as absent, a value of another type as mistyped, and an empty string as typed.
  // The port is read into two members: 65536 gives cdp_port_number 65536 and cdp_port 0, a stored
  // 0 gives 0 in both, and a missing port gives no number and 0. 9222.0 yields no number although
  // its value is whole, because it is written as a fraction.
  const Case cases[] = {
      {"empty object", "{}", {{}, false, "", absent, absent, absent, {}, 0}},
      {"not an object", R"("seller")", {{}, false, "", absent, absent, absent, {}, 0}},
      {"empty texts are texts", R"({"sessionId":"","profileId":"","cdpUrl":"","launchedBy":"","runtimeApp":""})",
       {"", false, "", typed, typed, typed, {}, 0}},
      {"nulls read as missing",
       R"({"sessionId":null,"profileId":null,"cdpUrl":null,"launchedBy":null,"runtimeApp":null,"cdpPort":null,
           "temporary":null})",
       {{}, false, "", absent, absent, absent, {}, 0}},
      {"wrong types", R"({"sessionId":7,"profileId":7,"cdpUrl":[],"launchedBy":{},"runtimeApp":1,"temporary":1})",
       {{}, false, "", mistyped, mistyped, mistyped, {}, 0}},
      {"temporary as text is not temporary", R"({"temporary":"true"})", {{}, false, "", absent, absent, absent, {}, 0}},
      {"temporary false", R"({"temporary":false})", {{}, false, "", absent, absent, absent, {}, 0}},
      {"temporary true", R"({"temporary":true})", {{}, true, "", absent, absent, absent, {}, 0}},
      {"port 0 is a number", R"({"cdpPort":0})", {{}, false, "", absent, absent, absent, 0, 0}},
      {"port 1", R"({"cdpPort":1})", {{}, false, "", absent, absent, absent, 1, 1}},
      {"port 65536 keeps its number", R"({"cdpPort":65536})", {{}, false, "", absent, absent, absent, 65536, 0}},
      {"largest whole number port", R"({"cdpPort":18446744073709551615})",
       {{}, false, "", absent, absent, absent, 18446744073709551615u, 0}},
      {"negative port", R"({"cdpPort":-1})", {{}, false, "", absent, absent, absent, {}, 0}},
      {"fractional port", R"({"cdpPort":9222.0})", {{}, false, "", absent, absent, absent, {}, 0}},
      {"port as text", R"({"cdpPort":"9222"})", {{}, false, "", absent, absent, absent, {}, 0}},
      {"port as true", R"({"cdpPort":true})", {{}, false, "", absent, absent, absent, {}, 0}},
      {"another program's entry",
       R"({"accountId":"b1","cdpPort":9333,"cdpUrl":"ws://y","launchedBy":"buyer-cli","pid":55,"profileId":"bp",
           "runtimeApp":"buyer","sessionId":"bs","temporary":true,"window":{"x":1},"tabs":[1,2],"extra":null})",
       {"bs", true, "buyer", typed, typed, typed, 9333, 9333}},
  };
  for (const auto& c : cases) {
    auto entry = json::parse(c.entry);
    ASSERT_TRUE(entry.has_value()) << c.name;
    const BrowserState s = browser_state_of("id", *entry);
    // Filled by position, so the order must follow the members of Seen. Three neighbours share the
    // type Stored, and swapping them would still compile.
    const Seen seen{s.session_id,     s.temporary,          s.runtime_app, s.profile_id_stored,
                    s.cdp_url_stored, s.launched_by_stored, s.cdp_port_number, s.cdp_port};
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(BrowserStateOf, ReplyNamesTheSameProfileOnlyByEqualTextOrWhenNeitherHasOne) {
  struct Case {
    const char* name;
    const char* entry;
    json::Json reply_profile;
    bool same;
  };
  // Stored text matches only equal reply text, no stored profile matches only a null reply, and a
  // stored value of another type matches nothing, not even an equal number. Since profile_id is
  // empty both for a missing profile and for a stored empty text, its text alone cannot decide
  // between the first two cases.
  const Case cases[] = {
      {"same text", R"({"profileId":"p"})", "p", true},
      {"other text", R"({"profileId":"p"})", "q", false},
      {"reply has none", R"({"profileId":"p"})", nullptr, false},
      {"empty text is a profile", R"({"profileId":""})", nullptr, false},
      {"empty text on both sides", R"({"profileId":""})", "", true},
      {"neither has one", "{}", nullptr, true},
      {"stored null, reply has none", R"({"profileId":null})", nullptr, true},
      {"entry has none, reply has one", "{}", "p", false},
      {"entry has none, reply empty text", "{}", "", false},
      {"stored number matches nothing", R"({"profileId":5})", 5, false},
      {"stored number, reply has none", R"({"profileId":5})", nullptr, false},
      {"reply number against text", R"({"profileId":"5"})", 5, false},
  };
  for (const auto& c : cases) {
    auto entry = json::parse(c.entry);
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(same_profile(browser_state_of("id", *entry), c.reply_profile), c.same) << c.name;
  }
}

TEST(BrowserStateOf, FindsOnlyTheExactAccount) {
  // A1 holds an array instead of an object. Finding it shows that an unusable entry still counts
  // as found, with its members at their defaults, and that a1 and A1 are separate accounts.
  const SharedState state{{"a1", parsed(R"({"pid":7,"sessionId":"s"})")}, {"A1", parsed("[]")}};
  const auto found = find_browser_state(state, "a1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->account_id, "a1");
  EXPECT_EQ(found->pid, 7u);
  EXPECT_EQ(found->session_id, "s");
  EXPECT_EQ(find_browser_state(state, "A1"), browser_state_of("A1", parsed("[]")));
  EXPECT_FALSE(find_browser_state(state, "a").has_value());
  EXPECT_FALSE(find_browser_state(state, "").has_value());
}

using Pruning = RegistryTest;

TEST_F(Pruning, DropsEveryEntryWithoutALiveInRangePid) {
  const auto alive = static_cast<std::uint32_t>(::getpid());
  const auto dead = dead_pid();
  json::Json map = json::Json::object();
  map["alive"] = {{"pid", alive}};
  map["dead"] = {{"pid", dead}};
  map["negative"] = {{"pid", -1}};
  map["zero"] = {{"pid", 0}};
  map["missing"] = json::Json::object();
  // The number is that of a live process, but as text it does not count as a pid.
  map["text"] = {{"pid", std::to_string(alive)}};
  // Its low 32 bits are a live pid; only a cut-down value would keep it.
  map["wraps onto a live pid"] = {{"pid", (std::uint64_t{1} << 32) + alive}};
  map["not an object"] = 5;
  // Written directly, because upsert_shared_state could not store a negative pid, a pid held as
  // text or an entry that is a bare number.
  write_text(state(), json::dump_pretty(map));

  ASSERT_TRUE(clean_dead_browsers());
  auto now = read_shared_state();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(now.contains("alive"));
}

TEST_F(Pruning, LeavesTheFileUntouchedWhenEveryProcessIsAlive) {
  ASSERT_TRUE(upsert_shared_state(launched_by_desktop("a1", static_cast<std::uint32_t>(::getpid()))));
  // Replacing state.json by renaming a temporary file over it gives it a new inode. Comparing
  // inodes therefore catches a rewrite even when the text comes out the same, which the text
  // comparison alone would miss.
  const auto before = inode_of(state());
  const auto text = read_text(state());
  ASSERT_TRUE(clean_dead_browsers());
  EXPECT_EQ(inode_of(state()), before);
  EXPECT_EQ(read_text(state()), text);
}

using InProcess = RegistryTest;

TEST_F(InProcess, ThreadsChangingTheFileLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied into the closure, since the loop variable changes while the
    // threads are running.
    threads.emplace_back([t] {
      for (int k = 0; k < 10; ++k) {
        // Each change reads the whole file, edits one entry and writes everything back, so two
        // overlapping changes would lose one of them. join_queue opens the directory anew for each
        // caller, and flock belongs to that open, so threads of one process exclude each other
        // just as processes do.
        EXPECT_TRUE(upsert_shared_state(launched_by_desktop("t" + std::to_string(t) + "-" + std::to_string(k))));
      }
      // Other threads may still be adding entries at this point, so a removal based on an old copy
      // of the file would show up as a lost entry too.
      EXPECT_TRUE(remove_from_shared_state("t" + std::to_string(t) + "-0"));
    });
  }
  for (auto& t : threads) t.join();
  auto now = read_shared_state();
  for (int t = 0; t < 6; ++t) {
    for (int k = 0; k < 10; ++k) {
      const auto id = "t" + std::to_string(t) + "-" + std::to_string(k);
      // Six threads add ten entries each and remove their first, so 54 of the 60 ids must be
      // present and the six ending in -0 must be gone.
      EXPECT_EQ(now.contains(id), k != 0) << id;
    }
  }
}

}  // namespace
}  // namespace vorlix::browser_registry
