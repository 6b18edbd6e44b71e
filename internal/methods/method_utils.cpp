#include "internal/methods/method_utils.h"

#include "internal/methods/method_aes_128_cfb.h"
#include "internal/methods/method_aes_192_cfb.h"
#include "internal/methods/method_aes_256_cfb.h"
#include "internal/methods/method_raw.h"

#include <functional>
#include <map>
#include <string>
#include <type_traits>

namespace ostrel::methods {

namespace {

// One registered method type. `make` creates a fresh instance of the type
// with all fields empty, or gives nothing when the type does not provide the
// operations of MethodInterface.
struct Registration {
  std::function<std::unique_ptr<MethodInterface>()> make;
};

template <class T>
Registration registration() {
  return Registration{[]() -> std::unique_ptr<MethodInterface> {
    if constexpr (std::is_base_of_v<MethodInterface, T>) {
      return std::make_unique<T>();
    } else {
      return nullptr;
    }
  }};
}

// Filled once, on first use, and never changed afterwards: readers on any
// thread need no lock.
const std::map<std::string, Registration, std::less<>>& registry() {
  static const std::map<std::string, Registration, std::less<>> methods{
      {"raw", registration<RawMethod>()},
      {"aes-128-cfb", registration<AES128CFBMethod>()},
      {"aes-192-cfb", registration<AES192CFBMethod>()},
      {"aes-256-cfb", registration<AES256CFBMethod>()},
  };
  return methods;
}

// Built before the program's entry runs, as the other process-wide tables.
[[maybe_unused]] const bool kRegistryReady = (registry(), true);

}  // namespace

Result<MethodPtr> NewMethodInstance(std::string_view name, std::string_view key,
                                    std::string_view iv) {
  const auto& methods = registry();
  auto it = methods.find(name);
  if (it == methods.end()) {
    return Error("method '" + std::string(name) + "' not found");
  }
  std::unique_ptr<MethodInterface> instance = it->second.make();
  if (!instance) {
    return Error("method '" + std::string(name) + "' must implement MethodInterface");
  }
  if (auto r = instance->Init(key, iv); !r) return r.error();
  return MethodPtr(std::move(instance));
}

}  // namespace ostrel::methods
