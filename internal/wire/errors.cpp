#include "internal/wire/errors.h"

#include <string>

namespace ostrel::wire {

namespace {

// The category lives as long as the process and is never deleted through its
// base, whose destructor is not virtual: the compilers' warning about that
// does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ostrel.wire"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::invalid_start:
        return "buffer: invalid start";
      case Errc::message_too_long:
        return "buffer: message too long";
    }
    return "wire error " + std::to_string(ev);
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& WireCategory() noexcept {
  static const Category category;
  return category;
}

}  // namespace ostrel::wire
