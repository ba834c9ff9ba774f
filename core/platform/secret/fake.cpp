/*
 * Keeps items in a sorted map and consults a table of planted faults before Get, Set or Delete
 * touches them. One mutex guards both maps, and the public methods take it on entry. The direct
 * accessors, such as Put and Value, bypass the fault table, so a test can arrange or inspect items
 * while faults are active.
 */
#include "core/platform/secret/fake.h"

namespace quorl::secret {

// Needs mu_ held by the caller; locking it again here would deadlock. A fault for the exact item
// wins over one for the empty name.
Error FakeSecretStore::fault(Op op, std::string_view name) const {
  if (auto it = faults_.find({op, std::string(name)}); it != faults_.end()) return it->second;
  if (auto it = faults_.find({op, std::string()}); it != faults_.end()) return it->second;
  return Error();
}

Error FakeSecretStore::Delete(std::string_view name) {
  std::lock_guard lk(mu_);
  if (Error e = fault(Op::Delete, name)) return e;
  if (auto it = items_.find(name); it != items_.end()) items_.erase(it);
  return Error();
}

Result<SecretBytes> FakeSecretStore::Get(std::string_view name) {
  std::lock_guard lk(mu_);
  if (Error e = fault(Op::Get, name)) return e;
  auto it = items_.find(name);
  if (it == items_.end()) return ErrSecretNotFound;
  return SecretBytes::fromString(it->second);
}

Error FakeSecretStore::Set(std::string_view name, std::span<const uint8_t> value) {
  std::lock_guard lk(mu_);
  if (Error e = fault(Op::Set, name)) return e;
  items_[std::string(name)] = std::string(base::textOf(value));
  return Error();
}

void FakeSecretStore::Fail(Op op, std::string_view name, Error err) {
  std::lock_guard lk(mu_);
  // A later call for the same pair replaces the earlier one. Planting an empty Error exempts an
  // item from a fault set for every name.
  faults_[{op, std::string(name)}] = std::move(err);
}

void FakeSecretStore::ClearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

bool FakeSecretStore::Has(std::string_view name) const {
  std::lock_guard lk(mu_);
  return items_.find(name) != items_.end();
}

std::string FakeSecretStore::Value(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(name);
  // A missing item and an empty one look alike here; Has tells them apart.
  return it == items_.end() ? std::string() : it->second;
}

void FakeSecretStore::Put(std::string_view name, std::string_view value) {
  std::lock_guard lk(mu_);
  items_[std::string(name)] = std::string(value);
}

void FakeSecretStore::Remove(std::string_view name) {
  std::lock_guard lk(mu_);
  if (auto it = items_.find(name); it != items_.end()) items_.erase(it);
}

std::vector<std::string> FakeSecretStore::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

}  // namespace quorl::secret
