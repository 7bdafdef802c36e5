/*
 * Collects every setting key read in this process in one mutex-guarded set, then checks KEY=VALUE
 * entries against it. An entry counts as unknown when its name starts with CORVANLINK_ and is
 * neither in that set nor in the caller's also_known list; it is reported with the known name at
 * the smallest Levenshtein distance. The set is filled only by NoteRead, so the settings must be
 * read (for example by loading the configuration) before UnknownSettings runs, or every prefixed
 * variable is reported. Results keep the order of env.
 */
#include "server/internal/config/unknown_settings.h"

#include <algorithm>
#include <set>

#include "platform/sync.h"

extern char** environ;

namespace corvanlink::config {
namespace {

constexpr std::string_view kPrefix = "CORVANLINK_";

struct ReadNames {
  Mutex mu;
  std::set<std::string, std::less<>> names GUARDED_BY(mu);
};

ReadNames& readNames() {
  static ReadNames* names = new ReadNames();  // never destroyed: read from any thread until exit
  return *names;
}

// Levenshtein distance: the fewest single-letter insertions, deletions and substitutions.
size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the usual table: after step i, row[j] is the distance between a's first i letters
  // and b's first j. diagonal carries the previous row's row[j-1]. A swap of two neighbours costs
  // 2, so "PATH" against "PAHT" gives 2.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

void NoteRead(std::string_view key) {
  ReadNames& r = readNames();
  MutexLock lock(r.mu);
  // The set is keyed with std::less<>, so a string_view is looked up without building a string; a
  // key read twice is stored once.
  if (r.names.find(key) == r.names.end()) {
    r.names.emplace(key);
  }
}

std::vector<UnknownSetting> UnknownSettings(std::span<const std::string> env,
                                            std::span<const std::string_view> also_known) {
  // Copied out under the lock so the distance loops below run without holding it.
  std::vector<std::string> known(also_known.begin(), also_known.end());
  {
    ReadNames& r = readNames();
    MutexLock lock(r.mu);
    known.insert(known.end(), r.names.begin(), r.names.end());
  }
  std::vector<UnknownSetting> unknown;
  for (const std::string& entry : env) {
    // With no '=' find gives npos and substr keeps the whole entry, so a bare "CORVANLINK_X"
    // counts as a set name.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // The prefix is matched case by case, so a lower-case "corvanlink_" name is never reported.
    if (!name.starts_with(kPrefix) || std::find(known.begin(), known.end(), name) != known.end()) {
      continue;
    }
    UnknownSetting u{std::string(name), ""};
    // best starts at npos, so the first known name always sets Closest, and a later name replaces
    // it only when strictly nearer. Ties therefore keep the also_known entry, then the earliest
    // read name in sorted order. With nothing known, Closest stays empty.
    size_t best = std::string_view::npos;
    for (const std::string& k : known) {
      if (size_t d = editDistance(name, k); d < best) {
        best = d;
        u.Closest = k;
      }
    }
    unknown.push_back(std::move(u));
  }
  return unknown;
}

std::vector<UnknownSetting> UnknownSettingsInEnvironment(
    std::span<const std::string_view> also_known) {
  std::vector<std::string> env;
  // Also stops at once when environ itself is null.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  return UnknownSettings(env, also_known);
}

}  // namespace corvanlink::config
