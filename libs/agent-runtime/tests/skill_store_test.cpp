/*
 * Installs, synchronises and removes skills in a temporary skills home, fed by a fake cloud that
 * speaks TLS. Each test scripts the cloud's replies by path, runs the asynchronous step to its end
 * with block_on, and judges it by three things: the returned result, the files on disk and the
 * requests the cloud recorded. Archives are built in memory, so expected digests are computed from
 * the same bytes that are served. gtest makes a new fixture object for each test, but inside one
 * test the disk and the request list carry over, so the order of its steps matters.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vorlix/agent_runtime/skill_store.h"
#include "vorlix/files/files.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/archives.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "put_file.h"

namespace vorlix::agent_runtime {
namespace {

using testing::put;
namespace fs = std::filesystem;
using Entry = testsupport::ArchiveEntry;
using testsupport::Reply;

// Holds the path alone. Requests are looked up by path, while the recorded target also carries the
// query, so the tests append `?enterpriseId=...` themselves when they compare targets.
constexpr char kManifest[] = "/api/v1/openclaw/me/skills/manifest";

// Serves both as the route registered with the cloud and as the relative archive URL given to the
// installer, so the two cannot drift apart.
std::string archive_path(const std::string& slug) { return "/api/v1/openclaw/store/skills/" + slug + "/archive"; }

std::string upper(std::string s) {
  // std::toupper is defined only for values that fit an unsigned char (and EOF), hence the cast
  // before the call.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A skill archive as the store makes it: one directory named like the skill.
std::string skill_zip(const std::string& dir, const std::string& body = "# skill\n") {
  // Equal arguments must give equal bytes: tests build the same archive a second time just to
  // compute the digest they expect.
  return testsupport::make_zip({Entry::dir(dir), Entry::file(dir + "/SKILL.md", body)});
}

class SkillStore : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  // TLS is needed because an archive offered over plain http is refused; the endpoints made by
  // core() accept the certificate through ca_file.
  testsupport::FakeCloud cloud{testsupport::FakeCloudOptions{.tls = true}};
  // Initialised from `home`, so it must stay declared after it.
  fs::path skills = home.path() / "skills";

  // An empty base means the fake cloud's own address; a test passes another spelling to see how
  // paths are joined to it.
  cloud_client::Endpoint core(std::string base = {}) {
    return cloud_client::Endpoint(base.empty() ? cloud.base() : base, {.ca_file = cloud.ca_file()});
  }
  // Serving a slug again replaces its earlier reply, which is how a test changes an archive
  // between two installs.
  void serve(const std::string& slug, const std::string& zip, std::vector<std::pair<std::string, std::string>> headers = {}) {
    cloud.on("GET", archive_path(slug), Reply{200, zip, std::move(headers)});
  }
  // An empty location stands for the slug's usual path, resolved against the endpoint; a full URL
  // may be given instead. When no endpoint is passed, the temporary one lives until the end of the
  // whole return expression, so it outlasts block_on.
  StepStatus install(const std::string& slug, std::optional<std::string> expected = std::nullopt,
                     std::optional<std::string> enterprise = std::nullopt, std::string location = {},
                     cloud_client::Endpoint* endpoint = nullptr) {
    return testsupport::block_on(install_skill(testsupport::run_time(), endpoint ? *endpoint : core(), enterprise,
                                               expected, "user-jwt", skills, slug,
                                               location.empty() ? archive_path(slug) : location));
  }
  // The two layers answer different questions: the outer result tells whether the step failed, the
  // inner optional whether a sync took place at all. Check both before reading the counts.
  StepResult<std::optional<SkillSyncCounts>> sync(std::string jwt = "user-jwt") {
    return testsupport::block_on(sync_user_skills(testsupport::run_time(), core(), jwt, skills, std::string("ent-1")));
  }
  bool staging_left() {
    std::error_code ec;
    // A skills directory that does not exist sets `ec`, so the loop is not entered and the answer
    // is false. Errors while stepping end the loop the same way, without an exception.
    for (fs::directory_iterator it(skills, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(".tmp-")) return true;
    }
    return false;
  }
  // Lays down a skill as an earlier install would have left it. The body "old" differs from what
  // the archives hold, and marker_slug lets the marker name another skill than its directory does;
  // left empty, the two agree.
  void store_skill(const std::string& slug, const std::string& sha, const std::string& origin = "store",
                   const std::string& marker_slug = {}) {
    put(skills / slug / "SKILL.md", "old");
    put(skills / slug / kStoreMarkerFile, json::dump_pretty({{"slug", marker_slug.empty() ? slug : marker_slug},
                                                             {"sha256", sha},
                                                             {"origin", origin}}));
  }
};

// The install marker: what is written reads back the same, a marker of the previous
// build (with a member it did not know) still reads, and a bad one is refused.
TEST(InstallMarkerFile, ReadsWhatIsWrittenAndRefusesBadMarkers) {
  const InstallMarker marker{"demo", "ab12", "store"};
  // Pins the exact text: members in the order slug, sha256, origin, an indent of two spaces and no
  // newline at the end.
  EXPECT_EQ(marker.to_text(), "{\n  \"slug\": \"demo\",\n  \"sha256\": \"ab12\",\n  \"origin\": \"store\"\n}");
  EXPECT_EQ(InstallMarker::from_text(marker.to_text()), marker);

  struct Case {
    std::string_view name, text;
    std::string_view error;  // empty: reads as `marker`
  };
  // The column in the last case follows from its second line: two blanks, `"slug":` with 7
  // characters, a blank, `"demo"` with 6 and the comma make 17, and the input ends there while a
  // value is still due.
  const Case cases[] = {
      {"as the previous build wrote it, with a member it did not know",
       "{\n  \"slug\": \"demo\",\n  \"sha256\": \"ab12\",\n  \"origin\": \"store\",\n  \"later\": 1\n}", ""},
      {"origin missing", R"({"slug":"demo","sha256":"ab12"})", "missing field `origin`"},
      {"sha256 as a number", R"({"slug":"demo","sha256":12,"origin":"store"})",
       "invalid type: integer `12`, expected a string"},
      {"the members as an array", R"(["demo","ab12","store"])", "invalid type: sequence, expected struct InstallMarker"},
      {"cut short", "{\n  \"slug\": \"demo\",", "EOF while parsing a value at line 2 column 17"},
  };
  for (const auto& c : cases) {
    auto read = InstallMarker::from_text(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the test here on a failed read, so the dereference below is reached only
      // with a value.
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, marker) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind, Errc::invalid) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
}

TEST_F(SkillStore, InstallsMarksAndSendsTheUsersCredentialsToTheCoreOnly) {
  const auto zip = skill_zip("demo");
  serve("demo", zip);
  // The slash at the end of the base must not double the one that begins the archive path; the
  // lookup by archive_path below would otherwise find no request.
  auto base_with_slash = core(cloud.base() + "/");
  // The expected digest is given in upper case to show that its case does not matter, and the
  // organisation has blanks around it to show what each place of the request does with them.
  ASSERT_TRUE(install("demo", upper(testsupport::sha256_hex(zip)), std::string(" ent 1 "), {}, &base_with_slash));
  EXPECT_EQ(files::read_all(skills / "demo" / "SKILL.md").value(), "# skill\n");
  // The marker holds the digest in lower case although the expected value came in upper case, so
  // it is not a copy of the caller's text.
  EXPECT_EQ(files::read_all(skills / "demo" / kStoreMarkerFile).value(),
            "{\n  \"slug\": \"demo\",\n  \"sha256\": \"" + testsupport::sha256_hex(zip) + "\",\n  \"origin\": \"store\"\n}");
  auto marker = read_marker(skills / "demo");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->sha256, testsupport::sha256_hex(zip));
  EXPECT_EQ(marker->origin, "store");
  EXPECT_FALSE(staging_left());

  auto asked = cloud.requests_to(archive_path("demo"));
  ASSERT_EQ(asked.size(), 1u);
  // The query keeps the blanks, percent-encoded: " ent 1 " becomes %20ent%201%20.
  EXPECT_EQ(asked[0].target, archive_path("demo") + "?enterpriseId=%20ent%201%20");
  EXPECT_EQ(asked[0].headers.at("authorization"), "Bearer user-jwt");
  EXPECT_EQ(asked[0].headers.at("x-enterprise-id"), "ent 1") << "sent untrimmed; the peer's reader drops the blanks";

  // A blank organisation sends neither; an archive at another origin gets no token.
  const std::string elsewhere = "https://localhost:" + cloud.base().substr(cloud.base().rfind(':') + 1) + archive_path("demo");
  // The URL joins the cloud's port to the host name localhost, so the same server answers and
  // records the headers, though the origin is another one. The install also goes over the copy
  // made above.
  ASSERT_TRUE(install("demo", std::nullopt, std::string("   "), elsewhere));
  // The list is cumulative and in order of arrival, so the second install is at index 1.
  asked = cloud.requests_to(archive_path("demo"));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].target, archive_path("demo"));
  EXPECT_FALSE(asked[1].headers.contains("authorization"));
  EXPECT_FALSE(asked[1].headers.contains("x-enterprise-id"));
}

TEST_F(SkillStore, SlugsThatAreNoPlainNameAreRefusedBeforeAnyRequest) {
  for (std::string ok : {"aZ-_09", "x"}) EXPECT_TRUE(valid_skill_slug(ok)) << ok;
  // Dots, slashes, blanks, letters outside ASCII and the empty name are all refused. The message
  // shows the slug quoted and escaped, so a quote and a line break appear as \" and \n.
  const std::pair<std::string, std::string> bad[] = {
      {"", "非法 slug: \"\""},           {"a.b", "非法 slug: \"a.b\""},
      {"../x", "非法 slug: \"../x\""},   {"a b", "非法 slug: \"a b\""},
      {"é", "非法 slug: \"é\""},         {"a\"\n", "非法 slug: \"a\\\"\\n\""},
  };
  for (const auto& [slug, text] : bad) {
    auto r = install(slug);
    ASSERT_FALSE(r) << slug;
    EXPECT_EQ(r.error().full(), text);
    // Removal applies the same rule with the same text, before it looks at the disk for a skill of
    // that name.
    auto u = uninstall_skill(skills, slug);
    ASSERT_FALSE(u) << slug;
    EXPECT_EQ(u.error().full(), text);
  }
  // No reply was scripted and no request arrived, so the check of the slug comes before the
  // network.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(SkillStore, ChecksumsAndSizeDecideWhatIsInstalled) {
  const auto zip = skill_zip("demo");
  const auto sha = testsupport::sha256_hex(zip);
  // As long as a real SHA-256 in hex, so what fails below is the comparison and not the length.
  const std::string wrong(64, '0');

  // Neither an expected value nor a header: installed unchecked, marked with the digest.
  serve("demo", zip);
  ASSERT_TRUE(install("demo"));
  // With nothing to compare against, the digest is still computed, because a later sync compares
  // the marker with the manifest.
  EXPECT_EQ(read_marker(skills / "demo")->sha256, sha);

  // The header counts when no value is expected; a failed install keeps the old copy.
  put(skills / "demo" / "SKILL.md", "kept");
  serve("demo", skill_zip("demo", "new"), {{"x-archive-sha256", wrong}});
  auto r = install("demo");
  ASSERT_FALSE(r);
  // The kind is checked apart from the text, since callers can branch on it without reading the
  // message.
  EXPECT_EQ(r.error().kind, StepErrc::mismatch);
  EXPECT_EQ(r.error().full(), "sha256 不匹配: expected=" + wrong + " actual=" + testsupport::sha256_hex(skill_zip("demo", "new")));
  // The new archive was downloaded in full, yet the old body is still there: the digest is
  // compared before the installed directory is replaced.
  EXPECT_EQ(files::read_all(skills / "demo" / "SKILL.md").value(), "kept");
  // An expected value wins over the header.
  ASSERT_TRUE(install("demo", testsupport::sha256_hex(skill_zip("demo", "new"))));
  // The wrong header is still being served, so this success comes from the expected value alone.
  EXPECT_EQ(files::read_all(skills / "demo" / "SKILL.md").value(), "new");

  // Exactly the limit passes the size check (and then is no zip); one byte more is refused.
  std::string big(kMaxSkillArchiveBytes, 'z');
  serve("big", big);
  r = install("big");
  ASSERT_FALSE(r);
  // Failing at the zip step shows that the size check was passed.
  EXPECT_EQ(r.error().outermost(), "open zip");
  big.push_back('z');
  serve("big", big);
  r = install("big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StepErrc::too_large);
  // The limit is 64 MiB, 67108864 bytes, and one byte was added to it.
  EXPECT_EQ(r.error().full(), "archive 超过大小上限: 67108865 bytes");
  EXPECT_FALSE(fs::exists(skills / "big"));

  cloud.on("GET", archive_path("gone"), Reply::json(404, "{}"));
  r = install("gone");
  ASSERT_FALSE(r);
  // The error names the method, the full URL and the status, which is enough to tell a missing
  // archive from a damaged one.
  EXPECT_EQ(r.error().full(), "GET " + cloud.base() + archive_path("gone") + " status=404 Not Found");

  // Code comes over HTTPS only.
  r = install("demo", std::nullopt, std::nullopt, "http://127.0.0.1:1/x.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StepErrc::refused);
}

TEST_F(SkillStore, ArchiveLayoutsAndHostileEntries) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;     // empty: installs
    std::string skill_md;  // the installed SKILL.md
  };
  // The layout rule: a directory named like the slug is taken even among other entries; failing
  // that, a single top-level directory is taken whatever its name; all else is refused. Paths are
  // judged after resolving, so pkg/a/../SKILL.md counts as pkg/SKILL.md, while ../evil and
  // absolute paths are refused.
  const Case cases[] = {
      {"slug directory among others", {Entry::file("README", "r"), Entry::file("s1/SKILL.md", "mine"), Entry::dir("other")}, "", "mine"},
      {"one directory of another name", {Entry::file("pkg/SKILL.md", "renamed")}, "", "renamed"},
      {"a name that stays inside", {Entry::file("pkg/a/../SKILL.md", "inside")}, "", "inside"},
      {"two top-level files", {Entry::file("a", "1"), Entry::file("b", "2")}, "zip 结构异常:顶层不是单一目录", ""},
      {"a link as the only entry", {Entry::symlink("s", "x")}, "zip 结构异常:顶层不是单一目录", ""},
      {"climbing out", {Entry::file("s1/ok", "1"), Entry::file("../evil", "x")}, "zip 含非法路径条目: ../evil", ""},
      {"absolute", {Entry::file("/tmp/evil-skill", "x")}, "zip 含非法路径条目: /tmp/evil-skill", ""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts from an empty skills home, so a skill installed by the case before cannot
    // satisfy or spoil this one.
    fs::remove_all(skills, ec);
    // "abc" is not the archive's digest, and the good cases still install: extraction only records
    // the value, and the comparison belongs to install_skill.
    auto r = extract_into_skills_home(testsupport::make_zip(c.entries), skills, "s1", "abc", "store");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().full();
      EXPECT_EQ(files::read_all(skills / "s1" / "SKILL.md").value(), c.skill_md) << c.name;
      // The marker bears the slug asked for, also when the archive's own directory was called pkg.
      EXPECT_EQ(read_marker(skills / "s1")->slug, "s1") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
      // One bad entry refuses the whole archive: in the climbing case s1/ok is a good file that
      // comes first, and it is not installed either.
      EXPECT_FALSE(fs::exists(skills / "s1")) << c.name;
    }
    EXPECT_FALSE(staging_left()) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil-skill"));
  EXPECT_FALSE(fs::exists(home.path() / "evil"));

  auto r = extract_into_skills_home("not a zip at all", skills, "s1", "abc", "store");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "open zip");
  EXPECT_FALSE(staging_left());
}

TEST_F(SkillStore, SyncInstallsWhatChangedAndPrunesOnlyUnlistedStoreSkills) {
  const auto fresh = skill_zip("fresh");
  const auto current = skill_zip("current");
  // Each entry stands for one decision: current has the digest already installed, in upper case;
  // fresh is new and carries an unknown member; broken cannot be downloaded; builtin has another
  // origin than the store.
  json::Json manifest = json::Json::array({
      {{"slug", "current"}, {"sha256", upper(testsupport::sha256_hex(current))}, {"archiveUrl", archive_path("current")}, {"origin", "store"}, {"sizeBytes", nullptr}},
      {{"slug", "fresh"}, {"sha256", testsupport::sha256_hex(fresh)}, {"archiveUrl", archive_path("fresh")}, {"origin", "store"}, {"extra", 1}},
      {{"slug", "broken"}, {"sha256", "00"}, {"archiveUrl", archive_path("broken")}, {"origin", "store"}},
      {{"slug", "builtin"}, {"sha256", "00"}, {"archiveUrl", archive_path("builtin")}, {"origin", "bundled"}},
  });
  cloud.on("GET", kManifest, Reply::json(200, manifest.dump()));
  serve("fresh", fresh);
  cloud.on("GET", archive_path("broken"), Reply::json(500, "{}"));

  store_skill("current", testsupport::sha256_hex(current));
  store_skill("broken", "11");                     // listed, its update fails: kept
  store_skill("dropped", "22");                    // no longer listed: pruned
  store_skill("renamed-dir", "33", "store", "current");  // the marker's slug counts, and it is listed
  store_skill("foreign", "44", "other");           // another origin: kept
  put(skills / "mine" / "SKILL.md", "user's own");  // no marker: kept

  auto r = sync();
  // The failed download of one skill does not fail the sync; the others are still handled.
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(*r);
  // Only fresh counts. The attempt at broken ended in an error and adds nothing.
  EXPECT_EQ((*r)->installed, 1u);
  EXPECT_EQ((*r)->pruned, 1u);
  EXPECT_TRUE(cloud.requests_to(archive_path("current")).empty()) << "a current skill is not fetched";
  // An entry whose origin is not the store is passed over, although it is listed and not
  // installed.
  EXPECT_TRUE(cloud.requests_to(archive_path("builtin")).empty());
  EXPECT_EQ(files::read_all(skills / "fresh" / "SKILL.md").value(), "# skill\n");
  for (auto kept : {"current", "broken", "renamed-dir", "foreign", "mine"}) EXPECT_TRUE(fs::exists(skills / kept)) << kept;
  EXPECT_FALSE(fs::exists(skills / "dropped"));

  auto asked = cloud.requests_to(kManifest);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, std::string(kManifest) + "?enterpriseId=ent-1");
  EXPECT_EQ(asked[0].headers.at("authorization"), "Bearer user-jwt");
}

TEST_F(SkillStore, SyncSkipsWithoutATokenOrAManifestAndTouchesNothing) {
  // The witness of this test: no manifest lists it, so a sync that took a bad reply for an empty
  // list would prune it.
  store_skill("dropped", "22");
  auto blank = sync("  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  EXPECT_TRUE(cloud.requests().empty());

  // Three ways to have no usable manifest: a refused token, JSON that is no list, and a list whose
  // entry lacks archiveUrl. Each gives a successful step with an empty inner value, not an error.
  for (Reply reply : {Reply::json(401, "{}"), Reply::json(200, "{\"not\":\"a list\"}"),
                      Reply::json(200, R"([{"slug":"x","sha256":"1","origin":"store"}])")}) {
    cloud.on("GET", kManifest, reply);
    auto r = sync();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << reply.body;
    EXPECT_TRUE(fs::exists(skills / "dropped")) << reply.body;
  }
}

TEST_F(SkillStore, UninstallRemovesOnlyStoreSkills) {
  // Removing a skill that is not there succeeds, so the call can be repeated.
  EXPECT_TRUE(uninstall_skill(skills, "absent"));
  put(skills / "mine" / "SKILL.md", "user's own");
  // Without a marker the directory is taken for the user's own work, and it is refused rather than
  // removed.
  auto r = uninstall_skill(skills, "mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "mine 不是商店安装的 skill(无标记文件),拒绝删除");
  EXPECT_TRUE(fs::exists(skills / "mine" / "SKILL.md"));
  store_skill("bought", "55");
  EXPECT_TRUE(uninstall_skill(skills, "bought"));
  EXPECT_FALSE(fs::exists(skills / "bought"));
}

TEST(SkillPaths, DefaultSkillsHomeAndManifestReading) {
  EXPECT_EQ(default_skills_home("/r"), fs::path("/r/.openclaw/state/skills"));
  auto missing = parse_skill_manifest(R"([{"slug":"a","sha256":"1","origin":"store"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outermost(), "missing field `archiveUrl`");
  // A negative size makes the manifest unreadable, whereas null (in the sync test) and a missing
  // member (below) are accepted.
  auto wrong = parse_skill_manifest(R"([{"slug":"a","sha256":"1","archiveUrl":"/x","origin":"store","sizeBytes":-1}])");
  ASSERT_FALSE(wrong);
  auto ok = parse_skill_manifest(R"([{"slug":"a","sha256":"1","archiveUrl":"/x","origin":"store","agentTemplateId":null,"z":{}}])");
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(ok->front().archive_url, "/x");
}

}  // namespace
}  // namespace vorlix::agent_runtime
