// Fixture of the owner check: a cache in a function-local static and an
// object nobody deletes.
#include <map>
#include <string>

struct Registry {
  std::map<std::string, int> counts;
};

Registry& registry() {
  static Registry r;
  return r;
}

Registry* leaked() { return new Registry(); }

// The same cache built from arguments, at namespace scope and per thread.
Registry& seeded() {
  static Registry r(Registry{{{"seed", 1}}});
  return r;
}

Registry shared_registry;
std::map<std::string, int> counts = {{"calls", 0}};

Registry& per_thread() {
  thread_local Registry r;
  return r;
}

// What the check lets pass: constants, declarations, a lending slot.
constexpr int LIMIT = 3;
const std::map<std::string, int> DEFAULTS = {{"calls", 0}};
static const Registry EMPTY;
Registry make_registry(const std::string& name, int count = 0);
static Registry build(Registry* from);
bool operator==(const Registry& a, const Registry& b);
Installed<Registry> installed_registry("registry");
struct Holder {
  static Registry make(const std::map<std::string, int>& counts);
  static constexpr int SIZE = 2;
};
