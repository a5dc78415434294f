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
