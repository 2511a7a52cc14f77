// Claim ends that could not be sent: kept (in memory, and in the owed-ends file when
// the registry has one) and sent again at start-up, when the cloud answers again and
// after a sign-in. A refusal or an end past its lifetime is dropped; a failure on the
// way keeps it owed.

#include <algorithm>
#include <limits>

#include "registry_core.h"
#include "vorlix/files/files.h"
#include "vorlix/json/json.h"
#include "vorlix/json/member.h"
#include "vorlix/log/log.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/uuid/random.h"

namespace vorlix::sync_engine::detail {

namespace asio = boost::asio;
using json::Json;

namespace {

// One owed end as the file keeps it: the claim and whose it is, never a token.
Json to_record(const UnsentEnd& end) {
  Json out = Json::object();
  out["accountId"] = end.account_id;
  out["profileId"] = end.runtime.profile_id;
  out["enterpriseId"] = end.runtime.enterprise_id;
  out["api"] = end.runtime.cloud.base();
  out["generation"] = end.runtime.generation;
  out["claim"] = end.runtime.claim.to_value();
  out["binding"] = end.runtime.binding ? end.runtime.binding->to_value() : Json(nullptr);
  out["owner"] = end.owner;
  out["hadSession"] = end.had_session;
  out["recordedAt"] = end.recorded_at_ms;
  return out;
}

// A record that does not read as one is skipped, never guessed at.
std::optional<UnsentEnd> from_record(const Json& record, const cloud_client::Endpoint& reach) {
  if (!record.is_object()) return std::nullopt;
  UnsentEnd end;
  auto account = json::text_member(record, "accountId");
  auto profile = json::text_member(record, "profileId");
  auto enterprise = json::text_member(record, "enterpriseId");
  auto api = json::text_member(record, "api");
  auto generation = json::u64_member(record, "generation");
  auto owner = json::text_member(record, "owner");
  // A time before 1970 was never written: such a record is not one of ours.
  auto recorded = json::i64_member(record, "recordedAt");
  if (recorded && *recorded < 0) recorded.reset();
  const auto* claim = json::member(record, "claim");
  if (!account || account->empty() || !profile || !enterprise || !api || !generation || !owner || !recorded ||
      !claim || !claim->is_object()) {
    return std::nullopt;
  }
  auto read_claim = account_claim::RuntimeClaimV4::from_value(*claim);
  if (!read_claim) return std::nullopt;
  end.account_id = *account;
  end.runtime.account_id = *account;
  end.runtime.profile_id = *profile;
  end.runtime.enterprise_id = *enterprise;
  end.runtime.cloud = reach.at(*api);
  end.runtime.generation = *generation;
  end.runtime.claim = std::move(*read_claim);
  if (const auto* binding = json::member(record, "binding"); binding && binding->is_object()) {
    auto read_binding = account_claim::RuntimeBinding::from_value(*binding);
    if (!read_binding) return std::nullopt;
    end.runtime.binding = std::move(*read_binding);
  }
  end.owner = *owner;
  end.had_session = json::true_member(record, "hadSession");
  end.recorded_at_ms = *recorded;
  end.reason = "上次运行未能结束账号运行会话";
  return end;
}

bool same_claim(const UnsentEnd& a, const UnsentEnd& b) {
  return a.account_id == b.account_id && a.runtime.claim == b.runtime.claim;
}

// Oldest first; at most kMaxOwedEnds, the oldest leaving first.
void bound(std::vector<UnsentEnd>& owed) {
  if (owed.size() > kMaxOwedEnds) owed.erase(owed.begin(), owed.end() - kMaxOwedEnds);
}

// Under file_mutex: the file's ends that memory does not hold yet join it, once.
void merge_file_locked(RegistryCore& core) {
  {
    std::lock_guard lock(core.owed_mutex);
    if (core.owed_file_read) return;
  }
  std::vector<UnsentEnd> from_file;
  if (core.options.owed_ends_file) {
    if (auto text = files::read_all(*core.options.owed_ends_file)) {
      if (auto parsed = json::parse(*text); parsed && parsed->is_array()) {
        for (const auto& record : *parsed) {
          if (auto end = from_record(record, core.options.cloud)) from_file.push_back(std::move(*end));
        }
      } else {
        log::warn("[cookie-sync] owed claim ends file unreadable, starting afresh");
      }
    }
  }
  std::lock_guard lock(core.owed_mutex);
  core.owed_file_read = true;
  std::vector<UnsentEnd> merged;
  for (auto& end : from_file) {
    const bool known = std::any_of(core.owed.begin(), core.owed.end(), [&](const auto& e) { return same_claim(e, end); });
    if (!known) merged.push_back(std::move(end));
  }
  for (auto& end : core.owed) merged.push_back(std::move(end));
  std::stable_sort(merged.begin(), merged.end(),
                   [](const UnsentEnd& a, const UnsentEnd& b) { return a.recorded_at_ms < b.recorded_at_ms; });
  core.owed = std::move(merged);
  bound(core.owed);
}

}  // namespace

void add_owed(RegistryCore& core, UnsentEnd end) {
  std::lock_guard lock(core.owed_mutex);
  std::erase_if(core.owed, [&](const UnsentEnd& e) { return same_claim(e, end); });
  core.owed.push_back(std::move(end));
  bound(core.owed);
}

void read_owed_file(RegistryCore& core) {
  std::lock_guard file_lock(core.file_mutex);
  merge_file_locked(core);
}

void persist_owed(RegistryCore& core) {
  if (!core.options.owed_ends_file) return;
  std::lock_guard file_lock(core.file_mutex);
  merge_file_locked(core);
  Json records = Json::array();
  {
    std::lock_guard lock(core.owed_mutex);
    for (const auto& end : core.owed) records.push_back(to_record(end));
  }
  const auto& file = *core.options.owed_ends_file;
  if (auto made = files::create_dirs(file.parent_path()); !made) {
    log::warn("[cookie-sync] owed claim ends not saved: {}", made.error().message);
    return;
  }
  // Holds claim ids (no token), still the user's own business: 0600. The temporary file
  // is this write's alone.
  auto tag = uuid::random_hex(8);
  if (!tag) {
    log::warn("[cookie-sync] owed claim ends not saved: no random temporary name: {}", tag.error().message());
    return;
  }
  const auto temp = file.string() + ".tmp." + *tag;
  if (auto written = files::write_atomic(file, json::dump_compact(records),
                                         {.mode = 0600, .sync = true, .temp_path = temp, .exclusive_temp = true});
      !written) {
    log::warn("[cookie-sync] owed claim ends not saved: {}", written.error().message);
  }
}

asio::awaitable<void> retry_owed(std::shared_ptr<RegistryCore> core, runtime::RunTime rt) {
  auto read = [core] { read_owed_file(*core); };
  co_await runtime::on_blocking(rt.blocking, std::move(read));
  std::vector<UnsentEnd> owed;
  {
    std::lock_guard lock(core->owed_mutex);
    owed.swap(core->owed);
  }
  std::vector<UnsentEnd> still;
  for (auto& end : owed) {
    const auto clock = end.clock ? end.clock : core->options.clock;
    const auto now = clock->now_ms();
    if (now - end.recorded_at_ms >= kOwedEndLifetimeMs) {
      log::warn("[cookie-sync] account={} owed claim end past its lifetime, dropped", end.account_id);
      continue;
    }
    auto pick = [owner = end.owner, had = end.had_session, launch = end.launch_token, now] {
      return claim_token(owner, had, launch, now);
    };
    auto token = co_await runtime::on_blocking(rt.blocking, std::move(pick));
    if (!token) {
      end.reason = token.error().message;
      still.push_back(std::move(end));
      continue;
    }
    auto sent = co_await end.runtime.end(rt.blocking, *token, std::nullopt);
    if (sent) {
      log::info("[cookie-sync] account={} owed claim end sent", end.account_id);
      continue;
    }
    // Only a failure on the way is worth another try: a refusal (the claim already
    // ended or moved on) would be refused again on every retry.
    if (!account_claim::network_failure(sent.error().kind)) {
      log::warn("[cookie-sync] account={} owed claim end refused, dropped: {}", end.account_id, sent.error().message);
      continue;
    }
    end.reason = sent.error().message;
    still.push_back(std::move(end));
  }
  {
    std::lock_guard lock(core->owed_mutex);
    for (auto& end : core->owed) still.push_back(std::move(end));  // owed meanwhile: after the older ones
    core->owed = std::move(still);
    bound(core->owed);
  }
  auto save = [core] { persist_owed(*core); };
  co_await runtime::on_blocking(rt.blocking, std::move(save));
}

void retry_owed_soon(const std::shared_ptr<RegistryCore>& core, const runtime::RunTime& rt, bool even_if_empty) {
  if (!even_if_empty) {
    std::lock_guard lock(core->owed_mutex);
    if (core->owed.empty() && core->owed_file_read) return;
  }
  if (core->retrying.exchange(true)) return;
  auto run = [](std::shared_ptr<RegistryCore> core, runtime::RunTime rt) -> asio::awaitable<void> {
    struct Done {
      RegistryCore& core;
      ~Done() { core.retrying.store(false); }
    } done{*core};
    co_await retry_owed(core, rt);
  };
  if (!core->tasks->spawn(rt.io, run(core, rt))) core->retrying.store(false);
}

}  // namespace vorlix::sync_engine::detail
