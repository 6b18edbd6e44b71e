#include "internal/proxies/errors.h"

#include <string>

namespace ostrel::proxies {

namespace {

class Category final : public boost::system::error_category {
 public:
  virtual ~Category() = default;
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

}  // namespace

const boost::system::error_category& ProxiesCategory() noexcept {
  static const Category category;
  return category;
}

}  // namespace ostrel::proxies
