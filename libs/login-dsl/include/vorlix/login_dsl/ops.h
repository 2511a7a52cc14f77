#pragma once
// A login playbook: the ordered steps that sign a seller in, and the table of named
// page elements they refer to (each name a list of CSS selector alternatives).
//
//   auto playbook = login_dsl::ops::read_playbook(package["dsl"]);
//   if (!playbook) co_return fail("login DSL 解析失败: " + playbook.error().message);
//
// The reader takes an already parsed JSON value and gives the record or one text in
// the wording of a derived deserializer ("missing field `url`", "unknown variant
// `x`, expected one of `goto`, ...", "invalid length 1, expected struct variant
// DslStep::Fill with 2 elements"); a playbook is taken whole or not at all.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::login_dsl::ops {

struct DslStep;

struct Goto {
  std::string url;
  bool operator==(const Goto&) const = default;
};
struct Wait {
  std::string selector_key;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const Wait&) const = default;
};
struct Fill {
  std::string selector_key;
  std::string value_ref;  // "$name" reads the variable `name`; anything else is typed as it is
  bool operator==(const Fill&) const = default;
};
struct Click {
  std::string selector_key;
  bool operator==(const Click&) const = default;
};
struct Press {
  std::string key;
  bool operator==(const Press&) const = default;
};
struct Sleep {
  std::uint64_t ms = 0;
  bool operator==(const Sleep&) const = default;
};
struct CheckLoggedIn {
  std::string selector_key;
  std::optional<std::string> not_text;
  bool operator==(const CheckLoggedIn&) const = default;
};
struct IfSelector {
  std::string selector_key;
  std::optional<std::uint64_t> timeout_ms;
  std::vector<DslStep> then;
  std::vector<DslStep> else_;  // JSON key "else"
  bool operator==(const IfSelector&) const;
};
struct FetchOtp {
  std::optional<std::string> as;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const FetchOtp&) const = default;
};
struct FetchTotp {
  std::optional<std::string> as;
  bool operator==(const FetchTotp&) const = default;
};
struct PersistCookies {
  bool operator==(const PersistCookies&) const = default;
};
struct Banner {
  std::string phase;
  std::optional<std::string> text;
  bool operator==(const Banner&) const = default;
};
struct Fail {
  std::optional<std::string> reason;
  bool operator==(const Fail&) const = default;
};

// The alternative is the op; its index is the op's variant index (0 goto ... 12 fail).
struct DslStep {
  std::variant<Goto, Wait, Fill, Click, Press, Sleep, CheckLoggedIn, IfSelector, FetchOtp, FetchTotp, PersistCookies,
               Banner, Fail>
      op;
  bool operator==(const DslStep&) const;
};

struct Playbook {
  std::vector<DslStep> steps;
  std::map<std::string, std::vector<std::string>> selectors;
  bool operator==(const Playbook&) const = default;
};

// Object form {"steps", "selectors"} or array form [steps, selectors?]. A step is an
// object {"op", fields...} or an array [op, fields...]; inside then/else lists the op
// may also be its variant index as an integer.
// The longest wait a step may name (30 minutes); a longer `ms` or `timeout_ms` is an
// invalid value, refused when the playbook is read.
inline constexpr std::uint64_t kMaxDurationMs = 30ull * 60 * 1000;

Result<Playbook> read_playbook(const json::Json& value);

// The selector table as a JSON object (key to list of selectors), as the page driver
// hands it to the in-page script.
json::Json selectors_json(const Playbook& playbook);

}  // namespace vorlix::login_dsl::ops
