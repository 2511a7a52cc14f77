// The account runtime's local files in temporary directories, with failures injected
// at every write, sync, link and rename step.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/cookie_sync/delta.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::account_claim {
namespace {

using namespace cookie_sync;

namespace fs = std::filesystem;
using testsupport::TempDir;

// Prefixes this member's receipts and pending file names and fills runtimeId in its intent. The
// "other epoch" case of ForeignOrBrokenIntentsAreRefused spells the same id out by hand. If the
// two drift apart, that intent would differ in its member as well, and the case would no longer
// show that the epoch alone is enough for refusal.
constexpr std::string_view kRuntimeId = "0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b";
// Has the shape of a UUID on purpose: a receipts file is adopted from another member only when its
// prefix is one, as the not-a-uuid file in the LocalReceipt test shows.
constexpr std::string_view kOtherMember = "11111111-2222-4333-8444-555555555555";
// The exact bytes make_directory must write for runtime_for(): keys in alphabetical order, no
// spaces, no final newline. OwnerFileDecidesWhoMayUseTheDirectory edits copies of it by searching
// for pieces such as "p1" and "epoch":3. If those values change here, find returns npos and
// replace throws.
const std::string kOwnerText =
    R"({"accountId":"a1","enterpriseId":"e1","environmentId":"env1","epoch":3,"exitBindingId":"x1","generation":2,)"
    R"("product":"seller","profileId":"p1","schema":4})";

// Leaves directory empty, which record_local and verify_local_owner take as nothing to do, so a
// test that needs files must set it from make_directory. The product is not set either; the
// "seller" in the expected paths and texts is the default of AccountRuntime. Generation 2 and
// epoch 3 give the leaf name 2-3.
AccountRuntime runtime_for(std::string_view runtime_id = kRuntimeId) {
  AccountRuntime rt;
  rt.account_id = "a1";
  rt.enterprise_id = "e1";
  rt.profile_id = "p1";
  rt.generation = 2;
  rt.claim = RuntimeClaimV4{std::string(runtime_id), "dev", "env1", "x1", 3, 9};
  return rt;
}

// Turns a failed read into a visible marker instead of stopping the test, so a comparison can
// expect "<missing>" where no file should exist.
std::string read(const fs::path& p) {
  auto text = files::read_all(p);
  return text ? *text : "<missing>";
}

// ASSERT_TRUE returns from this helper only. After a failed write the calling test is marked as
// failed but keeps running.
void write(const fs::path& p, std::string_view text) { ASSERT_TRUE(files::write_in_place(p, text)); }

// The mask drops the file type bits, leaving permissions that compare directly with 0600 or 0700.
// The struct starts zeroed, so a failed stat gives 0 and matches neither.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Only the value varies, so two jars with different values stand for two different cookie sets
// with different digests.
std::vector<CookieRecord> jar(std::string value) {
  return {CookieRecord{.name = "sid", .value = std::move(value), .domain = ".example.com"}};
}

// Makes the n-th call of one kind fail (n counted from 1), or, as a crash, every call
// from that one on: the process is gone and nothing after it happens.
struct FaultyOps : FileOps {
  // The trailing underscores keep the enumerators apart from the methods of the same names in this
  // struct. The enum is unscoped, so a failure message prints a kind as its number: open_ is 0,
  // write_ is 1, sync_ is 2.
  enum Kind { open_, write_, sync_, link_, rename_, unlink_, mkdir_, truncate_ };
  Kind kind;
  int nth;
  bool crash = false;
  bool partial_write = false;  // a failing write still puts half its bytes down
  // Counts calls of the chosen kind only. It starts with the object, so nth is relative to the
  // moment the ops are installed in the runtime, not to the start of the test.
  int seen = 0;
  // Set by the failing call when crash is on and never reset. Going on after a crash takes a
  // runtime with other file ops.
  bool dead = false;

  FaultyOps(Kind k, int n, bool crash_from_there = false) : kind(k), nth(n), crash(crash_from_there) {}

  // The order of the checks matters. dead comes first, so after a crash calls of other kinds fail
  // too and cleanup cannot run. Without crash just one call fails: with sync_ and nth 2, the first
  // sync makes seen 1 and passes, the second makes it 2 and fails, the third makes it 3 and passes
  // again.
  bool fails(Kind k) {
    if (dead) return true;
    if (k != kind) return false;
    if (++seen != nth) return false;
    if (crash) dead = true;
    return true;
  }
  // Failures are reported as a negative errno, the form the overrides share. The real operation is
  // skipped, so a failed open creates nothing.
  int open(const fs::path& p, int flags, mode_t mode) override {
    return fails(open_) ? -EIO : FileOps::open(p, flags, mode);
  }
  // With partial_write, a 44-byte receipt line leaves 22 bytes in the file and the caller still
  // gets an error. Code that appends has to remove that torn half itself.
  int write(int fd, std::string_view bytes) override {
    if (!fails(write_)) return FileOps::write(fd, bytes);
    if (partial_write) FileOps::write(fd, bytes.substr(0, bytes.size() / 2));
    return -EIO;
  }
  int sync(int fd) override { return fails(sync_) ? -EIO : FileOps::sync(fd); }
  int close(int fd) override { return FileOps::close(fd); }  // a descriptor is always let go
  int truncate(int fd, off_t size) override { return fails(truncate_) ? -EIO : FileOps::truncate(fd, size); }
  int mkdir(const fs::path& p, mode_t m) override { return fails(mkdir_) ? -EIO : FileOps::mkdir(p, m); }
  int link(const fs::path& a, const fs::path& b) override { return fails(link_) ? -EIO : FileOps::link(a, b); }
  int rename(const fs::path& a, const fs::path& b) override { return fails(rename_) ? -EIO : FileOps::rename(a, b); }
  int unlink(const fs::path& p) override { return fails(unlink_) ? -EIO : FileOps::unlink(p); }
};

// ---- device id ----

TEST(DeviceId, MadeOnceAsAUuidAndReadBackUnchanged) {
  TempDir tmp;
  // The directory does not exist yet, so device_id has to create it as well as the file.
  const fs::path dir = tmp / "data";
  auto first = device_id(dir);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 36u);
  // Index 14 is the version digit of a UUID in text form: eight hex digits, a dash, four digits
  // and a dash come before it. A '4' there means a random UUID.
  EXPECT_EQ((*first)[14], '4');
  EXPECT_EQ(read(dir / "runtime-device-id"), *first);
  auto again = device_id(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Nothing but the id is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// The stored text is taken as it is. A final newline is not trimmed, and an empty file counts as a
// bad id, not as a missing one. The rule is wider than a UUID, since "abc_DEF-123" passes. A
// refused file is left alone, so device_id does not replace an identity it cannot read.
TEST(DeviceId, TextOutsideTheIdentifierRuleIsRefusedAndKept) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {{"abc_DEF-123", true}, {"abc\n", false}, {"", false}, {"a b", false}, {"é", false}};
  for (const auto& c : cases) {
    TempDir tmp;
    write(tmp / "runtime-device-id", c.text);
    auto id = device_id(tmp.path());
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(id.error().message, "账号环境标识无效") << c.text;
    }
    EXPECT_EQ(read(tmp / "runtime-device-id"), c.text);
  }
}

TEST(DeviceId, RacingCreatorsAllReadTheWinnersId) {
  TempDir tmp;
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so the captured references stay valid,
  // and each thread writes its own slot without a lock. A failed call shows up as the text
  // "failed".
  for (auto& slot : ids) threads.emplace_back([&slot, &tmp] { slot = device_id(tmp.path()).value_or("failed"); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Needed beside the loop above: eight results of "failed" would equal each other, but they would
  // not equal the content of the file.
  EXPECT_EQ(read(tmp / "runtime-device-id"), ids[0]);
}

// A failure at any step leaves no device-id file, or a whole one: never an empty or
// partial file that would block every later start.
TEST(DeviceId, AFailedStepNeverLeavesAPartialFile) {
  using K = FaultyOps::Kind;
  // The second member is crash. With false, one call fails and the code can still clean up. With
  // true, later operations fail too, including the unlink of a temporary file, so the next start
  // must cope with whatever was left in the directory.
  const std::pair<K, bool> steps[] = {{K::open_, false}, {K::write_, false}, {K::sync_, false},
                                      {K::link_, false}, {K::sync_, true},   {K::write_, true}};
  for (auto [kind, crash] : steps) {
    TempDir tmp;
    FaultyOps ops(kind, 1, crash);
    ops.partial_write = true;
    auto id = device_id(tmp.path(), &ops);
    const fs::path file = tmp / "runtime-device-id";
    // Both outcomes are allowed, no file or a whole one. Only a file of another length than 36
    // would be wrong, because the next start would refuse it and keep it.
    if (fs::exists(file)) {
      EXPECT_EQ(read(file).size(), 36u) << kind;
    }
    auto restarted = device_id(tmp.path());
    ASSERT_TRUE(restarted) << kind << ": " << restarted.error().message;
    // If the call reported success in spite of the fault, its id may already be in use, so the
    // restart must return that same id and not a new one.
    if (id) {
      EXPECT_EQ(*restarted, *id);
    }
  }
}

// ---- account directory ----

TEST(AccountDirectory, CreatesTheChainAndTheOwnerFileByteForByte) {
  TempDir tmp;
  auto rt = runtime_for();
  auto dir = rt.make_directory(tmp / "data");
  ASSERT_TRUE(dir) << dir.error().message;
  // The chain is accounts, enterprise, product, account, environment, then generation-epoch. The
  // expected value goes through canonical because the returned path is resolved, and the temporary
  // directory may itself be reached through a link.
  EXPECT_EQ(*dir, fs::canonical(tmp.path()) / "data/accounts/e1/seller/a1/env1/2-3");
  EXPECT_EQ(read(*dir / "account-owner.json"), kOwnerText);
  EXPECT_EQ(mode_of(*dir / "account-owner.json"), 0600u);
  // Walks up from the leaf 2-3 to accounts and stops before data, so the mode of the root passed
  // in is not checked.
  for (fs::path p = *dir; p != fs::canonical(tmp.path()) / "data"; p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u);
  // The owner file is the only entry, so no temporary file of its write stays behind. A leftover
  // would matter: a leaf that holds other data and no owner file is refused.
  EXPECT_EQ(std::distance(fs::directory_iterator(*dir), fs::directory_iterator()), 1);
  auto again = rt.make_directory(tmp / "data");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dir);
}

// The ids become path components, so a slash, "..", an empty text, a space or a non-ASCII letter
// must be caught before the first mkdir. That data does not exist afterwards shows the check comes
// first.
TEST(AccountDirectory, IdsThatWouldLeaveTheTreeAreRefusedBeforeAnythingIsMade) {
  for (std::string bad : {"e/1", "..", "", "e 1", "é"}) {
    TempDir tmp;
    auto rt = runtime_for();
    rt.enterprise_id = bad;
    auto dir = rt.make_directory(tmp / "data");
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error().message, "账号环境标识无效");
    EXPECT_FALSE(fs::exists(tmp / "data"));
  }
  auto rt = runtime_for();
  rt.directory = "/nowhere";
  // The runtime id is the prefix of a member's file names, so "../x" would lead out of the account
  // directory. It is checked when the name is built, and a valid directory is not needed to get
  // this error.
  rt.claim.runtime_id = "../x";
  auto member = rt.member_file("runtime-receipts.jsonl");
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().message, "账号环境标识无效");
}

TEST(AccountDirectory, OwnerFileDecidesWhoMayUseTheDirectory) {
  const fs::path leaf = "data/accounts/e1/seller/a1/env1/2-3";
  struct Case {
    std::string name;
    std::optional<std::string> owner;  // absent: no owner file
    std::optional<std::string> other_file;
    std::string expected;  // empty: accepted
    std::string owner_after;
  };
  // The variants build on each other, and each replacement is as long as the text it replaces.
  // schema3 starts from other_profile, so it names p9 and not p1. Its case still expects an
  // upgrade: for schema 3 a different profile does not stop the account, while the same difference
  // in schema 4 does. A different account id is refused in schema 3 as well.
  std::string other_profile = kOwnerText;
  other_profile.replace(other_profile.find("\"p1\""), 4, "\"p9\"");
  std::string schema3 = other_profile;
  schema3.replace(schema3.find("\"schema\":4"), 10, "\"schema\":3");
  // 3.0 and 3 are equal as numbers. The refusal shows that the owner check also compares the kind
  // of number, so an epoch rewritten as a float no longer matches.
  std::string epoch_float = kOwnerText;
  epoch_float.replace(epoch_float.find("\"epoch\":3"), 9, "\"epoch\":3.0");
  std::string schema3_other_account = schema3;
  schema3_other_account.replace(schema3_other_account.find("\"a1\""), 4, "\"a2\"");
  const Case cases[] = {
      {"empty leaf is adopted", std::nullopt, std::nullopt, "", kOwnerText},
      {"leaf with data and no owner", std::nullopt, "cookies.db", "目录已有未确认归属的数据，已停止使用", "<missing>"},
      {"another profile", other_profile, std::nullopt, "浏览器目录属于其他账号或旧代次，已停止启动", other_profile},
      {"schema 3 of the same account is upgraded", schema3, std::nullopt, "", kOwnerText},
      {"schema 3 of another account", schema3_other_account, std::nullopt,
       "浏览器目录属于其他账号或旧代次，已停止启动", schema3_other_account},
      {"3.0 is not 3", epoch_float, std::nullopt, "浏览器目录属于其他账号或旧代次，已停止启动", epoch_float},
      {"owner not JSON", "{\"accountId\"", std::nullopt, "账号归属标记损坏", "{\"accountId\""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::create_directories(tmp / leaf);
    if (c.owner) write(tmp / leaf / "account-owner.json", *c.owner);
    if (c.other_file) write(tmp / leaf / *c.other_file, "x");
    auto dir = runtime_for().make_directory(tmp / "data");
    if (c.expected.empty()) {
      EXPECT_TRUE(dir) << c.name << ": " << dir.error().message;
    } else {
      ASSERT_FALSE(dir) << c.name;
      EXPECT_EQ(dir.error().message, c.expected) << c.name;
    }
    // Checked after acceptance and refusal alike. An adopted or upgraded leaf ends with the
    // current owner text, and a refused one keeps its earlier bytes, or still has no owner file.
    EXPECT_EQ(read(tmp / leaf / "account-owner.json"), c.owner_after) << c.name;
  }
}

TEST(AccountDirectory, LinksInTheChainAreRefused) {
  TempDir tmp;
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(tmp / "data/accounts/e1");
  // The link leads to a real, empty directory, so following it would work. Only an explicit check
  // for links on the way down can refuse it.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "data/accounts/e1/seller");
  auto dir = runtime_for().make_directory(tmp / "data");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "账号目录不能是链接或文件");
}

TEST(VerifyLocalOwner, ALinkedAncestorOrAChangedOwnerStopsTheAccount) {
  TempDir tmp;
  auto rt = runtime_for();
  auto dir = rt.make_directory(tmp / "real");
  ASSERT_TRUE(dir);
  // make_directory hands the path back, and the caller stores it. Without this line directory
  // stays empty and verify_local_owner would succeed without looking at a file.
  rt.directory = *dir;
  EXPECT_TRUE(rt.verify_local_owner());

  // The same tree reached through a linked ancestor.
  fs::create_directory_symlink(fs::canonical(tmp / "real"), tmp / "linked");
  auto via_link = rt;
  // The leaf is the same directory with the right owner file, and only an ancestor is a link. A
  // check of the last component or of the owner text alone would let it through.
  via_link.directory = tmp / "linked/accounts/e1/seller/a1/env1/2-3";
  auto linked = via_link.verify_local_owner();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "账号目录归属已变化，已停止操作");

  auto other = rt;
  // The exit binding is not part of the path, so the directory is still found and only the
  // comparison with the owner file can notice the change.
  other.claim.exit_binding_id = "x2";
  auto changed = other.verify_local_owner();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "账号目录归属已变化，已停止操作");

  // The first 20 bytes are JSON cut short. An owner file that cannot be parsed has its own
  // message, apart from one that parses but names another owner.
  write(*dir / "account-owner.json", kOwnerText.substr(0, 20));
  auto broken = rt.verify_local_owner();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "账号目录归属标记无效");
  EXPECT_TRUE(runtime_for().verify_local_owner());  // no directory: nothing to check
}

TEST(AccountDirectory, AFailedOwnerWriteNeverBlocksTheNextStart) {
  using K = FaultyOps::Kind;
  const std::pair<K, bool> steps[] = {{K::open_, false}, {K::write_, false}, {K::sync_, false},
                                      {K::link_, false}, {K::sync_, true},   {K::sync_, false}};
  int nth = 0;
  for (auto [kind, crash] : steps) {
    TempDir tmp;
    auto rt = runtime_for();
    // Only a sync without crash advances nth, since the other branch of the conditional never
    // evaluates it. The first {sync_, false} therefore fails at sync 1 and the last one at sync 2,
    // while the other steps fail at their first call. The ops are new in each round, so counting
    // starts again.
    rt.file_ops = std::make_shared<FaultyOps>(kind, kind == K::sync_ && !crash ? 1 + (nth++ % 2) : 1, crash);
    auto failed = rt.make_directory(tmp / "data");
    EXPECT_FALSE(failed) << kind;
    // A null file_ops goes back to the real file operations, so the second make_directory runs
    // like a normal start on whatever the failed one left.
    rt.file_ops = nullptr;
    auto restarted = rt.make_directory(tmp / "data");
    ASSERT_TRUE(restarted) << kind << ": " << restarted.error().message;
    EXPECT_EQ(read(*restarted / "account-owner.json"), kOwnerText);
  }
}

// ---- receipts ----

struct Account {
  // A fresh account with its directory already made. Tests install FaultyOps after construction,
  // so the writes of the owner file are not counted towards nth. The directory then holds exactly
  // one entry, the owner file, and the count of entries in AFailedWriteKeepsTheEarlierIntentWhole
  // relies on that.
  TempDir tmp;
  AccountRuntime rt = runtime_for();
  fs::path dir;
  Account() {
    auto made = rt.make_directory(tmp / "data");
    // A constructor cannot use ASSERT_TRUE, because that macro returns from the function. The
    // failure is recorded, and dir falls back to an empty path.
    EXPECT_TRUE(made) << made.error().message;
    dir = made ? *made : fs::path();
    rt.directory = dir;
  }
  fs::path receipts(std::string_view member = kRuntimeId) const {
    return dir / (std::string(member) + "-runtime-receipts.jsonl");
  }
  fs::path pending(std::string_view member = kRuntimeId) const {
    return dir / (std::string(member) + "-pending-publication.json");
  }
};

TEST(RecordLocal, AppendsOneSyncedLinePerCall) {
  Account account;
  // A null cookie pointer writes hash null, which local_receipt later reads as dirty: no cookie
  // set is vouched for at this version.
  ASSERT_TRUE(account.rt.record_local(5, false, nullptr));
  auto cookies = jar("v1");
  ASSERT_TRUE(account.rt.record_local(6, true, &cookies));
  EXPECT_EQ(read(account.receipts()), "{\"hash\":null,\"restoring\":false,\"version\":5}\n{\"hash\":\"" +
                                          cookie_digest(cookies) + "\",\"restoring\":true,\"version\":6}\n");
  EXPECT_EQ(mode_of(account.receipts()), 0600u);
  EXPECT_TRUE(runtime_for().record_local(1, false, nullptr));  // no directory: nothing written
}

TEST(RecordLocal, AFailedAppendLeavesTheFileEndingInAWholeLine) {
  using K = FaultyOps::Kind;
  for (K kind : {K::write_, K::sync_}) {
    Account account;
    ASSERT_TRUE(account.rt.record_local(5, false, nullptr));
    // Installed after the line for version 5, so call 1 of the chosen kind belongs to the append
    // of version 6.
    auto ops = std::make_shared<FaultyOps>(kind, 1);
    ops->partial_write = true;
    account.rt.file_ops = ops;
    auto failed = account.rt.record_local(6, false, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "本地同步记录未持久化");
    // The two faults leave different remains to undo: a failed write leaves half a line, a failed
    // sync a whole line that may not be on disk. Both must be taken off again. A torn end would
    // make local_receipt stop the account, and a kept line would claim a version whose recording
    // was reported as failed.
    EXPECT_EQ(read(account.receipts()), "{\"hash\":null,\"restoring\":false,\"version\":5}\n") << kind;
    account.rt.file_ops = nullptr;
    auto receipt = account.rt.local_receipt({});
    ASSERT_TRUE(receipt) << receipt.error().message;
    EXPECT_EQ((*receipt)->version, 5);
  }
}

// A receipts line: written and read back the same; lines of the earlier formats (a
// member left off, a null) still read; a line of another shape is refused, and a
// receipts file ending in one stops the start rather than count as unconfirmed.
TEST(ReceiptLine, ReadsWhatIsWrittenAndRefusesBadLines) {
  const ReceiptLine written{"abc123", true, 6};
  EXPECT_EQ(written.to_line(), "{\"hash\":\"abc123\",\"restoring\":true,\"version\":6}\n");
  auto back = ReceiptLine::from_value(json::Json::parse(written.to_line()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, written);

  struct Case {
    std::string_view name, text;
    std::optional<ReceiptLine> expected;
    std::string_view error;
  };
  // An expected value means the line parses, and an absent one means it is refused with the given
  // text. A missing version and 9223372036854775808, one above the largest signed 64-bit value,
  // both parse to no version. The caller treats that as an error: local_receipt reports it as a
  // missing version, not as a damaged record.
  const Case cases[] = {
      {"as every format so far wrote it", R"({"hash":null,"restoring":false,"version":5})",
       ReceiptLine{std::nullopt, false, 5}, ""},
      {"no restoring member", R"({"hash":"h","version":5})", ReceiptLine{"h", false, 5}, ""},
      {"restoring null", R"({"hash":"h","restoring":null,"version":5})", ReceiptLine{"h", false, 5}, ""},
      {"no version: the caller decides", R"({"hash":null,"restoring":false})", ReceiptLine{}, ""},
      {"version beyond the signed range reads as none", R"({"restoring":false,"version":9223372036854775808})",
       ReceiptLine{}, ""},
      {"hash as a number", R"({"hash":5,"restoring":false,"version":5})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"restoring as text", R"({"hash":null,"restoring":"yes","version":5})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {"version as a fraction", R"({"hash":null,"restoring":false,"version":5.5})", std::nullopt,
       "invalid type: floating point `5.5`, expected i64"},
      {"not an object", "[null,false,5]", std::nullopt, "invalid type: sequence, expected struct ReceiptLine"},
  };
  for (const auto& c : cases) {
    // This local hides the helper read for the rest of the loop body, so a file cannot be read
    // back with the helper here.
    auto read = ReceiptLine::from_value(json::Json::parse(c.text));
    if (c.expected) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, *c.expected) << c.name;
      // Accepted lines skip the file check below, which expects the message for a damaged record.
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, Errc::invalid) << c.name;
    EXPECT_EQ(read.error().message, c.error) << c.name;

    Account account;
    write(account.receipts(), std::string(c.text) + "\n");
    // Whatever the parser complained about, local_receipt reports the same message for a damaged
    // record. The detailed text stays inside from_value.
    auto receipt = account.rt.local_receipt({});
    ASSERT_FALSE(receipt) << c.name;
    EXPECT_EQ(receipt.error().message, "本地同步记录损坏") << c.name;
  }
}

TEST(LocalReceipt, ReadsOnlyACompleteLastLine) {
  const auto cookies = jar("v1");
  // The hash is that of the cookies passed to local_receipt below, so this line reads as clean.
  // Any other hash, or null, reads as dirty.
  const std::string line7 = "{\"hash\":\"" + cookie_digest(cookies) + "\",\"restoring\":false,\"version\":7}\n";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::pair<std::int64_t, bool>> expected;
    std::string error;
  };
  // The cases also fix the order of the checks. The final newline is looked at before the content,
  // so {"hash":nu without one is an incomplete record, while { followed by a newline is a damaged
  // one. An empty file counts as incomplete, not as no receipt. A last line with restoring true
  // stops the account even though its version is readable.
  const Case cases[] = {
      {"hash null is dirty", "{\"hash\":null,\"restoring\":false,\"version\":5}\n", std::pair{5, true}, ""},
      {"matching hash is clean", line7, std::pair{7, false}, ""},
      {"CRLF line", line7.substr(0, line7.size() - 1) + "\r\n", std::pair{7, false}, ""},
      {"earlier lines do not count", line7 + "{\"hash\":\"other\",\"restoring\":false,\"version\":8}\n",
       std::pair{8, true}, ""},
      {"last byte not a newline", line7.substr(0, line7.size() - 1), std::nullopt,
       "本地同步记录未完整保存，已停止替换"},
      {"half a line after whole ones", line7 + "{\"hash\":nu", std::nullopt, "本地同步记录未完整保存，已停止替换"},
      {"empty file", "", std::nullopt, "本地同步记录未完整保存，已停止替换"},
      {"last line not JSON", line7 + "{\n", std::nullopt, "本地同步记录损坏"},
      {"restore left unfinished", "{\"hash\":null,\"restoring\":true,\"version\":5}\n", std::nullopt,
       "上次会话替换未完成，已停止启动，请恢复账号环境"},
      {"version missing", "{\"hash\":null,\"restoring\":false}\n", std::nullopt, "本地同步版本缺失"},
      {"version beyond the signed range", "{\"hash\":null,\"restoring\":false,\"version\":9223372036854775808}\n",
       std::nullopt, "本地同步版本缺失"},
  };
  for (const auto& c : cases) {
    Account account;
    write(account.receipts(), c.text);
    auto receipt = account.rt.local_receipt(cookies);
    if (c.expected) {
      ASSERT_TRUE(receipt) << c.name << ": " << receipt.error().message;
      ASSERT_TRUE(*receipt) << c.name;
      EXPECT_EQ((*receipt)->version, c.expected->first) << c.name;
      EXPECT_EQ((*receipt)->dirty, c.expected->second) << c.name;
    } else {
      ASSERT_FALSE(receipt) << c.name;
      EXPECT_EQ(receipt.error().message, c.error) << c.name;
    }
  }
}

TEST(LocalReceipt, ANewMemberAdoptsTheNewestEarlierReceiptsThenTheLegacyFile) {
  Account account;
  auto none = account.rt.local_receipt({});
  ASSERT_TRUE(none);
  // No receipts at all is a success that holds an empty optional. Callers must tell it apart from
  // an error and test both levels before they read a version.
  EXPECT_FALSE(*none);

  write(account.dir / "runtime-receipts.jsonl", "{\"hash\":null,\"restoring\":false,\"version\":2}\n");
  auto legacy = account.rt.local_receipt({});
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_EQ((*legacy)->version, 2);

  write(account.receipts(kOtherMember), "{\"hash\":null,\"restoring\":false,\"version\":4}\n");
  // Carries the highest version, 9, but its prefix is no UUID, so it is passed over and version 4
  // of the other member wins. That one also goes before the legacy file with version 2.
  write(account.dir / "not-a-uuid-runtime-receipts.jsonl", "{\"hash\":null,\"restoring\":false,\"version\":9}\n");
  auto adopted = account.rt.local_receipt({});
  ASSERT_TRUE(adopted && *adopted);
  EXPECT_EQ((*adopted)->version, 4);

  fs::remove(account.receipts(kOtherMember));
  // The target is a legacy file that read well a moment ago, so only the link itself can cause the
  // refusal. The call fails and does not fall back to the legacy file, even though it is still
  // there.
  fs::create_symlink(account.dir / "runtime-receipts.jsonl", account.receipts(kOtherMember));
  auto linked = account.rt.local_receipt({});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "账号同步记录不能是链接");
}

// ---- pending publication ----

TEST(PendingPublication, WrittenWholeAndMatchedOnlyByItsOwnScope) {
  Account account;
  const auto cookies = jar("v2");
  ASSERT_TRUE(account.rt.record_pending(6, "req-1", cookies));
  const std::string text = read(account.pending());
  EXPECT_EQ(text, R"({"accountId":"a1","environmentId":"env1","epoch":3,"exitBindingId":"x1","expectedVersion":6,"hash":")" +
                      cookie_digest(cookies) +
                      R"(","product":"seller","profileId":"p1","protocol":4,"requestId":"req-1","runtimeId":")" +
                      std::string(kRuntimeId) + "\"}");
  EXPECT_EQ(mode_of(account.pending()), 0600u);
  auto written = json::parse(text);
  ASSERT_TRUE(written);
  auto intent = PendingPublication::from_value(*written);
  ASSERT_TRUE(intent) << intent.error().message;
  EXPECT_TRUE(account.rt.pending_scope_matches(*intent));
  // The intent expects version 6. The cloud may still be at 6, or at 7 once the upload was taken.
  // 5 is older than the intent and 8 means something else was stored since, so neither can confirm
  // it.
  for (std::int64_t version : {5, 6, 7, 8}) {
    EXPECT_EQ(account.rt.pending_snapshot_matches(*intent, version, cookies), version == 6 || version == 7) << version;
  }
  EXPECT_FALSE(account.rt.pending_snapshot_matches(*intent, 6, jar("other")));
  auto other_epoch = account.rt;
  other_epoch.claim.epoch = 4;
  EXPECT_FALSE(other_epoch.pending_scope_matches(*intent));

  // Expected version plus one would overflow here. The comparison has to do without that sum: the
  // same version matches, and a lower one does not.
  ASSERT_TRUE(account.rt.record_pending(INT64_MAX, "req-2", cookies));
  auto top_text = json::parse(read(account.pending()));
  ASSERT_TRUE(top_text);
  auto top = PendingPublication::from_value(*top_text);
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_TRUE(account.rt.pending_snapshot_matches(*top, INT64_MAX, cookies));
  EXPECT_FALSE(account.rt.pending_snapshot_matches(*top, INT64_MAX - 1, cookies));

  ASSERT_TRUE(account.rt.clear_pending());
  EXPECT_FALSE(fs::exists(account.pending()));
  // Clearing when no file exists is a success, so the step can be repeated after a restart.
  EXPECT_TRUE(account.rt.clear_pending());
}

// The intent file: what is written reads back the same; a file of the previous build
// (members it did not know, members left off) still reads; a member of another kind is
// refused, and recovery keeps such a file and stops rather than guess.
TEST(PendingPublication, ReadsWhatIsWrittenAndRefusesBadFiles) {
  PendingPublication full;
  full.account_id = "a1";
  full.environment_id = "env1";
  full.epoch = 3;
  full.exit_binding_id = "x1";
  full.expected_version = 6;
  full.hash = "h";
  full.product = "seller";
  full.profile_id = "p1";
  full.protocol = 4;
  full.request_id = "r";
  full.runtime_id = std::string(kRuntimeId);
  const std::string previous_build =
      R"({"accountId":"a1","environmentId":"env1","epoch":3,"exitBindingId":"x1","expectedVersion":6,"hash":"h",)"
      R"("product":"seller","profileId":"p1","protocol":4,"requestId":"r","runtimeId":")" + std::string(kRuntimeId) + "\"}";
  EXPECT_EQ(full.to_text(), previous_build);
  auto back = PendingPublication::from_value(json::Json::parse(full.to_text()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);

  // from_value checks the kinds of the members and not their meaning, so a version of -1 and
  // missing scope members parse. recover_pending_receipt is where the negative version is refused.
  PendingPublication partial;
  partial.expected_version = -1;
  partial.request_id = "r";
  partial.hash = "h";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<PendingPublication> expected;
    std::string_view error;
  };
  const Case cases[] = {
      {"as the previous build wrote it, with a member it did not know",
       previous_build.substr(0, previous_build.size() - 1) + R"(,"later":true})", full, ""},
      {"members left off, a version below 0", R"({"expectedVersion":-1,"requestId":"r","hash":"h"})", partial, ""},
      {"hash as a number", R"({"expectedVersion":6,"requestId":"r","hash":5})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"epoch as text", R"({"epoch":"3","expectedVersion":6,"requestId":"r","hash":"h"})", std::nullopt,
       "invalid type: string \"3\", expected u64"},
      {"version as a fraction", R"({"expectedVersion":6.5,"requestId":"r","hash":"h"})", std::nullopt,
       "invalid type: floating point `6.5`, expected i64"},
      {"not an object", "[6]", std::nullopt, "invalid type: sequence, expected struct PendingPublication"},
  };
  for (const auto& c : cases) {
    // The expected errors show the number types: epoch must be unsigned, while expectedVersion is
    // a signed 64-bit integer. Neither accepts a text or a fraction in place of the number.
    auto got = PendingPublication::from_value(json::Json::parse(c.text));
    if (c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, Errc::invalid) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;

    Account account;
    write(account.pending(), c.text);
    auto recovered = account.rt.recover_pending_receipt(7, {});
    ASSERT_FALSE(recovered) << c.name;
    EXPECT_EQ(recovered.error().message, "待上传记录损坏，已保留本地状态") << c.name;
    // The file is the only trace of an upload that may have reached the cloud, so a refusal must
    // leave it byte for byte and not delete or rewrite it.
    EXPECT_EQ(read(account.pending()), c.text) << c.name;
  }
}

TEST(PendingPublication, AFailedWriteKeepsTheEarlierIntentWhole) {
  using K = FaultyOps::Kind;
  for (K kind : {K::open_, K::write_, K::sync_, K::rename_}) {
    Account account;
    ASSERT_TRUE(account.rt.record_pending(6, "req-1", jar("v1")));
    const std::string before = read(account.pending());
    auto ops = std::make_shared<FaultyOps>(kind, 1);
    ops->partial_write = true;
    account.rt.file_ops = ops;
    auto failed = account.rt.record_pending(7, "req-2", jar("v2"));
    ASSERT_FALSE(failed) << kind;
    // A failed open has its own message because nothing was written yet. Failures from the write
    // to the rename share the one that says the intent did not persist.
    EXPECT_EQ(failed.error().message, kind == K::open_ ? "无法记录上传意图" : "上传意图未持久化") << kind;
    EXPECT_EQ(read(account.pending()), before) << kind;
    // The two entries are the owner file and the earlier intent. A third would be a temporary file
    // left behind by the failed attempt.
    EXPECT_EQ(std::distance(fs::directory_iterator(account.dir), fs::directory_iterator()), 2) << kind;
  }
}

// The upload was sent and the reply lost: the next start finds its intent, sees the
// cloud holding exactly that set one version later, and adopts it instead of sending it again.
TEST(RecoverPendingReceipt, AnUploadWhoseReplyWasLostIsAdoptedOnce) {
  Account account;
  const auto uploaded = jar("v2");
  ASSERT_TRUE(account.rt.record_local(6, false, nullptr));
  ASSERT_TRUE(account.rt.record_pending(6, "req-1", uploaded));

  // Version 7 fits an intent that expected 6, but the cookies differ, so another upload got there.
  // That is an ordinary false, not an error, and the intent is kept because it is still
  // unconfirmed.
  auto elsewhere = account.rt.recover_pending_receipt(7, jar("someone else's"));
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
  EXPECT_TRUE(fs::exists(account.pending()));

  auto adopted = account.rt.recover_pending_receipt(7, uploaded);
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_TRUE(*adopted);
  EXPECT_FALSE(fs::exists(account.pending()));
  // Adoption also appends a receipt with version 7 and the hash of the uploaded set. It replaces
  // the dirty line for version 6 as the last one, which is why the same cookies now read as clean.
  auto receipt = account.rt.local_receipt(uploaded);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->version, 7);
  EXPECT_FALSE((*receipt)->dirty);

  // Nothing is left to adopt a second time.
  auto again = account.rt.recover_pending_receipt(7, uploaded);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(RecoverPendingReceipt, ForeignOrBrokenIntentsAreRefused) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The cases with a negative version and with an empty request id carry no scope members at all,
  // yet they get their own messages. So both checks run before the intent is compared with the
  // account, member and epoch.
  const Case cases[] = {
      {"not JSON", "{\"accountId\"", "待上传记录损坏，已保留本地状态"},
      {"empty", "", "待上传记录损坏，已保留本地状态"},
      {"negative version", R"({"expectedVersion":-1,"requestId":"r","hash":"h"})", "待上传版本无效"},
      {"no request id", R"({"expectedVersion":6,"requestId":"","hash":"h"})", "待上传记录不完整"},
      {"other epoch",
       R"({"accountId":"a1","environmentId":"env1","epoch":4,"exitBindingId":"x1","expectedVersion":6,"hash":"h","product":"seller","profileId":"p1","protocol":4,"requestId":"r","runtimeId":"0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b"})",
       "待上传记录属于其他账号环境、成员或代次"},
  };
  for (const auto& c : cases) {
    Account account;
    write(account.pending(), c.text);
    auto recovered = account.rt.recover_pending_receipt(7, {});
    ASSERT_FALSE(recovered) << c.name;
    EXPECT_EQ(recovered.error().message, c.error) << c.name;
    EXPECT_EQ(read(account.pending()), c.text) << c.name;
  }
}

TEST(RecoverPendingReceipt, AnotherMembersFinishedUploadIsAdoptedAndItsFileKept) {
  Account account;
  const auto uploaded = jar("v2");
  auto earlier = runtime_for(kOtherMember);
  earlier.directory = account.dir;
  ASSERT_TRUE(earlier.record_pending(6, "req-1", uploaded));
  // The cloud stands at the expected version 6 itself, not one later, and holds the same cookies.
  // That is enough to adopt the set.
  auto adopted = account.rt.recover_pending_receipt(6, uploaded);
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_TRUE(*adopted);
  EXPECT_TRUE(fs::exists(account.pending(kOtherMember)));
  // The receipt goes into the file of the adopting member. The other member's intent stays, since
  // only a member's own pending file is removed on adoption.
  EXPECT_EQ(read(account.receipts()), "{\"hash\":\"" + cookie_digest(uploaded) + "\",\"restoring\":false,\"version\":6}\n");
}

TEST(CanResumeRestore, OnlyTheSameSnapshotMayBeWrittenAgain) {
  const auto cloud = jar("cloud");
  {
    Account account;
    auto restoring = cloud;
    // restoring true marks a replacement of the session that began and was not confirmed.
    // local_receipt refuses to go on from such a line, and can_resume_restore is the way past it.
    ASSERT_TRUE(account.rt.record_local(9, true, &restoring));
    auto same = account.rt.can_resume_restore(9, cloud);
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_TRUE(*same);
    const std::string before = read(account.receipts());
    // The cookies are the same and only the version moved from 9 to 10, which is already enough to
    // refuse. The receipts file stays unchanged, so the interrupted restore remains on record.
    auto moved = account.rt.can_resume_restore(10, cloud);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "恢复中断后云端快照已变化，请管理员核验账号环境");
    EXPECT_EQ(read(account.receipts()), before);
  }
  {
    // The lost-reply upload: false, yet the receipt line added on the way is what the
    // following local_receipt reads.
    Account account;
    ASSERT_TRUE(account.rt.record_pending(6, "req-1", cloud));
    auto resumed = account.rt.can_resume_restore(7, cloud);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_FALSE(*resumed);
    auto receipt = account.rt.local_receipt(cloud);
    ASSERT_TRUE(receipt && *receipt);
    EXPECT_EQ((*receipt)->version, 7);
  }
  {
    Account account;
    write(account.receipts(), "{\"hash\":null,\"restoring\":false,\"version\":5}");
    auto incomplete = account.rt.can_resume_restore(5, cloud);
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().message, "本地同步记录未完整保存，已停止替换");
  }
}

// A process killed between the steps of an upload, and started again: the account is
// not blocked and the upload is not sent twice. (A kill ends the process between system
// calls; a line torn by a power cut is the incomplete-file case, which blocks.)
TEST(CrashAndRestart, AnUploadInterruptedAtAnyStepIsNeitherBlockedNorRepeated) {
  using K = FaultyOps::Kind;
  const auto uploaded = jar("v2");
  struct Step {
    K kind;
    int nth;
    bool reached_cloud;
  };
  // The steps of record_pending (temp write, sync, rename, directory sync), then of the
  // confirmation (receipt line, its sync, pending removal).
  const Step steps[] = {{K::write_, 1, false}, {K::sync_, 1, false}, {K::rename_, 1, false}, {K::sync_, 2, false},
                        {K::write_, 1, true},  {K::sync_, 1, true},  {K::unlink_, 1, true}};
  for (const auto& step : steps) {
    Account account;
    ASSERT_TRUE(account.rt.record_local(6, false, nullptr));
    auto ops = std::make_shared<FaultyOps>(step.kind, step.nth, true);
    int sent = 0;
    if (!step.reached_cloud) {
      account.rt.file_ops = ops;
      if (account.rt.record_pending(6, "req-1", uploaded)) ++sent;  // the upload goes out only after its intent
    } else {
      ASSERT_TRUE(account.rt.record_pending(6, "req-1", uploaded));
      ++sent;  // the cloud took it: version 7
      account.rt.file_ops = ops;
      // The intent may go only after the receipt is recorded. Cleared first, a crash in between
      // would leave neither a receipt for version 7 nor an intent to recover it from. If
      // record_local fails, the pending file stays for the restart.
      if (account.rt.record_local(7, false, &uploaded)) (void)account.rt.clear_pending();
    }

    // Restart.
    AccountRuntime restarted = runtime_for();
    restarted.directory = account.dir;
    // Plays the cloud: 7 with the uploaded set if the upload went out, otherwise still 6. The
    // empty set in the second case does not match the intent's hash, so an intent left behind is
    // not taken for a finished upload.
    const std::int64_t cloud_version = sent ? 7 : 6;
    const auto cloud_cookies = sent ? uploaded : std::vector<CookieRecord>{};
    // Must run before local_receipt. On the way to its answer it adopts a finished upload and adds
    // the receipt line that the next call reads. Without it, a crash before that line was recorded
    // would still show version 6.
    auto resumed = restarted.can_resume_restore(cloud_version, cloud_cookies);
    ASSERT_TRUE(resumed) << step.kind << "/" << step.nth << ": " << resumed.error().message;
    auto receipt = restarted.local_receipt(cloud_cookies);
    ASSERT_TRUE(receipt && *receipt) << step.kind << "/" << step.nth;
    EXPECT_EQ((*receipt)->version, cloud_version) << step.kind << "/" << step.nth;
    if (sent) {
      // The cloud's set is vouched for: nothing is left to upload again.
      EXPECT_FALSE((*receipt)->dirty) << step.kind << "/" << step.nth;
      EXPECT_FALSE(fs::exists(account.pending())) << step.kind << "/" << step.nth;
    }
  }
}

TEST(KeepOwnedLocal, TruthTable) {
  struct Case {
    std::int64_t cloud, local;
    std::optional<bool> dirty;
    std::optional<bool> keep;  // absent: refused
  };
  // With dirty true, local state is kept only at equal versions; 8 against 7 and 0 against 7 are
  // refused, because changes not uploaded would be lost. With dirty false, a cloud at 8 replaces
  // local 7, while equal versions or a cloud at 0 keep it. With dirty absent, a cloud at 0 keeps
  // local 5, and a cloud at 8 replaces local 0.
  const Case cases[] = {
      {0, 5, std::nullopt, true}, {8, 0, std::nullopt, false}, {7, 7, true, true},  {8, 7, true, std::nullopt},
      {0, 7, true, std::nullopt}, {8, 7, false, false},        {7, 7, false, true}, {0, 7, false, true},
      {-3, -3, true, true},
  };
  for (const auto& c : cases) {
    auto keep = keep_owned_local(c.cloud, c.local, c.dirty);
    // Compares first whether there is an answer at all, so a refusal where an answer is due stops
    // here, before c.keep is read.
    ASSERT_EQ(keep.has_value(), c.keep.has_value()) << c.cloud << " " << c.local;
    if (keep) {
      EXPECT_EQ(*keep, *c.keep) << c.cloud << " " << c.local;
    } else {
      EXPECT_EQ(keep.error().message, "本地有未上传会话且云端版本已变化，已停止替换");
    }
  }
}

}  // namespace
}  // namespace vorlix::account_claim
