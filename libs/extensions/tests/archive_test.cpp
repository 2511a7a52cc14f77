/*
 * Exercises the archiving of a browser profile's extension data and its restore, in two encrypted
 * formats: one blob per file listed in a manifest, and a single tar.gz blob. The tests share
 * helpers that build a small profile under a version tag, archive it, restore it over a profile
 * tagged "old" and read the files back, so the tag shows which side a file came from. Refused
 * restores must leave the old content and no extra directory in the profile root. Both formats are
 * also opened with Python's cipher, so agreement does not rest on this code alone.
 */
#include "vorlix/extensions/archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "vorlix/extensions/scratch.h"
#include "vorlix/extensions/settings.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::extensions {
namespace {

// Takes two digits per byte, so "0b0c" becomes the bytes 11 and 12 and "" becomes an empty string.
// The input must have an even length: substr clips at the end, and a lone last digit would be
// parsed as a byte of its own. std::stoi throws on a pair that does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}
std::string hex(std::string_view bytes) {
  std::string out;
  // Reading the byte as unsigned char keeps 0xf0 at 240, so it prints as "f0" and the result is
  // exactly twice as long as the input.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A failed ASSERT returns from this helper and not from the calling test, which goes on with the
// failure recorded. gtest allows ASSERT only in functions returning void, so the helper cannot
// hand back a status this way.
void put(const fs::path& file, std::string_view bytes) {
  ASSERT_TRUE(files::create_dirs(file.parent_path()));
  ASSERT_TRUE(files::write_in_place(file, bytes));
}

// A failed read yields a marker that matches none of the contents the tests expect, so a
// comparison fails with a readable message where value() would throw.
std::string read(const fs::path& file) { return files::read_all(file).value_or("<missing>"); }

// A profile with data in several archived paths, files that are never archived, and
// data outside the archived paths.
void make_profile(const fs::path& p, std::string_view tag = "v1") {
  // Five of these eight files end up in an archive. This one and LOCK are skipped by name, and
  // History lies outside the archived paths. Tests count on that five, so a file added here
  // changes their expected numbers.
  put(p / "Default/Local Extension Settings/abc/debug.log", "journal");
  put(p / "Default/Local Extension Settings/abc/CURRENT", fmt::format("MANIFEST-{}", tag));
  put(p / "Default/Local Extension Settings/abc/LOCK", "");
  // The id "abc" is a prefix of "abcd", so code that matched directories by prefix would mix the
  // two up.
  put(p / "Default/Local Extension Settings/abcd/data.ldb", fmt::format("abcd-{}", tag));
  put(p / "Default/IndexedDB/chrome-extension_abc_0.indexeddb.leveldb/lock", "lower-case lock is kept");
  put(p / "Default/Cookies", fmt::format("cookies-{}", tag));
  // Doubled braces are fmt's escape for a literal brace: the tag v1 gives {"tag":"v1"}.
  put(p / "Default/Preferences", fmt::format(R"({{"tag":"{}"}})", tag));
  put(p / "Default/History", "not archived");
}

TEST(ArchiveCrypto, HkdfRfc5869Vectors) {
  struct Case {
    const char *ikm, *salt, *info;
    std::size_t length;
    const char* okm;
  };
  // The output lengths cross SHA-256's 32-byte block: 42 bytes take two expand rounds and 82 take
  // three, the last one cut short. The second salt has 80 bytes, more than HMAC's 64-byte block,
  // so it must be hashed before use as a key. The third case covers an empty salt and info.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.length)), c.okm);
  }
  // The archive key is that HKDF over "<user>:<profile>" with the fixed salt and info.
  const auto key = derive_key("u1", "p1");
  // The comparison also fixes the key length at 32 bytes, as AES-256 needs. Changing the salt, the
  // info or the "user:profile" form would make existing archives undecryptable.
  EXPECT_EQ(std::string(key.begin(), key.end()), hkdf_sha256("u1:p1", "tamrot:k4:salt_box", "aes-256-gcm", 32));
  const auto other_salt = derive_key("u1", "p1", "another salt");
  EXPECT_NE(key, other_salt);
}

// The salt is a setting: unset or empty keeps the salt every installation has used.
TEST(ArchiveCrypto, SaltSettingComesFromTheEnvironment) {
  // The environment belongs to the whole process, so each round sets or clears the variable before
  // reading the settings, and the test clears it at the end to keep "org-salt" out of later tests.
  const struct {
    const char* value;  // null: unset
    std::string salt;
  } cases[] = {{nullptr, std::string(kDefaultArchiveSalt)},
               {"", std::string(kDefaultArchiveSalt)},
               {"org-salt", "org-salt"}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VORLIX_EXTENSIONS_ARCHIVE_SALT", c.value, 1);
    } else {
      ::unsetenv("VORLIX_EXTENSIONS_ARCHIVE_SALT");
    }
    EXPECT_EQ(TransferSettings::from_environment({}).archive_salt, c.salt) << (c.value ? c.value : "<unset>");
  }
  ::unsetenv("VORLIX_EXTENSIONS_ARCHIVE_SALT");
}

TEST(ArchiveFiles, SkippedNamesAndCounts) {
  struct Case {
    const char* name;
    bool skipped;
  };
  // Matching is case-sensitive, and a .log name is kept when its stem is all digits. Such files
  // are LevelDB's write-ahead logs, which can hold records not yet in a table file, so skipping
  // 000003.log would lose data. One letter in the stem, as in 00a3.log, or no stem at all, as in
  // .log, means the file is skipped.
  for (const auto& c : {Case{"LOCK", true}, Case{"LOG", true}, Case{"LOG.old", true}, Case{"LOCK.tmp", true},
                        Case{"000003.log", false}, Case{"debug.log", true}, Case{"00a3.log", true}, Case{"x.tmp", true}, Case{".log", true}, Case{"log", false}, Case{"lock", false},
                        Case{"LOG.txt", false}, Case{"app.LOG", false}, Case{"MANIFEST-000001", false}}) {
    EXPECT_EQ(should_skip_file(c.name), c.skipped) << c.name;
  }
  testsupport::TempDir p;
  // A profile without the settings directory counts as zero and is no error.
  EXPECT_EQ(count_all_ext_ids(p.path()), 0u);
  put(p / "Default/Local Extension Settings/a/x", "");
  put(p / "Default/Local Extension Settings/b/x", "");
  put(p / "Default/Local Extension Settings/c/x", "");
  put(p / "Default/Local Extension Settings/file", "");
  // Three directories count as three ids; the plain file beside them adds nothing.
  EXPECT_EQ(count_all_ext_ids(p.path()), 3u);
}

// Archives a profile, passes the manifest through JSON text and restores it over a profile with
// older data. The result must hold the archived files, drop stale ones in archived paths and leave
// the rest alone.
TEST(CasArchive, RoundTripThroughStaging) {
  testsupport::TempDir from, to;
  make_profile(from.path());
  auto payload = archive_cas_at_path(from.path(), "u1", "p1");
  ASSERT_TRUE(payload) << payload.error().message;
  std::set<std::string> rels;
  for (const auto& e : payload->manifest.entries) {
    rels.insert(e.rel_path);
    // size_bytes is the length of the encrypted blob, not of the file: GCM keeps the plaintext
    // length and adds a 16-byte tag, so the 10 bytes "cookies-v1" make a 26-byte blob.
    EXPECT_EQ(e.size_bytes, payload->blobs.at(e.sha256).size());
    // 24 hex digits are the 12 bytes of a GCM nonce.
    EXPECT_EQ(e.nonce.size(), 24u);
  }
  EXPECT_EQ(rels, (std::set<std::string>{"Default/Local Extension Settings/abc/CURRENT",
                                         "Default/Local Extension Settings/abcd/data.ldb",
                                         "Default/IndexedDB/chrome-extension_abc_0.indexeddb.leveldb/lock",
                                         "Default/Cookies", "Default/Preferences"}));
  EXPECT_TRUE(payload->manifest.created_at.ends_with("+00:00"));
  EXPECT_EQ(payload->manifest.encryption.info, "hkdf:p1");
  // Read back as the cloud hands it over.
  auto manifest = Manifest::from_json(json::parse(json::dump_compact(payload->manifest.to_json())).value());
  ASSERT_TRUE(manifest);

  // The target has older data in an archived path and data outside them.
  make_profile(to.path(), "old");
  // Extension State is an archived path that the source profile lacks. This restore removes such a
  // path from the target, where the monolithic one leaves it in place.
  put(to / "Default/Extension State/stale", "gone after restore");
  auto fetch = [&](const ManifestEntry& e) -> Result<std::string> { return payload->blobs.at(e.sha256); };
  auto written = restore_cas_apply(to.path(), "u1", *manifest, fetch);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 5u);
  EXPECT_EQ(read(to / "Default/Cookies"), "cookies-v1");
  EXPECT_EQ(read(to / "Default/Local Extension Settings/abc/CURRENT"), "MANIFEST-v1");
  EXPECT_FALSE(fs::exists(to / "Default/Extension State"));
  // The target had its own debug.log. It is gone because the directory is replaced as a whole and
  // not merged file by file.
  EXPECT_FALSE(fs::exists(to / "Default/Local Extension Settings/abc/debug.log"));
  EXPECT_EQ(read(to / "Default/History"), "not archived");
  // A leftover staging or backup directory would show up here beside Default.
  for (const auto& e : fs::directory_iterator(to.path())) EXPECT_EQ(e.path().filename(), "Default");

  // Archiving the same profile again gives new nonces and blob names.
  auto again = archive_cas_at_path(from.path(), "u1", "p1");
  ASSERT_TRUE(again);
  // The blob name is a hash of the encrypted bytes, so a fresh nonce changes it even when the file
  // is the same. Equal names here would mean that a nonce was reused under the same key.
  EXPECT_NE(again->manifest.entries[0].sha256, payload->manifest.entries[0].sha256);
}

// Each case spoils one thing, in the manifest, the fetched blob or the key, and must end with an
// exact error and an untouched target.
TEST(CasArchive, FailedRestoresLeaveTheProfileAsItWas) {
  testsupport::TempDir from;
  make_profile(from.path());
  auto payload = archive_cas_at_path(from.path(), "u1", "p1").value();
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::function<Result<std::string>(const ManifestEntry&)> fetch;
    std::string error;
  };
  auto good = [&](const ManifestEntry& e) -> Result<std::string> { return payload.blobs.at(e.sha256); };
  // Failing on the last entry leaves the blobs before it good, so a restore that put files into
  // the profile as they arrived would be caught.
  const auto& last = payload.manifest.entries.back();
  const Case cases[] = {
      {"last blob fails to download", [](Manifest&) {},
       [&](const ManifestEntry& e) -> Result<std::string> {
         if (e.rel_path == last.rel_path) return fail("blob GET HTTP 503 Service Unavailable");
         return payload.blobs.at(e.sha256);
       },
       "blob GET HTTP 503 Service Unavailable"},
      {"blob one byte short", [](Manifest&) {},
       [&](const ManifestEntry& e) -> Result<std::string> {
         // This is a copy, so shortening it leaves the shared payload whole for the later cases.
         auto b = payload.blobs.at(e.sha256);
         if (e.rel_path == last.rel_path) b.pop_back();
         return b;
       },
       fmt::format("blob {} 大小不一致：manifest={} actual={}", last.sha256, last.size_bytes, last.size_bytes - 1)},
      {"another user's key", [](Manifest&) {}, good, "AES-GCM 解密失败: bad decrypt"},
      {"nonce of 22 digits", [](Manifest& m) { m.entries[0].nonce.resize(22); }, good, "nonce 长度 != 12"},
      {"nonce with a bad letter", [](Manifest& m) { m.entries[0].nonce[3] = 'g'; }, good,
       "nonce hex: Invalid character 'g' at position 3"},
      {"relPath that climbs out", [](Manifest& m) { m.entries[0].rel_path = "Default/Cookies/../../../evil"; }, good,
       "manifest 条目路径不安全: Default/Cookies/../../../evil"},
      {"absolute relPath", [](Manifest& m) { m.entries[0].rel_path = "/etc/evil"; }, good,
       "manifest 条目路径不安全: /etc/evil"},
      {"relPath outside the archived paths", [](Manifest& m) { m.entries[0].rel_path = "Default/History"; }, good,
       "manifest 条目路径不安全: Default/History"},
      // No blob is shorter than its tag: an empty one that matches its announced size
      // still fails the tag check, never an arithmetic on the size.
      {"an entry of size 0 with an empty blob", [](Manifest& m) { m.entries.back().size_bytes = 0; },
       [&](const ManifestEntry& e) -> Result<std::string> {
         if (e.rel_path == last.rel_path) return std::string();
         return payload.blobs.at(e.sha256);
       },
       "AES-GCM 解密失败: bad decrypt"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir to;
    make_profile(to.path(), "old");
    // Cases edit their own copy of the manifest, and the target is new in each round, so one case
    // cannot hide the failure of another.
    auto manifest = payload.manifest;
    c.change(manifest);
    // The wrong key is chosen by the case's name, so renaming that case without changing this line
    // would make it restore as u1 and succeed.
    auto done = restore_cas_apply(to.path(), c.name == "another user's key" ? "u2" : "u1", manifest, c.fetch);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message, c.error) << c.name;
    EXPECT_EQ(read(to / "Default/Cookies"), "cookies-old") << c.name;
    EXPECT_EQ(read(to / "Default/Preferences"), R"({"tag":"old"})") << c.name;
    // The archive has no debug.log, so finding it here shows that its directory was not swapped
    // even for a moment and rebuilt from the archive.
    EXPECT_EQ(read(to / "Default/Local Extension Settings/abc/debug.log"), "journal") << c.name;
    for (const auto& e : fs::directory_iterator(to.path())) EXPECT_EQ(e.path().filename(), "Default") << c.name;
  }
}

// Bytes that do not repeat, so a misplaced buffer boundary shows in the content.
std::string noise(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string sha256_of(std::string_view bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Writes the blobs to files and checks them three ways: with decrypt, with Python's cipher, and
// through a restore whose fetch callback fills a path instead of returning a string.
TEST(CasArchive, StreamedBlobFilesAreTheSameFormat) {
  testsupport::TempDir from, blobs, to, work;
  make_profile(from.path());
  // Larger than the cipher's buffer and not a multiple of it, and an empty file.
  const auto big = noise((3 << 20) + 4099, 7);
  put(from / "Default/IndexedDB/chrome-extension_abc_0.indexeddb.leveldb/000005.ldb", big);
  put(from / "Default/Extension State/empty", "");
  auto archived = archive_cas_to_dir(from.path(), "u1", "p1", blobs.path());
  ASSERT_TRUE(archived) << archived.error().message;
  // The five files of make_profile plus the two added above. The empty file counts too and has a
  // blob that is just the 16-byte tag.
  EXPECT_EQ(archived->manifest.entries.size(), 7u);
  EXPECT_EQ(archived->manifest.encryption.info, "hkdf:p1");
  std::uint64_t plain = 0;
  const Key key = derive_key("u1", "p1");
  for (const auto& e : archived->manifest.entries) {
    const auto blob = read(archived->blobs.at(e.sha256));
    EXPECT_EQ(blob.size(), e.size_bytes) << e.rel_path;
    EXPECT_EQ(sha256_of(blob), e.sha256) << e.rel_path;
    Nonce nonce{};
    const auto n = unhex(e.nonce);
    std::copy(n.begin(), n.end(), nonce.begin());
    auto opened = decrypt(key, nonce, blob);
    ASSERT_TRUE(opened) << e.rel_path;
    EXPECT_EQ(*opened, read(from / e.rel_path)) << e.rel_path;
    plain += opened->size();
  }
  // plain_total adds up file sizes before encryption, without the 16 tag bytes per blob that
  // size_bytes includes.
  EXPECT_EQ(archived->plain_total, plain);
  // Nothing but the named blobs is left in the directory.
  std::size_t files_left = 0;
  for (const auto& f : fs::directory_iterator(blobs.path())) {
    EXPECT_TRUE(archived->blobs.contains(f.path().filename().string())) << f.path();
    ++files_left;
  }
  // The loop shows that no unknown file is present; the equal count shows that no blob is missing.
  EXPECT_EQ(files_left, archived->blobs.size());

  // An independent AES-GCM opens the large blob.
  const auto& big_entry = *std::find_if(archived->manifest.entries.begin(), archived->manifest.entries.end(),
                                        [](const ManifestEntry& e) { return e.rel_path.ends_with("000005.ldb"); });
  put(work / "key.hex", hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  // The arguments are the key file, the nonce in hex, the blob and the output path. Python's
  // AESGCM expects the tag at the end of the data and raises when it does not match, which gives
  // the non-zero exit status checked below.
  const auto cmd = fmt::format(
      "python3 -c \"import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
      "k=bytes.fromhex(open(sys.argv[1]).read()); "
      "open(sys.argv[4],'wb').write(AESGCM(k).decrypt(bytes.fromhex(sys.argv[2]), open(sys.argv[3],'rb').read(), None))\" "
      "'{}' {} '{}' '{}'",
      (work / "key.hex").string(), big_entry.nonce, archived->blobs.at(big_entry.sha256).string(),
      (work / "plain").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the failure message, which
  // EXPECT_EQ would print.
  EXPECT_TRUE(read(work / "plain") == big);

  // Restored from the files, byte for byte; the staging directory goes with the swap.
  auto manifest = Manifest::from_json(json::parse(json::dump_compact(archived->manifest.to_json())).value()).value();
  auto copy = [&](const ManifestEntry& e, const fs::path& into) -> Status {
    std::error_code ec;
    // Without an overwrite option copy_file fails if the destination exists, and it creates no
    // directories. The restore therefore has to pass a new path whose parent is already there.
    fs::copy_file(archived->blobs.at(e.sha256), into, ec);
    if (ec) return fail(ec.message());
    return {};
  };
  make_profile(to.path(), "old");
  auto written = restore_cas_apply(to.path(), "u1", manifest, copy);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 7u);
  for (const auto& e : manifest.entries) EXPECT_TRUE(read(to / e.rel_path) == read(from / e.rel_path)) << e.rel_path;
  for (const auto& e : fs::directory_iterator(to.path())) EXPECT_EQ(e.path().filename(), "Default");

  // A flipped byte at the end of the large blob is caught by the tag after its
  // plaintext went to staging: nothing of the profile changes.
  {
    auto blob = read(archived->blobs.at(big_entry.sha256));
    // The tag takes the last 16 bytes, so this flips a bit of ciphertext four bytes before it. The
    // length stays the same, which lets the blob pass the size check and fail at decryption. It
    // must come after the successful restore above, since both read the same blob files.
    blob[blob.size() - 20] ^= 1;
    put(archived->blobs.at(big_entry.sha256), blob);
  }
  testsupport::TempDir again;
  make_profile(again.path(), "old");
  auto refused = restore_cas_apply(again.path(), "u1", manifest, copy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "AES-GCM 解密失败: bad decrypt");
  EXPECT_EQ(read(again / "Default/Cookies"), "cookies-old");
  EXPECT_FALSE(fs::exists(again / "Default/IndexedDB/chrome-extension_abc_0.indexeddb.leveldb/000005.ldb"));
  for (const auto& e : fs::directory_iterator(again.path())) EXPECT_EQ(e.path().filename(), "Default");

  // A missing profile is refused as by the in-memory archive.
  EXPECT_EQ(archive_cas_to_dir(from / "missing", "u1", "p1", blobs.path()).error().message,
            "profile 目录不存在: " + (from / "missing").string());
}

TEST(ScratchDir, PrivateRemovedWithItsLastOwnerAndAfterACrash) {
  testsupport::TempDir data;
  const auto parent = scratch_parent(data.path());
  // One left by a process that is gone, and one of a process still running (ours).
  pid_t dead = ::fork();
  // _exit ends the child without running exit handlers or flushing the stdio buffers it inherited,
  // which would repeat the parent's output.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  int status = 0;
  // Until it is waited for, the child stays a zombie and keeps its process id. Reaping it makes
  // the id in the directory name below that of a process that is gone.
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  put(parent / fmt::format("ext-archive-{}-AbCdEf/blob", dead), "left by a crash");
  put(parent / fmt::format("ext-archive-{}-GhIjKl/blob", ::getpid()), "another transfer's");
  put(parent / "unrelated/file", "kept");

  auto scratch = ScratchDir::create(parent);
  ASSERT_TRUE(scratch) << scratch.error().message;
  // A copy of the path, because it is still needed after the owner has been released.
  const auto path = (*scratch)->path();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: access for the owner and none for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Creating a scratch directory also clears those of dead processes, told apart by the process id
  // in the name. Directories of running processes and names of another form stay.
  EXPECT_FALSE(fs::exists(parent / fmt::format("ext-archive-{}-AbCdEf", dead)));
  EXPECT_TRUE(fs::exists(parent / fmt::format("ext-archive-{}-GhIjKl/blob", ::getpid())));
  EXPECT_TRUE(fs::exists(parent / "unrelated/file"));

  put(path / "sub/blob", "x");
  auto second = *scratch;
  // This resets the shared pointer held inside the result. The directory lives on through the
  // second owner and is removed, contents included, when that one is reset.
  scratch->reset();
  EXPECT_TRUE(fs::exists(path / "sub/blob")) << "still owned";
  second.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(MonolithicArchive, RoundTripAndRefusals) {
  testsupport::TempDir from, to;
  make_profile(from.path());
  auto archive = archive_monolithic_at_path(from.path(), "u1", "p1");
  ASSERT_TRUE(archive) << archive.error().message;
  // The 28 bytes are a 12-byte nonce in front and a 16-byte tag behind. plain_size is thus the
  // size of the compressed tar, not the sum of the files.
  EXPECT_EQ(archive->plain_size + 28, archive->blob.size());
  EXPECT_EQ(archive->ext_count, 2u);

  make_profile(to.path(), "old");
  put(to / "Default/Secure Preferences", "kept: not in the archive");
  const struct {
    // 27 bytes is one short of nonce plus tag, so it is refused before decryption. Cutting 40
    // bytes removes the tag and 24 bytes of ciphertext; the blob is still long enough to try, and
    // the tag check fails.
    std::string name;
    std::string user;
    std::string blob;
    std::string error;
  } refusals[] = {
      {"27 bytes", "u1", archive->blob.substr(0, 27), "blob 过短，非合法 monolithic archive"},
      {"another user", "u2", archive->blob, "AES-GCM 解密失败: bad decrypt"},
      {"cut blob", "u1", archive->blob.substr(0, archive->blob.size() - 40), "AES-GCM 解密失败: bad decrypt"},
  };
  // The cases share one target: each refusal must leave it as it was, and the successful restore
  // below then starts from the same old profile.
  for (const auto& c : refusals) {
    auto done = restore_monolithic_at_path(to.path(), c.user, "p1", c.blob);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message, c.error) << c.name;
    EXPECT_EQ(read(to / "Default/Cookies"), "cookies-old") << c.name;
  }
  ASSERT_TRUE(restore_monolithic_at_path(to.path(), "u1", "p1", archive->blob));
  EXPECT_EQ(read(to / "Default/Cookies"), "cookies-v1");
  EXPECT_EQ(read(to / "Default/Local Extension Settings/abcd/data.ldb"), "abcd-v1");
  EXPECT_EQ(read(to / "Default/Secure Preferences"), "kept: not in the archive");
  for (const auto& e : fs::directory_iterator(to.path())) EXPECT_EQ(e.path().filename(), "Default");

  testsupport::TempDir empty;
  // An existing profile with nothing to archive gives a valid archive with zero extensions; a
  // missing directory is an error.
  auto none = archive_monolithic_at_path(empty.path(), "u1", "p1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ext_count, 0u);
  EXPECT_EQ(archive_monolithic_at_path(empty / "missing", "u1", "p1").error().message,
            "profile 目录不存在: " + (empty / "missing").string());
  EXPECT_EQ(archive_cas_at_path(empty / "missing", "u1", "p1").error().message,
            "profile 目录不存在: " + (empty / "missing").string());
}

// A small archive may announce gigabytes: both restores refuse what passes their limits
// (total size, number of files) and leave the profile as it was, with no staging left.
TEST(RestoreLimits, BothFormatsRefuseWhatPassesThemBeforeTheProfileIsTouched) {
  testsupport::TempDir from, bomb;
  make_profile(from.path());
  const auto cas = archive_cas_at_path(from.path(), "u1", "p1").value();
  const auto mono = archive_monolithic_at_path(from.path(), "u1", "p1").value();
  // The five files hold 11 + 7 + 23 + 10 + 12 = 63 bytes. The manifest's blob sizes add up to 143
  // with five tags, so passing at a limit of 63 shows that tags are not counted. Tar headers are
  // not counted either.
  const std::uint64_t total = cas.plain_total;
  const std::uint64_t files = cas.manifest.entries.size();
  // One megabyte of zeros: a small blob once compressed.
  put(bomb / "Default/Cookies", std::string(1 << 20, '\0'));
  const auto bomb_cas = archive_cas_at_path(bomb.path(), "u1", "p1").value();
  const auto bomb_mono = archive_monolithic_at_path(bomb.path(), "u1", "p1").value();
  // The blob itself must be below the 65536-byte limit used later, so that the refusal can come
  // only from the unpacked size.
  ASSERT_LT(bomb_mono.blob.size(), 64u * 1024);

  struct Case {
    std::string name;
    bool bomb;
    RestoreLimits limits;
    std::optional<std::string> cas_error, mono_error;  // none: restored
  };
  const Case cases[] = {
      {"exactly at both limits", false, {total, files}, std::nullopt, std::nullopt},
      {"one byte too many", false, {total - 1, files},
       fmt::format("manifest 文件总大小超过上限（{} 字节）", total - 1),
       fmt::format("tar 解包失败: 解包后大小超过上限（{} 字节）", total - 1)},
      {"one file too many", false, {total, files - 1}, fmt::format("manifest 条目数超过上限（{}）", files - 1),
       fmt::format("tar 解包失败: 条目数超过上限（{}）", files - 1)},
      {"a megabyte from a small blob", true, {64 * 1024, 100},
       "manifest 文件总大小超过上限（65536 字节）", "tar 解包失败: 解包后大小超过上限（65536 字节）"},
  };
  for (const auto& c : cases) {
    const auto& cas_payload = c.bomb ? bomb_cas : cas;
    const auto& mono_blob = c.bomb ? bomb_mono.blob : mono.blob;
    auto fetch = [&](const ManifestEntry& e) -> Result<std::string> { return cas_payload.blobs.at(e.sha256); };
    // Wraps both restores in one signature so that the same cases run on each. The manifest
    // restore returns a file count, which is dropped here.
    const std::pair<std::string, std::function<Status(const fs::path&)>> formats[] = {
        {"cas",
         [&](const fs::path& to) -> Status {
           auto done = restore_cas_apply(to, "u1", cas_payload.manifest, fetch, kDefaultArchiveSalt, c.limits);
           if (!done) return std::unexpected(done.error());
           return {};
         }},
        {"monolithic",
         [&](const fs::path& to) { return restore_monolithic_at_path(to, "u1", "p1", mono_blob, kDefaultArchiveSalt, c.limits); }},
    };
    for (const auto& [format, restore] : formats) {
      const auto& error = format == "cas" ? c.cas_error : c.mono_error;
      testsupport::TempDir to;
      make_profile(to.path(), "old");
      auto done = restore(to.path());
      if (!error) {
        // gtest evaluates the streamed message only when the check fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(done) << c.name << " " << format << ": " << done.error().message;
        EXPECT_EQ(read(to / "Default/Cookies"), "cookies-v1") << c.name << " " << format;
        continue;
      }
      ASSERT_FALSE(done) << c.name << " " << format;
      EXPECT_EQ(done.error().message, *error) << c.name << " " << format;
      EXPECT_EQ(read(to / "Default/Cookies"), "cookies-old") << c.name << " " << format;
      EXPECT_EQ(read(to / "Default/Local Extension Settings/abc/debug.log"), "journal") << c.name << " " << format;
      for (const auto& e : fs::directory_iterator(to.path())) {
        EXPECT_EQ(e.path().filename(), "Default") << c.name << " " << format;
      }
    }
  }
}

// Python's cryptography package stands in for an independent AES-GCM, and tar and gzip
// read and write the payload.
int sh(const std::string& command) { return std::system(command.c_str()); }

// Opens an archive made here with Python, gzip and tar, then restores archives made by those
// tools, including two with entries that must not reach the file system.
TEST(MonolithicArchive, IndependentToolsReadAndWriteTheFormat) {
  testsupport::TempDir work, from, to;
  make_profile(from.path());
  const auto key = derive_key("u1", "p1");
  put(work / "key.hex", hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  const auto archive = archive_monolithic_at_path(from.path(), "u1", "p1").value();
  put(work / "blob", archive.blob);
  // The script shows the blob layout: 12 bytes of nonce, then the ciphertext with its tag, and no
  // associated data. "open" decrypts, and the other mode seals under a random nonce.
  const std::string py = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, key, src, dst = sys.argv[1], bytes.fromhex(open(sys.argv[2]).read()), open(sys.argv[3],'rb').read(), sys.argv[4]
import os
if mode == 'open':
    open(dst, 'wb').write(AESGCM(key).decrypt(src[:12], src[12:], None))
else:
    n = os.urandom(12)
    open(dst, 'wb').write(n + AESGCM(key).encrypt(n, src, None))
)";
  put(work / "gcm.py", py);
  const auto w = work.path().string();
  ASSERT_EQ(sh(fmt::format("cd '{}' && python3 gcm.py open key.hex blob payload.tar.gz", w)), 0);
  // gzip -t checks the stream's checksum and length first, and && passes a failure of any step on
  // to the exit status.
  ASSERT_EQ(sh(fmt::format("cd '{}' && gzip -t payload.tar.gz && mkdir out && tar -xzf payload.tar.gz -C out", w)), 0);
  EXPECT_EQ(read(work / "out/Default/Cookies"), "cookies-v1");
  EXPECT_EQ(read(work / "out/Default/Local Extension Settings/abc/CURRENT"), "MANIFEST-v1");
  EXPECT_FALSE(fs::exists(work / "out/Default/Local Extension Settings/abc/LOCK"));
  // The tar ends with two zero blocks.
  ASSERT_EQ(sh(fmt::format("cd '{}' && gzip -dc payload.tar.gz > payload.tar", w)), 0);
  const auto tar = read(work / "payload.tar");
  // Without this check the subtraction below would wrap around for a tar shorter than its two
  // closing 512-byte blocks.
  ASSERT_GE(tar.size(), 1024u);
  EXPECT_EQ(tar.find_first_not_of('\0', tar.size() - 1024), std::string::npos);

  // And the other way: an archive made by tar, gzip and the independent cipher.
  put(work / "src/Default/Cookies", "from-tools");
  put(work / "src/Default/Local Extension Settings/zz/CURRENT", "tools-current");
  ASSERT_EQ(sh(fmt::format("cd '{}/src' && tar -cf - Default | gzip -6 > ../tools.tar.gz && cd .. && "
                           "python3 gcm.py seal key.hex tools.tar.gz tools.blob",
                           w)),
            0);
  make_profile(to.path(), "old");
  ASSERT_TRUE(restore_monolithic_from_file(to.path(), "u1", "p1", work / "tools.blob"));
  EXPECT_EQ(read(to / "Default/Cookies"), "from-tools");
  EXPECT_EQ(read(to / "Default/Local Extension Settings/zz/CURRENT"), "tools-current");
  EXPECT_FALSE(fs::exists(to / "Default/Local Extension Settings/abc"));
  // The tools' archive has no Preferences, so the old file stays, while Local Extension Settings
  // is in it and was replaced whole, which removed abc. Replacement goes by the archived paths
  // that the tar contains.
  EXPECT_EQ(read(to / "Default/Preferences"), R"({"tag":"old"})");

  // A tar with a symbolic link, or a name that climbs out, is refused or not written.
  ASSERT_EQ(sh(fmt::format("cd '{}' && mkdir -p ev/Default && ln -s /etc ev/Default/Cookies && "
                           "tar -cf - -C ev Default | gzip > ev.tar.gz && python3 gcm.py seal key.hex ev.tar.gz ev.blob",
                           w)),
            0);
  auto refused = restore_monolithic_from_file(to.path(), "u1", "p1", work / "ev.blob");
  ASSERT_FALSE(refused);
  // A symbolic link refuses the whole archive, unlike the climbing name below, whose entry is
  // passed over.
  EXPECT_EQ(refused.error().message, "tar 解包失败: 不支持的条目类型（符号链接）");
  EXPECT_EQ(read(to / "Default/Cookies"), "from-tools");
  ASSERT_EQ(sh(fmt::format("cd '{}' && python3 -c \"import tarfile,io; t=tarfile.open('up.tar.gz','w:gz'); "
                           "i=tarfile.TarInfo('../../escaped'); i.size=1; t.addfile(i, io.BytesIO(b'x')); "
                           "i=tarfile.TarInfo('Default/Cookies'); i.size=2; t.addfile(i, io.BytesIO(b'ok')); t.close()\" && "
                           "python3 gcm.py seal key.hex up.tar.gz up.blob",
                           w)),
            0);
  // The climbing entry comes first in the tar, so "ok" in Cookies shows that reading went on
  // correctly past its header and data.
  ASSERT_TRUE(restore_monolithic_from_file(to.path(), "u1", "p1", work / "up.blob"));
  EXPECT_EQ(read(to / "Default/Cookies"), "ok");
  EXPECT_FALSE(fs::exists(to.path().parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(to.path() / "escaped"));
}

// The archive is streamed to a file and restored by the in-memory function, so the two ways of
// handling a blob must agree on the format.
TEST(MonolithicArchive, StreamedFileMatchesTheFormat) {
  testsupport::TempDir from, to, work;
  make_profile(from.path());
  auto file = archive_monolithic_to_file(from.path(), "u1", "p1", work / "blob");
  ASSERT_TRUE(file) << file.error().message;
  const auto bytes = read(work / "blob");
  // size covers the whole file, and plain_size leaves out the 28 bytes of nonce and tag, as for
  // the in-memory archive.
  EXPECT_EQ(file->size, bytes.size());
  EXPECT_EQ(file->plain_size + 28, bytes.size());
  ASSERT_TRUE(restore_monolithic_at_path(to.path(), "u1", "p1", bytes));
  EXPECT_EQ(read(to / "Default/Preferences"), R"({"tag":"v1"})");
}

}  // namespace
}  // namespace vorlix::extensions
