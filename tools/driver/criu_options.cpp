#include "criu_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace driver {

namespace {

// What an option of criu's takes after it: nothing (a flag, which --no-NAME negates), a
// value (--NAME=VALUE), or a value it may go without.
enum class Takes { Nothing, Value, MaybeValue };
// Where criu acts on it.
enum class Goes { Dumps, Restores, Both };

struct Known {
  std::string_view name;
  Takes takes;
  Goes goes;
  char alias = 0;  // its short form, for a flag
};

// The options of criu 4's dumps and restores that the adapter leaves to the run, and where
// each goes: what a dump saves, and what a restore does with it.
constexpr std::array known = {
    Known{"action-script", Takes::Value, Goes::Both},
    Known{"auto-dedup", Takes::Nothing, Goes::Both},
    Known{"cgroup-dump-controller", Takes::Value, Goes::Dumps},
    Known{"cgroup-props", Takes::Value, Goes::Dumps},
    Known{"cgroup-props-file", Takes::Value, Goes::Dumps},
    Known{"cgroup-root", Takes::Value, Goes::Both},
    Known{"cgroup-yard", Takes::Value, Goes::Both},
    Known{"cpu-cap", Takes::MaybeValue, Goes::Both},
    Known{"enable-fs", Takes::Value, Goes::Both},
    Known{"evasive-devices", Takes::Nothing, Goes::Dumps},
    Known{"file-locks", Takes::Nothing, Goes::Both, 'l'},
    Known{"file-validation", Takes::Value, Goes::Both},
    Known{"force-irmap", Takes::Nothing, Goes::Dumps},
    Known{"freeze-cgroup", Takes::Value, Goes::Dumps},
    Known{"ghost-fiemap", Takes::Nothing, Goes::Dumps},
    Known{"ghost-limit", Takes::Value, Goes::Dumps},
    Known{"irmap-scan-path", Takes::Value, Goes::Dumps},
    Known{"libdir", Takes::Value, Goes::Both},
    Known{"link-remap", Takes::Nothing, Goes::Dumps},
    Known{"log-pid", Takes::Nothing, Goes::Both},
    Known{"lsm-mount-context", Takes::Value, Goes::Restores},
    Known{"lsm-profile", Takes::Value, Goes::Restores},
    Known{"manage-cgroups", Takes::MaybeValue, Goes::Both},
    Known{"mntns-compat-mode", Takes::Nothing, Goes::Both},
    Known{"network-lock", Takes::Value, Goes::Both},
    Known{"no-default-config", Takes::Nothing, Goes::Both},
    Known{"pre-dump-mode", Takes::Value, Goes::Dumps},
    Known{"shell-job", Takes::Nothing, Goes::Both, 'j'},
    Known{"skip-file-rwx-check", Takes::Nothing, Goes::Restores},
    Known{"skip-in-flight", Takes::Nothing, Goes::Dumps},
    Known{"skip-mnt", Takes::Value, Goes::Dumps},
    Known{"tcp-close", Takes::Nothing, Goes::Both},
    Known{"tcp-established", Takes::Nothing, Goes::Both},
    Known{"timeout", Takes::Value, Goes::Dumps},
    Known{"unprivileged", Takes::Nothing, Goes::Both},
    Known{"weak-sysctls", Takes::Nothing, Goes::Restores},
};

struct Refused {
  std::string_view name;
  std::string_view reason;
  char alias = 0;
};

// The options the adapter sets itself, or that would take from it what it relies on.
constexpr std::array refused = {
    Refused{"tree", "the adapter dumps the guest's whole tree from its init", 't'},
    Refused{"images-dir", "each cycle's images go to a directory of the adapter's", 'D'},
    Refused{"work-dir", "criu's logs and pid files must be beside the images, where the adapter reads them",
            'W'},
    Refused{"log-file", "the adapter reads criu's log for the reason of a failure", 'o'},
    Refused{"verbosity", "criu logs at level 4, which shows where it stopped", 'v'},
    Refused{"display-stats", "the adapter reads the pages a dump wrote from criu's statistics"},
    Refused{"leave-running", "--mode leave-running dumps so, and judges a copy restored beside the guest",
            'R'},
    Refused{"leave-stopped", "the guest would stay stopped after its dump, with no progress to be judged by",
            's'},
    Refused{"track-mem", "--mode pre-dump and --mode snapshot track memory and chain the images"},
    Refused{"prev-images-dir", "--mode pre-dump and --mode snapshot chain the images"},
    Refused{"page-server", "--mode page-server runs the page server the pages go to"},
    Refused{"address", "--mode page-server runs the page server the pages go to"},
    Refused{"port", "--mode page-server runs the page server the pages go to"},
    Refused{"ps-socket", "--mode page-server runs the page server the pages go to"},
    Refused{"lazy-pages", "--mode lazy-pages restores so, with a lazy-pages daemon"},
    Refused{"restore-detached", "the restored tree must be the driver's child, its pipes handed back", 'd'},
    Refused{"restore-sibling", "the restored tree must be the driver's child, its pipes handed back", 'S'},
    Refused{"root", "the restore binds the guest's mounts from the driver's own root", 'r'},
    Refused{"pidfile", "the adapter finds the restored tree by the pid criu writes there"},
    Refused{"inherit-fd", "the adapter hands the guest's pipes and terminal back itself"},
    Refused{"external", "the adapter saves the guest's mounts and terminal as external itself"},
    Refused{"ext-mount-map", "the adapter maps every mount it saved as external"},
    Refused{"exec-cmd", "criu would run a command as the restored tree's parent, in place of the driver"},
    Refused{"stream", "the images are files in the run's directory, not a stream"},
    Refused{"config", "a configuration file could set any option, the adapter's own among them"},
    Refused{"join-ns", "the restored tree comes back in the guest's own namespaces", 'J'},
    Refused{"status-fd", "it is for criu's services, which the adapter runs itself"},
    Refused{"daemon", "it is for criu's services, which the adapter runs itself"},
    Refused{"help", "it is no option of a dump or a restore", 'h'},
    Refused{"version", "it is no option of a dump or a restore", 'V'},
};

// An option as given: its long name, and its value where it has one ("--name=value").
struct Given {
  std::string name;
  std::optional<std::string> value;
  bool negated = false;  // --no-NAME
};

const Known* knownNamed(std::string_view name) {
  auto at = std::find_if(known.begin(), known.end(), [&](const Known& k) { return k.name == name; });
  return at == known.end() ? nullptr : &*at;
}

const Refused* refusedNamed(std::string_view name) {
  auto at = std::find_if(refused.begin(), refused.end(), [&](const Refused& r) { return r.name == name; });
  return at == refused.end() ? nullptr : &*at;
}

// The long name of the short option `letter`, or "" where there is none.
std::string_view longNameOf(char letter) {
  for (const auto& k : known) {
    if (k.alias == letter) return k.name;
  }
  for (const auto& r : refused) {
    if (r.alias == letter) return r.name;
  }
  return "";
}

// `option` read as criu reads it; nullopt for one that is no option at all, or a short
// option no long one stands for. criu's -v takes its level in the same word (-v4, -vvv).
std::optional<Given> read(const std::string& option) {
  if (option.starts_with("--") && option.size() > 2) {
    Given given;
    auto eq = option.find('=');
    given.name = option.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (eq != std::string::npos) given.value = option.substr(eq + 1);
    if (given.name.starts_with("no-") && !knownNamed(given.name) && !refusedNamed(given.name)) {
      given.name.erase(0, 3);
      given.negated = true;
    }
    return given;
  }
  if (option.size() >= 2 && option[0] == '-' && option[1] != '-') {
    std::string_view name = longNameOf(option[1]);
    if (name.empty()) return std::nullopt;
    Given given{std::string(name)};
    if (option.size() > 2) given.value = option.substr(2);
    return given;
  }
  return std::nullopt;
}

// Why the known option `k` cannot be given so, or "".
std::string misuse(const Known& k, const Given& given) {
  if (given.negated && k.takes != Takes::Nothing) return fmt::format("--{} is no flag to negate", k.name);
  if (k.takes == Takes::Nothing && given.value) return fmt::format("--{} takes no value", k.name);
  if (k.takes == Takes::Value && !given.value)
    return fmt::format("--{} needs a value in the same word: --{}=VALUE", k.name, k.name);
  return "";
}

// Every known option's name, for the refusal of one it does not know.
std::string knownNames() {
  std::string names;
  for (const auto& k : known) names += (names.empty() ? "--" : ", --") + std::string(k.name);
  return names;
}

}  // namespace

std::string criuOptionRefusal(const std::string& option) {
  auto given = read(option);
  if (!given)
    return fmt::format("{} is not a criu option the driver knows: give one such as --tcp-established",
                       option);
  if (const Refused* r = refusedNamed(given->name))
    return fmt::format("{} is the criu adapter's own: {}", option, r->reason);
  const Known* k = knownNamed(given->name);
  if (!k)
    return fmt::format("{} is not a criu option the driver knows where to give; it knows {}", option,
                       knownNames());
  return misuse(*k, *given);
}

suite::Criu::ExtraOptions placeCriuOptions(const std::vector<std::string>& options) {
  suite::Criu::ExtraOptions placed;
  for (const auto& option : options) {
    auto given = read(option);
    const Known* k = given ? knownNamed(given->name) : nullptr;
    if (!k) continue;
    std::string word = std::string(given->negated ? "--no-" : "--") + std::string(k->name);
    if (given->value) word += "=" + *given->value;
    if (k->goes != Goes::Restores) placed.dump.push_back(word);
    if (k->goes != Goes::Dumps) placed.restore.push_back(word);
  }
  return placed;
}

}  // namespace driver
