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

// The same as an `inline` variable, after attributes, and over two lines.
inline Registry inline_registry;
[[maybe_unused]] Registry attributed_registry;

Registry& attributed() {
  [[maybe_unused]] static Registry r;
  return r;
}

Registry& wrapped() {
  static std::map<std::string, std::map<std::string, std::map<std::string, std::map<std::string, int>>>>
      counts_by_caller_callee_and_argument;
  return wrapped();
}

Registry wrapped_registry(
    make_registry("a seed whose name is long enough to take the declaration of the registry past one line", 1));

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
inline constexpr int INLINE_LIMIT = 3;
inline int twice(int x) { return 2 * x; }
[[nodiscard]] Registry make_checked(const std::string& name);
[[maybe_unused]] static const Registry ATTRIBUTED_EMPTY;
Registry make_registry_from_every_count(const std::map<std::string, int>& counts, const std::string& name,
                                        int count_of_calls_so_far);
static bool accepts_the_registry_of_this_long_name(const Registry& registry, const std::string& registry_name,
                                                   int count) {
  return registry.counts.size() == static_cast<std::size_t>(count) && !registry_name.empty();
}
