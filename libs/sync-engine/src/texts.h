#pragma once
// Texts more than one of the registry's checks reports.

namespace vorlix::sync_engine::detail {

// The account's browser has no runtime session (it was never vouched for, or it ended).
inline constexpr char kNoRuntime[] = "浏览器运行会话缺失";

}  // namespace vorlix::sync_engine::detail
