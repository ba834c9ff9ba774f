#pragma once
// Release at the end of a scope: ScopeExit runs a callable when it goes away, Deleter lets std::unique_ptr own
// a handle of a C library.
//
//   auto rollback = base::ScopeExit([&] { tx.rollback(); });
//   ...
//   rollback.dismiss();  // committed: nothing to undo
//
//   using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, base::Deleter<EVP_CIPHER_CTX_free>>;

#include <utility>

namespace quorl::base {

// Runs `fn` when it goes out of scope, unless dismissed. `fn` must not throw.
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  void dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

// The deleter for std::unique_ptr<T, Deleter<free>>, where `free` is the C library's release function for T
// (X509_free, g_object_unref, ...). unique_ptr never calls it with a null pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

}  // namespace quorl::base
