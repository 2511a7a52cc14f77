/*
 * Exposes profile extension sync, archiving and restoring as coroutine command bodies. Each body
 * parses the params argument into a typed struct, builds an environment from the app data
 * directory and the transfer settings, awaits the extensions library and turns its result into an
 * Outcome. The four archive and restore commands share archive_command and differ in the struct
 * name and the library call they pass to it. Sync has its own body because it also reports
 * progress, which is sent to the page through the main thread.
 */
#include "extension_cmds.h"

#include "vorlix/extensions/install.h"
#include "vorlix/extensions/transfer.h"

namespace vorlix::desktop {
namespace {

namespace ext = vorlix::extensions;

// Library errors carry only a message here, so they all become the general failed code;
// invalid_argument is kept for parameters that do not parse.
Outcome from(Result<json::Json> r) { return r ? Outcome::resolve(std::move(*r)) : Outcome::reject({FailureCode::failed, r.error().message}); }

template <class Run>
TaskBody archive_command(std::string_view struct_name, const cloud_client::Settings& cloud, Run run) {
  // The settings are taken from the environment once, when the command is built, and reused by
  // every call. The name is copied into a string because the body may run long after the caller's
  // string_view has ended.
  return [struct_name = std::string(struct_name), settings = ext::TransferSettings::from_environment(cloud),
          run](CallContext ctx) -> boost::asio::awaitable<Outcome> {
    auto params = ext::ArchiveParams::from_json(*ctx.args.value("params"), struct_name);
    if (!params) co_return Outcome::reject({FailureCode::invalid_argument, params.error().message});
    // Uploads and downloads of a whole profile take minutes: their blocking calls wait
    // on the long-wait pool, never in front of the window's short ones. Named first:
    // g++ 12 copies temporaries inside a co_await expression bitwise.
    runtime::RunTime slow{ctx.rt.io, ctx.rt.waits, ctx.rt.waits};
    ext::TransferEnv env{ctx.app.app_data_dir(), settings};
    // The environment and parameters are moved into the call, so neither may be used after this
    // line. The run functions take them by value, which keeps them in the coroutine's own frame
    // while it is suspended.
    auto done = run(slow, std::move(env), std::move(*params));
    co_return co_await std::move(done);
  };
}

}  // namespace

RecordReader sync_extensions_params_reader() {
  return [](const json::Json& value) -> Result<json::Json> {
    auto read = ext::SyncExtensionsParams::from_json(value);
    if (!read) return std::unexpected(read.error());
    // The original JSON is returned, not the parsed struct: reading it here rejects a malformed
    // value early, and the body does its own parse later.
    return value;
  };
}

RecordReader archive_params_reader(std::string_view struct_name) {
  // Owns its copy of the name, as the reader is kept and called after this function has returned.
  // It should be the same name the matching command gives to archive_command, so both parses are
  // made alike.
  return [name = std::string(struct_name)](const json::Json& value) -> Result<json::Json> {
    auto read = ext::ArchiveParams::from_json(value, name);
    if (!read) return std::unexpected(read.error());
    return value;
  };
}

std::function<void(const ext::ProgressEvent&)> extension_progress_sender(shell::App& app) {
  return [weak = app.weak_from_this()](const ext::ProgressEvent& event) {
    auto app = weak.lock();
    if (!app) return;
    // Events leave from the main thread; a failed emission is ignored.
    app->post_to_main([weak, payload = event.to_json()] {
      if (auto app = weak.lock()) (void)app->emit_all(ext::kProgressEventName, payload);
    });
  };
}

TaskBody sync_profile_extensions(const cloud_client::Settings& cloud) {
  return [settings = ext::TransferSettings::from_environment(cloud)](CallContext ctx) -> boost::asio::awaitable<Outcome> {
    auto params = ext::SyncExtensionsParams::from_json(*ctx.args.value("params"));
    if (!params) co_return Outcome::reject({FailureCode::invalid_argument, params.error().message});
    // Unlike the archive commands, sync passes the run time on unchanged, so its blocking work is
    // not redirected to the long-wait pool here.
    ext::InstallEnv env{ctx.app.app_data_dir(), extension_progress_sender(ctx.app), settings};
    auto results = co_await ext::sync_profile_extensions_in_environment(ctx.rt, std::move(env), std::move(*params),
                                                                        std::nullopt);
    if (!results) co_return Outcome::reject({FailureCode::failed, results.error().message});
    // Starts as an array so that an empty result list answers [] and not null. The results keep
    // the order in which the library returned them.
    json::Json out = json::Json::array();
    for (const auto& r : *results) out.push_back(r.to_json());
    co_return Outcome::resolve(std::move(out));
  };
}

TaskBody archive_profile_extensions_cas(const cloud_client::Settings& cloud) {
  return archive_command("ArchiveCasParams", cloud,
                         [](runtime::RunTime rt, ext::TransferEnv env, ext::ArchiveParams p) -> boost::asio::awaitable<Outcome> {
                           co_return from(co_await ext::archive_profile_extensions_cas(rt, std::move(env), std::move(p)));
                         });
}

TaskBody restore_profile_extensions_cas(const cloud_client::Settings& cloud) {
  return archive_command("RestoreCasParams", cloud,
                         [](runtime::RunTime rt, ext::TransferEnv env, ext::ArchiveParams p) -> boost::asio::awaitable<Outcome> {
                           auto n = co_await ext::restore_profile_extensions_cas(rt, std::move(env), std::move(p));
                           // The restored value is not a Result of JSON, so from does not fit; it
                           // is converted by resolve, and an error gets the same failed code.
                           co_return n ? Outcome::resolve(*n) : Outcome::reject({FailureCode::failed, n.error().message});
                         });
}

TaskBody archive_profile_extensions_monolithic(const cloud_client::Settings& cloud) {
  return archive_command("ArchiveMonolithicParams", cloud,
                         [](runtime::RunTime rt, ext::TransferEnv env, ext::ArchiveParams p) -> boost::asio::awaitable<Outcome> {
                           co_return from(
                               co_await ext::archive_profile_extensions_monolithic(rt, std::move(env), std::move(p)));
                         });
}

TaskBody restore_profile_extensions_monolithic(const cloud_client::Settings& cloud) {
  return archive_command("RestoreMonolithicParams", cloud,
                         [](runtime::RunTime rt, ext::TransferEnv env, ext::ArchiveParams p) -> boost::asio::awaitable<Outcome> {
                           auto ok = co_await ext::restore_profile_extensions_monolithic(rt, std::move(env), std::move(p));
                           // Same mapping as in the other restore command: the bare value on
                           // success, failed with the library's message otherwise.
                           co_return ok ? Outcome::resolve(*ok) : Outcome::reject({FailureCode::failed, ok.error().message});
                         });
}

}  // namespace vorlix::desktop
