#pragma once
// This machine's name towards the lease protocol, "seller-{host}-{8 hex}", kept in
// ~/.vorlix/runtime/mail-pull-holder-seller so every start of the app uses the same one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/error/error.h"

namespace vorlix::mail_pull {

inline constexpr char kHolderFileName[] = "mail-pull-holder-seller";

// 7 to 64 characters, "seller-" first, ASCII letters, digits and "-" only.
bool valid_holder(std::string_view text);

// The host part of a new id from the host's name: lower-cased, every character but an
// ASCII letter or digit made one "-", at most 32 characters, no "-" at either end;
// "unknown-host" when nothing is left or the name is not UTF-8.
std::string holder_host(std::string_view host_name);

// The id in <home>/.vorlix/runtime, or a new one made from the host name and a random
// number and written there. Blocking (a file read, perhaps a write).
// Errors: "无法定位 home 目录", "创建 {dir} 失败: {reason}", "写 {file} 失败: {reason}".
Result<std::string> load_or_create_holder();
Result<std::string> load_or_create_holder_in(const std::filesystem::path& home);

// The leases this holder took and has not handed back yet, one id a line, in
// <home>/.vorlix/runtime beside the holder file: a start after the app was killed hands
// them back at once (the cloud frees a holder's own leases on its word) instead of
// waiting for them to lapse. Blocking.
inline constexpr char kHeldLeasesFileName[] = "mail-pull-leases-seller";
// Empty when there is no file or it cannot be read.
std::vector<std::string> read_held_leases();
// Writes the ids (atomically); an empty list removes the file.
Status write_held_leases(const std::vector<std::string>& lease_ids);

}  // namespace vorlix::mail_pull
