/*
 * Rethrows the stored exception inside a try block to learn its type, then logs one line; a null
 * pointer logs nothing.
 */
#include "support/logs/escape.h"

#include "support/logs/logs.h"

namespace ostrel {

void ReportEscape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logs::Println("[ERROR]unexpected exception:", x.what());
  } catch (...) {
    logs::Println("[ERROR]unexpected exception");
  }
}

}  // namespace ostrel
