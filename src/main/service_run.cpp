/*
 * Runs the whole service as one coroutine on the main executor. It optionally opens the
 * persistence store and restores the persisted tags, then starts the client and server storage
 * dispatchers and logs the configuration and exposure warnings. Next it starts the optional MCP
 * server and binds the HTTP API. The dispatcher handles move into one shared AppState, which both
 * the MCP server and the REST routes receive; their join handles are taken out first so shutdown
 * can still await them. A separate task waits for the shutdown signal and shuts the HTTP server
 * down, which ends serve(), and teardown then runs in a fixed order: MCP, the shared state, each
 * dispatcher, the blocking pool, the store.
 */
#include "main/service_run.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>

#include "auth/rest_auth.hpp"
#include "handlers/batch.hpp"
#include "handlers/replies.hpp"
#include "handlers/rest.hpp"
#include "http/layers.hpp"
#include "http/server.hpp"
#include "logging/log.hpp"
#include "logging/request_id.hpp"
#include "main/shutdown_signal.hpp"
#include "mcp_server/mcp_server.hpp"
#include "persistence/store.hpp"
#include "service/app_state.hpp"
#include "storage/dispatcher.hpp"
#include "storage/restore.hpp"
#include "storage/tag_buffer.hpp"
#include "ui/routes.hpp"
#include "util/time.hpp"

namespace larkspur::main {

namespace {

constexpr std::string_view kTarget = "larkspur";

// Threads that read tags' files back and open their logs, with persistence on.
constexpr int kBlockingThreads = 2;

namespace asio = boost::asio;

// The throwing make_address overload is used, so an ip string that is not a valid address throws
// instead of returning an error.
asio::ip::tcp::endpoint endpoint_of(const cli::SocketAddress& a) {
  return {asio::ip::make_address(a.ip), a.port};
}

// Both dispatchers get the same channel sizes from c, the same store and the same blocking
// executor. Only the tag count, ring length and idle timeout differ between the two calls.
storage::DispatcherOptions dispatcher_options(std::uint64_t count, std::uint64_t buffer_length,
                                              std::uint64_t idle_timeout_secs,
                                              const cli::ResolvedConfig& c,
                                              std::shared_ptr<persistence::Store> store,
                                              asio::any_io_executor blocking) {
  storage::DispatcherOptions o;
  o.store = std::move(store);
  o.blocking_executor = std::move(blocking);
  o.max_tags = count;
  o.buffer_length = buffer_length;
  o.idle_timeout = std::chrono::seconds(idle_timeout_secs);
  o.request_channel_size = c.handler_channel_size;
  o.actor_channel_size = c.actor_channel_size;
  return o;
}

// "2.6 GiB", "512.0 MiB", "80 B": a byte count for the reader of a log line.
std::string byte_text(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Below 1024 the count is exact and has no decimal, so 80 prints "80 B".
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Divides by 1024 until the value is under 1024 or the last unit is reached. For example,
  // 2791728742 bytes passes through KiB and MiB and stops at 2.6 GiB. Nothing goes past EiB.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  // Above bytes one decimal is always printed, so 524288 bytes prints "512.0 KiB".
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// The machine's memory, MemTotal of /proc/meminfo; nullopt when it cannot be read.
std::optional<std::uint64_t> machine_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Each line is read as name, number and unit, as in "MemTotal: 16315740 kB", and the kB figure
  // is multiplied by 1024. A file that cannot be opened ends the loop at once and yields nullopt.
  while (in >> key >> kib >> unit) {
    if (key == "MemTotal:") return kib * 1024;
  }
  return std::nullopt;
}

// The INFO line with the memory every ring takes once full, and the WARN lines of a
// configuration that leaves the service open to the network or keeps a template secret.
void log_exposure_and_ceiling(const cli::ResolvedConfig& config) {
  const std::uint64_t client_bytes = storage::ring_memory_ceiling<models::ClientStats>(
      config.client_count, config.client_buffer_length);
  const std::uint64_t server_bytes = storage::ring_memory_ceiling<models::ServerStats>(
      config.server_count, config.server_buffer_length);
  // Saturating sum: when the addition would overflow 64 bits, the total is pinned at UINT64_MAX
  // instead of wrapping to a small number.
  const std::uint64_t total =
      client_bytes > UINT64_MAX - server_bytes ? UINT64_MAX : client_bytes + server_bytes;
  LK_INFO(kTarget, "Storage memory ceiling: " + byte_text(total) + " with every ring full",
          {"max_bytes", total}, {"client_max_bytes", client_bytes},
          {"server_max_bytes", server_bytes},
          {"client_record_bytes", sizeof(storage::Record<models::ClientStats>)},
          {"server_record_bytes", sizeof(storage::Record<models::ServerStats>)});
  // Warns only when MemTotal could be read and the ceiling exceeds it; an unreadable meminfo skips
  // the comparison without a word.
  if (const auto machine = machine_memory_bytes(); machine && total > *machine) {
    LK_WARN(kTarget,
            "Storage memory ceiling exceeds the machine's memory: " + byte_text(total) +
                " with every ring full of records that do not compress, " + byte_text(*machine) +
                " of memory (agent data usually compresses about eightfold; lower storage count "
                "or buffer_length unless it does)",
            {"max_bytes", total}, {"machine_bytes", *machine});
  }

  // These checks only log. An exposed listener or a placeholder secret never stops the run.
  if (cli::http_api_exposed(config)) {
    LK_WARN(kTarget,
            "HTTP API open to the network: no secrets configured and listening on " +
                config.http_addr_text() +
                " (set auth.pinewren_secret and auth.mossgate_secret, or listen on 127.0.0.1)");
  }
  if (cli::mcp_exposed(config)) {
    LK_WARN(kTarget, "MCP server open to the network: no mcp_secret configured and listening on " +
                         config.mcp_addr->to_string() +
                         " (set auth.mcp_secret, or listen on 127.0.0.1)");
  }
  // One warning is logged per placeholder key, with that key also as a field.
  for (std::string_view key : cli::placeholder_secrets(config)) {
    LK_WARN(kTarget,
            "Secret " + std::string(key) +
                " is a placeholder of the configuration template: anyone can guess it, "
                "set a secret of your own",
            {"key", key});
  }
}

}  // namespace

// Every co_return path cancels the hangup task first, whether it ends in success or error. Fatal
// errors found here go to stderr rather than the log.
asio::awaitable<int> service_run(cli::ResolvedConfig config, std::uint64_t request_id_seed) {
  auto ex = co_await asio::this_coro::executor;

  // SIGHUP is logged and absorbed for the whole run, shutdown included.
  auto hangup = std::make_shared<HangupSignal>(ex);
  // The hangup task is spawned before anything else, so a SIGHUP during restore or startup is
  // absorbed too. The lambda's copy of the pointer keeps hangup alive for the task.
  asio::co_spawn(
      ex, [hangup]() -> asio::awaitable<void> { co_await hangup->run(); },
      logging::LogTaskFailure{kTarget, "hangup signal"});

  // 1. Persistence: the directory locked, then every persisted tag restored.
  // A configuration error found on disk: told on stderr, and the run ends with status 1.
  auto refuse = [&hangup](const std::string& error) {
    // stderr is flushed before status 1 is returned, so the message is written out before main
    // exits.
    std::fprintf(stderr, "Configuration error: %s\n", error.c_str());
    std::fflush(stderr);
    hangup->cancel();
    return 1;
  };
  std::shared_ptr<persistence::Store> store;
  std::vector<storage::RestoredTag<models::ClientStats>> client_restored;
  std::vector<storage::RestoredTag<models::ServerStats>> server_restored;
  if (config.persistence_dir) {
    auto opened = persistence::Store::open(persistence::StoreOptions{
        *config.persistence_dir, std::chrono::milliseconds(config.persistence_flush_interval_ms)});
    if (!opened) co_return refuse(opened.error());
    store = std::move(opened.value());
    const auto began = std::chrono::steady_clock::now();
    auto clients = storage::restore_tags<models::ClientStats>(*store, config.client_count,
                                                              config.client_buffer_length);
    // Server tags are restored only when the client restore succeeded. Otherwise the client error
    // is carried into servers, so the one check below reports either failure.
    auto servers = clients ? storage::restore_tags<models::ServerStats>(*store, config.server_count,
                                                                        config.server_buffer_length)
                           : util::Err{clients.error()};
    if (!servers) co_return refuse(servers.error());
    client_restored = std::move(clients.value());
    server_restored = std::move(servers.value());
    // Counts records of both kinds. For example, three client tags of 100 records and one server
    // tag of 50 give 350.
    std::uint64_t records = 0;
    for (const auto& t : client_restored) records += t.buffer.count();
    for (const auto& t : server_restored) records += t.buffer.count();
    LK_INFO(kTarget, "Persisted records restored", {"dir", *config.persistence_dir},
            {"client_tags", client_restored.size()}, {"server_tags", server_restored.size()},
            {"records", records},
            {"elapsed", util::duration_text(std::chrono::steady_clock::now() - began)},
            {"flush_interval_ms", config.persistence_flush_interval_ms});
    // The store is started only after both restores succeeded; a refused run returns before this
    // point.
    store->start();
  } else {
    LK_DEBUG(kTarget, "Persistence disabled: records are kept in memory only");
  }

  // 2. Storage engine: client dispatcher, then server dispatcher. With persistence, the files of
  // a tag that gets an actor are read (or its log opened) on a small pool of threads of its own,
  // so no worker thread waits for the disk. Both dispatchers wait for their jobs before they end.
  std::optional<asio::thread_pool> blocking;
  // The pool exists only with a store. Without one, both dispatchers receive a
  // default-constructed, empty executor.
  if (store) blocking.emplace(kBlockingThreads);
  auto blocking_executor =
      blocking ? asio::any_io_executor(blocking->get_executor()) : asio::any_io_executor();
  auto client = storage::start_dispatcher<models::ClientStats>(
      ex,
      dispatcher_options(config.client_count, config.client_buffer_length,
                         config.client_idle_timeout, config, store, blocking_executor),
      std::move(client_restored));
  auto server = storage::start_dispatcher<models::ServerStats>(
      ex,
      dispatcher_options(config.server_count, config.server_buffer_length,
                         config.server_idle_timeout, config, store, blocking_executor),
      std::move(server_restored));
  // The joins are taken before the handles move into AppState, so shutdown can await each
  // dispatcher after the state is released. A null join is skipped there.
  auto client_join = client.take_join();
  auto server_join = server.take_join();

  LK_INFO(kTarget, "Storage configuration loaded", {"client_count", config.client_count},
          {"server_count", config.server_count},
          {"client_buffer_length", config.client_buffer_length},
          {"server_buffer_length", config.server_buffer_length},
          {"client_idle_timeout", config.client_idle_timeout},
          {"server_idle_timeout", config.server_idle_timeout});
  LK_INFO(kTarget, "Backpressure configuration loaded",
          {"handler_channel_size", config.handler_channel_size},
          {"actor_channel_size", config.actor_channel_size},
          {"retry_after_secs", config.retry_after_secs});
  log_exposure_and_ceiling(config);
  // Logged at INFO, naming which secrets are set, when either one is set. With neither, only the
  // DEBUG permit-all line appears.
  if (config.pinewren_secret || config.mossgate_secret) {
    LK_INFO(kTarget, "Auth configuration loaded",
            {"pinewren_auth", config.pinewren_secret.has_value()},
            {"mossgate_auth", config.mossgate_secret.has_value()});
  } else {
    LK_DEBUG(kTarget, "Auth: permit-all mode (no secrets configured)");
  }

  // A body refused for the body budget asks the client to come back as an overload answer does.
  http::BodyBudget::process()->set_retry_after(
      static_cast<unsigned>(std::min<std::uint64_t>(config.retry_after_secs, UINT32_MAX)));

  auto state = std::make_shared<service::AppState>();
  state->client = std::move(client);
  state->server = std::move(server);
  state->retry_after_secs = config.retry_after_secs;
  state->mcp_secret = config.mcp_secret;
  // state is reset so that app is the only reference this function keeps. app.reset() at shutdown
  // then gives up this function's hold on both dispatcher handles.
  service::SharedAppState app = state;
  state.reset();

  // MCP start: bound before the HTTP API.
  std::optional<mcp_server::McpServerHandle> mcp;
  // A failed MCP start is only a warning and the run goes on. A failed HTTP bind, by contrast,
  // ends the run with status 1.
  if (!config.mcp_enabled) {
    LK_DEBUG(kTarget, "MCP server disabled (set mcp.enabled=true in config to enable)");
  } else {
    const std::string mcp_addr = config.mcp_addr->to_string();
    LK_INFO(kTarget, "MCP server configuration loaded", {"mcp_addr", mcp_addr});
    auto started = mcp_server::start_mcp_server(
        ex, app, config.allow_collect, endpoint_of(*config.mcp_addr), config.mcp_connections);
    if (!started) {
      LK_WARN(kTarget, "Failed to start MCP server \xE2\x80\x94 continuing without MCP",
              {"error", started.error()});
    } else {
      mcp.emplace(std::move(started.value()));
      LK_INFO(kTarget, "MCP SSE server started successfully", {"mcp_addr", mcp_addr});
    }
  }

  // The HTTP API router, layers from innermost to outermost.
  auto router = std::make_shared<http::Router>();
  handlers::add_rest_routes(*router, app);
  ui::add_ui_routes(*router);
  router->count_requests("api");
  router->body_limit(handlers::kApiBodyLimit);
  router->layer(http::trace_layer(*router));
  auto access = std::make_shared<auth::AccessSettings>(
      auth::AccessSettings{config.pinewren_secret, config.mossgate_secret, config.mcp_secret});
  router->layer(auth::rest_auth_middleware(access));
  // One counter serves every request and starts at the seed main took. IDs run seed, seed+1 and so
  // on, each written as ten hex digits.
  router->layer(http::request_id_layer(std::make_shared<logging::RequestCounter>(request_id_seed)));
  http::ServerOptions options;
  options.max_body_read = handlers::kBatchBodyLimit;  // the largest route limit
  // Both listeners share the process-wide body budget (ServerOptions' default).
  options.body_budget = http::BodyBudget::process();
  options.max_connections = config.api_connections;
  options.listener = "api";
  // A zero timeout leaves request_timeout at its ServerOptions default rather than setting a
  // zero-length timeout.
  if (config.request_timeout_secs > 0) {
    const auto timeout = std::chrono::seconds(config.request_timeout_secs);
    options.request_timeout = timeout;
    LK_DEBUG(kTarget, "Request timeout enabled",
             {"request_timeout_secs", config.request_timeout_secs});
  } else {
    LK_DEBUG(kTarget, "Request timeout disabled (set to 0)");
  }

  const std::string addr = config.http_addr_text();
  LK_INFO(kTarget, "Starting server on " + addr);
  auto bound = http::Server::bind(ex, endpoint_of(config.http_addr), router, options);
  // A bind failure is fatal: it is reported on stderr, hangup is cancelled, and the run returns
  // status 1.
  if (!bound) {
    std::fprintf(stderr, "Failed to bind to %s: %s\n", addr.c_str(), bound.error().c_str());
    std::fflush(stderr);
    hangup->cancel();
    co_return 1;
  }
  std::shared_ptr<http::Server> http_server = std::move(bound.value());
  // After the router has been handed to bind, this function drops its own reference to it.
  router.reset();

  // Graceful shutdown bound to the signal.
  auto signal = std::make_shared<ShutdownSignal>(ex);
  // The task holds its own copies of signal and http_server. On the signal it calls shutdown,
  // which is what lets serve() below complete.
  asio::co_spawn(
      ex,
      [signal, http_server]() -> asio::awaitable<void> {
        co_await signal->wait();
        http_server->shutdown();
      },
      logging::LogTaskFailure{kTarget, "shutdown signal"});
  co_await http_server->serve();
  http_server.reset();
  // Cancels the signal wait in case the shutdown task is still waiting, so that task can finish.
  signal->cancel();

  // MCP is stopped only after the HTTP API has drained.
  if (mcp) {
    mcp->stop();
    mcp.reset();
    LK_INFO(kTarget, "MCP server aborted");
  }
  LK_INFO(kTarget, "HTTP server drained, shutting down dispatchers...");
  // Releasing app is the step the line above logs as shutting down the dispatchers. The joins
  // below then wait for each dispatcher in turn, client first, then server.
  app.reset();
  LK_INFO(kTarget, "Waiting for client dispatcher to exit...");
  if (client_join) co_await client_join->receive();
  LK_INFO(kTarget, "Waiting for server dispatcher to exit...");
  if (server_join) co_await server_join->receive();
  // Both dispatchers have ended, and with them every actor and every job they gave the pool.
  if (blocking) blocking->join();
  if (store) {
    // Every insert was answered, so every record is in its log: the last flush writes them all.
    store->stop();
    store.reset();
  }
  LK_INFO(kTarget, "Shutdown complete");
  // hangup is cancelled last, after the store's final stop, so SIGHUP stays absorbed through all
  // of shutdown.
  hangup->cancel();
  co_return 0;
}

}  // namespace larkspur::main
