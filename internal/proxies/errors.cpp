#include "internal/proxies/errors.h"

#include <string>

namespace ostrel::proxies {

namespace {

// The category lives as long as the process and is never deleted through its
// base, whose destructor is not virtual: the compilers' warning about that
// does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ostrel.proxies"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::no_gateway_available:
        return "no gateway available";
      case Errc::timeout_to_connect:
        return "timeout to connect";
    }
    return "proxies error " + std::to_string(ev);
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& ProxiesCategory() noexcept {
  static const Category category;
  return category;
}

}  // namespace ostrel::proxies
