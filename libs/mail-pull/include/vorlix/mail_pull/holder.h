#pragma once
// This machine's name towards the lease protocol, "seller-{host}-{8 hex}", kept in
// ~/.vorlix/runtime/mail-pull-holder-seller so every start of the app uses the same one.

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace vorlix::mail_pull
