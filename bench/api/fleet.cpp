// Fleet mode: starts corvanlink-server on loopback (SQLite store, default configuration except
// the per-source limits, since the whole fleet comes from one address), joins N devices in
// networks of 250, opens their sessions and reports their endpoints, then keeps every device in a
// device agent's steady state for the run: a peers poll every 15 s with jitter and If-None-Match,
// the same endpoints reported every third of the endpoint TTL, the session renewed before it
// ends. Devices share the generator's HTTP/2 connections; each connection serves its devices'
// requests in the order they fall due.

#include "bench/api/fleet.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <thread>

#include "bench/api/load_common.h"
#include "platform/flags.h"
#include "tests/apiclient/apiclient.h"

namespace corvanlink::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

struct FleetDevice {
  crypto::Ed25519PrivateKey key;
  std::string token;
  std::string tag;  // the last peers tag, sent back as If-None-Match
  std::string endpoints;
  size_t network = 0;
  Clock::time_point session_opened;
};

enum class Action { poll, report, renew, move, join };

struct Due {
  Clock::time_point at;
  size_t device;
  Action action;
  bool operator>(const Due& o) const { return at > o.at; }
};

struct Tally {
  std::vector<double> latencies_ms;
  int64_t polls = 0;
  int64_t polls_unchanged = 0;  // answered 304
  int64_t errors = 0;
  int64_t refusals = 0;
  std::map<int, int64_t> statuses;
  std::string first_error;
  double max_lag_s = 0;  // how late the generator started a request: it must keep up

  void Add(const Result<apiclient::Response>& res, double ms) {
    latencies_ms.push_back(ms);
    if (!res.ok()) {
      if (errors++ == 0) {
        first_error = res.error().message();
      }
      return;
    }
    const int s = res->status;
    ++statuses[s];
    if (s == 404 || s == 429 || s >= 500) {
      ++refusals;
    } else if (!(s >= 200 && s < 300) && s != 304) {
      if (errors++ == 0) {
        first_error = "status " + std::to_string(s) + ": " + res->body.substr(0, 200);
      }
    }
  }

  void Merge(const Tally& o) {
    latencies_ms.insert(latencies_ms.end(), o.latencies_ms.begin(), o.latencies_ms.end());
    polls += o.polls;
    polls_unchanged += o.polls_unchanged;
    errors += o.errors;
    refusals += o.refusals;
    for (auto [c, n] : o.statuses) {
      statuses[c] += n;
    }
    if (first_error.empty()) {
      first_error = o.first_error;
    }
    max_lag_s = std::max(max_lag_s, o.max_lag_s);
  }
};

// Membership changes on their way to the peers: for each, the members whose polls have not yet
// answered with it.
class ChangeTracker {
 public:
  ChangeTracker(size_t networks, size_t network_size, size_t devices)
      : per_network_(networks), network_size_(network_size), devices_(devices) {}

  // A member of the network (or a device new to it: kNewcomer) reported marker (its new
  // address) at `at`.
  static constexpr size_t kNewcomer = SIZE_MAX;
  void Started(size_t network, size_t mover, std::string marker, Clock::time_point at) {
    const size_t first = network * network_size_;
    const size_t count = std::min(devices_, first + network_size_) - first;
    Change c{.marker = std::move(marker),
             .at = at,
             .waiting = std::vector<bool>(count, true),
             .left = count};
    if (mover != kNewcomer) {
      c.waiting[mover - first] = false;
      --c.left;
    }
    PerNetwork& n = per_network_[network];
    std::lock_guard lock(n.mu);
    if (c.left == 0) {
      return;  // a network of one: no peer to tell
    }
    n.changes.push_back(std::move(c));
  }

  // A poll of device in the network answered 200 with body at `at`.
  void Answered(size_t network, size_t device, std::string_view body, Clock::time_point at) {
    PerNetwork& n = per_network_[network];
    std::lock_guard lock(n.mu);
    const size_t k = device - network * network_size_;
    for (auto it = n.changes.begin(); it != n.changes.end();) {
      if (it->waiting[k] && body.find(it->marker) != std::string_view::npos) {
        it->waiting[k] = false;
        if (--it->left == 0) {
          std::lock_guard done_lock(done_mu_);
          done_ms_.push_back(std::chrono::duration<double, std::milli>(at - it->at).count());
          it = n.changes.erase(it);
          continue;
        }
      }
      ++it;
    }
  }

  // Milliseconds from each change to its last peer, for the changes every peer has seen.
  std::vector<double> Done() {
    std::lock_guard lock(done_mu_);
    return done_ms_;
  }

  size_t Pending() {
    size_t pending = 0;
    for (PerNetwork& n : per_network_) {
      std::lock_guard lock(n.mu);
      pending += n.changes.size();
    }
    return pending;
  }

 private:
  struct Change {
    std::string marker;
    Clock::time_point at;
    std::vector<bool> waiting;  // by member index in the network
    size_t left = 0;
  };
  struct PerNetwork {
    std::mutex mu;
    std::list<Change> changes;
  };
  std::vector<PerNetwork> per_network_;
  const size_t network_size_;
  const size_t devices_;
  std::mutex done_mu_;
  std::vector<double> done_ms_;
};

struct FleetConfig {
  std::string base;
  std::vector<Network>* networks;
  std::vector<FleetDevice>* fleet;
  Seconds poll;
  Seconds report;
  Seconds renew;
  Clock::time_point end;
  // When each device reports a new address: (time, device), in time order.
  std::vector<std::pair<Clock::time_point, size_t>> moves;
  // When a new device joins the network of a member: (time, member), in time order.
  std::vector<std::pair<Clock::time_point, size_t>> joins;
  ChangeTracker* changes;
  std::atomic<int64_t>* changes_made;  // address changes and joins so far: numbers them
};

// Device i's address: unique in a fleet of up to 15 625 000 devices.
std::string address(size_t i, int port) {
  return "10." + std::to_string(i / 62500 % 250) + "." + std::to_string(i / 250 % 250) + "." +
         std::to_string(i % 250 + 1) + ":" + std::to_string(port);
}

std::string endpointsBody(const std::string& addr) {
  return "{\"endpoints\":[{\"addr\":\"" + addr + "\"}]}";
}

std::string peersBody(const FleetConfig& cfg, const FleetDevice& d) {
  return "{\"networkId\":\"" + (*cfg.networks)[d.network].id + "\"}";
}

// Sends one device's due action on conn and returns when it falls due next.
Clock::time_point act(const FleetConfig& cfg, apiclient::Connection& conn, const Due& due,
                      std::mt19937_64& rng, Tally& tally) {
  FleetDevice& fd = (*cfg.fleet)[due.device];
  apiclient::Device d(conn, fd.key);
  d.set_token(fd.token);
  const auto t0 = Clock::now();
  tally.max_lag_s = std::max(tally.max_lag_s, Seconds(t0 - due.at).count());
  Clock::time_point next;
  auto send = [&]() -> Result<apiclient::Response> {
    switch (due.action) {
      case Action::poll: {
        apiclient::HeaderList h;
        if (!fd.tag.empty()) {
          h.emplace_back("If-None-Match", fd.tag);
        }
        auto res = d.Call("POST", "/v1/networks/peers", peersBody(cfg, fd), h);
        if (res.ok() && res->status == 200) {
          fd.tag = res->Header("etag");
          cfg.changes->Answered(fd.network, due.device, res->body, Clock::now());
        }
        ++tally.polls;
        tally.polls_unchanged += res.ok() && res->status == 304 ? 1 : 0;
        // An agent's poll interval with 10 % jitter either way, so the fleet does not march in
        // step.
        std::uniform_real_distribution<double> jitter(0.9, 1.1);
        next = due.at + std::chrono::duration_cast<Clock::duration>(cfg.poll * jitter(rng));
        return res;
      }
      case Action::report:
        next = due.at + std::chrono::duration_cast<Clock::duration>(cfg.report);
        return d.Call("PUT", "/v1/endpoints", fd.endpoints);
      case Action::move: {
        // A new port on the same address: a change every peer's listing must show.
        const std::string addr = address(due.device, 6000 + (*cfg.changes_made)++ % 50000);
        fd.endpoints = endpointsBody(addr);
        next = cfg.end;  // once
        auto res = d.Call("PUT", "/v1/endpoints", fd.endpoints);
        if (res.ok() && res->status / 100 == 2) {
          cfg.changes->Started(fd.network, due.device, addr, t0);
        }
        return res;
      }
      case Action::join: {
        // A device new to the network joins, signs in and reports its address; it is not
        // polled afterwards.
        const int64_t k = (*cfg.changes_made)++;
        const std::string addr =
            "10.251." + std::to_string(k / 250 % 250) + "." + std::to_string(k % 250 + 1) + ":7000";
        next = cfg.end;  // once
        apiclient::Device joiner(conn);
        const Network& net = (*cfg.networks)[fd.network];
        auto res = joiner.Join(net.join, net.name, "joiner" + std::to_string(k));
        if (!res.ok() || res->status != 201) {
          return res;
        }
        tally.Add(res, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        const auto t1 = Clock::now();
        res = joiner.OpenSession();
        if (!res.ok() || res->status != 201) {
          return res;
        }
        tally.Add(res, std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        res = joiner.Call("PUT", "/v1/endpoints", endpointsBody(addr));
        if (res.ok() && res->status / 100 == 2) {
          cfg.changes->Started(fd.network, ChangeTracker::kNewcomer, addr, t0);
        }
        return res;
      }
      case Action::renew:
        break;
    }
    auto res = d.OpenSession();
    if (res.ok() && res->status == 201) {
      fd.token = d.token();
      fd.session_opened = t0;
    }
    next = due.at + std::chrono::duration_cast<Clock::duration>(cfg.renew);
    return res;
  };
  const Result<apiclient::Response> res = send();
  tally.Add(res, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return next;
}

// One connection's share of the fleet, devices [w, count) step workers, until cfg.end.
Tally steady(const FleetConfig& cfg, size_t w, size_t workers, Clock::time_point start) {
  Tally tally;
  apiclient::Connection conn(cfg.base, true);
  std::mt19937_64 rng(w + 1);
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue;
  auto spread = [&](Seconds period) {
    std::uniform_real_distribution<double> u(0, period.count());
    return std::chrono::duration_cast<Clock::duration>(Seconds(u(rng)));
  };
  for (size_t i = w; i < cfg.fleet->size(); i += workers) {
    queue.push({start + spread(cfg.poll), i, Action::poll});
    queue.push({start + spread(cfg.report), i, Action::report});
    queue.push(
        {(*cfg.fleet)[i].session_opened + std::chrono::duration_cast<Clock::duration>(cfg.renew), i,
         Action::renew});
  }
  for (auto [at, i] : cfg.moves) {
    if (i % workers == w) {
      queue.push({at, i, Action::move});
    }
  }
  for (auto [at, i] : cfg.joins) {
    if (i % workers == w) {
      queue.push({at, i, Action::join});
    }
  }
  while (!queue.empty() && queue.top().at < cfg.end) {
    Due due = queue.top();
    queue.pop();
    std::this_thread::sleep_until(due.at);
    const Clock::time_point next = act(cfg, conn, due, rng, tally);
    queue.push({next, due.device, due.action});
  }
  return tally;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) {
    return 0;
  }
  return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int runFleet(const std::vector<std::string>& args) {
  flags::FlagSet fs("corvanlink-api-load fleet");
  std::string* server_bin =
      fs.String("server", "build/release/bin/corvanlink-server", "server binary");
  int64_t* devices = fs.Int64("devices", 100000, "devices in the fleet");
  int64_t* network_size = fs.Int64("network-size", 250, "members per network");
  int64_t* connections = fs.Int64("connections", 64, "HTTP/2 connections the devices share");
  int64_t* seconds = fs.Int64("seconds", 300, "steady-state duration");
  int64_t* poll_seconds = fs.Int64("poll-seconds", 15, "peers poll interval (before jitter)");
  int64_t* endpoint_ttl = fs.Int64("endpoint-ttl", 300, "the networks' endpoint TTL, seconds");
  int64_t* session_ttl = fs.Int64("session-ttl", 900, "the server's session TTL, seconds");
  int64_t* moves_per_minute =
      fs.Int64("moves-per-minute", 6, "devices reporting a new address, over the whole fleet");
  int64_t* joins_per_minute = fs.Int64(
      "joins-per-minute", 2, "new devices joining, over the whole fleet (at most 4 a network)");
  std::string* server_stderr =
      fs.String("server-stderr", "", "file that receives the server's standard error at the end");
  if (auto st = fs.Parse(args); !st.ok()) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 2;
  }
  if (*devices <= 0 || *network_size <= 0 || *connections <= 0 || *seconds <= 0 ||
      *poll_seconds <= 0 || *endpoint_ttl < 3 || *session_ttl < 2 || *moves_per_minute < 0 ||
      *joins_per_minute < 0) {
    std::fprintf(stderr, "error: counts and durations must be positive\n");
    return 2;
  }
  char tmpl[] = "/tmp/corvanlink-fleet-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string store_path = dir + "/store.db";

  const int64_t network_count = (*devices + *network_size - 1) / *network_size;
  std::vector<Network> networks(static_cast<size_t>(network_count));
  std::fprintf(stderr, "creating %lld networks...\n", static_cast<long long>(network_count));
  if (Status st = createNetworks("sqlite", store_path, networks, *endpoint_ttl); !st.ok()) {
    std::fprintf(stderr, "create networks: %s\n", st.error().message().c_str());
    return 1;
  }

  // Default configuration, except the per-source limits: the whole fleet comes from one loopback
  // address, where a real one comes from as many addresses as it has sites.
  std::vector<std::string> env = {
      "CORVANLINK_STORE_BACKEND=sqlite", "CORVANLINK_STORE_PATH=" + store_path,
      "CORVANLINK_API_INGRESS_RATE_LIMIT_MAX=1000000", "CORVANLINK_API_AUTH_RATE_LIMIT_MAX=1000000",
      "CORVANLINK_SESSION_TTL=" + std::to_string(*session_ttl) + "s"};
  std::string base;
  auto server = startServer(*server_bin, env, base);
  if (!server) {
    return 1;
  }

  // Set-up: each device joins, opens its session, reports its endpoint and polls once for its
  // first tag, as an agent does when it starts.
  std::fprintf(stderr, "joining %lld devices...\n", static_cast<long long>(*devices));
  std::vector<FleetDevice> fleet;
  fleet.reserve(static_cast<size_t>(*devices));
  for (int64_t i = 0; i < *devices; ++i) {
    fleet.push_back(FleetDevice{.key = apiclient::Device::NewKey(),
                                .token = {},
                                .tag = {},
                                .endpoints = {},
                                .network = 0,
                                .session_opened = {}});
  }
  ChangeTracker changes(networks.size(), static_cast<size_t>(*network_size), fleet.size());
  std::atomic<int64_t> changes_made{0};
  FleetConfig cfg{.base = base,
                  .networks = &networks,
                  .fleet = &fleet,
                  .poll = Seconds(static_cast<double>(*poll_seconds)),
                  .report = Seconds(static_cast<double>(*endpoint_ttl) / 3),
                  // Renewed with a fifth of its lifetime left, as an agent does.
                  .renew = Seconds(static_cast<double>(*session_ttl) * 0.8),
                  .end = {},
                  .moves = {},
                  .joins = {},
                  .changes = &changes,
                  .changes_made = &changes_made};
  const auto setup_start = Clock::now();
  std::atomic<int64_t> setup_failures{0};
  runWorkers(*connections, fleet.size(), base, true, [&](apiclient::Connection& conn, size_t i) {
    FleetDevice& fd = fleet[i];
    fd.network = i / static_cast<size_t>(*network_size);
    fd.endpoints = endpointsBody(address(i, 5000));
    apiclient::Device d(conn, fd.key);
    const Network& net = networks[fd.network];
    auto joined = d.Join(net.join, net.name, "device" + std::to_string(i));
    fd.session_opened = Clock::now();
    auto session = d.OpenSession();
    if (!joined.ok() || joined->status != 201 || !session.ok() || session->status != 201) {
      if (setup_failures++ == 0) {
        std::fprintf(stderr, "join or session failed for device %zu: %s\n", i,
                     !joined.ok()    ? joined.error().message().c_str()
                     : !session.ok() ? session.error().message().c_str()
                                     : (std::to_string(joined->status) + " " +
                                        std::to_string(session->status) + " " + session->body)
                                           .c_str());
      }
      return;
    }
    fd.token = d.token();
    auto reported = d.Call("PUT", "/v1/endpoints", fd.endpoints);
    auto polled = d.Call("POST", "/v1/networks/peers", peersBody(cfg, fd));
    if (!reported.ok() || reported->status >= 300 || !polled.ok() || polled->status != 200) {
      ++setup_failures;
      return;
    }
    fd.tag = polled->Header("etag");
  });
  if (setup_failures > 0) {
    std::fprintf(stderr, "%lld devices failed to set up\n",
                 static_cast<long long>(setup_failures.load()));
    return 1;
  }
  const double setup_seconds = Seconds(Clock::now() - setup_start).count();
  std::printf("fleet_setup devices=%lld networks=%lld connections=%lld setup_seconds=%.1f\n",
              static_cast<long long>(*devices), static_cast<long long>(network_count),
              static_cast<long long>(*connections), setup_seconds);
  std::fflush(stdout);

  // Steady state.
  std::fprintf(stderr, "steady state for %llds...\n", static_cast<long long>(*seconds));
  const auto start = Clock::now();
  cfg.end = start + std::chrono::seconds(*seconds);
  {
    // Devices reporting a new address and devices joining, each at a steady rate over the run,
    // each in the network of a random member. A network takes up to 255 members: at most 4
    // newcomers each.
    std::mt19937_64 rng(0);
    std::uniform_int_distribution<size_t> pick(0, fleet.size() - 1);
    auto schedule = [&](int64_t per_minute, std::vector<std::pair<Clock::time_point, size_t>>& out,
                        const std::function<bool(size_t)>& accept) {
      if (per_minute <= 0) {
        return;
      }
      const double every = 60.0 / static_cast<double>(per_minute);
      for (double t = every / 2; t < static_cast<double>(*seconds); t += every) {
        const size_t i = pick(rng);
        if (accept(i)) {
          out.emplace_back(start + std::chrono::duration_cast<Clock::duration>(Seconds(t)), i);
        }
      }
    };
    std::vector<int> newcomers(networks.size());
    schedule(*moves_per_minute, cfg.moves, [](size_t) { return true; });
    schedule(*joins_per_minute, cfg.joins,
             [&](size_t i) { return ++newcomers[fleet[i].network] <= 4; });
  }
  const double cpu_before = cpuSeconds(server->pid());
  std::vector<Tally> tallies(static_cast<size_t>(*connections));
  {
    std::vector<std::thread> threads;
    for (size_t w = 0; w < tallies.size(); ++w) {
      threads.emplace_back([&, w] { tallies[w] = steady(cfg, w, tallies.size(), start); });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  const double elapsed = Seconds(Clock::now() - start).count();
  const double server_cpu = cpuSeconds(server->pid()) - cpu_before;
  const double rss_mib = static_cast<double>(e2e::ResidentKiB(server->pid())) / 1024;
  Tally total;
  for (const Tally& t : tallies) {
    total.Merge(t);
  }
  std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
  std::vector<double> change_ms = changes.Done();
  std::sort(change_ms.begin(), change_ms.end());

  const std::optional<int> exit_status = stopServer(*server, dir, *server_stderr);

  std::printf(
      "fleet_detail requests=%zu polls=%lld polls_304_share=%.3f max_lag_s=%.2f "
      "server_exit=%d\n",
      total.latencies_ms.size(), static_cast<long long>(total.polls),
      total.polls > 0
          ? static_cast<double>(total.polls_unchanged) / static_cast<double>(total.polls)
          : 0.0,
      total.max_lag_s, exit_status.value_or(-1000));
  for (auto [c, n] : total.statuses) {
    std::printf("  status %d: %lld\n", c, static_cast<long long>(n));
  }
  std::printf("  changes=%lld seen_by_every_peer=%zu change_to_peer_p50_ms=%.0f\n",
              static_cast<long long>(changes_made.load()), change_ms.size(),
              percentile(change_ms, 0.5));
  if (!total.first_error.empty()) {
    std::printf("  first error: %s\n", total.first_error.c_str());
  }
  // Not measured yet: the store's commits.
  std::printf(
      "fleet devices=%lld polls_per_second=%.2f errors=%lld refusals=%lld p50_ms=%.2f "
      "p99_ms=%.2f server_cpu_cores=%.3f server_rss_mib=%.1f commits_per_second=0 "
      "change_to_peer_p99_ms=%.0f\n",
      static_cast<long long>(*devices), static_cast<double>(total.polls) / elapsed,
      static_cast<long long>(total.errors), static_cast<long long>(total.refusals),
      percentile(total.latencies_ms, 0.5), percentile(total.latencies_ms, 0.99),
      server_cpu / elapsed, rss_mib, percentile(change_ms, 0.99));
  return 0;
}

}  // namespace corvanlink::bench
