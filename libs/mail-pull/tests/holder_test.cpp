/*
 * Checks which ids are accepted, how a host name is turned into a host part, and how an id is kept
 * in a file under a home directory. The file tests prepare the disk first, then call
 * load_or_create_holder_in and look at what it returns and, where it succeeds, at the bytes left
 * in the file. Each works in its own temporary home, so no id carries over between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorlix/mail_pull/holder.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::mail_pull {
namespace {

namespace fs = std::filesystem;

TEST(Holder, ValidIds) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The prefix is 7 characters, so 57 more make 64, the longest accepted, and 58 make 65. The
  // prefix alone passes.
  const Case cases[] = {
      {"seller-", true},          {"seller-a1-b2", true},         {std::string("seller-") + std::string(57, 'a'), true},
      {std::string("seller-") + std::string(58, 'a'), false},     {"seller_x", false},
      {"Seller-x", false},        {"seller-\xC3\xA9", false},     {"seller", false},
      {"seller-a b", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_holder(c.text), c.valid) << c.text;
}

TEST(Holder, HostPartFromTheHostName) {
  struct Case {
    std::string name, host;
  };
  // The two bytes of an accented letter give one dash, next to the dash already there. The Kelvin
  // sign lowers to a plain k, and a name that is not valid UTF-8 is dropped whole. In the last
  // case a cut to 32 characters leaves a dash at one end, which has to be trimmed as well.
  const Case cases[] = {
      {"My.Host_Name.local", "my-host-name-local"},
      {std::string(40, 'A'), std::string(32, 'a')},
      {"..--..", "unknown-host"},
      {"", "unknown-host"},
      {"  mbp \n", "mbp"},
      {"caf\xC3\xA9-1", "caf--1"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},
      {"\xC4\xB0stanbul", "i-stanbul"},
      {"bad\xFF", "unknown-host"},
      {"-" + std::string(31, 'a') + "-b", std::string(31, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(holder_host(c.name), c.host) << c.name;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Holder, KeepsAValidIdAndReplacesAnInvalidOne) {
  testsupport::TempDir home;
  const auto file = home.path() / ".vorlix" / "runtime" / kHolderFileName;
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "  seller-a1-b2 \n";
  auto kept = load_or_create_holder_in(home.path());
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, "seller-a1-b2");
  // Surrounding blanks are tolerated on reading, and a file with a valid id is not rewritten.
  EXPECT_EQ(read(file), "  seller-a1-b2 \n");

  for (const char* bad : {"seller_x", "Seller-x", "seller-\xC3\xA9"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    auto fresh = load_or_create_holder_in(home.path());
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_TRUE(valid_holder(*fresh)) << *fresh;
    // The span from 17 to 48 is 31, as wide as that of a host part of 1 to 32 characters.
    EXPECT_GE(fresh->size(), 17u);
    EXPECT_LE(fresh->size(), 48u);
    EXPECT_EQ(read(file), *fresh);
    // The same id serves the next start.
    EXPECT_EQ(load_or_create_holder_in(home.path()), *fresh);
  }
}

TEST(Holder, AnUnusableDirectoryIsAnError) {
  testsupport::TempDir home;
  fs::create_directories(home.path() / ".vorlix");
  std::ofstream(home.path() / ".vorlix" / "runtime") << "a file where the directory belongs";
  auto id = load_or_create_holder_in(home.path());
  ASSERT_FALSE(id);
  // Only the start of the message is compared; the reason after the colon is left open.
  EXPECT_TRUE(id.error().message.starts_with("创建 " + (home.path() / ".vorlix" / "runtime").string() + " 失败: "))
      << id.error().message;
}

}  // namespace
}  // namespace vorlix::mail_pull
