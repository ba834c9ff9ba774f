#pragma once
// An in-memory secret store for tests, with faults that can be switched on per operation and item.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/secret/secret.h"

namespace quorl::secret {

class FakeSecretStore : public SecretStore {
 public:
  enum class Op { Get, Set, Delete };

  Error Delete(std::string_view name) override;
  Result<SecretBytes> Get(std::string_view name) override;
  Error Set(std::string_view name, std::span<const uint8_t> value) override;

  // From now on `op` on the item (every item when `name` is empty) fails with `err`, changing nothing.
  void Fail(Op op, std::string_view name, Error err);
  void ClearFaults();

  bool Has(std::string_view name) const;
  std::string Value(std::string_view name) const;
  // Sets or removes an item behind the store's back, with no fault applied.
  void Put(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  std::vector<std::string> Names() const;

 private:
  Error fault(Op op, std::string_view name) const;

  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> items_;
  std::map<std::pair<Op, std::string>, Error> faults_;
};

}  // namespace quorl::secret
