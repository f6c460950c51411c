/*
 * Builds the list of adapter kinds from one factory each, and defines the kind whose make()
 * ignores the setup, since makeNone() takes nothing from it.
 */
#include "adapters.hpp"

namespace driver {

std::vector<std::unique_ptr<AdapterKind>> adapterKinds() {
  std::vector<std::unique_ptr<AdapterKind>> kinds;
  // Order matters: a kind pushed before this one would become the default.
  kinds.push_back(noneKind());
  kinds.push_back(commandKind());
  kinds.push_back(criuKind());
  return kinds;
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
