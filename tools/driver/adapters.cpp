/*
 * Builds the list of adapter kinds and answers questions about modes and faults by asking the
 * kinds in list order. The lookups share one private list, built on first use and separate from
 * the fresh kinds each adapterKinds() call hands out. Each lookup has a fallback for a value that
 * no kind recognises.
 */
#include "adapters.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace driver {

std::vector<std::unique_ptr<AdapterKind>> adapterKinds() {
  std::vector<std::unique_ptr<AdapterKind>> kinds;
  kinds.push_back(noneKind());
  kinds.push_back(commandKind());
  kinds.push_back(criuKind());
  return kinds;
}

namespace {

// The adapters asked for their facts: made once, never given options.
const std::vector<std::unique_ptr<AdapterKind>>& knownKinds() {
  static const auto kinds = adapterKinds();
  return kinds;
}

}  // namespace

FaultWords faultWords(int code) {
  for (const auto& kind : knownKinds()) {
    // The first kind that knows the code wins, so list order decides if two kinds use the same
    // number.
    if (auto words = kind->faultWords(code)) return *words;
  }
  return {fmt::format("fault {}", code), ""};
}

std::string faultLabel(int code) { return faultWords(code).label; }

std::size_t modeRank(const std::string& mode) {
  // The rank runs on across kinds: if one lists two modes and the next lists one, that last mode
  // ranks 2 and an unknown mode 3.
  std::size_t rank = 0;
  for (const auto& kind : knownKinds()) {
    for (const auto& one : kind->modes()) {
      if (one == mode) return rank;
      ++rank;
    }
  }
  return rank;
}

bool modeRunsOn(const std::string& mode) {
  return std::any_of(knownKinds().begin(), knownKinds().end(),
                     [&](const auto& kind) { return kind->runsOn(mode); });
}

std::string faultInjector(const std::string& checkpointer) {
  for (const auto& kind : knownKinds()) {
    if (kind->name() == checkpointer) return kind->faultInjector();
  }
  // Same wording as AdapterKind's default, for a name no kind bears.
  return checkpointer + " had injected into it";
}

namespace {

class NoneKind : public AdapterKind {
 public:
  NoneKind() : AdapterKind("none", "the guests run natively, with no checkpoint") {}
  bool takesCheckpoints() const override { return false; }
  std::unique_ptr<Checkpointer> make(const AdapterSetup&) const override { return makeNone(); }
};

}  // namespace

std::unique_ptr<AdapterKind> noneKind() { return std::make_unique<NoneKind>(); }

}  // namespace driver
