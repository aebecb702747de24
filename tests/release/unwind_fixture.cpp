// A cold part that throws, right after an empty cold part: std::visit's unreachable arm in the
// variant's move lands in keep()'s cold part without an instruction, and main's cold part, which
// calls the thrower, starts at the same address. Exits 1 once the exception is caught.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct Item {
  std::string sig;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
               std::shared_ptr<int>, std::vector<Item>>
      data;
};

__attribute__((noinline)) void keep(std::vector<Item>& items, Item item) {
  items.emplace_back(std::move(item));
}

__attribute__((noinline)) void fail(const char* what) { throw std::runtime_error(what); }

int main(int argc, char**) {
  std::vector<Item> items;
  keep(items, Item{"s", std::string("a")});
  try {
    if (__builtin_expect(argc > 0, 0)) fail("thrown through a cold part");
  } catch (const std::exception& e) {
    std::printf("caught: %s\n", e.what());
    return 1;
  }
  return 0;
}
