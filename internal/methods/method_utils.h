// Named cipher methods. A method is made by name, initialised with a key text
// and an IV text, and then encrypts or decrypts whole messages, each one
// starting again from the IV (this per-message form is the wire format).
#pragma once

#include "ground/errors/error.h"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::methods {

/// The operations of every usable method. After Init an instance holds no
/// mutable state: one instance may serve several threads at once.
class MethodInterface {
 public:
  virtual ~MethodInterface() = default;
  /// A new buffer of data's length; empty data gives an empty result.
  virtual Result<std::string> Decrypt(std::string_view data) const = 0;
  virtual Result<std::string> Encrypt(std::string_view data) const = 0;
  /// Prepares the instance; called once, by NewMethodInstance.
  virtual Result<void> Init(std::string_view key, std::string_view iv) = 0;

  /// The same transforms into a caller-provided buffer of data.size() bytes
  /// (which may be data itself): the tunnel's hot path uses these to encrypt
  /// straight into an outgoing frame.
  virtual Result<void> EncryptInto(std::string_view data, char* out) const = 0;
  virtual Result<void> DecryptInto(std::string_view data, char* out) const = 0;
};

using MethodPtr = std::shared_ptr<const MethodInterface>;

/// A new, initialised instance of the method registered under `name`
/// (exact, case-sensitive): "aes-128-cfb", "aes-192-cfb", "aes-256-cfb".
/// Errors: "method '<name>' not found"; "method 'raw' must implement
/// MethodInterface" for the registered raw method; or Init's error.
Result<MethodPtr> NewMethodInstance(std::string_view name, std::string_view key,
                                    std::string_view iv);

}  // namespace ostrel::methods
